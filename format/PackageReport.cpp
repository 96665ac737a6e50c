/*
 * Builds the package tool's report in one pass. The launcher's verdict is always taken first, then
 * the headers and the signed structure are read on their own, so a file the launcher refuses still
 * gets a structure report. BareImageEnd uses the report's headers and file size to vet an unsigned
 * launcher image before a payload is appended.
 */
#include "PackageReport.h"

#include "PeFormatException.h"

namespace qpk {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

bool PackageReport::Signed() const {
    // Either nonzero value counts here, whereas the launcher refuses a file unless both are
    // nonzero.
    return headers && (headers->certificateOffset != 0 || headers->certificateSize != 0);
}

std::string PackageReport::Fault() const {
    if (!launcher.Accepted()) return launcher.message;
    return !structureMessage.empty() ? structureMessage : dataMessage;
}

std::string PackageReport::SignedFault() const {
    if (!signedPackage) return structureMessage;
    // An unstamped package yields an empty fault even when the launcher refuses it; the launcher's
    // message counts only once the package is stamped.
    return signedPackage->Stamped() ? launcher.message : std::string();
}

PackageReport ReportPackage(ByteSource& file, std::uint64_t fileSize) {
    PackageReport report;
    report.fileSize = fileSize;
    report.launcher = JudgeAsLauncher(file, fileSize);
    try {
        report.headers = ReadPeHeaders(file);
    } catch (const PeFormatException& error) {
        report.structureMessage = error.what();
        // Without headers nothing more can be read, so signedPackage stays empty and
        // structureMessage holds the header error.
        return report;
    }
    try {
        report.signedPackage = ReadSignedPackage(file, fileSize);
        report.dataMessage = UnaccountedData(*report.signedPackage);
    } catch (const PeFormatException& error) {
        report.structureMessage = error.what();
    }
    return report;
}

std::uint64_t BareImageEnd(ByteSource& file, const PackageReport& report) {
    if (!report.headers) ThrowFormatError("is not usable: " + report.launcher.message);
    if (report.Signed()) ThrowFormatError("is signed: build from the bare image, and sign the package");
    const PeHeaders& headers = *report.headers;
    std::optional<SectionStart> section;
    std::uint64_t imageEnd = 0;
    try {
        // The limit is the file size, so this finds a section whose raw data starts past the
        // file's last byte. It runs before the size comparisons, so such a file reports the
        // section rather than truncation.
        section = SectionStartingBehind(file, headers, report.fileSize);
        imageEnd = FindImageEnd(file, headers, report.fileSize);
    } catch (const PeFormatException& error) {
        ThrowFormatError(std::string("is not usable: ") + error.what());
    }
    if (section)
        ThrowFormatError("has a section (number " + Number(section->number) + ") whose raw data starts at " +
                         Number(section->pointer) + ", behind the file's end at " + Number(report.fileSize) +
                         ": once the installer is appended, the launcher would take its image end from that section");
    if (imageEnd > report.fileSize)
        ThrowFormatError("is truncated: its image ends at " + Number(imageEnd) + ", but the file has " +
                         Number(report.fileSize) + " bytes");
    if (imageEnd < report.fileSize)
        ThrowFormatError("has " + Number(report.fileSize - imageEnd) + " bytes behind its image end: use the bare image");
    return imageEnd;
}

}  // namespace qpk
