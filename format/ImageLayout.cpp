/*
 * Checks a package's own PE image and finds its regions. ReadPeHeaders validates the DOS and NT
 * headers and picks out the section count and the security entry. FindImageEnd and
 * SectionStartingBehind walk the section table that follows the NT block. LayoutFromHeaders ties
 * these values to the file size. The payload is the bytes between the image end and the
 * certificate table, and that table must close the file; each failing test raises
 * PeFormatException with one of the image_messages.
 */
#include "ImageLayout.h"

#include "LittleEndian.h"
#include "PeFormatException.h"

namespace qpk {

PeHeaders ReadPeHeaders(ByteSource& file) {
    const auto dosBytes = file.Read(0, pe::kDosHeaderSize);
    const LittleEndianView dos(dosBytes);

    const auto magic = dos.U16(pe::kDosMagicOffset);
    if (!magic || *magic != pe::kDosMagic) ThrowFormatError(image_messages::kMissingMz);

    const auto lfanew = dos.I32(pe::kLfanewOffset);
    if (!lfanew || *lfanew < pe::kMinLfanew || *lfanew > pe::kMaxLfanew) ThrowFormatError(image_messages::kBadLfanew);

    // The range test above keeps e_lfanew between 1 and 4096, so the cast to unsigned cannot wrap.
    const auto ntBytes = file.Read(static_cast<std::uint64_t>(*lfanew), pe::kNtHeadersSize);
    const LittleEndianView nt(ntBytes);

    const auto signature = nt.U32(pe::kSignatureOffset);
    if (!signature || *signature != pe::kPeSignature) ThrowFormatError(image_messages::kMissingPe);

    // NumberOfSections lies in front of the magic, so it was read when the magic was.
    const auto optionalMagic = nt.U16(pe::kOptionalMagicOffset);
    if (!optionalMagic || *optionalMagic != pe::kPe32Magic) ThrowFormatError(image_messages::kNotPe32);

    PeHeaders headers;
    headers.lfanew = *lfanew;
    headers.numberOfSections = *nt.U16(pe::kNumberOfSectionsOffset);
    // A block cut short before the security entry reads as an unsigned file.
    headers.certificateOffset = nt.U32(pe::kSecurityAddressOffset).value_or(0);
    // A zero in either value makes LayoutFromHeaders refuse the file as not signed.
    headers.certificateSize = nt.U32(pe::kSecuritySizeOffset).value_or(0);
    return headers;
}

namespace {

// The section table behind the NT block, read whole. Raises "The installer data
// is missing" when the file ends before it does.
std::vector<std::uint8_t> ReadSectionTable(ByteSource& file, const PeHeaders& headers) {
    const std::uint64_t tableStart = static_cast<std::uint64_t>(headers.lfanew) + pe::kNtHeadersSize;
    const std::size_t tableSize = std::size_t{headers.numberOfSections} * pe::kSectionHeaderSize;
    auto tableBytes = file.Read(tableStart, tableSize);
    if (tableBytes.size() != tableSize) ThrowFormatError(image_messages::kNoPayload);
    return tableBytes;
}

}  // namespace

std::uint64_t FindImageEnd(ByteSource& file, const PeHeaders& headers, std::uint64_t fileSize) {
    const auto tableBytes = ReadSectionTable(file, headers);
    const LittleEndianView table(tableBytes);

    std::uint32_t bestPointer = 0;
    std::uint32_t bestSize = 0;
    for (std::size_t i = 0; i < headers.numberOfSections; ++i) {
        const std::size_t header = i * pe::kSectionHeaderSize;
        const std::uint32_t pointer = *table.U32(header + pe::kPointerToRawDataOffset);
        // Pointer 0 never beats the starting bestPointer of 0, and the strict comparison keeps the
        // first of equal pointers. For example, sections at 0x400 (size 0x200) and 0x600 (size
        // 0x1000) give an image end of 0x1600.
        if (pointer <= fileSize && pointer > bestPointer) {
            bestPointer = pointer;
            bestSize = *table.U32(header + pe::kSizeOfRawDataOffset);
        }
    }
    return std::uint64_t{bestPointer} + bestSize;
}

std::optional<SectionStart> SectionStartingBehind(ByteSource& file, const PeHeaders& headers, std::uint64_t limit) {
    const auto tableBytes = ReadSectionTable(file, headers);
    const LittleEndianView table(tableBytes);
    for (std::size_t i = 0; i < headers.numberOfSections; ++i) {
        const std::uint32_t pointer = *table.U32(i * pe::kSectionHeaderSize + pe::kPointerToRawDataOffset);
        // Sections are numbered from 1 for messages, so the third table entry reports number 3.
        if (pointer > limit) return SectionStart{i + 1, pointer};
    }
    return std::nullopt;
}

ImageLayout ReadImageLayout(ByteSource& file, const std::function<std::uint64_t()>& fileSize) {
    return LayoutFromHeaders(file, ReadPeHeaders(file), fileSize);
}

ImageLayout LayoutFromHeaders(ByteSource& file, const PeHeaders& headers,
                              const std::function<std::uint64_t()>& fileSize) {
    // Both values must be nonzero, whereas PackageReport::Signed counts a file as signed when
    // either one is.
    if (headers.certificateOffset == 0 || headers.certificateSize == 0) ThrowFormatError(image_messages::kNotSigned);

    const std::uint64_t size = fileSize();
    const std::uint64_t tableEnd = std::uint64_t{headers.certificateOffset} + headers.certificateSize;
    // The certificate table must end exactly at the file's end: offset 0x5000 with size 0x800
    // passes only for a file of 0x5800 bytes.
    if (size > pe::kMaxFileSize || tableEnd != size) ThrowFormatError(image_messages::kBadFileSize);

    const std::uint64_t imageEnd = FindImageEnd(file, headers, size);
    // The subtraction is signed 64-bit, so an image end beyond the table gives a negative size
    // that fails below instead of wrapping. With image end 0x1600 and the table at 0x5000, the
    // payload is 0x3A00 bytes.
    const std::int64_t payloadSize = static_cast<std::int64_t>(headers.certificateOffset) -
                                     static_cast<std::int64_t>(imageEnd);
    if (payloadSize < 1 || payloadSize > pe::kMaxPayloadSize) ThrowFormatError(image_messages::kNoPayload);

    ImageLayout layout;
    layout.certificateOffset = headers.certificateOffset;
    layout.certificateSize = headers.certificateSize;
    // This fits in 32 bits because the payload test leaves imageEnd below certificateOffset, which
    // is itself a 32-bit value.
    layout.payloadOffset = static_cast<std::uint32_t>(imageEnd);
    layout.payloadSize = static_cast<std::int32_t>(payloadSize);
    return layout;
}

}  // namespace qpk
