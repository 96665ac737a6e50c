/*
 * Loads the trust anchors and CRLs the user named, and checks certificate chains against them. The
 * constructor reads each --ca file, then every regular file of each --ca-dir folder in sorted path
 * order, then each --crl file. A file that cannot be used adds one line to faults_ instead of
 * raising. Each Check builds a fresh store through NewStore from anchors_ and crls_, with CRL
 * checking on only when CRLs were loaded and the check time pinned when one is given. It verifies
 * the chain there, applies the usage rules, and reports which issuers a CRL covered.
 */
#include "Trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

// sk_X509_INFO_pop_free frees each entry together with its certificate and CRL, which is why Parse
// takes its own reference to what it keeps.
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * stack) const { sk_X509_INFO_pop_free(stack, X509_INFO_free); }
};
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

// Trust files hold a few certificates; a larger file is not read.
constexpr std::uintmax_t kMaxTrustFile = 64u << 20;

// The certificates and CRLs of one file.
struct Loaded {
    std::vector<Certificate> certificates;
    std::vector<Crl> crls;
};

// Why a trust file cannot be used, as one line without the file's name.
struct FileFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes of a trust file, not empty; raises FileFault.
Bytes ReadTrustFile(const std::string& path) {
    std::error_code error;
    // The non-throwing overload reports a missing path, or one that is not a regular file, through
    // error rather than raising.
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw FileFault("cannot be read: " + error.message());
    if (size == 0) throw FileFault("the file is empty");
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (size > kMaxTrustFile) throw FileFault("the file is over 64 MiB: not a certificate file");
    std::ifstream in(path, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // If the file failed to open, the stream is failed but not at eof, so this raises instead of
    // returning what was read.
    if (!in.good() && !in.eof()) throw FileFault("cannot be read");
    // Catches a file that became empty between the size check and the read.
    if (bytes.empty()) throw FileFault("the file is empty");
    return bytes;
}

// The certificates and CRLs in bytes (not empty): PEM (any number), or one DER
// object.
Loaded Parse(const Bytes& bytes) {
    Loaded loaded;
    // The int cast cannot overflow here, because ReadTrustFile caps the bytes at 64 MiB.
    const Bio pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!pem) throw std::runtime_error("out of memory");
    // A null result, from no PEM blocks or a parse error, leaves the loop with nothing, and the
    // DER attempt below runs.
    const InfoStack infos(PEM_X509_INFO_read_bio(pem.get(), nullptr, nullptr, nullptr));
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr) {
            // The stack releases its own reference when infos goes out of scope, so an extra
            // reference is taken for the one handed to loaded.
            X509_up_ref(info->x509);
            loaded.certificates.emplace_back(info->x509);
        }
        if (info->crl != nullptr) {
            X509_CRL_up_ref(info->crl);
            loaded.crls.emplace_back(info->crl);
        }
    }
    // DER is tried only when PEM found nothing, and yields at most one object: a certificate,
    // otherwise a CRL.
    if (loaded.certificates.empty() && loaded.crls.empty()) {
        const unsigned char* cursor = bytes.data();
        const long size = static_cast<long>(bytes.size());
        // The object must use every byte; a certificate followed by trailing bytes is rejected and
        // the bytes are tried as a CRL instead.
        if (Certificate certificate{d2i_X509(nullptr, &cursor, size)}; certificate && cursor == bytes.data() + size) {
            loaded.certificates.push_back(std::move(certificate));
        } else {
            // d2i_X509 may have moved the cursor before failing, so the CRL parse restarts at the
            // first byte.
            cursor = bytes.data();
            if (Crl crl{d2i_X509_CRL(nullptr, &cursor, size)}; crl && cursor == bytes.data() + size)
                loaded.crls.push_back(std::move(crl));
        }
    }
    // Failed PEM and DER attempts leave errors queued; clearing them keeps them out of later error
    // text.
    ERR_clear_error();
    return loaded;
}

// What a file must hold: anchors (certificates, CRLs besides them allowed), or
// CRLs alone.
enum class Holds { kCertificates, kCrls };

