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

// What a certificate chain must allow its end certificate to do.
enum class Usage { kCodeSigning, kTimeStamping };

struct ChainResult {
    bool passed = false;
    std::string detail;  // one line: the fault, or what the chain rests on
};

class Trust {
public:
    // Loads every file named. Raises std::runtime_error when a file cannot be
    // read or holds nothing usable, or a folder holds no certificate.
    explicit Trust(const TrustOptions& options);

    bool HasAnchors() const { return !anchors_.empty(); }

    // Builds and checks the chain of leaf, with untrusted as the certificates
    // that may complete it, at time at (the current time when nullopt): up to
    // an anchor, every certificate valid then, none revoked by a CRL at hand
    // (certificates whose issuer has no CRL are not checked for revocation, and
    // the detail says so), and every certificate that lists extended key
    // usages allowing usage (time stamping: OpenSSL's purpose, which requires
    // it of the end certificate). Never raises for a fault of the chain.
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
};

}  // namespace qpk
