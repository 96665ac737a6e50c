// The Authenticode engine on mutated packages and signatures. The input's first
// byte picks the form: bit 0 set, the rest is a whole PE file; clear, the rest
// is a signature (PKCS #7 DER), placed as the only certificate entry of a small
// PE32 image made here. Bit 1 asks for a SHA-256 signature (the policy). The engine must never raise (the input is in memory,
// so no read can fail), every check's detail must be one line, and nothing may
// pass: the only trust anchor is a root made at start-up, whose key is
// thrown away, so no input can chain to it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Authenticode.h"
#include "ByteSource.h"
#include "FuzzCheck.h"
#include "ImageLayout.h"
#include "LittleEndian.h"

using namespace qpk;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLfanew = 0x80;
constexpr std::uint32_t kSectionOffset = 0x200;
constexpr std::uint32_t kSectionSize = 0x200;
constexpr std::uint32_t kTableOffset = kSectionOffset + kSectionSize;

// A PE32 image with one section, signed by signature.
Bytes ImageWith(const std::uint8_t* signature, std::size_t size) {
    Bytes file(kTableOffset, 0);
    PutU16(file, pe::kDosMagicOffset, pe::kDosMagic);
    PutU32(file, pe::kLfanewOffset, kLfanew);
    PutU32(file, kLfanew + pe::kSignatureOffset, pe::kPeSignature);
    PutU16(file, kLfanew + pe::kMachineOffset, 0x014C);
    PutU16(file, kLfanew + pe::kNumberOfSectionsOffset, 1);
    PutU16(file, kLfanew + pe::kSizeOfOptionalHeaderOffset, 224);
    PutU16(file, kLfanew + pe::kOptionalMagicOffset, pe::kPe32Magic);
    PutU32(file, kLfanew + pe::kNumberOfRvaAndSizesOffset, 16);
    PutU32(file, kLfanew + pe::kNtHeadersSize + pe::kSizeOfRawDataOffset, kSectionSize);
    PutU32(file, kLfanew + pe::kNtHeadersSize + pe::kPointerToRawDataOffset, kSectionOffset);
    for (std::uint32_t i = kSectionOffset; i < kTableOffset; ++i) file[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t length = static_cast<std::uint32_t>(8 + size);
    const std::uint32_t aligned = (length + 7) / 8 * 8;
    Bytes entry(8);
    PutU32(entry, 0, length);
    PutU16(entry, 4, 0x0200);
    PutU16(entry, 6, 2);
    entry.insert(entry.end(), signature, signature + size);
    entry.resize(aligned, 0);
    file.insert(file.end(), entry.begin(), entry.end());
    PutU32(file, kLfanew + pe::kSecurityAddressOffset, kTableOffset);
    PutU32(file, kLfanew + pe::kSecuritySizeOffset, aligned);
    return file;
}

// A self-signed root whose key is not kept, written to a file for Trust.
std::string MakeAnchor() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* root = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(root), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(root), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz Root"), -1, -1, 0);
    X509_set_issuer_name(root, X509_get_subject_name(root));
    X509_gmtime_adj(X509_getm_notBefore(root), -86400);
    X509_gmtime_adj(X509_getm_notAfter(root), 86400);
    X509_set_pubkey(root, key);
    X509_sign(root, key, EVP_sha256());
    const std::string path = "/tmp/qpk-fuzz-anchor-" + std::to_string(getpid()) + ".pem";
    FILE* out = std::fopen(path.c_str(), "w");
    FUZZ_CHECK(out != nullptr);
    PEM_write_X509(out, root);
    std::fclose(out);
    X509_free(root);
    EVP_PKEY_free(key);
    return path;
}

const Trust& Anchors() {
    static const Trust trust = [] {
        const std::string path = MakeAnchor();
        Trust loaded(TrustOptions{{path}, {}, {}});
        std::remove(path.c_str());
        return loaded;
    }();
    return trust;
}

void CheckLines(const std::vector<AuthenticodeCheck>& checks) {
    for (const AuthenticodeCheck& check : checks) FUZZ_CHECK(check.detail.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Bytes file = (data[0] & 1) != 0 ? Bytes(data + 1, data + size) : ImageWith(data + 1, size - 1);
    MemorySource source(file);
    try {
        const AuthenticodeReport report = VerifyAuthenticode(source, file.size(), Anchors(), {(data[0] & 2) != 0});
        FUZZ_CHECK(!report.Passed());
        CheckLines(report.checks);
        for (const SignatureReport& signature : report.signatures) {
            CheckLines(signature.checks);
            for (const TimestampReport& stamp : signature.timestamps)
                FUZZ_CHECK(stamp.detail.find('\n') == std::string::npos);
        }
    } catch (...) {
        FUZZ_CHECK(!"the engine raised");
    }
    return 0;
}
