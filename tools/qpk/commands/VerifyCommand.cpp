#include "CommandSupport.h"

#include <nlohmann/json.hpp>

#include "Verify.h"

namespace qpk {

namespace {

using Json = nlohmann::ordered_json;

const char* const kVerifyHelp =
    "usage: qpk verify PACKAGE [--ca FILE] [--json]\n"
    "Checks the package's Authenticode signature natively, stamped or not: the structure and the stamped data\n"
    "by the launcher's rules, the image hash against the signed digest, the PKCS #7 signature, the signer's\n"
    "chain against the certificates in FILE (PEM) or the system's store, and the CheckSum against the package\n"
    "as signed. Prints the signer and each check; exit status 0 only when every check holds.\n";

int RunVerify(const Arguments& args, Streams streams) {
    InputFile file = PackageArgument(args, "verify");
    const VerifyReport report = VerifyPackage(file, file.Size(), args.Get("ca"));
    if (args.Has("json")) {
        Json checks = Json::array();
        for (const VerifyCheck& check : report.checks)
            checks.push_back({{"check", check.name}, {"passed", check.passed}, {"detail", check.detail}});
        Json json;
        json["verified"] = report.Passed();
        json["signer"] = report.signer.empty() ? Json(nullptr) : Json(report.signer);
        json["checks"] = checks;
        // A subject that is not UTF-8 is shown with replacement characters.
        streams.out << json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
        streams.out << "signer: " << (report.signer.empty() ? "(none found)" : report.signer) << "\n";
        for (const VerifyCheck& check : report.checks)
            streams.out << check.name << ": " << (check.passed ? "passed" : "FAILED") << ": " << check.detail << "\n";
        streams.out << (report.Passed() ? "the package verifies" : "the package does not verify") << "\n";
    }
    return report.Passed() ? 0 : 1;
}

}  // namespace

const Command& VerifyCommand() {
    static const Command command{
        "verify", "the signature, natively, stamped or not", kVerifyHelp,
        {HelpOption(), {"ca", 0, true}, {"json", 0, false}},
        RunVerify};
    return command;
}

}  // namespace qpk
