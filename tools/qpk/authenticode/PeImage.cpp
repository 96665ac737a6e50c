/*
 * Reads and checks the PE32 or PE32+ headers Authenticode needs, through a reader that can come
 * back short. ReadPeImage goes from the DOS header to e_lfanew and reads the NT headers in one
 * block sized for the larger optional header. It finds the CheckSum and security entry from the
 * optional header's magic, collects the section table and checks where any certificate table lies.
 * MissingSignature turns format faults into a reason, and ImageHashRanges cuts the hashed span
 * around the CheckSum and security entry.
 */
#include "PeImage.h"

#include <string>

#include "ImageLayout.h"
#include "LittleEndian.h"
#include "PeFormatException.h"

namespace qpk {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The most sections a PE file can list.
constexpr std::uint64_t kMaxSections = 65535;

}  // namespace

PeImage ReadPeImage(ByteSource& file, std::uint64_t fileSize) {
    PeImage image;
    image.fileSize = fileSize;
    const std::vector<std::uint8_t> dosBytes = file.Read(0, pe::kDosHeaderSize);
    const LittleEndianView dos(dosBytes);
    const auto magic = dos.U16(pe::kDosMagicOffset);
    // U16 and U32 return an empty optional when their bytes are missing from the block read, and
    // each such gap is turned into a format error.
    if (!magic || *magic != pe::kDosMagic) ThrowFormatError("not a PE file: no 'MZ' at its start");
    const auto lfanew = dos.U32(pe::kLfanewOffset);
    // e_lfanew must point past the DOS header and no further than the file's end.
    if (!lfanew || *lfanew < pe::kDosHeaderSize || *lfanew > fileSize)
        ThrowFormatError("not a PE file: the PE header offset " + Number(lfanew.value_or(0)) + " is outside the file");

    // The signature, the file header and the optional header up to the end
    // of the largest data directory, read as one block.
    const std::uint64_t nt = *lfanew;
    // 24 + 112 + 16 × 8 = 264 bytes covers PE32+ with a full directory; a PE32 file reads 16 bytes
    // more than it needs.
    const std::size_t headBytes = pe_any::kOptionalHeaderOffset + pe_any::kPe32PlusDataDirectoryOffset +
                                  16 * pe_any::kDataDirectoryEntrySize;
    const std::vector<std::uint8_t> ntBytes = file.Read(nt, headBytes);
    const LittleEndianView head(ntBytes);
    const auto signature = head.U32(pe::kSignatureOffset);
    if (!signature || *signature != pe::kPeSignature) ThrowFormatError("not a PE file: no 'PE' signature");
    const auto optionalMagic = head.U16(pe_any::kOptionalHeaderOffset + pe_any::kMagicOffset);
    if (!optionalMagic || (*optionalMagic != pe_any::kPe32Magic && *optionalMagic != pe_any::kPe32PlusMagic))
        ThrowFormatError("not a PE32 or PE32+ file: optional header magic " + Number(optionalMagic.value_or(0)));
    image.pe32Plus = *optionalMagic == pe_any::kPe32PlusMagic;

    const std::size_t optional = pe_any::kOptionalHeaderOffset;
    const std::size_t directory =
        optional + (image.pe32Plus ? pe_any::kPe32PlusDataDirectoryOffset : pe_any::kPe32DataDirectoryOffset);
    // The directory starts at 120 for PE32 and 136 for PE32+, so the security entry (index 4, 8
    // bytes per entry) lies at 152 or 168 in the NT headers.
    const std::size_t securityEntry = directory + pe_any::kSecurityDirectoryIndex * pe_any::kDataDirectoryEntrySize;
    const auto sections = head.U16(pe_any::kNumberOfSectionsOffset);
    const auto optionalSize = head.U16(pe_any::kSizeOfOptionalHeaderOffset);
    const auto sectionAlignment = head.U32(optional + pe_any::kSectionAlignmentOffset);
    const auto fileAlignment = head.U32(optional + pe_any::kFileAlignmentOffset);
    const auto sizeOfHeaders = head.U32(optional + pe_any::kSizeOfHeadersOffset);
    const auto directories = head.U32(directory - pe_any::kNumberOfRvaAndSizesBack);
    const auto tableOffset = head.U32(securityEntry);
    const auto tableSize = head.U32(securityEntry + 4);
    if (!sections || !optionalSize || !sectionAlignment || !fileAlignment || !sizeOfHeaders || !directories ||
        !tableOffset || !tableSize)
        ThrowFormatError("the PE headers are cut short by the end of the file");
    // At least five directory entries are needed for index 4 to exist.
    if (*directories <= pe_any::kSecurityDirectoryIndex)
        ThrowFormatError("the data directory has " + Number(*directories) + " entries: no security entry");
    // The optional header must hold the data directory up to the security
    // entry, else the section table would overlap it.
    if (std::uint64_t{*optionalSize} < securityEntry + pe_any::kDataDirectoryEntrySize - optional)
        ThrowFormatError("the optional header (" + Number(*optionalSize) + " bytes) is too small for the security entry");
    // These are absolute file offsets: the NT offset plus the position inside the headers.
    image.checkSumOffset = nt + optional + pe_any::kCheckSumOffset;
    image.securityEntryOffset = nt + securityEntry;
    image.certificateOffset = *tableOffset;
    image.certificateSize = *tableSize;
    image.sizeOfHeaders = *sizeOfHeaders;
    image.sectionAlignment = *sectionAlignment;
    image.fileAlignment = *fileAlignment;

    // The section table follows the optional header at its declared size, not at the size the
    // magic implies.
    const std::uint64_t sectionTable = nt + optional + *optionalSize;
    const std::uint64_t sectionTableSize = std::uint64_t{*sections} * pe_any::kSectionHeaderSize;
    // The largest table stays under 4 GiB, so the cast to size_t below loses nothing.
    static_assert(kMaxSections * pe_any::kSectionHeaderSize < (std::uint64_t{1} << 32));
    const std::vector<std::uint8_t> tableBytes = file.Read(sectionTable, static_cast<std::size_t>(sectionTableSize));
    if (tableBytes.size() != sectionTableSize) ThrowFormatError("the section table is cut short by the end of the file");
    const LittleEndianView table(tableBytes);
    // Each U32 here has its bytes, since the size check above ensures the whole table was read.
    for (std::size_t i = 0; i < *sections; ++i) {
        const std::size_t at = i * pe_any::kSectionHeaderSize;
        image.sections.push_back({*table.U32(at + pe_any::kPointerToRawDataOffset),
                                  *table.U32(at + pe_any::kSizeOfRawDataOffset)});
    }

    if (image.Signed()) {
        const std::uint64_t headersEnd = sectionTable + sectionTableSize;
        const std::uint64_t tableEnd = std::uint64_t{image.certificateOffset} + image.certificateSize;
        // A signed image needs both fields set; one zero beside a nonzero other is refused.
        if (image.certificateOffset == 0 || image.certificateSize == 0)
            ThrowFormatError("the security entry is half set (offset " + Number(image.certificateOffset) + ", size " +
                             Number(image.certificateSize) + ")");
        if (image.certificateOffset < headersEnd)
            ThrowFormatError("the certificate table starts at " + Number(image.certificateOffset) +
                             ", inside the headers, which end at " + Number(headersEnd));
        // The sum is taken in 64 bits, so a large offset plus a size cannot wrap around and appear
        // to end at the file's end.
        if (tableEnd != fileSize)
            ThrowFormatError("the certificate table ends at " + Number(tableEnd) + ", not at the end of the file (" +
                             Number(fileSize) + " bytes): bytes outside the signature");
    }
    return image;
}

// Only PeFormatException becomes a reason; other exceptions propagate.
std::string MissingSignature(ByteSource& file, std::uint64_t fileSize) {
    try {
        return ReadPeImage(file, fileSize).Signed() ? "" : "its security entry is empty";
    } catch (const PeFormatException& error) {
        return error.what();
    }
}

std::vector<FileRange> ImageHashRanges(const PeImage& image) {
    const std::uint64_t checkSum = image.checkSumOffset;
    const std::uint64_t security = image.securityEntryOffset;
    const std::uint64_t end = image.HashedEnd();
    // Example: NT headers at 128 in a PE32 file put the CheckSum at 216 and the security entry at
    // 280, giving [0, 216), [220, 280) and [288, end).
    return {{0, checkSum}, {checkSum + 4, security - (checkSum + 4)}, {security + 8, end - (security + 8)}};
}

}  // namespace qpk
