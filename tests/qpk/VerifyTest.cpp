// qpk verify on packages signed by osslsigncode in every way publishers sign,
// and broken on purpose, each also stamped, against osslsigncode's verdict.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "Commands.h"
#include "ImageLayout.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "PeChecksum.h"
#include "PeImage.h"
#include "ScopedEnvironment.h"
#include "SigningLab.h"
#include "TestImage.h"

using namespace qpk;
using namespace qpk::lab;

namespace {

using Json = nlohmann::json;

// Runs qpk verify on packages that a signing lab builds and signs in many ways, and compares each
// verdict with osslsigncode's. The Verify fixture prepares everything once per suite in a
// temporary folder: a PKI, a timestamp server, and packages signed through Sign and then broken by
// byte edits located with Part, FlipInside and similar helpers, with the CheckSum refixed
// afterwards. The tests call qpk in-process through Qpk or VerifyFile, which join stdout and
// stderr, and read a check's verdict with CheckLine by its "name: " prefix. Prepare must finish
// before any case runs; if it throws, its message is kept in setUpFault and each case then fails
// in SetUp.
struct Result {
    int status;
    std::string out;
};

// stdout is placed before stderr in the joined text, so a caller that reads the first line of the
// output (inspect --json below) sees what qpk wrote to stdout first.
Result Qpk(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = qpk::RunQpk(args, out, err);
    return {status, out.str() + err.str()};
}

// The line a check printed ("layout", "signature 1 chain", "payload image"), "" when there is none.
std::string CheckLine(const std::string& out, const std::string& check) {
    // A line matches only if it begins with the check name followed by ": ". For example,
    // "signature 0" does not match "signature 0 chain: passed", and "signature 0 image hash" does
    // not match "payload signature 0 image hash: FAILED". The first matching line is returned.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(check + ": ", 0) == 0) return line;
    return "";
}

// The signature value (or, for "nested digest", the signed image digest) of
// a part of a package's signature: "primary", "nested", "nested digest",
// "rfc3161" (the token's signer), "legacy" (the countersigner).
Bytes Part(const Bytes& file, const std::string& which) {
    // The package's own signature entry is parsed here. Its first SignerInfo is the primary
    // signature, and the nested, RFC 3161 and legacy parts are all read from that SignerInfo's
    // unsigned attributes.
    const Bytes der = ReadSignatureEntry(file).der;
    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS7, void (*)(PKCS7*)> primary(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())),
                                                     PKCS7_free);
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(primary.get()), 0);
    // Copies the content bytes of an ASN.1 string into a Bytes value, without its tag or length.
    auto value = [](const ASN1_STRING* string) {
        return Bytes(ASN1_STRING_get0_data(string), ASN1_STRING_get0_data(string) + ASN1_STRING_length(string));
    };
    // The primary signature value needs no attribute lookup, so it is returned before the other
    // names are tried.
    if (which == "primary") return value(signer->enc_digest);
    // Finds an unsigned attribute by its dotted OID. The 1 passed to OBJ_obj2txt forces numeric
    // output, which is what the string comparison needs. The lambda returns the encoding of the
    // attribute's first value, and the callers parse that as a whole DER structure.
    auto attribute = [&](const char* oid) -> Bytes {
        for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
            X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
            char text[64];
            OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(a), 1);
            if (std::string(text) == oid) return value(X509_ATTRIBUTE_get0_type(a, 0)->value.sequence);
        }
        // An absent attribute throws. Inside Prepare this becomes setUpFault, so a package that
        // lacks the expected part fails every case instead of yielding a wrong edit.
        throw std::runtime_error(std::string("no attribute ") + oid);
    };
    // Parses an embedded PKCS7, such as the nested signature or the timestamp token, and returns
    // the signature value of its first signer.
    auto signerValue = [&](const Bytes& pkcs7Der) {
        const unsigned char* at = pkcs7Der.data();
        std::unique_ptr<PKCS7, void (*)(PKCS7*)> inner(d2i_PKCS7(nullptr, &at, static_cast<long>(pkcs7Der.size())),
                                                     PKCS7_free);
        return value(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(inner.get()), 0)->enc_digest);
    };
    // The nested signature's own value. Flipping a byte in it should fail only signature 1's
    // "signature" check.
    if (which == "nested") return signerValue(attribute("1.3.6.1.4.1.311.2.4.1"));
    if (which == "nested digest") {
        const Bytes content = SignedContent(attribute("1.3.6.1.4.1.311.2.4.1"));
        // Taking the last 32 bytes relies on the nested signature being SHA-256. That holds
        // because dual.exe's nested signature is made with -h sha256.
        return Bytes(content.end() - 32, content.end());  // the SHA-256 digest closes the content
    }
    if (which == "rfc3161") return signerValue(attribute("1.3.6.1.4.1.311.3.3.1"));
    // Any other name, "legacy" included, lands here. The countersignature attribute holds a bare
    // SignerInfo rather than a PKCS7, so it is decoded with d2i_PKCS7_SIGNER_INFO.
    const Bytes counter = attribute("1.2.840.113549.1.9.6");
    const unsigned char* at = counter.data();
    std::unique_ptr<PKCS7_SIGNER_INFO, void (*)(PKCS7_SIGNER_INFO*)> info(
        d2i_PKCS7_SIGNER_INFO(nullptr, &at, static_cast<long>(counter.size())), PKCS7_SIGNER_INFO_free);
    return value(info->enc_digest);
}

// The signing lab and every package made in it, once for the suite.
class Verify : public testing::Test {
protected:
    // A failure while the suite is prepared would make GoogleTest skip every
    // case, which ctest counts as no failure: it is kept instead, and each case
    // fails with it.
    static void SetUpTestSuite() {
        // Prepare throws on the first step that fails, so the packages made after that step do not
        // exist; the recorded message says which step failed.
        try {
            Prepare();
        } catch (const std::exception& error) {
            setUpFault = error.what();
        }
    }
    // Runs before each case. An empty setUpFault means Prepare reached its end.
    void SetUp() override { ASSERT_EQ(setUpFault, "") << "the suite could not be prepared"; }

