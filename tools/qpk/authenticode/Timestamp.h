#pragma once

// Timestamps of an Authenticode signature: RFC 3161 tokens and legacy PKCS #9
// countersignatures among the signer's unauthenticated attributes.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "OpenSsl.h"
#include "Trust.h"

namespace qpk {

struct TimestampReport {
    std::string kind;                 // "RFC 3161" or "legacy"
    std::optional<std::time_t> time;  // the time it states, when it could be read
    std::string authority;            // the authority's subject, when found
    bool passed = false;
    std::string detail;               // one line
    // What was left out to read it: entries of an RFC 3161 token's certificate
    // set that are no certificate (the set is not signed); "" when nothing.
    // The detail ends with it.
    std::string note;
};

// Checks every timestamp of signer, a SignerInfo of signature: the authority's
// signature, that it stamps this signer's signature value, its digest
// algorithms (MD5 refused), and the authority's chain for time stamping at the
// time it states, with trust. A malformed timestamp is a report that did not
// pass; raises only std::runtime_error when libcrypto fails (memory).
std::vector<TimestampReport> CheckTimestamps(const PKCS7* signature, PKCS7_SIGNER_INFO* signer, const Trust& trust);

}  // namespace qpk
