/*
 * Implements qpk version, which prints qpk's version and commit details from Build(), then the
 * launcher image that InstalledLauncher() reports, with its SHA-256. FileSha256 streams the file
 * through an OpenSSL digest to get that hash. VersionCommand registers RunVersion as the handler
 * of a single static Command.
 */
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "BuildInfo.h"
#include "CommandSupport.h"
#include "Installation.h"

namespace qpk {

namespace {

const char* const kVersionHelp =
    "usage: qpk version\n"
    "Prints the version of qpk, the commit it was built from, and the launcher image that qpk build takes\n"
    "without --launcher (share/qpk/launcher.exe beside the folder of the program) with its SHA-256.\n"
    "qpk --version prints the same.\n";

// The SHA-256 of the whole file, in lower-case hexadecimal. Raises
// std::runtime_error.
std::string FileSha256(const std::string& path) {
    InputFile file(path);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 digest");
    // The file is read in 1 MiB chunks (1 << 20 bytes), so a large image is never held whole. A
    // ReadAt that returns zero before Size() is reached counts as a short file and throws, instead
    // of looping forever.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t offset = 0; offset < file.Size();) {
        const std::size_t count = file.ReadAt(offset, buffer.data(), buffer.size());
        if (count == 0) throw std::runtime_error(path + " ended early");
        if (EVP_DigestUpdate(context.get(), buffer.data(), count) != 1) throw std::runtime_error("SHA-256 failed");
        offset += count;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) throw std::runtime_error("SHA-256 failed");
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        // Each byte becomes two lower-case hex digits; pair holds the two digits and the
        // terminator, so a 32-byte SHA-256 gives 64 characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

int RunVersion(const Arguments& args, Streams streams) {
    if (!args.positional.empty()) throw UsageError("version takes no arguments");
    const BuildInfo& build = Build();
    streams.out << "qpk " << build.version << "\n";
    // An empty commit string means no git details were recorded when qpk was built.
    if (*build.commit != '\0')
        streams.out << "commit: " << build.commit << " (" << build.date << ")"
                    << (build.dirty ? ", with uncommitted changes" : "") << "\n";
    else
        streams.out << "commit: unknown (built from sources without git)\n";
    // path is used only in the message printed when InstalledLauncher throws a Failure, and that
    // case still exits 0. A runtime_error from FileSha256 is not caught here.
    const std::string path = LauncherBeside(OwnExecutable());
    std::string image;
    try {
        image = InstalledLauncher();
    } catch (const Failure&) {
        streams.out << "launcher: none at " << path << "\n";
        return 0;
    }
    streams.out << "launcher: " << image << "\n"
                << "launcher sha256: " << FileSha256(image) << "\n";
    return 0;
}

}  // namespace

// The Command is built on the first call and the same object is returned every time after.
const Command& VersionCommand() {
    static const Command command{"version", "the version, the commit it was built from, and the launcher image",
                                 kVersionHelp, {HelpOption()}, RunVersion};
    return command;
}

}  // namespace qpk