    // Turns a lab precondition into an exception, so that SetUpTestSuite records it with its
    // message.
    static void Require(bool holds, const std::string& what) {
        if (!holds) throw std::runtime_error(what);
    }

    static void Prepare() {
        // The folder name carries the process id, so two runs at the same time do not share files.
        // remove_all clears anything left by an earlier run that had the same id.
        folder = fs::temp_directory_path() / ("qpk-verify-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The PKI is made first, because the timestamp server is built from it and both verifiers'
        // trust file copies its root.
        pki = std::make_unique<Pki>(MakePki(folder / "pki"));
        server = std::make_unique<TimestampServer>(*pki, folder / "tsa");
        // Trust for both verifiers: the lab's root and Debian's CA, which signs the payloads.
        std::ofstream(folder / "trust.pem") << std::ifstream(pki->root).rdbuf()
                                           << std::ifstream(DebianSigned() / "debian-ca.pem").rdbuf();

        // A missing file is detected through an empty result, and the Require message tells how to
        // fetch it.
        const Bytes fbia32 = ReadFile(DebianSigned() / "fbia32.efi");
        Require(!fbia32.empty(), "fbia32.efi is missing: run scripts/fetch-signed-efi.sh");
        Bytes brokenPayload = fbia32;
        // One bit is flipped inside the payload's image while its signature is left as it was. The
        // broken-payload case expects this to show as "payload signature 0 image hash: FAILED".
        brokenPayload[0x1000] ^= 0x01;
        WriteFile(folder / "built.exe", BuildPackage(fbia32));
        WriteFile(folder / "built-pe32plus.exe", BuildPackage(ReadFile(DebianSigned() / "fbx64.efi")));
        WriteFile(folder / "built-broken-payload.exe", BuildPackage(brokenPayload));
        WriteFile(folder / "built-unsigned-payload.exe", BuildPackage(UnsignedPe(0x938)));
        // A signed payload whose signature entry leaves out its alignment
        // zeros, so that the file does not end on 8 bytes: signing the package
        // adds the zeros behind it.
        Bytes unaligned = fbia32;
        {
            const SignatureEntry entry = ReadSignatureEntry(unaligned);
            MemorySource source(unaligned);
            // The security directory entry holds the table's offset followed by its 4-byte size,
            // so the size field sits 4 bytes after the entry's start.
            const std::uint64_t sizeField = ReadPeImage(source, unaligned.size()).securityEntryOffset + 4;
            // The length counts the 8-byte WIN_CERTIFICATE header plus the DER. For example, a
            // 1500-byte DER gives 1508, and 1508 % 8 = 4, so the 4 alignment zeros after it are
            // removed.
            const auto exact = static_cast<std::uint32_t>(8 + entry.der.size());
            // If the signature filled its entry exactly, there would be no zeros to remove and the
            // case would test nothing.
            Require(exact % 8 != 0, "fbia32.efi's signature fills its entry exactly");
            PutU32(unaligned, entry.tableOffset, exact);
            unaligned.resize(entry.tableOffset + exact);
            // dwLength and the directory's size are both set to the exact length, and the file is
            // cut there, so all three agree on the shortened entry. The CheckSum is then refixed
            // over the new bytes.
            PutU32(unaligned, sizeField, exact);
            FixCheckSum(unaligned);
            // Kept for the unaligned-payload case, whose expected line states the payload's size
            // in bytes.
            unalignedPayloadSize = unaligned.size();
        }
        WriteFile(folder / "built-unaligned-payload.exe", BuildPackage(unaligned));

        // File names are taken relative to the suite folder. The extra text carries the signing
        // options as one string.
        auto sign = [](const fs::path& certificate, const fs::path& key, const std::string& extra, const char* in,
                       const char* out) { Sign(certificate, key, extra, folder / in, folder / out); };
        // The CheckSum is refixed after each change, so the broken packages fail on the targeted
        // check rather than on a stale CheckSum.
        auto edit = [](const char* in, const char* out, const std::function<void(Bytes&)>& change) {
            Bytes bytes = ReadFile(folder / in);
            change(bytes);
            FixCheckSum(bytes);
            WriteFile(folder / out, bytes);
        };
        // Returns a change for edit that finds the named part anew in each file. The same helper
        // therefore works on dual.exe, rfc3161.exe and legacy.exe, even though their parts sit at
        // different offsets.
        auto flip = [](const std::string& part) {
            return [part](Bytes& bytes) { FlipInside(bytes, Part(bytes, part), ReadSignatureEntry(bytes).tableOffset); };
        };
        // Each RFC 3161 stamp asks the lab server's /rfc3161 endpoint at the time of signing.
        const std::string rfc3161 = "-ts " + server->Url("/rfc3161");
        const Pki& p = *pki;
        sign(p.signer, p.signerKey, "-h sha256", "built.exe", "signed.exe");
        sign(p.signer, p.signerKey, "-h sha256 -ph", "built.exe", "page-hashes.exe");
        sign(p.signer, p.signerKey, "-h sha1", "built.exe", "sha1.exe");
        // The SHA-1 signature stays primary as signature 0, and the SHA-256 signature with page
        // hashes is nested as signature 1, as the dual cases and the --require-sha256 policy case
        // expect.
        sign(p.signer, p.signerKey, "-nest -h sha256 -ph", "sha1.exe", "dual.exe");
        // The three broken dual forms each change one place. The case table expects qpk to refuse
        // all three while osslsigncode accepts them.
        edit("dual.exe", "dual-nested-value.exe", flip("nested"));
        edit("dual.exe", "dual-nested-digest.exe", flip("nested digest"));
        edit("dual.exe", "dual-primary-value.exe", flip("primary"));
        sign(p.signer, p.signerKey, "-h sha256 " + rfc3161, "built.exe", "rfc3161.exe");
        edit("rfc3161.exe", "rfc3161-changed.exe", flip("rfc3161"));
        sign(p.signer, p.signerKey, "-h sha256 -t " + server->Url("/legacy"), "built.exe", "legacy.exe");
        edit("legacy.exe", "legacy-changed.exe", flip("legacy"));
        // Signed with the expired certificate and no timestamp, so the chain can only be checked
        // at the current time.
        sign(p.expired, p.expiredKey, "-h sha256", "built.exe", "expired.exe");
        // The server stamps at the current time, which is after the certificate expired, so the
        // timestamp does not rescue the chain.
        sign(p.expired, p.expiredKey, "-h sha256 " + rfc3161, "built.exe", "expired-stamped-late.exe");
        // Stamped while the certificate was valid: an RFC 3161 token at that
        // time, and a legacy countersignature.
        const std::string during = std::to_string((p.expiredValidFrom + p.expiredValidTo) / 2);
        // Here the token is made by osslsigncode itself with the lab's TSA key, at the chosen
        // time, rather than by the server.
        sign(p.expired, p.expiredKey,
             "-h sha256 -TSA-certs " + Quote(p.tsa) + " -TSA-key " + Quote(p.tsaKey) + " -TSA-time " + during,
             "built.exe", "expired-rfc3161.exe");
        sign(p.expired, p.expiredKey, "-h sha256 -t " + server->Url("/legacy/" + during), "built.exe",
             "expired-legacy.exe");
        // Legacy countersignatures by an authority whose extended key usage
        // is not critical, and by a certificate that is no authority's.
        sign(p.expired, p.expiredKey, "-h sha256 -t " + server->Url("/legacy-lax/" + during), "built.exe",
             "expired-legacy-lax.exe");
        // Countersigned by the signer's own certificate. That certificate does not list time
        // stamping, and the case table expects qpk to refuse it on exactly that ground.
        sign(p.signer, p.signerKey, "-h sha256 -t " + server->Url("/legacy-signer"), "built.exe", "legacy-by-signer.exe");
        // A countersignature made while the certificate was valid, of another
        // signature, grafted onto the expired signer's signature without one.
        sign(p.expired, p.expiredKey, "-h sha256 -t " + server->Url("/legacy/" + during), "built-unsigned-payload.exe",
             "other-expired-legacy.exe");
        // The grafted countersignature is valid in itself but signs another signature's value, so
        // it must not be accepted as a stamp of this one.
        edit("expired.exe", "expired-grafted-legacy.exe", [](Bytes& bytes) {
            GraftUnsignedAttribute(bytes, ReadFile(folder / "other-expired-legacy.exe"), "1.2.840.113549.1.9.6");
        });
        // A token whose certificate set holds an entry that is no certificate.
        edit("expired-rfc3161.exe", "expired-rfc3161-choice.exe", AddCertificateChoiceToToken);
        sign(p.revoked, p.revokedKey, "-h sha256", "built.exe", "revoked.exe");
        // Countersigned half a day ago, before the CRL was issued: the chain is
        // checked then, with a CRL that is newer than that time.
        const std::string halfADayAgo = std::to_string(std::time(nullptr) - 12 * 3600);
        sign(p.revoked, p.revokedKey, "-h sha256 -t " + server->Url("/legacy/" + halfADayAgo), "built.exe",
             "revoked-stamped.exe");
        sign(p.signer, p.signerKey, "-h sha256 -t " + server->Url("/legacy/" + halfADayAgo), "built.exe",
             "stamped-before-the-crl.exe");
        sign(p.signer, p.signerKey, "-h md5", "built.exe", "md5.exe");
        // The first SignerInfo is duplicated and pushed onto the same stack, so the re-encoded
        // signature carries two of them. The stack owns the copy and PKCS7_free releases it; the
        // encoding buffer is released with OPENSSL_free.
        edit("signed.exe", "two-signer-infos.exe", [](Bytes& bytes) {
            const Bytes der = ReadSignatureEntry(bytes).der;
            const unsigned char* cursor = der.data();
            PKCS7* signature = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size()));
            PKCS7_SIGNER_INFO* copy = static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(
                ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signature), 0)));
            sk_PKCS7_SIGNER_INFO_push(PKCS7_get_signer_info(signature), copy);
            unsigned char* out = nullptr;
            const int length = i2d_PKCS7(signature, &out);
            const Bytes twice(out, out + length);
            OPENSSL_free(out);
            PKCS7_free(signature);
            ReplaceSignature(bytes, twice);
        });
        // A short fixed DER replaces the whole signature. The case table expects qpk to report
        // that the signed data has no content.
        edit("signed.exe", "no-content.exe", [](Bytes& bytes) {
            ReplaceSignature(bytes, {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02});
        });
        {
            // A page-hash table entry starts with a 4-byte little-endian file offset. The search
            // takes the first match of the offset 0x400 in the signed content and flips a byte of
            // the hash that follows it.
            Bytes bytes = ReadFile(folder / "page-hashes.exe");
            Bytes content = SignedContent(ReadSignatureEntry(bytes).der);
            const Bytes offset = {0x00, 0x04, 0x00, 0x00};  // the page at 0x400, the image's section
            const auto at = std::search(content.begin(), content.end(), offset.begin(), offset.end());
            Require(at != content.end(), "the page-hash table has no entry for 0x400");
            *(at + 4) ^= 0x01;
            // The content is signed again with the lab signer, so the signature value and image
            // hash still pass and only the page-hash check fails, reporting page 1024 (0x400).
            ReplaceSignature(bytes, SignContent(content, p.signer, p.signerKey));
            WriteFile(folder / "wrong-page-hash.exe", bytes);
        }
        // Each payload variant is wrapped in a package and signed the same way, so only the
        // payload differs between these cases.
        sign(p.signer, p.signerKey, "-h sha256", "built-broken-payload.exe", "broken-payload.exe");
        sign(p.signer, p.signerKey, "-h sha256", "built-unsigned-payload.exe", "unsigned-payload.exe");
        sign(p.signer, p.signerKey, "-h sha256", "built-pe32plus.exe", "pe32plus-payload.exe");
        sign(p.signer, p.signerKey, "-h sha256", "built-unaligned-payload.exe", "unaligned-payload.exe");
        // The picture that the stamp commands attach: 3000 bytes, each 0x42.
        WriteFile(folder / "picture.bmp", Bytes(3000, 0x42));
    }

    // The server is released before the PKI it was built from, and then the folder with all
    // packages is removed.
    static void TearDownTestSuite() {
        server.reset();
        pki.reset();
        fs::remove_all(folder);
    }

    // Turns a package name into its full path inside the suite folder.
    static std::string Path(const std::string& name) { return (folder / name).string(); }

    // qpk verify with the suite's trust, and more arguments.
    static Result VerifyFile(const std::string& name, std::vector<std::string> more = {}) {
        // The suite's trust file is passed every time, so a case that needs different trust calls
        // Qpk directly, as PolicyAndTrustOptions does.
        std::vector<std::string> args = {"verify", Path(name), "--ca", Path("trust.pem")};
        args.insert(args.end(), more.begin(), more.end());
        return Qpk(args);
    }

    // The package stamped with parameters and a picture; returns its name.
    static std::string Stamped(const std::string& name) {
        // The output is named "stamped-" + name, and the callers rely on that name. A failed stamp
        // is only an EXPECT, because this helper returns a value; the name is returned even then.
        const std::string out = "stamped-" + name;
        const Result result =
            Qpk({"stamp", Path(name), "-o", Path(out), "--params-text", "eyJhIjoxfQ", "--picture", Path("picture.bmp")});
        EXPECT_EQ(result.status, 0) << name << ": " << result.out;
        return out;
    }

    // osslsigncode trusts trust.pem for signatures and the lab root for timestamps. The function
    // is true only when the command exits with status 0.
    static bool OsslsigncodeVerifies(const std::string& name, const std::string& more = "") {
        return Shell("osslsigncode verify -CAfile " + Quote(folder / "trust.pem") + " -TSA-CAfile " + Quote(pki->root) +
                     " " + more + " -in " + Quote(folder / name)) == 0;
    }

    // Shared by every case: the folder, PKI and server live from SetUpTestSuite to
    // TearDownTestSuite.
    static fs::path folder;
    static std::unique_ptr<Pki> pki;
    static std::unique_ptr<TimestampServer> server;
    // Set in Prepare and read when the case table builds the unaligned-payload line.
    static std::size_t unalignedPayloadSize;
    // Empty unless Prepare threw; SetUp fails each case with it.
    static std::string setUpFault;
};

