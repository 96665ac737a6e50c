#pragma once

// What an Authenticode signature signs: the SpcIndirectDataContent with the
// image's digest and, optionally, the page hashes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OpenSsl.h"

namespace qpk {

// Page hashes as a signature carries them: a table of entries, each a 32-bit
// little-endian file offset followed by a digest of the page there.
struct PageHashes {
    const EVP_MD* digest = nullptr;  // SHA-1 (V1) or SHA-256 (V2)
    std::vector<std::uint8_t> table;
};

struct IndirectData {
    const EVP_MD* digest = nullptr;     // the image hash's algorithm
    std::vector<std::uint8_t> imageDigest;
    std::vector<std::uint8_t> content;  // the octets the signature's messageDigest covers
    std::optional<PageHashes> pageHashes;
};

// Reads the signed content of a PKCS #7 SignedData: it must be an
// SpcIndirectDataContent of a PE image (SpcPeImageData) with a digest of an
// accepted algorithm. Raises SignatureFault with the first fault.
IndirectData ReadIndirectData(const PKCS7* signature);

// Page-hash table entries are an offset and a digest.
constexpr std::size_t kPageOffsetSize = 4;

}  // namespace qpk
