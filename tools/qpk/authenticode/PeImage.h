#pragma once

// The headers of a PE32 or PE32+ file as Authenticode reads them: where the
// CheckSum and the security entry lie, the certificate table, and the section
// table that page hashes walk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteSource.h"

namespace qpk {

// Field positions of the PE/COFF headers, relative to the NT headers (at
// e_lfanew), for both optional-header kinds. The data directory moves by 16
// bytes in PE32+, whose ImageBase and stack and heap sizes are 64-bit.
namespace pe_any {
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kNumberOfSectionsOffset = 6;        // in the NT headers
constexpr std::size_t kSizeOfOptionalHeaderOffset = 20;   // in the NT headers
constexpr std::size_t kOptionalHeaderOffset = kSignatureSize + kFileHeaderSize;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kPe32PlusMagic = 0x020B;
// Offsets in the optional header.
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kSectionAlignmentOffset = 32;
constexpr std::size_t kFileAlignmentOffset = 36;
constexpr std::size_t kSizeOfHeadersOffset = 60;
constexpr std::size_t kCheckSumOffset = 64;
constexpr std::size_t kPe32DataDirectoryOffset = 96;
constexpr std::size_t kPe32PlusDataDirectoryOffset = 112;
// NumberOfRvaAndSizes stands right in front of the data directory.
constexpr std::size_t kNumberOfRvaAndSizesBack = 4;
constexpr std::size_t kDataDirectoryEntrySize = 8;
constexpr std::uint32_t kSecurityDirectoryIndex = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSizeOfRawDataOffset = 16;
constexpr std::size_t kPointerToRawDataOffset = 20;
}  // namespace pe_any

struct PeSection {
    std::uint32_t pointerToRawData = 0;
    std::uint32_t sizeOfRawData = 0;
};

// A PE file's headers, read and checked.
struct PeImage {
    std::uint64_t fileSize = 0;
    bool pe32Plus = false;
    std::uint64_t checkSumOffset = 0;       // file offset of the 4-byte CheckSum
    std::uint64_t securityEntryOffset = 0;  // file offset of the 8-byte security entry
    std::uint32_t certificateOffset = 0;    // the security entry: 0 and 0 when unsigned
    std::uint32_t certificateSize = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::vector<PeSection> sections;  // in the section table's order

    bool Signed() const { return certificateOffset != 0 || certificateSize != 0; }
    // Where the bytes the image hash covers end: the certificate table, or the
    // end of an unsigned file.
    std::uint64_t HashedEnd() const { return Signed() ? certificateOffset : fileSize; }
};

// A byte range [offset, offset + size) of a file.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the headers of the PE file in file (fileSize bytes) through the checked
// reader: MZ, e_lfanew, the PE signature, the PE32 or PE32+ magic, a data
// directory that holds the security entry, and the section table. A security
// entry that is not 0 and 0 must describe a table that starts behind the
// headers and ends exactly at the end of the file (bytes behind it would not be
// covered by the signature). Raises PeFormatException with the first fault.
PeImage ReadPeImage(ByteSource& file, std::uint64_t fileSize);

// Why file (fileSize bytes) carries no signature to check: "" when its headers
// read and its security entry is set, else the reason in a few words.
std::string MissingSignature(ByteSource& file, std::uint64_t fileSize);

// The ranges the Authenticode image hash covers, in file order: everything in
// front of the certificate table (the whole file when unsigned) except the
// CheckSum field and the security entry.
std::vector<FileRange> ImageHashRanges(const PeImage& image);

}  // namespace qpk