fs::path Verify::folder;
std::unique_ptr<Pki> Verify::pki;
std::unique_ptr<TimestampServer> Verify::server;
std::size_t Verify::unalignedPayloadSize = 0;
std::string Verify::setUpFault;

// Every way of signing, and every way of breaking a signature, plain and
// stamped: qpk verify's verdict with the check that decides it, next to
// osslsigncode's on the plain package (it refuses stamped ones).
TEST_F(Verify, EveryCaseAgainstOsslsigncode) {
    // Each case names a package, extra verify options, qpk's expected verdict, osslsigncode's
    // expected verdict on the plain package, and the start of the deciding line. The check name is
    // the text before the first ": ", so "signature 0 chain: passed: ..." is looked up as
    // "signature 0 chain".
    const struct {
        const char* file;
        std::vector<std::string> options;
        bool verifies;
        bool osslsigncode;
        std::string line;  // the start of the line that decides, "" for none
    } cases[] = {
        {"signed.exe", {}, true, true, "signature 0 chain: passed: trusted at the current time through CN=Lab Root"},
        {"page-hashes.exe", {}, true, true, "signature 0 page hashes: passed: "},
        {"wrong-page-hash.exe", {}, false, false, "signature 0 page hashes: FAILED: sha256 page hashes: the page at 1024"},
        {"dual.exe", {}, true, true, "signature 1: nested in signature 0, sha256"},
        {"dual-nested-value.exe", {}, false, true, "signature 1 signature: FAILED"},
        {"dual-nested-digest.exe", {}, false, true, "signature 1 image hash: FAILED"},
        {"dual-primary-value.exe", {}, false, true, "signature 0 signature: FAILED"},
        {"rfc3161.exe", {}, true, true, "signature 0 timestamp: passed: RFC 3161 timestamp: stamped at "},
        {"rfc3161-changed.exe", {}, false, true, "signature 0 timestamp: FAILED: RFC 3161 timestamp: "},
        {"legacy.exe", {}, true, true, "signature 0 timestamp: passed: legacy timestamp: countersigned at "},
        {"legacy-changed.exe", {}, false, true, "signature 0 timestamp: FAILED: legacy timestamp: "},
        {"expired.exe", {}, false, false, "signature 0 chain: FAILED: not trusted at the current time: certificate has expired"},
        {"expired-stamped-late.exe", {}, false, false, "signature 0 chain: FAILED: not trusted at the timestamp's time"},
        {"expired-rfc3161.exe", {}, true, true, "signature 0 chain: passed: trusted at the timestamp's time"},
        {"expired-legacy.exe", {}, true, true, "signature 0 chain: passed: trusted at the timestamp's time"},
        {"expired-legacy-lax.exe", {}, true, true, "signature 0 chain: passed: trusted at the timestamp's time"},
        {"legacy-by-signer.exe", {}, false, true,
         "signature 0 timestamp: FAILED: legacy timestamp: the countersigner's chain: not a time-stamping certificate: "
         "CN=Lab Signer does not list time stamping"},
        {"expired-grafted-legacy.exe", {}, false, false,
         "signature 0 timestamp: FAILED: legacy timestamp: the countersignature does not stamp this signature"},
        {"expired-rfc3161-choice.exe", {}, true, true, "signature 0 chain: passed: trusted at the timestamp's time"},
        {"revoked.exe", {}, true, true, "signature 0 chain: passed: trusted at the current time through CN=Lab Root; revocation not checked"},
        {"revoked.exe", {"--crl", Path("pki/crl.pem")}, false, false, "signature 0 chain: FAILED: not trusted at the current time: certificate revoked"},
        {"revoked-stamped.exe", {"--crl", Path("pki/crl.pem")}, false, false, "signature 0 chain: FAILED: not trusted at the timestamp's time"},
        {"stamped-before-the-crl.exe", {"--crl", Path("pki/crl.pem")}, true, true, "signature 0 chain: passed: trusted at the timestamp's time"},
        {"two-signer-infos.exe", {}, false, false, "signature 0 structure: FAILED: the signature has 2 SignerInfos"},
        {"md5.exe", {}, false, true, "signature 0 structure: FAILED: the image hash uses md5, which is broken: refused"},
        {"no-content.exe", {}, false, false, "signature 0 structure: FAILED: the signed data has no content"},
        {"broken-payload.exe", {}, false, true, "payload signature 0 image hash: FAILED"},
        {"unsigned-payload.exe", {}, false, true, "payload image: FAILED: the file is not signed"},
        {"unsigned-payload.exe", {"--skip-payload"}, true, true, "payload: skipped (--skip-payload)"},
        {"pe32plus-payload.exe", {}, true, true, "payload image: passed: PE32+"},
        {"unaligned-payload.exe", {}, true, true,
         "payload: at 5632, " + std::to_string(unalignedPayloadSize) + " bytes: verifies"},
    };
    // For each case the plain package is compared with osslsigncode, then both the plain and the
    // stamped forms are verified by qpk, then the stamped form is tried against the padding check,
    // and finally the attribute layout is stamped, verified and stripped.
    for (const auto& c : cases) {
        std::string ossl;
        // The only option osslsigncode is given is the CRL path, passed as -CRLfile, so its
        // verdict reflects revocation the same way qpk's does.
        for (const std::string& option : c.options)
            if (option.find("crl.pem") != std::string::npos) ossl = "-CRLfile " + Quote(option);
        EXPECT_EQ(OsslsigncodeVerifies(c.file, ossl), c.osslsigncode) << c.file;
        // The stamped form must keep the plain form's verdict and deciding line. Only the layout
        // line differs: "signed, without" for the plain file and "signed and stamped" for the
        // stamped one.
        for (const std::string& file : {std::string(c.file), Stamped(c.file)}) {
            const Result result = VerifyFile(file, c.options);
            EXPECT_EQ(result.status, c.verifies ? 0 : 1) << file << "\n" << result.out;
            const std::string check = c.line.substr(0, c.line.find(": "));
            EXPECT_EQ(CheckLine(result.out, check).rfind(c.line, 0), 0u) << file << ": " << c.line << "\n" << result.out;
            EXPECT_EQ(CheckLine(result.out, "layout").rfind(file == c.file ? "layout: passed: signed, without"
                                                                             : "layout: passed: signed and stamped",
                                                            0),
                      0u)
                << file << "\n" << result.out;
        }
        // osslsigncode refuses stamped packages in the appended layout, and
        // so does Windows' padding check.
        EXPECT_FALSE(OsslsigncodeVerifies("stamped-" + std::string(c.file))) << c.file;
        // --require-padding-check is added to the case's own options, and the appended stamped
        // form must then fail with the certificate-table message, whatever the case's own verdict.
        std::vector<std::string> required = c.options;
        required.push_back("--require-padding-check");
        const Result appended = VerifyFile("stamped-" + std::string(c.file), required);
        EXPECT_EQ(appended.status, 1) << c.file;
        EXPECT_EQ(CheckLine(appended.out, "padding check").rfind("padding check: FAILED: the certificate table holds ", 0),
                  0u)
            << c.file;

        // In the attribute layout: the same verdicts, osslsigncode's too, the
        // padding check passed, and strip gives the signed file back.
        const std::string attribute = "attribute-" + std::string(c.file);
        // The same signed package is stamped again, this time in the attribute layout.
        const Result stamp = Qpk({"stamp", Path(c.file), "-o", Path(attribute), "--layout", "attribute",
                                  "--params-text", "eyJhIjoxfQ", "--picture", Path("picture.bmp")});
        // For the two packages whose signature structure qpk rejects, the attribute stamp is
        // refused with exactly one line of output, and the rest of the case is skipped.
        if (std::string(c.file) == "two-signer-infos.exe" || std::string(c.file) == "no-content.exe") {
            EXPECT_EQ(stamp.status, 1) << c.file << ": " << stamp.out;
            EXPECT_EQ(std::count(stamp.out.begin(), stamp.out.end(), '\n'), 1) << stamp.out;
            continue;
        }
        ASSERT_EQ(stamp.status, 0) << c.file << ": " << stamp.out;
        // In the attribute layout osslsigncode must give the same verdict as on the plain package.
        EXPECT_EQ(OsslsigncodeVerifies(attribute, ossl), c.osslsigncode) << attribute;
        // It finds the CheckSum right (it warns "invalid PE checksum" otherwise).
        const std::string report = ShellOutput("osslsigncode verify -CAfile " + Quote(folder / "trust.pem") + " -in " +
                                               Quote(folder / attribute) + " 2>&1");
        // Checks that osslsigncode reports on the CheckSum at all, and then that it did not call
        // it invalid.
        EXPECT_NE(report.find("PE checksum"), std::string::npos) << report;
        EXPECT_EQ(report.find("invalid PE checksum"), std::string::npos) << report;
        // The attribute form passes the padding check, so the required option leaves the verdict
        // to the case's own deciding check.
        const Result result = VerifyFile(attribute, required);
        EXPECT_EQ(result.status, c.verifies ? 0 : 1) << attribute << "\n" << result.out;
        const std::string check = c.line.substr(0, c.line.find(": "));
        EXPECT_EQ(CheckLine(result.out, check).rfind(c.line, 0), 0u) << attribute << ": " << c.line << "\n" << result.out;
        for (const char* line : {"layout: passed: signed and stamped", "padding check: passed",
                                 "stamped checksum: passed: stored 0x"})
            EXPECT_EQ(CheckLine(result.out, std::string(line).substr(0, std::string(line).find(": "))).rfind(line, 0), 0u)
                << attribute << ": " << line << "\n" << result.out;
        const Result inspect = Qpk({"inspect", Path(attribute), "--json"});
        // inspect --json prints its JSON first, so only the first output line is parsed.
        EXPECT_EQ(Json::parse(inspect.out.substr(0, inspect.out.find('\n'))).value("layout", ""), "attribute");
        // --replace turns it into the appended layout: what stamping the signed file writes.
        ASSERT_EQ(Qpk({"stamp", Path(attribute), "-o", Path("replaced-" + attribute), "--replace", "--params-text",
                       "eyJhIjoxfQ", "--picture", Path("picture.bmp")})
                      .status,
                  0);
        // (The lab's own writer leaves the alignment zeros out of dwLength;
        // taking the attribute out counts them, as osslsigncode does. dwLength
        // is the first field of the entry.)
        const Bytes original = ReadFile(folder / c.file);
        const std::uint64_t tableOffset = ReadSignatureEntry(original).tableOffset;
        // The lab's writer is recognised by a dwLength that stops short of the file's end. For
        // example, an entry of 1508 bytes followed by 4 zeros gives dwLength 1508 against 1512
        // bytes to the end.
        const bool labWriter =
            LittleEndianView(original).U32(tableOffset).value_or(0) != original.size() - tableOffset;
        // The byte-for-byte comparison with the stamped file holds only when dwLength already
        // counted the zeros.
        if (!labWriter) {
            EXPECT_TRUE(ReadFile(folder / ("replaced-" + attribute)) ==
                        ReadFile(folder / ("stamped-" + std::string(c.file))))
                << c.file;
        }
        ASSERT_EQ(Qpk({"strip", Path(attribute), "-o", Path("stripped-" + attribute)}).status, 0);
        Bytes signedFile = ReadFile(folder / c.file);
        // Stripping writes dwLength up to the end of the file, so the expected file is the
        // original with that length and a refixed CheckSum.
        if (labWriter) {
            const SignatureEntry entry = ReadSignatureEntry(signedFile);
            PutU32(signedFile, entry.tableOffset, static_cast<std::uint32_t>(signedFile.size() - entry.tableOffset));
            FixCheckSum(signedFile);
        }
        EXPECT_EQ(ReadFile(folder / ("stripped-" + attribute)), signedFile) << c.file;
    }
}

