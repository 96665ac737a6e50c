#pragma once

// What the package tool knows of a file, read once: the headers, the
// launcher's verdict (with the layout, the trailer and the parameters it read
// on its way) and the signed package's structure. inspect prints it; verify,
// build and serve take what they need from it, so that they judge a file
// alike.

#include <cstdint>
#include <optional>
#include <string>

#include "ByteSource.h"
#include "ImageLayout.h"
#include "LauncherVerdict.h"
#include "SignedPackage.h"

namespace qpk {

struct PackageReport {
    std::uint64_t fileSize = 0;
    std::optional<PeHeaders> headers;  // once the launcher's header checks passed
    LauncherVerdict launcher;          // the launcher's verdict on the file as it is
    // The signed package, when the file is signed and its structure sound;
    // else structureMessage says why not.
    std::optional<SignedPackage> signedPackage;
    std::string structureMessage;
    // For a stamped package of sound structure: the bytes its per-download
    // data does not account for (UnaccountedData), "" when there are none.
    std::string dataMessage;

    // True when the headers say the file carries a certificate table.
    bool Signed() const;
    // True when the launcher accepts the package, its structure is sound and
    // its per-download data accounts for every byte.
    bool Sound() const { return launcher.Accepted() && structureMessage.empty() && dataMessage.empty(); }
    // The first fault: the launcher's message, else the structure's, else the
    // per-download data's; empty for a sound package.
    std::string Fault() const;
    // The fault of a signed package, stamped or not: the structure's message,
    // else for a stamped one the launcher's; empty when sound.
    std::string SignedFault() const;
};

// Reads the report of a file of fileSize bytes. Raises nothing for malformed
// data (that is the report); whatever file raises passes through.
PackageReport ReportPackage(ByteSource& file, std::uint64_t fileSize);

// The image end of a bare launcher image, as the launcher will find it in
// every package built from it: the file must be unsigned, its image must end
// exactly at the file's end, and no section's raw data may start behind that
// end (the launcher would count the section once the payload is appended, and
// take the image end from it, inside the payload). report is file's report.
// Raises PeFormatException whose message goes on from the file's name ("is
// signed: ...").
std::uint64_t BareImageEnd(ByteSource& file, const PackageReport& report);

}  // namespace qpk
