/*
 * Reads a signed PE package and plans byte-level edits to it. ReadSignedPackage parses the headers
 * through a caching HeaderBytes wrapper and validates the WIN_CERTIFICATE at the start of the
 * certificate table. It then sorts what follows dwLength into three cases: alignment zeros only,
 * data carried inside the signature's attribute, or appended data closed by a trailer. The
 * resulting SignedPackage feeds PlanStampLayout, PlanStamp and PlanStrip, which all keep the file
 * up to SignedEnd and rewrite the security entry's Size field. PlannedHead and ApplyPlan turn an
 * EditPlan into bytes, PlanBuild checks sizes before signing, and AuthenticodeRanges lists the
 * hashed spans.
 */
#include "SignedPackage.h"

#include <algorithm>

#include "HexText.h"
#include "LittleEndian.h"
#include "PeFormatException.h"
#include "SignatureAttribute.h"

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// True when the count bytes at offset were read and are all zero.
bool ZerosAt(ByteSource& file, std::uint64_t offset, std::size_t count) {
    const Bytes bytes = file.Read(offset, count);
    // A short read because the file ends gives false. A count of 0 gives true, since all_of holds
    // on an empty range; the unstamped check relies on this when dwLength fills the table exactly.
    return bytes.size() == count && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Turns ReadTrailer's PeFormatException into nullopt so callers can test for a trailer; exceptions
// of any other type still propagate.
std::optional<PackageTrailer> TryTrailer(ByteSource& file, const CertificateTable& table) {
    try {
        return ReadTrailer(file, table);
    } catch (const PeFormatException&) {
        return std::nullopt;
    }
}

// The file's first bytes, read from the file once and then served from
// memory, so that the reader's checks of the headers and the launcher's read
// the same bytes without a second read. Reads reaching beyond the headers'
// largest extent go to the file.
class HeaderBytes : public ByteSource {
public:
    explicit HeaderBytes(ByteSource& file) : file_(file) {}

    // Reads ending past kLargest bypass the cache. Otherwise the cache grows to the read's end,
    // fetching only the missing tail. Example: with 64 bytes cached, a read at 60 of 16 bytes
    // fetches 12 bytes at 64 and then serves all 16 from memory.
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        const std::uint64_t end = offset + count;
        if (end > kLargest) return file_.ReadAt(offset, out, count);
        if (end > bytes_.size() && !complete_) {
            const std::size_t have = bytes_.size();
            bytes_.resize(static_cast<std::size_t>(end));
            const std::size_t got = file_.ReadAt(have, bytes_.data() + have, bytes_.size() - have);
            bytes_.resize(have + got);
            // After a short fetch the cache never grows again, so later reads beyond the file's
            // end return 0 without touching the file.
            complete_ = bytes_.size() < end;  // the file ends here
        }
        if (offset >= bytes_.size()) return 0;
        // Serves only what the cache holds, so a read crossing the file's end returns fewer than
        // count bytes.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
        return n;
    }

private:
    // e_lfanew at most 4096, the NT block, and 65,535 section headers.
    static constexpr std::uint64_t kLargest = 4096 + pe::kNtHeadersSize + 65535 * pe::kSectionHeaderSize;
    ByteSource& file_;
    Bytes bytes_;
    bool complete_ = false;
};

// The comparison is in 64 bits, so a size from StampSizes too large for int32 is refused before
// the int32 casts in PlanStampLayout.
void CheckBlob(std::uint64_t size, const char* what) {
    if (size > static_cast<std::uint64_t>(trailer::kMaxBlobSize))
        ThrowFormatError(std::string(what) + " (" + Number(size) + " bytes) is over the launcher's limit of 20 MiB");
}

// The plans that keep the signed table from the file need it there as it is.
void CheckAppended(const SignedPackage& package) {
    // Stamping and stripping keep the bytes up to SignedEnd, which in the attribute layout are not
    // the signed table as it lies in the file.
    if (package.Stamped() && package.dataLayout == DataLayout::kAttribute)
        ThrowFormatError("the package carries its data inside its signature: its signed table is not in the file");
}

}  // namespace