// Each case runs qpk with its own full argument list and checks the exit status and the start of
// the deciding line.
TEST_F(Verify, PolicyAndTrustOptions) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"Sha1Alone", {"verify", Path("sha1.exe"), "--ca", Path("trust.pem"), "--require-sha256"}, 1,
         "policy: FAILED: no valid signature of SHA-256 or stronger (--require-sha256)"},
        {"Sha1WithNestedSha256", {"verify", Path("dual.exe"), "--ca", Path("trust.pem"), "--require-sha256"}, 0,
         "policy: passed: signature 1 is valid and of sha256"},
        {"NoTrustAnchors", {"verify", Path("signed.exe")}, 1,
         "signature 0 chain: FAILED: no trust anchors were given (--ca FILE or --ca-dir DIR): nothing is trusted"},
        {"TwoCaFiles",
         {"verify", Path("signed.exe"), "--ca", Path("pki/root.pem"), "--ca", (DebianSigned() / "debian-ca.pem").string()},
         0, "payload signature 0 chain: passed: trusted at the current time through CN=Debian Secure Boot CA"},
        {"CrlInTheCaFile",
         {"verify", Path("revoked.exe"), "--ca", Path("pki/root and crl.pem"), "--ca",
          (DebianSigned() / "debian-ca.pem").string()},
         1, "signature 0 chain: FAILED: not trusted at the current time: certificate revoked"},
        {"CrlDer", {"verify", Path("revoked.exe"), "--ca", Path("trust.pem"), "--crl", Path("pki/crl.der")}, 1,
         "signature 0 chain: FAILED: not trusted at the current time: certificate revoked"},
    };
    for (const auto& c : cases) {
        const Result result = Qpk(c.args);
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out;
        const std::string check = c.line.substr(0, c.line.find(": "));
        EXPECT_EQ(CheckLine(result.out, check).rfind(c.line, 0), 0u) << c.name << "\n" << result.out;
    }
    // The environment gives no trust.
    {
        // Pointing SSL_CERT_FILE at the trust file must not make a verify without --ca pass.
        const ScopedEnvironment trust("SSL_CERT_FILE", Path("trust.pem"));
        EXPECT_EQ(Qpk({"verify", Path("signed.exe")}).status, 1);
    }
    // Trust files that cannot be used stop the command with one line each,
    // naming the file, and nothing of OpenSSL's internals.
    WriteFile(folder / "empty.pem", {});
    WriteFile(folder / "notes.txt", {'n', 'o', 't', 'e', 's', '\n'});
    fs::create_directories(folder / "anchors");
    fs::copy_file(pki->root, folder / "anchors" / "root.pem", fs::copy_options::overwrite_existing);
    WriteFile(folder / "anchors" / "empty.pem", {});
    const struct {
        std::vector<std::string> trust;
        std::string fault;
    } unusable[] = {
        {{"--ca", Path("missing.pem")}, "--ca " + Path("missing.pem") + ": cannot be read"},
        {{"--ca", Path("signed.exe")}, "--ca " + Path("signed.exe") + ": holds no certificate"},
        {{"--ca", Path("empty.pem")}, "--ca " + Path("empty.pem") + ": the file is empty"},
        {{"--ca", Path("notes.txt")}, "--ca " + Path("notes.txt") + ": holds no certificate"},
        {{"--ca", Path("trust.pem"), "--crl", Path("empty.pem")}, "--crl " + Path("empty.pem") + ": the file is empty"},
        {{"--ca-dir", Path("anchors")}, "--ca-dir " + Path("anchors") + ": " + Path("anchors/empty.pem") + ": the file is empty"},
    };
    // Each unusable input must stop the command with status 1 and exactly one line that starts
    // with "qpk verify: " and the fault, without any OpenSSL "error:" text.
    for (const auto& c : unusable) {
        std::vector<std::string> args = {"verify", Path("signed.exe")};
        args.insert(args.end(), c.trust.begin(), c.trust.end());
        const Result result = Qpk(args);
        EXPECT_EQ(result.status, 1) << c.fault << "\n" << result.out;
        EXPECT_EQ(result.out.rfind("qpk verify: " + c.fault, 0), 0u) << result.out;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        EXPECT_EQ(result.out.find("error:"), std::string::npos) << result.out;
        // With --json the verdict is a JSON object too.
        args.push_back("--json");
        std::ostringstream out, err;
        EXPECT_EQ(RunQpk(args, out, err), 1);
        const Json json = Json::parse(out.str());
        EXPECT_EQ(json["verified"], false);
        EXPECT_EQ(json["trustFaults"].size(), 1u) << out.str();
    }
}

