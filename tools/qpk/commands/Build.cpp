/*
 * Builds an unsigned package: the launcher image followed by an installer. It takes the launcher
 * from --launcher or from the installed copy, and finds where its bare image ends. It checks that
 * the payload parses as a PE file and plans any alignment padding. It then writes the launcher,
 * the payload and the padding to the output, commits it, and only then prints warnings about
 * alignment and an unsigned payload.
 */
#include "CommandSupport.h"

#include "ImageLayout.h"
#include "Installation.h"
#include "PackageReport.h"
#include "PeFormatException.h"
#include "PeImage.h"
#include "SignedPackage.h"

namespace qpk {

namespace {

const char* const kBuildHelp =
    "usage: qpk build [--launcher LAUNCHER] --payload INSTALLER -o OUT [--pad]\n"
    "Writes the bare launcher image followed by the installer (--payload): the package to sign. Without --launcher,\n"
    "takes the image installed with qpk (share/qpk/launcher.exe beside the folder of the program) and says\n"
    "which on standard error.\n"
    "Refuses a payload the launcher would refuse once the package is signed and stamped. When the package\n"
    "does not end on an 8-byte boundary, signing adds up to 7 zero bytes, which the launcher extracts as part\n"
    "of the installer: build says so, and --pad appends them now.\n";

int RunBuild(const Arguments& args, Streams streams) {
    // Takes no positional arguments; both --payload and -o are required.
    if (!args.positional.empty() || !args.Has("payload") || !args.Has("output"))
        throw UsageError("build needs --payload and -o");
    // Without --launcher the installed image is used, and its path is named on standard error so
    // the user knows which file went in.
    InputFile launcher(args.Has("launcher") ? args.Get("launcher") : InstalledLauncher());
    if (!args.Has("launcher")) streams.err << "qpk build: launcher image " << launcher.Path() << "\n";
    std::uint64_t imageEnd = 0;
    try {
        // The launcher's format errors become a Failure naming the launcher file. imageEnd is
        // where the launcher's bare image ends, and PlanBuild reads it.
        imageEnd = BareImageEnd(launcher, ReportPackage(launcher, launcher.Size()));
    } catch (const PeFormatException& error) {
        throw Failure("the launcher " + launcher.Path() + " " + error.what());
    }
    InputFile payload(args.Get("payload"));
    try {
        // The headers are read only to validate the payload; the result is discarded.
        ReadPeHeaders(payload);
    } catch (const PeFormatException& error) {
        // A 64-bit installer is a PE file too; the launcher only starts it.
        if (std::string(error.what()) != image_messages::kNotPe32)
            throw Failure("the payload " + payload.Path() + " is not a PE file: " + error.what());
    }
    // The plan gives the zero bytes to append now (plan.padding) and the gap that signing would
    // still fill (plan.alignmentGap). Both depend on imageEnd, the payload's size and --pad.
    const BuildPlan plan = PlanBuild(imageEnd, payload.Size(), args.Has("pad"));
    // The output file takes the launcher's mode, so an executable launcher gives an executable
    // package.
    const auto output = OpenOutput(args.Get("output"), streams, launcher.Mode());
    output->Append(launcher, 0, launcher.Size());
    output->Append(payload, 0, payload.Size());
    // Writes plan.padding zero bytes; with no padding this is an empty write.
    const Bytes padding(plan.padding, 0);
    output->Write(padding.data(), padding.size());
    // The file is committed before any warning, so the warnings describe a package that is already
    // in place.
    output->Commit();
    if (plan.alignmentGap != 0)
        streams.err << "qpk build: warning: the package does not end on an 8-byte boundary: signing will add "
                    << plan.alignmentGap << " zero bytes, which the launcher extracts as the end of the installer "
                    << "(--pad adds them now)\n";
    // MissingSignature returns an empty string for a signed payload and the reason otherwise; the
    // package is still written.
    if (const std::string missing = MissingSignature(payload, payload.Size()); !missing.empty())
        streams.err << "qpk build: warning: the payload is not signed (" << missing
                    << "): qpk verify fails the package unless --skip-payload\n";
    return 0;
}

}  // namespace

// The static table is built on the first call; every later call returns the same object.
const Command& BuildCommand() {
    static const Command command{
        "build", "the launcher image followed by an installer, ready to sign", kBuildHelp,
        {HelpOption(),
         OutputOption(),
         {"launcher", 0, true, false,
          "The launcher image to put in front of the installer (default: the image installed with qpk, "
          "share/qpk/launcher.exe beside the folder of the program, named on standard error)."},
         {"payload", 0, true, false,
          "The installer: refused when the launcher would refuse it once the package is signed and stamped."},
         {"pad", 0, false, false,
          "Appends the zero bytes that signing would add to end the package on an 8-byte boundary, so that they "
          "are the package's, not the installer's."}},
        RunBuild};
    return command;
}

}  // namespace qpk
