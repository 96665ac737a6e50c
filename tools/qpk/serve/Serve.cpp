/*
 * Wires the qpk serve command to the server: the help text, the option list taken from the serve
 * namespace, and RunServe, which builds the configuration from the arguments, pairs it with a way
 * to read it again and hands both to RunServer. RunServer blocks until the server has stopped, so
 * RunServe returns only then; errors from parsing or loading raise through it rather than turning
 * into a return code.
 */
#include "Serve.h"

#include "Config.h"
#include "Server.h"

namespace qpk {

const char* const kServeHelp =
    "usage: qpk serve --listen ADDR:PORT [--listen ...] (--hmac-key-file FILE | --hmac-key ID=FILE ...)\n"
    "                 --package NAME=SIGNED.exe [--package ...] [--picture ID=FILE ...] [--icon ID=FILE ...]\n"
    "                 [--max-age SECONDS] [--threads N] [--timeout SECONDS] [--drain-timeout SECONDS]\n"
    "                 [--access-log FILE|-] [--log-params] [--trusted-proxy CIDR ...] [--admin-listen ADDR:PORT]\n"
    "                 [--layout appended|attribute]\n"
    "       qpk serve --config FILE\n"
    "Serves per-download packages over HTTP, stamped as qpk stamp stamps them:\n"
    "  GET /NAME?params=BASE64URL&ts=UNIX_SECONDS&sig=HEX[&picture=ID][&icon=ID][&kid=ID]\n"
    "sig is the HMAC-SHA256 of NAME, params, ts, the picture ID and the icon ID, each followed by a line\n"
    "feed (an absent ID is an empty line), keyed with the key named by kid (without kid: --hmac-key-file),\n"
    "a key being its file's bytes less one trailing newline. qpk link mints links. Other query parameters\n"
    "are ignored. A link is good from ts - 60 to ts + --max-age seconds (default 86400). A picture or icon\n"
    "makes the package version 2. HEAD, conditional requests (If-Match, If-None-Match, If-Modified-Since,\n"
    "If-Unmodified-Since, If-Range) and single byte ranges are answered. Errors: 400 malformed request,\n"
    "403 bad signature, key or time, 404 unknown package, picture or icon, 405 other methods, 412 failed\n"
    "precondition, 413 parameters over 32 KiB, 416 unsatisfiable range, 431 headers over 64 KiB, 503\n"
    "package file changed under the server.\n"
    "ADDR is a literal IPv4 address or a bracketed IPv6 one; PORT 0 takes a free port. --threads (default:\n"
    "one per core); --timeout: how long a client may leave a request or a download without progress\n"
    "(default 30); --drain-timeout: how long downloads may go on after SIGTERM or SIGINT (default 30; a\n"
    "second signal stops at once). --access-log: one JSON line per response (- for standard output);\n"
    "--log-params adds the parameters; --trusted-proxy: a peer whose X-Forwarded-For names the client.\n"
    "--layout: where every download carries its data, as qpk stamp --layout (default appended).\n"
    "--admin-listen: /healthz and /metrics. --config FILE: every setting from a JSON file (qpk-serve(1)).\n"
    "SIGHUP reloads keys, packages, pictures, icons and logs from the files, all or nothing.\n";

// The serve namespace defines the options; this only forwards its list.
std::vector<OptionDef> ServeOptions() { return serve::ServeOptions(); }

int RunServe(const Arguments& args, std::ostream& out, std::ostream& err) {
    // Bad arguments raise here, before RunServer starts.
    const serve::ServeConfig config = serve::ConfigFromArguments(args);
    // A reload reads the configuration file again, or the files the options name.
    const std::function<serve::ServeConfig()> reread = [config] {
        // Without a file the first configuration is handed back as it was; a reload then reads the
        // files it names again.
        return config.file ? serve::ConfigFromFile(*config.file) : config;
    };
    serve::RunServer(config, reread, out, err);
    // Reached only after an orderly stop; failures leave by exception, so 0 is the only value
    // returned.
    return 0;
}

}  // namespace qpk