TEST_F(Verify, JsonListsEverySignature) {
    // The stamped expired-rfc3161 package passes only because the chain is checked at the token's
    // time, which timeUsed must report as the timestamp's own time.
    const Result result = VerifyFile(Stamped("expired-rfc3161.exe"), {"--json"});
    EXPECT_EQ(result.status, 0) << result.out;
    const Json report = Json::parse(result.out);
    EXPECT_EQ(report["verified"], true);
    EXPECT_EQ(report["signer"], "CN=Lab Expired Signer");
    EXPECT_EQ(report["layout"]["passed"], true);
    const Json& signature = report["package"]["signatures"][0];
    EXPECT_EQ(signature["index"], 0);
    EXPECT_EQ(signature["role"], "primary");
    EXPECT_EQ(signature["digestAlgorithm"], "sha256");
    EXPECT_EQ(signature["verified"], true);
    EXPECT_EQ(signature["timestamps"][0]["kind"], "RFC 3161");
    EXPECT_EQ(signature["timestamps"][0]["passed"], true);
    EXPECT_EQ(signature["timeUsed"]["source"], "timestamp");
    EXPECT_EQ(signature["timeUsed"]["time"], signature["timestamps"][0]["time"]);
    std::vector<std::string> names;
    for (const Json& check : signature["checks"]) names.push_back(check["check"]);
    // The checks of one signature are listed in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"structure", "image hash", "page hashes", "signature", "timestamp", "chain"}));
    EXPECT_EQ(report["payload"]["checked"], true);
    EXPECT_EQ(report["payload"]["signatures"][0]["signer"], "CN=Debian Secure Boot Signer 2022 - shim");

    // The nested signature has no timestamp, so its time falls back to the current time, and its
    // failure makes the whole verdict false while signature 0 still verifies.
    const Json dual = Json::parse(VerifyFile("dual-nested-value.exe", {"--json"}).out);
    EXPECT_EQ(dual["verified"], false);
    ASSERT_EQ(dual["package"]["signatures"].size(), 2u);
    EXPECT_EQ(dual["package"]["signatures"][0]["verified"], true);
    EXPECT_EQ(dual["package"]["signatures"][1]["verified"], false);
    EXPECT_EQ(dual["package"]["signatures"][1]["role"], "nested in signature 0");
    EXPECT_EQ(dual["package"]["signatures"][1]["timeUsed"]["source"], "current");

    // With --skip-payload an unsigned payload is reported as skipped and not checked, and the
    // verdict stays true.
    const Json skipped = Json::parse(VerifyFile("unsigned-payload.exe", {"--json", "--skip-payload"}).out);
    EXPECT_EQ(skipped["verified"], true);
    EXPECT_EQ(skipped["payload"]["skipped"], true);
    EXPECT_EQ(skipped["payload"]["checked"], false);
}