SignedPackage ReadSignedPackage(ByteSource& file, std::uint64_t fileSize) {
    SignedPackage package;
    package.fileSize = fileSize;
    // ReadPeHeaders and LayoutFromHeaders share this cache, so both see the same header bytes; it
    // must outlive both calls.
    HeaderBytes headerBytes(file);
    package.headers = ReadPeHeaders(headerBytes);
    package.layout = LayoutFromHeaders(headerBytes, package.headers, [fileSize] { return fileSize; });

    const std::uint64_t offset = package.layout.certificateOffset;
    const std::uint32_t tableSize = package.layout.certificateSize;
    // The security entry and the CheckSum must lie in front of the table, in
    // the bytes that the signature covers and stamping keeps.
    const std::uint64_t sectionTable = static_cast<std::uint64_t>(package.headers.lfanew) + pe::kNtHeadersSize;
    const std::uint64_t headersEnd =
        sectionTable + std::uint64_t{package.headers.numberOfSections} * pe::kSectionHeaderSize;
    if (offset < headersEnd)
        ThrowFormatError("the certificate table starts at " + Number(offset) + ", inside the headers, which end at " +
             Number(headersEnd));
    // A section starting behind the table would take part or not as stamping
    // and stripping change the file's size.
    if (const auto section = SectionStartingBehind(headerBytes, package.headers, offset))
        ThrowFormatError("section " + Number(section->number) + "'s raw data starts behind the certificate table, at " +
                         Number(section->pointer));

    // Checked before reading the header, so the 8 bytes read at the table's offset lie inside the
    // table.
    if (tableSize < wincert::kHeaderSize)
        ThrowFormatError("the certificate table (" + Number(tableSize) + " bytes) is too small for a signature entry");
    const Bytes header = file.Read(offset, wincert::kHeaderSize);
    const LittleEndianView entry(header);
    const auto length = entry.U32(wincert::kLengthOffset);
    const auto revision = entry.U16(wincert::kRevisionOffset);
    const auto type = entry.U16(wincert::kTypeOffset);
    // Any field that could not be read, for instance because the file ends inside the header, is
    // reported as unreadable.
    if (!length || !revision || !type) ThrowFormatError("the signature entry cannot be read");
    if (*revision != wincert::kRevision2)
        ThrowFormatError("the signature entry's revision is " + HexText(*revision, 4) + ", not 0x0200");
    if (*type != wincert::kTypePkcsSignedData)
        ThrowFormatError("the signature entry's type is " + Number(*type) + ", not 2 (PKCS #7 signed data)");
    // Bounds dwLength so that tableSize - *length below cannot wrap.
    if (*length < wincert::kHeaderSize || *length > tableSize)
        ThrowFormatError("the signature entry's length (" + Number(*length) + ") does not fit the certificate table (" +
             Number(tableSize) + " bytes)");
    package.signatureLength = *length;

    // Example: a 0x1000-byte table with dwLength 0xFFB leaves 5 bytes behind. If those 5 are
    // zeros, the package is unstamped with signedTableSize 0x1000.
    const std::uint32_t behind = tableSize - *length;
    if (behind < wincert::kAlignment && ZerosAt(file, offset + *length, behind)) {
        package.signedTableSize = tableSize;
        // Data in the attribute layout is looked for only when dwLength fills the table and a
        // trailer reads over it. If ReadAttributeStamp finds none, the package stays unstamped.
        if (behind == 0 && TryTrailer(file, package.Table())) {
            if (const std::optional<AttributeFound> found = ReadAttributeStamp(file, package.Table())) {
                package.signedTableSize = found->signedTableSize;
                package.trailer = found->trailer;
                package.dataLayout = DataLayout::kAttribute;
            }
        }
        return package;
    }

    // Any other tail, meaning 8 or more bytes or nonzero bytes, must end in a trailer that
    // ReadTrailer accepts.
    const std::optional<PackageTrailer> found = TryTrailer(file, package.Table());
    if (!found)
        ThrowFormatError("the certificate table holds " + Number(behind) +
             " bytes behind the signature entry that are no per-download data");
    // The data begins behind the signature entry and the zeros that align it,
    // and the whole trailer of its version follows.
    const std::int64_t signedSize = found->signatureSize;
    // The trailer's signatureSize must cover dwLength plus 0 to 7 zeros. Example: dwLength 0xFFB
    // and signatureSize 0x1000 give padding 5, and the 5 bytes at offset + 0xFFB must be zero.
    const std::int64_t padding = signedSize - *length;
    if (padding < 0 || padding >= std::int64_t{wincert::kAlignment} ||
        !ZerosAt(file, offset + *length, static_cast<std::size_t>(padding)))
        ThrowFormatError("the trailer's signature size (" + std::to_string(signedSize) +
                         ") does not match the signature entry (length " + Number(*length) + ")");
    const std::size_t trailerSize = TrailerSize(found->version);
    // Only checks that the trailer fits behind the signed size; whether the blobs fill the bytes
    // between is left to UnaccountedData.
    if (signedSize + static_cast<std::int64_t>(trailerSize) > std::int64_t{tableSize})
        ThrowFormatError("the " + Number(trailerSize) + "-byte trailer overlaps the signature entry: the table holds " +
                         Number(tableSize - static_cast<std::uint64_t>(signedSize)) + " bytes behind it");
    package.signedTableSize = static_cast<std::uint32_t>(signedSize);
    package.trailer = found;
    return package;
}

