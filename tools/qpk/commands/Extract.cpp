/*
 * Extracts chosen parts of a package to files or standard output in three phases. First the option
 * values are checked. Then the image layout is read and every requested data part is decoded into
 * memory through the certificate table. Only after that is every output opened, written, prepared
 * and published. The installer is not held in memory: it is copied straight from the package's
 * payload range into its output.
 */
#include "CommandSupport.h"

#include <memory>
#include <optional>
#include <set>

#include "ImageLayout.h"
#include "PackageTrailer.h"

namespace qpk {

namespace {

const char* const kExtractHelp =
    "usage: qpk extract PACKAGE [--payload FILE] [--params FILE] [--picture FILE] [--icon FILE]\n"
    "Writes the installer (--payload), the decoded parameters (--params), the picture (--picture) or the icon\n"
    "(--icon) to the files named (- for standard output), read as the launcher reads them, from a package in\n"
    "either layout (appended or attribute). All or nothing: every part is checked and written before any\n"
    "file appears under its name.\n";

int RunExtract(const Arguments& args, Streams streams) {
    const char* parts[] = {"payload", "params", "picture", "icon"};
    std::set<std::string> paths;
    for (const char* part : parts) {
        if (!args.Has(part)) continue;
        // insert's second is false when the path is already taken, so --params out --icon out is
        // refused, and so is - given twice.
        if (!paths.insert(args.Get(part)).second) throw UsageError("the output " + args.Get(part) + " is named twice");
    }
    if (paths.empty()) throw UsageError("extract needs at least one of --payload, --params, --picture, --icon");

    InputFile file = PackageArgument(args, "extract");
    const ImageLayout layout = ReadImageLayout(file, [&] { return file.Size(); });
    // The trailer, the parameters, the picture and the icon are all located through this table,
    // built from the layout.
    const CertificateTable table{layout.certificateOffset, layout.certificateSize};
    // Every part is read and checked before any output is opened.
    std::optional<Bytes> params, picture, icon;
    if (args.Has("params")) {
        std::int32_t version = 0;
        params = ReadParams(file, table, version);
    }
    if (args.Has("picture")) picture = ReadRegion(file, PictureRegion(ReadTrailer(file, table), table));
    if (args.Has("icon")) icon = ReadRegion(file, IconRegion(ReadTrailer(file, table), table));

    // Then every output is opened, so that a name that cannot be created
    // stops the command before anything is written, also to standard output.
    const struct {
        const char* option;
        const std::optional<Bytes>& bytes;
    } blobs[] = {{"params", params}, {"picture", picture}, {"icon", icon}};
    std::vector<std::unique_ptr<Output>> outputs;
    // The installer's output keeps the package's whole mode, while the data parts below get it
    // masked with kDataModeMask.
    if (args.Has("payload"))
        outputs.push_back(OpenOutput(args.Get("payload"), streams, file.Mode()));
    for (const auto& blob : blobs)
        if (blob.bytes)
            outputs.push_back(OpenOutput(args.Get(blob.option), streams, file.Mode() & kDataModeMask));

    // next walks the outputs in the order they were pushed: the installer first when asked for,
    // then params, picture and icon as present. This puts each write into its own output.
    auto next = outputs.begin();
    if (args.Has("payload"))
        (*next++)->Append(file, layout.payloadOffset, static_cast<std::uint64_t>(layout.payloadSize));
    for (const auto& blob : blobs)
        if (blob.bytes) (*next++)->Write(blob.bytes->data(), blob.bytes->size());
    // Every output is prepared before the first is published, so a Prepare that throws stops the
    // command before any output is published.
    for (const auto& output : outputs) output->Prepare();
    for (const auto& output : outputs) output->Publish();
    return 0;
}

}  // namespace

// Built once on first use and handed out by reference, like the other commands.
const Command& ExtractCommand() {
    static const Command command{
        "extract", "the installer, parameters, picture or icon", kExtractHelp,
        {HelpOption(),
         {"payload", 0, true, false, "Writes the installer to FILE (- for standard output)."},
         {"params", 0, true, false, "Writes the decoded parameters to FILE (- for standard output)."},
         {"picture", 0, true, false, "Writes the picture to FILE (- for standard output)."},
         {"icon", 0, true, false, "Writes the icon to FILE (- for standard output)."}},
        RunExtract};
    return command;
}

}  // namespace qpk
