#include "CommandSupport.h"

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "ImageLayout.h"
#include "LauncherVerdict.h"
#include "PackageTrailer.h"
#include "PeFormatException.h"
#include "SignedPackage.h"

namespace qpk {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

// The parameters as a JSON string when they are UTF-8 text, else as padded
// Base64; the encoding goes into fields as "paramsEncoding".
void AddParams(Json& fields, const Bytes& params) {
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
    "are UTF-8, else as Base64 (paramsEncoding says which).\n";

int RunInspect(const Arguments& args, Streams streams) {
    if (args.positional.size() != 1) throw UsageError("inspect needs PACKAGE");
    InputFile file(args.positional[0]);
    Json fields = Json::object();
    // The verdict is the launcher's own; the fields show as much as could be read.
    const std::string launcherMessage = JudgeAsLauncher(file, file.Size()).message;
    try {
        const ImageLayout layout = ReadImageLayout(file, [&] { return file.Size(); });
        const CertificateTable table{layout.certificateOffset, layout.certificateSize};
        fields["fileSize"] = file.Size();
        fields["imageEnd"] = layout.payloadOffset;
        fields["payloadOffset"] = layout.payloadOffset;
        fields["payloadSize"] = layout.payloadSize;
        fields["certificateOffset"] = layout.certificateOffset;
        fields["certificateSize"] = layout.certificateSize;
        const PackageTrailer trailer = ReadTrailer(file, table);
        fields["version"] = trailer.version;
        fields["signatureSize"] = trailer.signatureSize;
        fields["paramsSize"] = trailer.paramsSize;
        if (trailer.version == 2) {
            fields["pictureSize"] = trailer.pictureSize;
            fields["iconSize"] = trailer.iconSize;
        }
        std::int32_t version = 0;
        AddParams(fields, ReadParams(file, table, version));
    } catch (const PeFormatException&) {
        // what could not be read is left out; the verdict says why
    }
    std::string structureMessage;
    try {
        const SignedPackage package = ReadSignedPackage(file, file.Size());
        fields["signatureLength"] = package.signatureLength;
        fields["signedTableSize"] = package.signedTableSize;
    } catch (const PeFormatException& error) {
        structureMessage = error.what();
    }

    const bool accepted = launcherMessage.empty() && structureMessage.empty();
    if (args.Has("json")) {
        Json report;
        report["accepted"] = accepted;
        if (!accepted) report["message"] = launcherMessage.empty() ? structureMessage : launcherMessage;
        report["launcherAccepts"] = launcherMessage.empty();
        report.update(fields);
        streams.out << report.dump() << "\n";
    } else {
        for (const auto& [name, value] : fields.items()) streams.out << name << ": " << value.dump() << "\n";
        streams.out << (launcherMessage.empty() ? "the launcher accepts this package"
                                                : "the launcher refuses this package: " + launcherMessage)
                    << "\n";
        if (!structureMessage.empty()) streams.out << "the package is malformed: " << structureMessage << "\n";
    }
    return accepted ? 0 : 1;
}

}  // namespace

const Command& InspectCommand() {
    static const Command command{
        "inspect", "the layout and data, checked as the launcher checks them", kInspectHelp,
        {HelpOption(), {"json", 0, false}},
        RunInspect};
    return command;
}

}  // namespace qpk
