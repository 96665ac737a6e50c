/*
 * Stamps per-download data into a signed package. The options first decide the data's version,
 * layout and parameter text. Base64 text is checked against the launcher's decoding before
 * anything else is done. Then the picture and icon are read and the package is parsed; an existing
 * stamp is refused unless --replace is given. Finally a plan is made and written, and nothing
 * reaches the output until every check has passed.
 */
#include "CommandSupport.h"

#include "Base64.h"
#include "SignatureAttribute.h"
#include "SignedPackage.h"

namespace qpk {

namespace {

const char* const kStampHelp =
    "usage: qpk stamp PACKAGE -o OUT [--params FILE | --params-text BASE64] [--picture FILE] [--icon FILE]\n"
    "                 [--format 1|2] [--layout appended|attribute] [--replace]\n"
    "Stamps per-download data into a signed package. OUT may be - (standard output).\n"
    "--params FILE gives the parameter bytes, stored Base64-encoded without pads; --params-text BASE64 gives\n"
    "them as Base64 text that the launcher decodes whole. --picture FILE and --icon FILE add a picture and an\n"
    "icon, each at most 20 MiB. Version 2 when a picture or an icon is given or --format 2, else version 1.\n"
    "--layout appended (the default) appends the data behind the signature entry and keeps the signed\n"
    "CheckSum; --layout attribute puts it inside the signature, as its SignerInfo's last unsigned attribute,\n"
    "with nothing behind the signature (Windows' certificate padding check accepts it) and the CheckSum\n"
    "recomputed. --replace replaces earlier data, in either layout.\n";

int RunStamp(const Arguments& args, Streams streams) {
    if (args.positional.size() != 1 || !args.Has("output")) throw UsageError("stamp needs PACKAGE and -o");
    if (args.Has("params") && args.Has("params-text")) throw UsageError("give --params or --params-text, not both");
    const std::string format = args.Get("format");
    // Only 1 and 2 are accepted; without --format the version is derived below.
    if (args.Has("format") && format != "1" && format != "2") throw UsageError("--format is 1 or 2");
    // Without --layout the appended layout is used; an unknown name gives nullopt and so a usage
    // error.
    const std::optional<DataLayout> layout = args.Has("layout") ? LayoutNamed(args.Get("layout")) : DataLayout::kAppended;
    if (!layout) throw UsageError("--layout is appended or attribute");

    PerDownloadData data;
    // A picture, an icon or --format 2 gives version 2. --format 1 then overrides, so --picture p
    // --format 1 yields version 1.
    data.version = args.Has("picture") || args.Has("icon") || format == "2" ? 2 : 1;
    if (format == "1") data.version = 1;
    std::string text;  // the parameters as they are stored: Base64
    if (args.Has("params")) {
        // File bytes are Base64-encoded here; --params-text, below, is stored as given once it
        // passes the check.
        text = Base64Encode(ReadWholeFile(args.Get("params"), "the parameters file"));
    } else if (args.Has("params-text")) {
        text = args.Get("params-text");
        if (!Base64DecodesWhole(text)) {
            // The index where decoding would stop picks the message. A stop one character into a
            // four-character group, with only = after it, means the last character would be
            // dropped; any other stop is reported by its index.
            const std::size_t stop = Base64StopIndex(text);
            if (stop % 4 == 1 && text.find_first_not_of('=', stop) == std::string::npos)
                throw Failure("the parameters text is not Base64: the launcher would drop its last character");
            throw Failure("the parameters text is not Base64: the launcher would stop decoding at character " +
                          std::to_string(stop));
        }
    }
    // With neither option the text stays empty, so the stamped parameters are empty.
    data.paramsText.assign(text.begin(), text.end());
    if (args.Has("picture")) data.picture = ReadWholeFile(args.Get("picture"), "the picture");
    if (args.Has("icon")) data.icon = ReadWholeFile(args.Get("icon"), "the icon");

    InputFile file(args.positional[0]);
    const SignedPackage package = ReadSignedPackage(file, file.Size());
    // Stamping a package again needs --replace; the message names the layout already in use.
    if (package.Stamped() && !args.Has("replace"))
        throw Failure(std::string("the package already carries per-download data, in the ") +
                      LayoutName(package.dataLayout) + " layout (use --replace, or qpk strip)");
    // Every check is made before the first byte is written, also to standard output.
    const EditPlan plan = PlanStampAs(file, package, std::move(data), *layout);
    WritePlan(file, plan, args.Get("output"), streams);
    return 0;
}

}  // namespace

const Command& StampCommand() {
    // Built once on first use and returned by reference.
    static const Command command{
        "stamp", "per-download data into a signed package", kStampHelp,
        {HelpOption(),
         OutputOption(),
         {"params", 0, true, false, "The parameter bytes, stored Base64-encoded without pads."},
         {"params-text", 0, true, false,
          "The parameters as Base64 text, stored as given: refused unless the launcher decodes it whole."},
         {"picture", 0, true, false, "A picture to add, at most 20 MiB; makes the data version 2."},
         {"icon", 0, true, false, "An icon to add, at most 20 MiB; makes the data version 2."},
         {"format", 0, true, false,
          "The data's version, 1 or 2 (default: 2 when a picture or an icon is given, else 1)."},
         {"layout", 0, true, false,
          "Where the data goes: appended (behind the signature, the default) or attribute (inside it, as its "
          "last unsigned attribute)."},
         {"replace", 0, false, false,
          "Replaces the per-download data the package carries already, in either layout, instead of failing."}},
        RunStamp};
    return command;
}

}  // namespace qpk
