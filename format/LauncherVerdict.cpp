#include "LauncherVerdict.h"

#include "PeFormatException.h"

namespace qpk {

LauncherVerdict JudgeAsLauncher(ByteSource& file, std::uint64_t fileSize, bool pictureGiven, bool iconGiven) {
    LauncherVerdict verdict;
    try {
        verdict.layout = ReadImageLayout(file, [fileSize] { return fileSize; });
        const CertificateTable table{verdict.layout->certificateOffset, verdict.layout->certificateSize};
        // The launcher reads the trailer at every step; the file does not
        // change between them, so once is enough here.
        verdict.trailer = ReadTrailer(file, table);
        const BlobPlacement blobs = PlaceBlobs(*verdict.trailer, table);
        verdict.params = DecodeParamsText(ReadRegion(file, blobs.params.Get()));
        if (verdict.trailer->version == 2) {
            if (!pictureGiven) blobs.picture.Get();
            if (!iconGiven) blobs.icon.Get();
        }
    } catch (const PeFormatException& error) {
        verdict.message = error.what();
    }
    return verdict;
}

}  // namespace qpk