// Returns "" rather than a message whenever the trailer holds values outside what the launcher
// accepts, so the caller reports those elsewhere.
std::string UnaccountedData(const SignedPackage& package) {
    if (!package.trailer) return "";
    const PackageTrailer& trailer = *package.trailer;
    if (trailer.version != 1 && trailer.version != 2) return "";
    std::vector<std::int32_t> sizes = {trailer.paramsSize};
    if (trailer.version == 2) sizes.insert(sizes.end(), {trailer.iconSize, trailer.pictureSize});
    std::uint64_t blobs = 0;
    for (const std::int32_t size : sizes) {
        // Each size is bounded before summing, so the total of at most three blobs cannot
        // overflow.
        if (size < 0 || size > trailer::kMaxBlobSize) return "";
        blobs += static_cast<std::uint64_t>(size);
    }
    // The data starts behind the signed table, or, inside the signature, at
    // the attribute's first content byte. ReadSignedPackage has seen the
    // trailer fit behind that start.
    const std::uint64_t start = package.dataLayout == DataLayout::kAttribute
                                    ? static_cast<std::uint64_t>(trailer.signatureSize)
                                    : std::uint64_t{package.signedTableSize};
    // Example: a 0x2000-byte table with a signed size of 0x1000 gives room of 0x1000 minus the
    // trailer's size. Blobs 16 bytes short of that are reported as 16 unaccounted bytes.
    const std::uint64_t room = std::uint64_t{package.layout.certificateSize} - start - TrailerSize(trailer.version);
    if (blobs == room) return "";
    const std::string listed = "the trailer lists " + Number(blobs) + " bytes of per-download data, the table holds " +
                               Number(room) + " between the signature entry and the trailer";
    // Fewer listed bytes than room means stray bytes; more means the blobs would run into the
    // trailer.
    if (blobs < room)
        return Number(room - blobs) + (room - blobs == 1 ? " byte" : " bytes") +
               " between the signature entry and the trailer belong to no per-download data: " + listed;
    return "the per-download data overlaps the trailer by " + Number(blobs - room) +
           (blobs - room == 1 ? " byte" : " bytes") + ": " + listed;
}

// The kept prefix plus every tail piece; the size field and CheckSum are overwritten in place, so
// they add nothing.
std::uint64_t EditPlan::OutputSize() const {
    std::uint64_t size = keep;
    for (const Bytes& piece : tail) size += piece.size();
    return size;
}