// A small package, its payload unsigned: every byte in front of the
// certificate table is covered.
TEST_F(Verify, FailsOnAnyChangedByteInFrontOfTheTable) {
    // The payload is unsigned, and the cases below pass --skip-payload, so only the package's own
    // signature and layout decide.
    WriteFile(folder / "small.exe", BuildPackage(UnsignedPe(0x338), 0x600));
    Sign(pki->signer, pki->signerKey, "", folder / "small.exe", folder / "small-signed.exe");
    const Bytes original = ReadFile(folder / "small-signed.exe");
    // If the untouched file failed, every changed copy would fail as well and the loop would prove
    // nothing.
    ASSERT_EQ(VerifyFile("small-signed.exe", {"--skip-payload"}).status, 0);
    const std::uint64_t table = ReadSignatureEntry(original).tableOffset;
    int passed = 0;
    // The loop stops once more than five changed bytes have passed, so at most six failures are
    // reported. For example, after the sixth pass, passed is 6 and the condition passed <= 5 ends
    // the loop.
    for (std::uint64_t at = 0; at < table && passed <= 5; ++at) {
        Bytes bytes = original;
        // XOR with 0x20 changes exactly one bit of one byte. The bytes changed include the
        // CheckSum field, which the checksum check must catch on its own.
        bytes[at] ^= 0x20;
        WriteFile(folder / "changed.exe", bytes);
        // Any status other than 1 counts as a pass.
        if (VerifyFile("changed.exe", {"--skip-payload"}).status != 1) {
            ++passed;
            ADD_FAILURE() << "verify passed with byte " << at << " changed";
        }
    }
}

