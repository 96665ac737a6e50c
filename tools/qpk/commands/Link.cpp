/*
 * Builds and prints a signed download link for qpk serve. The options are checked and copied into
 * a DownloadLink: name, key id, picture, icon and time. Then the parameter bytes are read, encoded
 * and stored. Only after that is the signature computed over the filled link and set as its last
 * field. The output is the link target, with the trimmed base URL in front when one is given.
 */
#include <ctime>

#include "Catalog.h"
#include "CommandSupport.h"
#include "Links.h"

namespace qpk {

namespace {

const char* const kLinkHelp =
    "usage: qpk link NAME --hmac-key-file FILE [--key-id ID] [--params FILE | --params-text TEXT]\n"
    "                [--picture ID] [--icon ID] [--ts UNIX_SECONDS] [--base URL]\n"
    "Prints a download link for qpk serve's package NAME, signed as the server checks it: the path and\n"
    "query, or with --base the whole URL (--base https://downloads.example). The parameters are the bytes\n"
    "of --params FILE or --params-text TEXT as it stands (none: empty parameters), at most 32 KiB.\n"
    "--picture ID and --icon ID name a picture and an icon of the server's (either makes the package\n"
    "version 2). --key-id names the key for the server (its --hmac-key ID=FILE); without it the server takes\n"
    "its --hmac-key-file. --ts is the link's time (default: now); the server takes the link from ts - 60 to\n"
    "ts + its --max-age.\n";

void CheckId(const std::string& option, const std::string& id) {
    // A refused id fails as a usage error, before any file is read.
    if (!serve::ValidName(id)) throw UsageError(option + ": " + id + " is not 1 to 128 of A-Z a-z 0-9 . _ -");
}

int RunLink(const Arguments& args, Streams streams) {
    // Exactly one positional NAME is required; extra words are a usage error too.
    if (args.positional.size() != 1 || !args.Has("hmac-key-file")) throw UsageError("link needs NAME and --hmac-key-file");
    if (args.Has("params") && args.Has("params-text")) throw UsageError("give --params or --params-text, not both");
    serve::DownloadLink link;
    link.name = args.positional[0];
    CheckId("NAME", link.name);
    // All three ids are checked before any is stored.
    for (const char* option : {"key-id", "picture", "icon"})
        if (args.Has(option)) CheckId(std::string("--") + option, args.Get(option));
    if (args.Has("key-id")) link.kid = args.Get("key-id");
    if (args.Has("picture")) link.picture = args.Get("picture");
    if (args.Has("icon")) link.icon = args.Get("icon");
    if (args.Has("ts")) {
        link.ts = args.Get("ts");
        // ts must be 1 to 18 decimal digits: 1700000000 passes, while -5, 1e9 or an empty value
        // fail. Eighteen digits keep the value within a signed 64-bit number.
        if (link.ts.empty() || link.ts.size() > 18 || link.ts.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--ts takes Unix seconds");
    } else {
        // Without --ts the current time is written in decimal, e.g. 1700000000.
        link.ts = std::to_string(static_cast<long long>(std::time(nullptr)));
    }
    std::string base;
    if (args.Has("base")) {
        base = args.Get("base");
        while (!base.empty() && base.back() == '/') base.pop_back();
        // This check runs after trimming, so a ? or # anywhere in the base is refused.
        if (base.find_first_of("?#") != std::string::npos) throw UsageError("--base takes a URL without query");
    }

    serve::Bytes params;
    if (args.Has("params")) {
        InputFile file(args.Get("params"));
        // The size is checked before reading, so an oversized file is never loaded.
        if (file.Size() > serve::kMaxParamsSize)
            throw Failure("the parameters file " + args.Get("params") + " is over the server's limit of 32 KiB");
        params = file.Read(0, static_cast<std::size_t>(file.Size()));
        // A short read is a failure, so truncated parameters are never signed.
        if (params.size() != file.Size()) throw Failure("cannot read the parameters file " + args.Get("params"));
    } else if (args.Has("params-text")) {
        const std::string text = args.Get("params-text");
        // The limit counts bytes of the text as given, not characters.
        if (text.size() > serve::kMaxParamsSize) throw Failure("the parameters are over the server's limit of 32 KiB");
        params.assign(text.begin(), text.end());
    }
    // With neither option, params stays empty and empty parameters are encoded.
    link.params = serve::EncodeParams(params);
    const serve::Bytes key = serve::ReadKeyFile(args.Get("hmac-key-file"));
    // The signature is computed over the link itself, so it must come after every other field is
    // set.
    link.sig = serve::Hex(serve::LinkSignature(key, link));
    streams.out << base << serve::LinkTarget(link) << "\n";
    return 0;
}

}  // namespace

const Command& LinkCommand() {
    // Built once on first use and returned by reference.
    static const Command command{"link",
                                 "a signed download link for qpk serve",
                                 kLinkHelp,
                                 {HelpOption(),
                                  {"hmac-key-file", 0, true, false,
                                   "The key the link is signed with: the file's bytes less one trailing newline."},
                                  {"key-id", 0, true, false,
                                   "Names the key for the server (its --hmac-key ID=FILE); without it the server "
                                   "takes its --hmac-key-file."},
                                  {"params", 0, true, false, "The parameters: the bytes of FILE, at most 32 KiB."},
                                  {"params-text", 0, true, false, "The parameters: TEXT as it stands, at most 32 KiB."},
                                  {"picture", 0, true, false,
                                   "Names a picture of the server's; makes the package version 2."},
                                  {"icon", 0, true, false, "Names an icon of the server's; makes the package version 2."},
                                  {"ts", 0, true, false,
                                   "The link's time in seconds since 1970 (default: now); the server takes the link "
                                   "from ts - 60 to ts + its --max-age."},
                                  {"base", 0, true, false,
                                   "Prints the whole URL, starting with URL, instead of the path and query."}},
                                 RunLink};
    return command;
}

}  // namespace qpk
