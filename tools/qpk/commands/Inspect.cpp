/*
 * Reports what the launcher would read from a package and whether the package is sound. The
 * package report supplies the launcher's verdict, with whatever layout, trailer and parameters it
 * got to, plus the signed package's structure. These are gathered into one ordered set of fields.
 * The fields are printed either as name: value lines followed by the verdict messages, or merged
 * behind the verdict into one JSON object. The exit status follows the report's overall soundness,
 * not the launcher's verdict alone.
 */
#include "CommandSupport.h"

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "PackageReport.h"
#include "SignatureAttribute.h"

namespace qpk {

namespace {

using Json = nlohmann::ordered_json;

// The parameters as a JSON string when they are UTF-8 text, else as padded
// Base64; the encoding goes into fields as "paramsEncoding".
void AddParams(Json& fields, const Bytes& params) {
    // Each byte becomes one char, so the text is exactly the parameter bytes, and the Base64
    // fallback encodes the same bytes.
    const std::string text(params.begin(), params.end());
    try {
        // The strict dump refuses invalid UTF-8.
        static_cast<void>(Json(text).dump());
        fields["params"] = text;
        fields["paramsEncoding"] = "utf-8";
    } catch (const Json::type_error&) {
        fields["params"] = Base64Encode(params, true);
        fields["paramsEncoding"] = "base64";
    }
}

const char* const kInspectHelp =
    "usage: qpk inspect PACKAGE [--json]\n"
    "Shows the layout, the trailer and the decoded parameters, checked with the launcher's own rules and\n"
    "the signed package's structure. Exit status 0 when the launcher would accept the package and its\n"
    "structure is sound, 1 with the first message otherwise. The parameters are shown as text when they\n"
    "are UTF-8, else as Base64 (paramsEncoding says which). For a stamped package, layout names where the\n"
    "data lies: appended (behind the signature entry) or attribute (inside the signature). --json prints the\n"
    "same as one JSON object.\n";

int RunInspect(const Arguments& args, Streams streams) {
    InputFile file = PackageArgument(args, "inspect");
    const PackageReport report = ReportPackage(file, file.Size());
    const LauncherVerdict& launcher = report.launcher;
    // The fields show as much as the launcher read before its verdict.
    Json fields = Json::object();
    // Each group of fields appears only when the launcher got that far: with no layout there are
    // no size fields.
    if (launcher.layout) {
        fields["fileSize"] = report.fileSize;
        // imageEnd is reported as payloadOffset, so the two always match.
        fields["imageEnd"] = launcher.layout->payloadOffset;
        fields["payloadOffset"] = launcher.layout->payloadOffset;
        fields["payloadSize"] = launcher.layout->payloadSize;
        fields["certificateOffset"] = launcher.layout->certificateOffset;
        fields["certificateSize"] = launcher.layout->certificateSize;
    }
    if (launcher.trailer) {
        fields["version"] = launcher.trailer->version;
        fields["signatureSize"] = launcher.trailer->signatureSize;
        fields["paramsSize"] = launcher.trailer->paramsSize;
        // The picture and icon sizes are shown only for a version 2 trailer.
        if (launcher.trailer->version == 2) {
            fields["pictureSize"] = launcher.trailer->pictureSize;
            fields["iconSize"] = launcher.trailer->iconSize;
        }
    }
    if (launcher.params) AddParams(fields, *launcher.params);
    if (report.signedPackage) {
        fields["signatureLength"] = report.signedPackage->signatureLength;
        fields["signedTableSize"] = report.signedPackage->signedTableSize;
        if (report.signedPackage->Stamped()) fields["layout"] = LayoutName(report.signedPackage->dataLayout);
    }
    const std::string& launcherMessage = launcher.message;
    const std::string& structureMessage = report.structureMessage;

    const bool accepted = report.Sound();
    if (args.Has("json")) {
        Json json;
        json["accepted"] = accepted;
        // message is present only when the package is not accepted; launcherAccepts is the
        // launcher's verdict alone.
        if (!accepted) json["message"] = report.Fault();
        json["launcherAccepts"] = launcher.Accepted();
        // Because the JSON is ordered, accepted, message and launcherAccepts stay first, and the
        // fields follow in the order they were set.
        json.update(fields);
        streams.out << json.dump() << "\n";
    } else {
        // Values are dumped as JSON, so strings print quoted and numbers bare, e.g.
        // paramsEncoding: "utf-8".
        for (const auto& [name, value] : fields.items()) streams.out << name << ": " << value.dump() << "\n";
        streams.out << (launcherMessage.empty() ? "the launcher accepts this package"
                                                : "the launcher refuses this package: " + launcherMessage)
                    << "\n";
        if (!structureMessage.empty()) streams.out << "the package is malformed: " << structureMessage << "\n";
        // The structure message and the data message both print when both are set.
        if (!report.dataMessage.empty()) streams.out << "the package is malformed: " << report.dataMessage << "\n";
    }
    return accepted ? 0 : 1;
}

}  // namespace

const Command& InspectCommand() {
    static const Command command{
        "inspect", "the layout and data, checked as the launcher checks them", kInspectHelp,
        {HelpOption(), {"json", 0, false, false, "Prints the same as one JSON object."}},
        RunInspect};
    return command;
}

}  // namespace qpk