// The certificates and CRLs of the file at path, or FileFault saying why the
// file cannot be used for what it must hold.
Loaded LoadTrustFile(const std::string& path, Holds holds) {
    Loaded loaded = Parse(ReadTrustFile(path));
    if (holds == Holds::kCertificates && loaded.certificates.empty())
        throw FileFault(loaded.crls.empty() ? "holds no certificate (PEM or DER)"
                                            : "holds CRLs but no certificate (give CRLs alone to --crl)");
    if (holds == Holds::kCrls && loaded.crls.empty())
        throw FileFault(loaded.certificates.empty() ? "holds no CRL (PEM or DER)"
                                                    : "holds certificates, no CRL (give certificates to --ca)");
    // A --crl file holding one CRL and one certificate fails here, so a certificate can never
    // enter the trust through --crl.
    if (holds == Holds::kCrls && !loaded.certificates.empty())
        throw FileFault("holds certificates besides its CRLs (give certificates to --ca)");
    return loaded;
}

// Accepts what a check would otherwise fail for, where the policy allows it:
// a certificate whose issuer has no CRL at hand (revocation is checked where
// CRLs are given), and, for checks at a past time (a timestamp's), a CRL issued
// after that time.
int VerifyCallback(int ok, X509_STORE_CTX* context) {
    // Only failures are reconsidered; a passing step is returned unchanged.
    if (ok != 0) return ok;
    const int error = X509_STORE_CTX_get_error(context);
    // With CRL checking on for the whole chain, every certificate whose issuer has no loaded CRL
    // would fail; accepting this error limits revocation checks to the issuers that have CRLs, and
    // Check names the rest.
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(context));
    // X509_V_FLAG_USE_CHECK_TIME is set only when NewStore pinned a time. A CRL issued after a
    // timestamp's time is then not yet valid at that time and is let through, while at the current
    // time the error stands.
    if (error == X509_V_ERR_CRL_NOT_YET_VALID && (flags & X509_V_FLAG_USE_CHECK_TIME) != 0) return 1;
    return ok;
}

std::string Where(std::optional<std::time_t> at) {
    return at ? "at the timestamp's time " + IsoTime(*at) : "at the current time";
}

}  // namespace

Trust::Trust(const TrustOptions& options) {
    // Only FileFault is caught here; a std::runtime_error from Parse, which signals a libcrypto
    // failure, leaves the constructor.
    auto load = [this](const std::string& path, Holds holds, const std::string& where) {
        try {
            Loaded loaded = LoadTrustFile(path, holds);
            for (Certificate& certificate : loaded.certificates) anchors_.push_back(std::move(certificate));
            for (Crl& crl : loaded.crls) crls_.push_back(std::move(crl));
        } catch (const FileFault& fault) {
            faults_.push_back(where + path + ": " + fault.what());
        }
    };
    for (const std::string& path : options.caFiles) load(path, Holds::kCertificates, "--ca ");
    for (const std::string& folder : options.caDirs) {
        const std::string where = "--ca-dir " + folder + ": ";
        std::error_code error;
        // The non-throwing iterator turns an unreadable or missing folder into one fault line, and
        // the next folder is still read.
        std::filesystem::directory_iterator entries(folder, error);
        if (error) {
            faults_.push_back(where + "cannot read the folder: " + error.message());
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry : entries) {
            // Subfolders are skipped without a fault. If is_directory fails, the entry falls to
            // is_regular_file, which follows links, so a link to a regular file is loaded and a
            // broken link is reported.
            if (entry.is_directory(error)) continue;
            if (entry.is_regular_file(error))
                files.push_back(entry.path());
            else
                faults_.push_back(where + entry.path().string() + ": not a regular file (or a link to none)");
        }
        // A folder with no regular file, even one holding only subfolders, is a fault.
        if (files.empty()) faults_.push_back(where + "holds no file");
        // Directory order is unspecified, so sorting makes the load order, and thus the order of
        // faults, repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) load(file.string(), Holds::kCertificates, where);
    }
    for (const std::string& path : options.crlFiles) load(path, Holds::kCrls, "--crl ");
}

// Check returns this as its detail whenever HasAnchors is false.
const char* Trust::NoAnchorsMessage() {
    return "no trust anchors were given (--ca FILE or --ca-dir DIR): nothing is trusted";
}

