#pragma once

// The Authenticode engine: every signature of a PE32 or PE32+ file, checked
// natively with OpenSSL's libcrypto.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ByteSource.h"
#include "Timestamp.h"
#include "Trust.h"

namespace qpk {

struct AuthenticodeCheck {
    std::string name;
    bool passed = false;
    std::string detail;  // one line
};

// One signature: the primary one of a certificate entry, or one nested in
// another (unauthenticated attribute 1.3.6.1.4.1.311.2.4.1).
struct SignatureReport {
    std::size_t index = 0;  // in the order found: 0 is the primary signature
    std::string role;       // "primary", "nested in signature 0", "primary of certificate entry 2"
    std::string digest;     // the image hash's algorithm ("sha256"), "" when unknown
    std::string signer;     // the signer's subject, "" when not found
    std::vector<TimestampReport> timestamps;
    // The time the signer's chain was checked at: a valid timestamp's, or
    // nullopt for the current time.
    std::optional<std::time_t> chainTime;
    // In order: structure, image hash, page hashes, signature, timestamp (one
    // per timestamp), chain.
    std::vector<AuthenticodeCheck> checks;

    bool Passed() const;
};

struct AuthenticodeReport {
    // Checks of the file as a whole: "image" (the headers and the certificate
    // table), "checksum", and "policy" when a policy asked for something.
    std::vector<AuthenticodeCheck> checks;
    std::vector<SignatureReport> signatures;

    // True when there is at least one signature, and every check of the file
    // and of every signature was made and holds.
    bool Passed() const;
};

struct VerifyPolicy {
    // Asks for at least one valid signature of SHA-256 or stronger.
    bool requireSha256 = false;
};

// Checks the PE file in file (fileSize bytes; the certificate table must end
// it): the headers and every WIN_CERTIFICATE of the table; for every signature
// (the primary of each entry and every nested one) its structure (PKCS #7
// signed data with exactly one SignerInfo, SpcIndirectDataContent content,
// SHA-1 or SHA-2 digests), the image hash, the page hashes when it carries
// them, the PKCS #7 signature, every timestamp, and the signer's chain for code
// signing (at a valid timestamp's time, else now); the CheckSum (0 counts as
// not set); and the policy. Every fault of the file is a failed check with one
// line, never an exception. The digests of all signatures and the CheckSum
// come from one pass over the file. Raises std::runtime_error when the file
// cannot be read or libcrypto fails.
AuthenticodeReport VerifyAuthenticode(ByteSource& file, std::uint64_t fileSize, const Trust& trust,
                                      const VerifyPolicy& policy);

// The digest algorithms that count as SHA-256 or stronger for the policy.
bool IsSha256OrStronger(const std::string& digest);

}  // namespace qpk
