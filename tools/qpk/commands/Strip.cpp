/*
 * Removes per-download data from a signed package, in whichever layout it was stamped. The package
 * is parsed, the strip is planned and the plan is written to -o.
 */
#include "CommandSupport.h"

#include "SignatureAttribute.h"
#include "SignedPackage.h"

namespace qpk {

namespace {

const char* const kStripHelp =
    "usage: qpk strip PACKAGE -o OUT\n"
    "Removes the per-download data, in either layout: OUT is the package as it was signed (a package\n"
    "without per-download data is given back as it is). From the appended layout the table is cut back;\n"
    "from the attribute layout the attribute goes (and the unsigned attributes with it when they held\n"
    "nothing else), the signature is followed by the fewest zero bytes that align it to 8, and the CheckSum\n"
    "is recomputed. OUT may be - (standard output).\n";

int RunStrip(const Arguments& args, Streams streams) {
    // -o is checked first, before the package is opened.
    if (!args.Has("output")) throw UsageError("strip needs -o");
    InputFile file = PackageArgument(args, "strip");
    const SignedPackage package = ReadSignedPackage(file, file.Size());
    // The plan covers both layouts; the help says a package without per-download data comes back
    // unchanged.
    const EditPlan plan = PlanStripAny(file, package);
    WritePlan(file, plan, args.Get("output"), streams);
    return 0;
}

}  // namespace

const Command& StripCommand() {
    // The only options besides PACKAGE are help and -o.
    static const Command command{
        "strip", "the per-download data out again", kStripHelp,
        {HelpOption(), OutputOption()},
        RunStrip};
    return command;
}

}  // namespace qpk
