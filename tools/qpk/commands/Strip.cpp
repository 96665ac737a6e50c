#include "CommandSupport.h"

#include "SignedPackage.h"

namespace qpk {

namespace {

const char* const kStripHelp =
    "usage: qpk strip PACKAGE -o OUT\n"
    "Removes the per-download data: OUT is the package as it was signed (a package without per-download\n"
    "data is given back as it is). OUT may be - (standard output).\n";

int RunStrip(const Arguments& args, Streams streams) {
    if (!args.Has("output")) throw UsageError("strip needs -o");
    InputFile file = PackageArgument(args, "strip");
    const SignedPackage package = ReadSignedPackage(file, file.Size());
    const EditPlan plan = PlanStrip(package);
    WritePlan(file, plan, args.Get("output"), streams);
    return 0;
}

}  // namespace

const Command& StripCommand() {
    static const Command command{
        "strip", "the per-download data out again", kStripHelp,
        {HelpOption(), OutputOption()},
        RunStrip};
    return command;
}

}  // namespace qpk
