/*
 * Reads and writes the per-download data at the tail of the certificate table. ReadTrailer takes
 * the fixed fields from the table's last 24 bytes, PlaceBlobs turns the sizes into file regions or
 * per-operation failures, and ReadRegion with DecodeParamsText yields the parameters. The
 * placement is computed whole, and each accessor raises only its own blob's failure, so a fault in
 * one blob does not stop another from being read. EncodeTrailer writes the same fields back in the
 * launcher's layout.
 */
#include "PackageTrailer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "Base64.h"
#include "LittleEndian.h"
#include "PeFormatException.h"

namespace qpk {

namespace {

using namespace trailer_messages;

bool WithinLimit(std::int32_t size) { return size >= 0 && size <= trailer::kMaxBlobSize; }

// A region at offset start (relative to the table) must lie inside the table.
// An empty one reads nothing, so its place does not matter.
PlacedBlob Inside(const CertificateTable& table, std::int64_t start, std::int32_t size) {
    if (size == 0) return {{table.offset, 0}};
    // start is 64-bit, so start + size cannot overflow; for example, a 100-byte table accepts
    // start 90 only for a size up to 10.
    if (start < 0 || start + size > static_cast<std::int64_t>(table.size)) return {{}, kCorrupt};
    return {{table.offset + static_cast<std::uint64_t>(start), static_cast<std::uint32_t>(size)}};
}

}  // namespace

PackageTrailer ReadTrailer(ByteSource& file, const CertificateTable& table) {
    // This test also keeps end - 24 from reaching in front of the table's offset.
    if (table.size < trailer::kReadSize) ThrowFormatError(kNotPackage);
    const std::uint64_t end = std::uint64_t{table.offset} + table.size;
    const std::vector<std::uint8_t> bytes = file.Read(end - trailer::kReadSize, trailer::kReadSize);
    if (bytes.size() != trailer::kReadSize ||
        !std::equal(std::begin(trailer::kMagic), std::end(trailer::kMagic), bytes.end() - trailer::kMagicBack))
        ThrowFormatError(kNotPackage);
    const LittleEndianView view(bytes);
    PackageTrailer trailer;
    // For a 16-byte version 1 trailer, the icon and picture sizes come from the 8 bytes in front
    // of it; PlaceBlobs refuses both blobs by version, so those values go unused.
    trailer.iconSize = *view.I32(trailer::kReadSize - trailer::kIconSizeBack);
    trailer.pictureSize = *view.I32(trailer::kReadSize - trailer::kPictureSizeBack);
    trailer.paramsSize = *view.I32(trailer::kReadSize - trailer::kParamsSizeBack);
    trailer.signatureSize = *view.I32(trailer::kReadSize - trailer::kSignatureSizeBack);
    trailer.version = *view.I32(trailer::kReadSize - trailer::kVersionBack);
    return trailer;
}

Region PlacedBlob::Get() const {
    if (failure != nullptr) ThrowFormatError(failure);
    return region;
}

BlobPlacement PlaceBlobs(const PackageTrailer& trailer, const CertificateTable& table) {
    BlobPlacement placement;
    const bool version2 = trailer.version == 2;
    std::int64_t start = trailer.signatureSize;
    // Set once a blob's size is over the limit: the blobs behind it have no
    // place, and read as empty (as the bytes past the end of the file would).
    bool lost = false;
    auto place = [&](PlacedBlob& blob, bool versionHolds, const char* versionMessage, std::int32_t size,
                     const char* sizeMessage) {
        // A version failure leaves start unmoved, so in version 1 the parameters text starts right
        // behind the signature entry.
        if (!versionHolds) {
            blob.failure = versionMessage;
            return;
        }
        if (!WithinLimit(size)) {
            blob.failure = sizeMessage;
            lost = true;
            return;
        }
        // A blob outside the table still advances start. For example, version 2 with signatureSize
        // 1000, icon 200, picture 300 and text 50 places the icon at 1000, the picture at 1200 and
        // the text at 1500, which needs a table of at least 1550 bytes.
        blob = lost ? PlacedBlob{{table.offset, 0}} : Inside(table, start, size);
        start += size;
    };
    place(placement.icon, version2, kIconVersion, trailer.iconSize, kIconTooBig);
    place(placement.picture, version2, kPictureVersion, trailer.pictureSize, kPictureTooBig);
    place(placement.params, trailer.version == 1 || version2, kParamsVersion, trailer.paramsSize, kParamsTooBig);
    return placement;
}

Region ParamsRegion(const PackageTrailer& trailer, const CertificateTable& table) {
    return PlaceBlobs(trailer, table).params.Get();
}

Region PictureRegion(const PackageTrailer& trailer, const CertificateTable& table) {
    return PlaceBlobs(trailer, table).picture.Get();
}

Region IconRegion(const PackageTrailer& trailer, const CertificateTable& table) {
    return PlaceBlobs(trailer, table).icon.Get();
}

std::vector<std::uint8_t> ReadRegion(ByteSource& file, const Region& region) {
    // The vector starts zeroed, which is what leaves unread bytes at zero.
    std::vector<std::uint8_t> bytes(region.size);
    file.ReadAt(region.offset, bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> DecodeParamsText(const std::vector<std::uint8_t>& text) {
    // Without a zero byte, the whole region is decoded.
    const auto zero = std::find(text.begin(), text.end(), std::uint8_t{0});
    // Decoded in place: up to 20 MiB of text is not copied once more.
    return Base64Decode(std::string_view(reinterpret_cast<const char*>(text.data()),
                                         static_cast<std::size_t>(zero - text.begin())));
}

std::vector<std::uint8_t> ReadParams(ByteSource& file, const CertificateTable& table, std::int32_t& version) {
    const PackageTrailer trailer = ReadTrailer(file, table);
    version = trailer.version;
    return DecodeParamsText(ReadRegion(file, ParamsRegion(trailer, table)));
}

std::size_t TrailerSize(std::int32_t version) {
    return version == 1 ? trailer::kVersion1Size : trailer::kVersion2Size;
}

std::vector<std::uint8_t> EncodeTrailer(const PackageTrailer& trailer) {
    std::vector<std::uint8_t> bytes(trailer::kReadSize);
    PutU32(bytes, trailer::kReadSize - trailer::kIconSizeBack, static_cast<std::uint32_t>(trailer.iconSize));
    PutU32(bytes, trailer::kReadSize - trailer::kPictureSizeBack, static_cast<std::uint32_t>(trailer.pictureSize));
    PutU32(bytes, trailer::kReadSize - trailer::kParamsSizeBack, static_cast<std::uint32_t>(trailer.paramsSize));
    PutU32(bytes, trailer::kReadSize - trailer::kSignatureSizeBack, static_cast<std::uint32_t>(trailer.signatureSize));
    PutU32(bytes, trailer::kReadSize - trailer::kVersionBack, static_cast<std::uint32_t>(trailer.version));
    std::copy(std::begin(trailer::kMagic), std::end(trailer::kMagic), bytes.end() - trailer::kMagicBack);
    // Drops the front bytes beyond the version's size: for version 1, the 8 bytes holding the icon
    // and picture sizes.
    bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(TrailerSize(trailer.version)));
    return bytes;
}

}  // namespace qpk