// The version is checked first, so the version 1 rule and the blob limits only ever see version 1
// or 2.
void CheckStampSizes(const StampSizes& sizes) {
    if (sizes.version != 1 && sizes.version != 2)
        ThrowFormatError("there is no package version " + std::to_string(sizes.version) + ": only 1 and 2");
    if (sizes.version == 1 && (sizes.picture != 0 || sizes.icon != 0))
        ThrowFormatError("a version 1 package carries no picture and no icon");
    CheckBlob(sizes.paramsText, "the parameters text");
    CheckBlob(sizes.picture, "the picture");
    CheckBlob(sizes.icon, "the icon");
}

StampLayout PlanStampLayout(const SignedPackage& package, const StampSizes& sizes) {
    CheckAppended(package);
    CheckStampSizes(sizes);
    // signedTableSize goes into the trailer's signed 32-bit signatureSize, so it is bounded before
    // that cast.
    if (package.signedTableSize > static_cast<std::uint32_t>(pe::kMaxPayloadSize))
        ThrowFormatError("the signature entry (" + Number(package.signedTableSize) + " bytes) is too large for the trailer");

    PackageTrailer fields;
    fields.version = sizes.version;
    fields.signatureSize = static_cast<std::int32_t>(package.signedTableSize);
    fields.paramsSize = static_cast<std::int32_t>(sizes.paramsText);
    fields.pictureSize = static_cast<std::int32_t>(sizes.picture);
    fields.iconSize = static_cast<std::int32_t>(sizes.icon);
    StampLayout layout;
    layout.trailer = EncodeTrailer(fields);

    // The new table is the signed table plus all blobs and the trailer. The 4 GiB check below also
    // makes the uint32 cast into sizeFieldValue lossless.
    const std::uint64_t tableSize =
        std::uint64_t{package.signedTableSize} + sizes.icon + sizes.picture + sizes.paramsText + layout.trailer.size();
    if (std::uint64_t{package.layout.certificateOffset} + tableSize > pe::kMaxFileSize)
        ThrowFormatError("the stamped package would not stay below 4 GiB");
    // Keeping only up to SignedEnd drops any per-download data stamped before, so restamping
    // replaces it.
    layout.keep = package.SignedEnd();
    layout.sizeFieldOffset = package.SizeFieldOffset();
    layout.sizeFieldValue = static_cast<std::uint32_t>(tableSize);
    return layout;
}

// Tail order is icon, picture, text, then trailer. Version 1 appends only the text, and
// CheckStampSizes has already ensured its picture and icon are empty.
EditPlan PlanStamp(const SignedPackage& package, PerDownloadData data) {
    StampLayout layout = PlanStampLayout(
        package, {data.version, data.paramsText.size(), data.picture.size(), data.icon.size()});
    EditPlan plan;
    plan.keep = layout.keep;
    plan.sizeFieldOffset = layout.sizeFieldOffset;
    plan.sizeFieldValue = layout.sizeFieldValue;
    // checkSum stays empty, so PlannedHead leaves the signed CheckSum as it is.
    plan.checkSumOffset = package.CheckSumOffset();
    if (data.version == 2) {
        plan.tail.push_back(std::move(data.icon));
        plan.tail.push_back(std::move(data.picture));
    }
    plan.tail.push_back(std::move(data.paramsText));
    plan.tail.push_back(std::move(layout.trailer));
    return plan;
}

// The tail is empty. For an unstamped package signedTableSize equals the table size, so keep and
// the size field reproduce the input.
EditPlan PlanStrip(const SignedPackage& package) {
    CheckAppended(package);
    EditPlan plan;
    plan.keep = package.SignedEnd();
    plan.sizeFieldOffset = package.SizeFieldOffset();
    plan.sizeFieldValue = package.signedTableSize;
    plan.checkSumOffset = package.CheckSumOffset();
    return plan;
}