TEST_F(Verify, ReportsTheLayoutAndTheCheckSum) {
    // These edits do not refix the CheckSum, so a change shows up as a checksum fault or not at
    // all.
    auto edited = [](const char* name, const std::function<void(Bytes&)>& change) {
        Bytes bytes = ReadFile(folder / "signed.exe");
        change(bytes);
        WriteFile(folder / name, bytes);
        return std::string(name);
    };
    // The CheckSum field of signed.exe, at 0x80 plus pe::kCheckSumOffset. Authenticode leaves this
    // field out of the image hash, which is why flipping it fails the checksum check while
    // "signature 0 image hash" still passes.
    const std::size_t checkSum = 0x80 + pe::kCheckSumOffset;
    // The lambdas below read "stamped-signed.exe", so the name must be exactly that.
    ASSERT_EQ(Stamped("signed.exe"), "stamped-signed.exe");
    const struct {
        std::string file;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"signed.exe", 0,
         {"signer: CN=Lab Signer", "layout: passed: signed, without per-download data", "checksum: passed: 0x",
          "image: passed: PE32, a certificate table of"}},
        {edited("checksum.exe", [&](Bytes& b) { b[checkSum] ^= 1; }), 1,
         {"checksum: FAILED: 0x", "signature 0 image hash: passed"}},
        {edited("no-checksum.exe", [&](Bytes& b) { PutU32(b, checkSum, 0); }), 0, {"checksum: passed: not set"}},
        {[] {
             Bytes b = ReadFile(folder / "stamped-signed.exe");
             // The trailer's version field is written as 3, a version that the expected line says
             // the launcher refuses, while the signed image stays intact.
             PutU32(b, b.size() - trailer::kVersionBack, 3);
             WriteFile(folder / "version3.exe", b);
             return std::string("version3.exe");
         }(),
         1,
         {"layout: FAILED: the launcher refuses the per-download data: Unsupported QPK package version",
          "signature 0 image hash: passed"}},
        {"built.exe", 1,
         {"layout: FAILED: The file does not have a digital signature", "image: FAILED: the file is not signed",
          "payload: not checked: the layout is not sound"}},
        // A byte between the parameters text and the trailer that no blob
        // holds: the launcher reads shortened parameters, verify refuses.
        {[] {
             Bytes b = ReadFile(folder / "stamped-signed.exe");
             // The parameters-size field is lowered by one, which leaves the 1 byte that the
             // expected layout line names.
             b[b.size() - trailer::kParamsSizeBack] -= 1;
             WriteFile(folder / "params-lowered.exe", b);
             return std::string("params-lowered.exe");
         }(),
         1,
         {"layout: FAILED: 1 byte between the signature entry and the trailer belong to no per-download data",
          "signature 0 image hash: passed"}},
        // The attribute layout recomputes the CheckSum: a stale one is seen,
        // though the signed package's (checked on the signed form) holds.
        {[&] {
             // Stamped without a picture, and reused by the stale-CheckSum case further down.
             EXPECT_EQ(Qpk({"stamp", Path("signed.exe"), "-o", Path("attribute.exe"), "--layout", "attribute",
                            "--params-text", "eyJhIjoxfQ"})
                           .status,
                       0);
             return std::string("attribute.exe");
         }(),
         0, {"stamped checksum: passed: stored 0x", "checksum: passed: 0x", "padding check: passed"}},
        {[&] {
             Bytes b = ReadFile(folder / "stamped-signed.exe");
             // A zero CheckSum counts as "not set", for both the stamped form and the signed form
             // derived from it.
             PutU32(b, checkSum, 0);
             WriteFile(folder / "stamped-no-checksum.exe", b);
             return std::string("stamped-no-checksum.exe");
         }(),
         0, {"stamped checksum: passed: not set", "checksum: passed: not set"}},
        {[&] {
             Bytes b = ReadFile(folder / "attribute.exe");
             // Only the stamped CheckSum goes stale; the signed form's CheckSum, checked
             // separately, still passes.
             b[checkSum] ^= 1;
             WriteFile(folder / "attribute-checksum.exe", b);
             return std::string("attribute-checksum.exe");
         }(),
         1, {"stamped checksum: FAILED: stored 0x", "checksum: passed: 0x"}},
    };
    // Each listed line is matched by its check-name prefix, and the order of the lines within one
    // case is not checked.
    for (const auto& c : cases) {
        const Result result = VerifyFile(c.file);
        EXPECT_EQ(result.status, c.status) << c.file << "\n" << result.out;
        for (const std::string& line : c.lines) {
            const std::string check = line.substr(0, line.find(": "));
            EXPECT_EQ(CheckLine(result.out, check).rfind(line, 0), 0u) << c.file << ": " << line << "\n" << result.out;
        }
    }
    // inspect judges the unaccounted byte alike, while the launcher takes it.
    const Result inspect = Qpk({"inspect", Path("params-lowered.exe")});
    EXPECT_EQ(inspect.status, 1) << inspect.out;
    EXPECT_NE(inspect.out.find("the launcher accepts this package\nthe package is malformed: 1 byte between the "
                               "signature entry and the trailer belong to no per-download data"),
              std::string::npos)
        << inspect.out;
}

