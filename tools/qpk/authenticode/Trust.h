#pragma once

// The trust a verification runs on: the anchors and CRLs the user named, and
// nothing else (no system store, no environment variable).

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "OpenSsl.h"

namespace qpk {

struct TrustOptions {
    std::vector<std::string> caFiles;   // certificates (and CRLs), PEM or DER
    std::vector<std::string> caDirs;    // every file in them, as caFiles
    std::vector<std::string> crlFiles;  // CRLs, PEM or DER
};

// What a certificate chain must allow its end certificate to do: sign code,
// or countersign as a legacy (PKCS #9) time-stamping authority. RFC 3161
// tokens are checked by their own rules (see Timestamp.h), not through Check.
enum class Usage { kCodeSigning, kLegacyTimeStamping };

struct ChainResult {
    bool passed = false;
    std::string detail;  // one line: the fault, or what the chain rests on
};

class Trust {
public:
    // Loads every file named, and every regular file in the folders named
    // (their subfolders are not read). A file that cannot be read, or holds
    // no certificate (--ca, or in a folder) or no CRL and nothing else
    // (--crl), an empty file among them, is a fault of its own: one line
    // naming the file, in Faults(). Raises std::runtime_error only when
    // libcrypto fails (memory).
    explicit Trust(const TrustOptions& options);

    bool HasAnchors() const { return !anchors_.empty(); }

    // One line per file or folder that could not be used, in the order given.
    const std::vector<std::string>& Faults() const { return faults_; }

    // Builds and checks the chain of leaf, with untrusted as the certificates
    // that may complete it, at time at (the current time when nullopt): up to
    // an anchor, every certificate valid then, none revoked by a CRL at hand
    // (certificates whose issuer has no CRL are not checked for revocation, and
    // the detail says so), and every certificate that lists extended key
    // usages allowing code signing (legacy time stamping: the end certificate
    // must list time stamping among its extended key usages, critical or not,
    // and its key usage, when listed, must allow signatures). Never raises
    // for a fault of the chain.
    ChainResult Check(X509* leaf, STACK_OF(X509) * untrusted, Usage usage, std::optional<std::time_t> at) const;

    // A new store with the anchors and CRLs, set for checks at time at (the
    // current time when nullopt), the way Check uses it. Raises
    // std::runtime_error when memory runs out.
    Store NewStore(std::optional<std::time_t> at) const;

    // "no trust anchors were given ..." when there are none, else "".
    static const char* NoAnchorsMessage();

private:
    std::vector<Certificate> anchors_;
    std::vector<Crl> crls_;
    std::vector<std::string> faults_;
};

}  // namespace qpk
