/*
 * Builds, once, the notes that the manual generator adds to the command table: qpk(1)'s summary,
 * description, files and example, then one entry for each command with its files, extra sections,
 * examples and related pages. AllNotes fills a function-local static on its first call through a
 * lambda that runs immediately, so each later call returns the same vector without building it
 * again. Small helpers in the anonymous namespace give the file entries and serve sections that
 * several pages share, so the same file reads alike on every page that lists it. Entries are
 * pushed with qpk(1) first and then the commands, each keyed by its name field.
 */
#include "Pages.h"

namespace qpk::docs {

namespace {

// The launcher image path for a program installed as /usr/bin/qpk. The description in LauncherFile
// gives the general rule, share/qpk/launcher.exe beside the program's folder, and this constant is
// that one case.
const char* const kLauncherImage = "/usr/share/qpk/launcher.exe";
// The @ makes this a systemd template unit, so each configuration runs as its own instance
// qpk-serve@NAME.
const char* const kUnit = "/usr/lib/systemd/system/qpk-serve@.service";
// The same path is also spelled out inside the text of ServeSections and in serve's second
// example, so moving it means editing those strings as well.
const char* const kExample = "/usr/share/doc/qpk/examples/serve.json";

// The same entry goes on qpk(1), build and version, so all three pages describe the launcher image
// in the same words.
FileEntry LauncherFile() {
    return {kLauncherImage,
            "The bare launcher image that qpk build takes without --launcher: share/qpk/launcher.exe beside the "
            "folder of the program, so this one for /usr/bin/qpk. qpk version prints its SHA-256."};
}

// The five service entries, in the order their FILES sections list them. qpk(1) appends them after
// the launcher entry and serve takes them whole. link keeps its own shorter entry for keys/ID.
std::vector<FileEntry> ServiceFiles() {
    return {{"/etc/qpk/serve/NAME.json",
             "The configuration of the service qpk-serve@NAME, which runs qpk serve --config with it."},
            {"/etc/qpk/serve/keys/ID",
             "Where the example configuration keeps its keys: owned by root, group qpk-serve, mode 0640, in a folder "
             "of mode 0750."},
            {kUnit,
             "The service, run as the system user qpk-serve in a sandbox: it starts once the server listens, "
             "systemctl reload waits for the server's answer, a stop lets downloads drain, the log goes to the "
             "journal and access logs to /var/log/qpk-serve."},
            {"/usr/libexec/qpk/serve-reload", "The service's reload command: SIGHUP, then the server's answer."},
            {kExample, "An example configuration, to copy to /etc/qpk/serve/NAME.json and edit."}};
}

// What the page of qpk serve tells beyond its options: the configuration
// file and the service.
std::vector<Section> ServeSections() {
    // Each text is split into paragraphs at blank lines, and an indented run of lines is kept as
    // it stands. That is why the member table and the shell commands are indented four spaces:
    // otherwise they would be filled into running text. Each line ends in \n only so the source
    // stays readable.
    return {
        {"CONFIGURATION FILE",
         "--config FILE takes every setting from a JSON object, and no other option beside it. Its members, each\n"
         "the option of the same meaning:\n"
         "    listen          \"ADDR:PORT\" or a list of them (required)\n"
         "    adminListen     \"ADDR:PORT\"\n"
         "    hmacKeyFile     path of the key without an ID\n"
         "    hmacKeys        object of key ID to path\n"
         "    packages        object of name to path, or to {\"path\": PATH, \"layout\": LAYOUT} (at least one)\n"
         "    layout          \"appended\" or \"attribute\": where downloads carry their data (default appended)\n"
         "    pictures, icons object of ID to path\n"
         "    maxAge          seconds, 1 to 100000000 (default 86400)\n"
         "    threads         1 to 256 (default one per core)\n"
         "    timeout         seconds, 1 to 86400 (default 30)\n"
         "    drainTimeout    seconds, 0 to 86400 (default 30)\n"
         "    accessLog       path, or \"-\" for standard output (default none)\n"
         "    logParams       true or false (default false)\n"
         "    trustedProxies  list of \"ADDR\" or \"ADDR/PREFIX\"\n"
         "At least one key is required. A path that is not absolute is taken from the configuration file's folder.\n"
         "An unknown member, a member given twice, a value of the wrong type or out of range is refused with one\n"
         "line naming the member (status 1). The example /usr/share/doc/qpk/examples/serve.json listens on\n"
         "127.0.0.1:8081 and [::1]:8081, answers /healthz and /metrics on 127.0.0.1:9181, holds the key 2025a\n"
         "(keys/2025a, that is /etc/qpk/serve/keys/2025a), the package setup (/srv/qpk/setup-signed.exe), the\n"
         "picture spring (/srv/qpk/spring.bmp) and the icon blue (/srv/qpk/blue.ico), and writes its access log\n"
         "to /var/log/qpk-serve/main-access.log."},
        {"THE SERVICE",
         "The package installs the service qpk-serve@NAME, which runs qpk serve --config\n"
         "/etc/qpk/serve/NAME.json as the system user and group qpk-serve (the package makes them). It sees the\n"
         "file system read-only, but for /var/log/qpk-serve, where it may write access logs (mode 0750, owned\n"
         "by qpk-serve), and its runtime folder /run/qpk-serve-NAME. /root, /home and /run/user are hidden from it and /tmp is a folder of its own, so files\n"
         "there cannot be served. Every file the configuration names must be readable by the user qpk-serve: a\n"
         "package, a picture or an icon may lie under /srv or /var/lib with mode 0644; a file of mode 0600 owned\n"
         "by root is refused (\"cannot open FILE: Permission denied\").\n"
         "\n"
         "The keys must stay secret: give them the group qpk-serve and mode 0640, in a folder of mode 0750 that\n"
         "root owns, so that no other user reads them:\n"
         "    install -d -o root -g qpk-serve -m 0750 /etc/qpk/serve/keys\n"
         "    (umask 027; openssl rand -hex 32 >/etc/qpk/serve/keys/2025a)\n"
         "    chgrp qpk-serve /etc/qpk/serve/keys/2025a\n"
         "\n"
         "systemctl start qpk-serve@NAME returns once the server listens, and fails when it cannot start; the\n"
         "reason is in the journal. systemctl reload qpk-serve@NAME sends SIGHUP and waits for the server's\n"
         "answer: it fails, with the server's reason, when the server refuses the files, and the server then\n"
         "serves on as before. systemctl stop qpk-serve@NAME lets downloads drain for drainTimeout seconds; the\n"
         "stop waits 90 seconds before it kills, so a drainTimeout above 80 needs TimeoutStopSec raised in a\n"
         "drop-in (systemctl edit qpk-serve@NAME). An upgrade of the package restarts every instance on the new\n"
         "program, draining as a stop does; removing the package stops them, and purging it removes the links\n"
         "that enabled them and /var/log/qpk-serve. The configurations and keys under /etc/qpk/serve are the\n"
         "operator's and stay.\n"
         "\n"
         "The server's lines go to the journal (journalctl -u qpk-serve@NAME), errors at priority err and\n"
         "warnings at warning, so that journalctl -u qpk-serve@NAME -p warning shows what went wrong. A reload\n"
         "opens the access log anew: to rotate it, rename the file, then reload."}};
}
}  // namespace

// Every page takes its notes from here. The vector lives for the whole program, so the returned
// reference never dangles.
const std::vector<PageNotes>& AllNotes() {
    // A static local is initialised once even when several threads call at the same time, which
    // the language guarantees. A throw while building would leave it uninitialised, and the next
    // call would try again.
    static const std::vector<PageNotes> notes = [] {
        std::vector<PageNotes> all;

        // The empty name keys qpk(1). summary and text are set only for this entry, because
        // command pages take their synopsis and description from the command's help text.
        PageNotes tool;
        tool.summary = "puts launcher packages together and takes them apart";
        // Plain text with no roff in it. RoffText escapes backslashes, hyphens and a control
        // character at a line's start when the page is written, so a leading dot or an option's
        // hyphens need no escaping here.
        tool.text =
            "qpk makes and checks the packages of a small 32-bit Windows installer launcher. A package is the bare\n"
            "launcher image, followed by a complete installer (the payload), followed by the Authenticode\n"
            "certificate table, which holds the signature and, behind it, per-download data: parameters and, in\n"
            "version 2 packages, a picture and an icon. The signature does not cover the certificate table, so the\n"
            "data can differ from download to download without signing again.\n"
            "\n"
            "qpk build appends an installer to the launcher image; the package is then signed, for example with\n"
            "osslsigncode; qpk stamp adds the per-download data, as often as there are downloads, and qpk serve\n"
            "does the same for each request over HTTP; qpk verify checks every signature of a package, stamped or\n"
            "not, and of its installer; qpk inspect shows what the launcher would see, and qpk strip and qpk\n"
            "extract take a package apart.\n"
            "\n"
            "Every command takes --help. Options follow the GNU conventions: options and file names in any order,\n"
            "-- ends the options, --name=value or --name value, and a long name may be shortened while it stays\n"
            "unambiguous. An option's value is the next argument, whatever it looks like.\n"
            "\n"
            "An output named - is standard output. An output file is written under a temporary name in its folder,\n"
            "synced and renamed into place, so that its path holds the old file or the whole new one; an existing\n"
            "file keeps its permission bits. A character device or a FIFO is written through. A symbolic link\n"
            "(other than one to the process's own standard output or error), a folder, a block device or a socket\n"
            "is refused. Inputs must be regular files.\n";
        // Gives qpk(1) six FILES entries: the launcher image first, then the five service files.
        tool.files = {LauncherFile()};
        // A copy of each entry is appended, so the helper's temporary vector can go.
        for (const FileEntry& file : ServiceFiles()) tool.files.push_back(file);
        // Of the example's four lines, the three that start with "qpk " are checked against the
        // command table. The osslsigncode line is not checked.
        tool.examples = {
            {"Build a package from the installed launcher image, sign it, stamp per-download data into it and check "
             "its signature:",
             {"qpk build --payload installer.exe -o package.exe --pad",
              "osslsigncode sign -certs cert.pem -key key.pem -in package.exe -out setup.exe",
              "qpk stamp setup.exe -o setup-42.exe --params params.json", "qpk verify setup-42.exe --ca ca.pem"}}};
        // push_back copies the notes, so tool is finished here and later changes to it would not
        // reach the list.
        all.push_back(tool);

        // From here on there is one entry per command. name must match the command table's name
        // for the notes to be found.
        PageNotes build;
        build.name = "build";
        build.files = {LauncherFile()};
        // Two examples. Each has one line starting with "qpk ", so the options --payload, -o,
        // --pad and --launcher must exist on build.
        build.examples = {
            {"Build a package from the installed launcher image, padded so that signing appends nothing to the "
             "installer:",
             {"qpk build --payload installer.exe -o package.exe --pad"}},
            {"Build it from a launcher image of one's own:",
             {"qpk build --launcher launcher.exe --payload installer.exe -o package.exe"}}};
        build.seeAlso = {"qpk-stamp(1)", "qpk-verify(1)", "qpk-version(1)"};
        all.push_back(build);

        PageNotes stamp;
        stamp.name = "stamp";
        // Only the lines starting with "qpk " are checked. In the third example the osslsigncode
        // line is left as written, so its options are not checked against anything.
        stamp.examples = {
            {"Stamp parameters, a picture and an icon into a signed package:",
             {"qpk stamp setup.exe -o setup-42.exe --params params.json --picture picture.bmp --icon icon.ico"}},
            {"Write a version 2 package with parameters given as Base64 to standard output:",
             {"qpk stamp setup.exe -o - --params-text eyJpZCI6NDJ9 --format 2"}},
            {"Stamp inside the signature, for hosts with the certificate padding check on, and check the result "
             "with another tool:",
             {"qpk stamp setup.exe -o setup-42.exe --params params.json --layout attribute",
              "osslsigncode verify -CAfile ca.pem -in setup-42.exe"}}};
        stamp.seeAlso = {"qpk-strip(1)", "qpk-inspect(1)", "qpk-serve(1)"};
        all.push_back(stamp);

        PageNotes strip;
        strip.name = "strip";
        // The second line calls another tool and is not checked. Only the qpk strip line has to
        // match strip's options.
        strip.examples = {{"Give back the package as it was signed, and check it with another tool:",
                           {"qpk strip setup-42.exe -o setup.exe", "osslsigncode verify -CAfile ca.pem -in setup.exe"}}};
        strip.seeAlso = {"qpk-stamp(1)", "qpk-verify(1)"};
        all.push_back(strip);

        PageNotes inspect;
        inspect.name = "inspect";
        inspect.examples = {{"Show a package as the launcher sees it, as text and as JSON:",
                             {"qpk inspect setup-42.exe", "qpk inspect setup-42.exe --json"}}};
        inspect.seeAlso = {"qpk-verify(1)", "qpk-extract(1)"};
        all.push_back(inspect);

        PageNotes extract;
        extract.name = "extract";
        extract.examples = {{"Write the installer to a file and the decoded parameters to standard output:",
                             {"qpk extract setup-42.exe --payload installer.exe --params -"}}};
        extract.seeAlso = {"qpk-inspect(1)", "qpk-strip(1)"};
        all.push_back(extract);

        PageNotes verify;
        verify.name = "verify";
        verify.examples = {{"Check a stamped package against the certificate authority that signed it:",
                            {"qpk verify setup-42.exe --ca ca.pem"}},
                           {"Gate a release: revocation checked against the authority's CRL, and a SHA-256 signature "
                            "required:",
                            {"qpk verify setup-42.exe --ca ca.pem --crl ca.crl --require-sha256"}},
                           {"The same, as JSON:", {"qpk verify setup-42.exe --ca ca.pem --json"}},
                           {"Require that Windows' certificate padding check accepts the package (the attribute "
                            "layout):",
                            {"qpk verify setup-42.exe --ca ca.pem --require-padding-check"}}};
        verify.seeAlso = {"qpk-inspect(1)", "qpk-strip(1)"};
        all.push_back(verify);

        PageNotes serve;
        serve.name = "serve";
        // serve is the one page with extra sections. They come between EXIT STATUS and FILES.
        serve.sections = ServeSections();
        // serve lists all five service files but not the launcher image, which it does not use.
        serve.files = ServiceFiles();
        // In the second example none of the seven lines starts with "qpk ", so none is checked.
        // The first and third examples each hold one checked line, which uses --listen,
        // --hmac-key-file, --package and --config.
        serve.examples = {
            {"Serve the signed package setup-signed.exe as setup on loopback, for a reverse proxy in front:",
             {"qpk serve --listen 127.0.0.1:8081 --hmac-key-file key --package setup=setup-signed.exe"}},
            {"Run it as the service qpk-serve@main with the example configuration, once /srv/qpk holds the files it "
             "names (setup-signed.exe, spring.bmp, blue.ico), and reload it after a package or a key was replaced:",
             {"install -d -o root -g qpk-serve -m 0750 /etc/qpk/serve/keys",
              "(umask 027; openssl rand -hex 32 >/etc/qpk/serve/keys/2025a)",
              "chgrp qpk-serve /etc/qpk/serve/keys/2025a",
              "cp /usr/share/doc/qpk/examples/serve.json /etc/qpk/serve/main.json",
              "systemctl enable --now qpk-serve@main", "systemctl reload qpk-serve@main",
              "journalctl -u qpk-serve@main -p warning"}},
            {"Run it by hand with that configuration, as the service does:",
             {"qpk serve --config /etc/qpk/serve/main.json"}}};
        serve.seeAlso = {"qpk-link(1)", "qpk-stamp(1)", "systemctl(1)", "journalctl(1)"};
        all.push_back(serve);

        PageNotes link;
        link.name = "link";
        // link names only the keys folder, with its own wording, and not the rest of the service
        // files.
        link.files = {{"/etc/qpk/serve/keys/ID", "Where the example configuration keeps the keys of qpk serve."}};
        // The command is split over two shell lines by a trailing backslash. The second line
        // starts with spaces, not "qpk ", so it does not count as a line that starts with "qpk ".
        link.examples = {
            {"Mint a link for the package setup with the server's key 2025b, as a whole URL:",
             {"qpk link setup --hmac-key-file /etc/qpk/serve/keys/2025b --key-id 2025b --params params.json \\",
              "    --base https://downloads.example"}}};
        link.seeAlso = {"qpk-serve(1)"};
        all.push_back(link);

        PageNotes version;
        version.name = "version";
        version.files = {LauncherFile()};
        // "qpk version" has no options, so its check covers only the command name.
        version.examples = {{"Tell which qpk and which launcher image a release machine has:", {"qpk version"}}};
        version.seeAlso = {"qpk-build(1)"};
        all.push_back(version);
        // all is returned from the lambda and becomes the static, so nothing built here outlives
        // this call except that vector.
        return all;
    }();
    return notes;
}

}  // namespace qpk::docs