TEST_F(Verify, BuildWarnsAboutAnUnsignedPayload) {
    // The launcher package is built with an empty payload and serves only as the base for the two
    // builds below.
    WriteFile(folder / "launcher.exe", BuildPackage({}));
    WriteFile(folder / "installer.exe", UnsignedPe(0x938));
    const struct {
        std::string payload;
        bool warned;
    } cases[] = {{Path("installer.exe"), true}, {(DebianSigned() / "fbia32.efi").string(), false}};
    for (const auto& c : cases) {
        std::ostringstream out, err;
        ASSERT_EQ(RunQpk({"build", "--launcher", Path("launcher.exe"), "--payload", c.payload, "-o", Path("out.exe")},
                         out, err),
                  0)
            << err.str();
        // The warning must appear on stderr word for word, ending with its newline.
        EXPECT_EQ(err.str().find("qpk build: warning: the payload is not signed (its security entry is empty): qpk "
                                 "verify fails the package unless --skip-payload\n") != std::string::npos,
                  c.warned)
            << c.payload << ": " << err.str();
    }
}

TEST_F(Verify, SignatureEntryWithoutItsAlignmentZeros) {
    // dwLength cut back to the end of the DER signature: the zeros behind it
    // still align the table, as some signing tools leave them.
    Bytes bytes = ReadFile(folder / "signed.exe");
    const SignatureEntry entry = ReadSignatureEntry(bytes);
    // Header plus DER, without the alignment zeros that follow.
    const std::uint32_t exact = static_cast<std::uint32_t>(8 + entry.der.size());
    const std::uint32_t length = *LittleEndianView(bytes).U32(entry.tableOffset);
    // If the signature filled its entry exactly, cutting dwLength would change nothing and the
    // test would be empty.
    ASSERT_LT(exact, length) << "the signature fills its entry exactly";
    // Only dwLength is cut here; the directory's size and the file's length stay as they were, so
    // the zeros remain behind the entry.
    PutU32(bytes, entry.tableOffset, exact);
    FixCheckSum(bytes);
    WriteFile(folder / "unpadded.exe", bytes);
    // The second VerifyFile call only supplies the report for the failure message.
    EXPECT_EQ(VerifyFile("unpadded.exe").status, 0) << VerifyFile("unpadded.exe").out;
    // The stamped form of the unpadded file must verify as well.
    EXPECT_EQ(VerifyFile(Stamped("unpadded.exe")).status, 0) << VerifyFile("stamped-unpadded.exe").out;
}

}  // namespace