// A store is built per call because the pinned time lives in the store's parameters and differs
// between checks.
Store Trust::NewStore(std::optional<std::time_t> at) const {
    Store store(X509_STORE_new());
    if (!store) throw std::runtime_error("out of memory: " + OpenSslErrors());
    for (const Certificate& anchor : anchors_)
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1)
            throw std::runtime_error("cannot use a trust anchor: " + OpenSslErrors());
    for (const Crl& crl : crls_)
        if (X509_STORE_add_crl(store.get(), crl.get()) != 1)
            throw std::runtime_error("cannot use a CRL: " + OpenSslErrors());
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
    // X509_V_FLAG_CRL_CHECK_ALL extends the revocation check from the end certificate to every
    // certificate of the chain. With no CRLs the flags stay off, since every lookup would fail.
    if (!crls_.empty()) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    // Setting the time also sets X509_V_FLAG_USE_CHECK_TIME, which VerifyCallback reads.
    if (at) X509_VERIFY_PARAM_set_time(param, *at);
    X509_STORE_set_verify_cb(store.get(), VerifyCallback);
    return store;
}

ChainResult Trust::Check(X509* leaf, STACK_OF(X509) * untrusted, Usage usage, std::optional<std::time_t> at) const {
    // With no anchors nothing could be trusted, so no store is built.
    if (!HasAnchors()) return {false, NoAnchorsMessage()};
    const Store store = NewStore(at);
    const StoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1)
        throw std::runtime_error("cannot check a chain: " + OpenSslErrors());
    const int verified = X509_verify_cert(context.get());
    // A failed verification queues errors; the result is described from the context's error code
    // instead.
    ERR_clear_error();
    if (verified != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        // The certificate at which verification stopped may be null, so its subject is appended
        // only when present.
        const X509* where = X509_STORE_CTX_get_current_cert(context.get());
        return {false, std::string("not trusted ") + Where(at) + ": " + X509_verify_cert_error_string(error) +
                           (where != nullptr ? " (" + SubjectOf(where) + ")" : std::string())};
    }
    // After a successful verification the chain runs from leaf first to anchor last.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    if (usage == Usage::kLegacyTimeStamping) {
        // A time-stamping certificate, by its extended key usage whether that
        // is marked critical or not, as legacy authorities issued them.
        if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
            (X509_get_extended_key_usage(leaf) & XKU_TIMESTAMP) == 0)
            return {false, "not a time-stamping certificate: " + SubjectOf(leaf) +
                               " does not list time stamping among its extended key usages"};
        // Key usage is optional for legacy authorities, but when listed it must allow
        // digitalSignature or nonRepudiation.
        if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) != 0 &&
            (X509_get_key_usage(leaf) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0)
            return {false, "the countersigner's certificate does not allow digital signatures (key usage)"};
    }
    if (usage == Usage::kCodeSigning) {
        // A key usage list must allow signatures; an extended one, code signing,
        // on every certificate along the chain.
        if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) != 0 &&
            (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0)
            return {false, "the signer's certificate does not allow digital signatures (key usage)"};
        // The anchor is included. A certificate without extended key usages passes, and
        // anyExtendedKeyUsage counts as allowing code signing.
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* certificate = sk_X509_value(chain, i);
            if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
                (X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
                return {false, "not for code signing: " + SubjectOf(certificate) +
                                   " lists extended key usages without code signing"};
        }
    }

    // Which certificates a CRL at hand covered.
    std::string revocation;
    if (crls_.empty()) {
        revocation = "revocation not checked (no CRL given)";
    } else {
        std::string uncovered;
        // The last element, the anchor, is skipped because its own revocation is not checked. For
        // a three-certificate chain, only the leaf and the intermediate are examined.
        for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
            const X509* certificate = sk_X509_value(chain, i);
            // A certificate counts as covered when some loaded CRL names its issuer; this compares
            // names only.
            const bool covered = std::any_of(crls_.begin(), crls_.end(), [&](const Crl& crl) {
                return X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(certificate)) == 0;
            });
            if (!covered) uncovered += (uncovered.empty() ? "" : "; ") + SubjectOf(certificate);
        }
        revocation = uncovered.empty() ? "none revoked (a CRL for every issuer)"
                                       : "none revoked; no CRL at hand for the issuer of " + uncovered;
    }
    // The last certificate of the chain is the anchor it ends on.
    const X509* anchor = sk_X509_value(chain, sk_X509_num(chain) - 1);
    return {true, "trusted " + Where(at) + " through " + SubjectOf(anchor) + "; " + revocation};
}

}  // namespace qpk
