#pragma once

// Signed packages built in test code: a launcher image of one section, a
// payload, and a certificate table that starts with a WIN_CERTIFICATE.

#include <cstdint>
#include <vector>

#include "LittleEndian.h"
#include "SignedPackage.h"
#include "TestImage.h"

namespace qpk {

// Where the certificate table of TestSignedPackage starts; the image ends at
// 0x600 and the payload fills the bytes between.
constexpr std::uint32_t kTestTableOffset = 0x800;

// A WIN_CERTIFICATE of length bytes with the given header fields, its
// signature bytes all 0x30.
inline std::vector<std::uint8_t> TestSignatureEntry(std::uint32_t length, std::uint16_t revision = wincert::kRevision2,
                                                    std::uint16_t type = wincert::kTypePkcsSignedData) {
    std::vector<std::uint8_t> entry(length, 0x30);
    PutU32(entry, wincert::kLengthOffset, length);
    PutU16(entry, wincert::kRevisionOffset, revision);
    PutU16(entry, wincert::kTypeOffset, type);
    entry.resize(length);
    return entry;
}

// A signed package: image (headers, one section) to 0x600, payload to
// kTestTableOffset, then the table given, named by the security entry.
inline std::vector<std::uint8_t> TestSignedPackage(const std::vector<std::uint8_t>& table) {
    TestImage image;
    image.sections = {{0x400, 0x200}};
    image.certificateOffset = kTestTableOffset;
    image.certificateSize = static_cast<std::uint32_t>(table.size());
    std::vector<std::uint8_t> file = image.Headers();
    file.resize(0x600, 0xCC);
    file.resize(kTestTableOffset, 0x77);
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

}  // namespace qpk