std::vector<std::uint8_t> PlannedHead(ByteSource& file, const EditPlan& plan) {
    // The head runs through the 4-byte size field, so it must lie within the kept bytes.
    const std::uint64_t headSize = plan.sizeFieldOffset + 4;
    if (headSize > plan.keep) ThrowFormatError("the size field lies behind the bytes the edit keeps");
    Bytes head = file.Read(0, static_cast<std::size_t>(headSize));
    if (head.size() != headSize) ThrowFormatError("the file ends before the security entry");
    PutU32(head, static_cast<std::size_t>(plan.sizeFieldOffset), plan.sizeFieldValue);
    if (plan.checkSum) {
        // The CheckSum is written into the same head buffer, so it must end at or before the size
        // field.
        if (plan.checkSumOffset + 4 > plan.sizeFieldOffset) ThrowFormatError("the CheckSum lies behind the size field");
        PutU32(head, static_cast<std::size_t>(plan.checkSumOffset), *plan.checkSum);
    }
    return head;
}

// Bytes from the head's end up to keep are copied unchanged, then every tail piece is appended in
// order.
std::vector<std::uint8_t> ApplyPlan(const std::vector<std::uint8_t>& file, const EditPlan& plan) {
    if (file.size() < plan.keep) ThrowFormatError("the file ends before the bytes the edit keeps");
    MemorySource source(file);
    Bytes out = PlannedHead(source, plan);
    out.reserve(static_cast<std::size_t>(plan.OutputSize()));
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(out.size()),
               file.begin() + static_cast<std::ptrdiff_t>(plan.keep));
    for (const Bytes& piece : plan.tail) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

BuildPlan PlanBuild(std::uint64_t imageEnd, std::uint64_t payloadSize, bool pad) {
    if (payloadSize == 0) ThrowFormatError("the payload is empty");
    const std::uint64_t end = imageEnd + payloadSize;
    // Zeros needed to reach a multiple of 8. Example: end 1003 gives 1003 % 8 = 3 and a gap of 5,
    // while end 1000 gives (8 - 0) % 8 = 0.
    const auto gap = static_cast<std::uint32_t>((wincert::kAlignment - end % wincert::kAlignment) % wincert::kAlignment);
    // The launcher counts the alignment zeros as part of the payload.
    if (payloadSize + gap > static_cast<std::uint64_t>(pe::kMaxPayloadSize))
        ThrowFormatError("the payload (" + Number(payloadSize) + " bytes" +
             (gap != 0 ? ", " + Number(payloadSize + gap) + " with the zeros that align it" : std::string()) +
             ") is over the launcher's limit of " + Number(static_cast<std::uint64_t>(pe::kMaxPayloadSize)) +
             " bytes");
    const std::uint64_t room = kSignatureAllowance + kLargestPerDownloadData;
    if (end + gap > pe::kMaxFileSize || pe::kMaxFileSize - (end + gap) < room)
        ThrowFormatError("the package (" + Number(end + gap) +
             " bytes) would not stay below 4 GiB once signed and stamped: a signature of up to 1 MiB and the "
             "largest per-download data need " +
             Number(room) + " bytes more");
    BuildPlan plan;
    // At most one field is nonzero: the gap is either appended now as padding or left for the
    // signing tool.
    plan.padding = pad ? gap : 0;
    plan.alignmentGap = pad ? 0 : gap;
    return plan;
}

// Three spans in file order, skipping the 4-byte CheckSum and the 8-byte security entry and
// stopping at the certificate table. This relies on the CheckSum lying before the security entry
// and both lying before the table.
std::vector<ByteRange> AuthenticodeRanges(const SignedPackage& package) {
    const std::uint64_t checkSum = package.CheckSumOffset();
    const std::uint64_t security = SecurityEntryPosition(package.headers.lfanew);
    const std::uint64_t table = package.layout.certificateOffset;
    return {{0, checkSum},
            {checkSum + 4, security - (checkSum + 4)},
            {security + 8, table - (security + 8)}};
}

}  // namespace qpk
