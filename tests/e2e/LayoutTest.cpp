// Both layouts of the per-download data, as qpk stamps them, run by the real
// launcher under Wine: packages signed by osslsigncode once (SHA-256) and
// twice (SHA-1 with a nested SHA-256 signature), versions 1 and 2, empty
// parameters and a picture of the launcher's full 20 MiB. osslsigncode
// verifies the attribute layout, and strip gives the signed file back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "Harness.h"

namespace e2e {
namespace {

// Runs the command through the shell with its output discarded; the result is std::system's
// status, which callers treat as success only when it is 0.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Wraps a path in single quotes so spaces in it survive the shell commands built below.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// The -certs and -key arguments for osslsigncode sign, taken from cert.pem and key.pem in the
// QPK_E2E_KEYS folder.
std::string Keys() {
    const std::string keys = QPK_E2E_KEYS;
    return "-certs " + Quote(keys + "/cert.pem") + " -key " + Quote(keys + "/key.pem");
}

// osslsigncode's report on a package.
std::string VerifyReport(const fs::path& package) {
    // Unlike Verifies, the exit status is ignored; stderr is folded into the pipe so the report
    // holds every message.
    std::string report;
    FILE* pipe = popen(("osslsigncode verify -CAfile " + Quote(fs::path(QPK_E2E_KEYS) / "cert.pem") + " -in " +
                        Quote(package) + " 2>&1")
                           .c_str(),
                       "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run osslsigncode");
    char buffer[4096];
    // Reads 4 KiB at a time until fread returns 0, at end of output or on error.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.append(buffer, n);
    pclose(pipe);
    return report;
}

// Success means osslsigncode accepted the signature with cert.pem as the CA file.
bool Verifies(const fs::path& package) {
    return Shell("osslsigncode verify -CAfile " + Quote(fs::path(QPK_E2E_KEYS) / "cert.pem") + " -in " +
                 Quote(package)) == 0;
}

// The launcher and the probe installer, signed once or with a nested signature.
fs::path SignedPackage(const fs::path& folder, bool nested) {
    // The probe installer is appended before signing, so its bytes lie inside what the signature
    // covers.
    std::vector<std::uint8_t> bytes = ReadBytes(LauncherImage());
    const std::vector<std::uint8_t> payload = ReadBytes(ProbeInstaller());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    WriteBytes(folder / "built.exe", bytes);
    const fs::path once = folder / "once.exe", twice = folder / "twice.exe";
    // A nested package gets a SHA-1 signature here and a SHA-256 one nested into it by the second
    // call; a single one is signed with SHA-256 only.
    if (Shell("osslsigncode sign " + Keys() + (nested ? " -h sha1" : " -h sha256") + " -in " +
              Quote(folder / "built.exe") + " -out " + Quote(once)) != 0)
        throw std::runtime_error("signing failed");
    if (!nested) return once;
    if (Shell("osslsigncode sign -nest -h sha256 " + Keys() + " -in " + Quote(once) + " -out " + Quote(twice)) != 0)
        throw std::runtime_error("nested signing failed");
    return twice;
}

// layout is handed verbatim to qpk stamp --layout and compared with "attribute" to decide which
// checks must pass.
struct LayoutCase {
    const char* layout;
    bool nested;
    int version;
};

// Names read, for example, {"attribute", true, 2} as "attributeNestedV2".
std::string Name(const testing::TestParamInfo<LayoutCase>& info) {
    return std::string(info.param.layout) + (info.param.nested ? "Nested" : "Single") + "V" +
           std::to_string(info.param.version);
}

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, LauncherHandsTheInstallerTheData) {
    const LayoutCase& c = GetParam();
    const fs::path folder = TestFolder();
    const fs::path signed_ = SignedPackage(folder, c.nested);
    ASSERT_TRUE(Verifies(signed_));

    // Version 1 with parameters; version 2 with empty parameters, a 20 MiB
    // picture and an icon.
    const std::vector<std::uint8_t> params = c.version == 1 ? std::vector<std::uint8_t>{'{', '"', 'a', '"', ':', '1', '}'}
                                                            : std::vector<std::uint8_t>{};
    // 0x1400000 bytes is the full 20 MiB; version 1 gets neither picture nor icon.
    std::vector<std::uint8_t> picture(c.version == 2 ? 0x1400000 : 0), icon(c.version == 2 ? 1234 : 0);
    // The seed gives version 1 single 2, nested 3, version 2 single 4, nested 5, so contents are
    // reproducible and shared by the two layouts of a case.
    std::mt19937 random(c.version * 2 + c.nested);
    for (auto& b : picture) b = static_cast<std::uint8_t>(random());
    for (auto& b : icon) b = static_cast<std::uint8_t>(random());
    WriteBytes(folder / "params.json", params);
    WriteBytes(folder / "picture.bmp", picture);
    WriteBytes(folder / "icon.ico", icon);
    // --params is passed in every case, even with an empty file; picture and icon only for version
    // 2.
    std::string stamp = Quote(QPK_TOOL) + " stamp " + Quote(signed_) + " -o " + Quote(folder / "setup.exe") +
                        " --params " + Quote(folder / "params.json") + " --layout " + c.layout;
    if (c.version == 2)
        stamp += " --picture " + Quote(folder / "picture.bmp") + " --icon " + Quote(folder / "icon.ico");
    ASSERT_EQ(Shell(stamp), 0) << stamp;
    const fs::path stamped = folder / "setup.exe";

    const bool attribute = std::string(c.layout) == "attribute";
    // osslsigncode takes the attribute layout, and refuses the appended one.
    EXPECT_EQ(Verifies(stamped), attribute);
    if (attribute) {
        // Stamping in this layout must leave the image so that osslsigncode reports no bad PE
        // checksum.
        EXPECT_EQ(VerifyReport(stamped).find("invalid PE checksum"), std::string::npos);
    }
    // qpk's own check, told to skip the payload and insist on the padding check, must pass for the
    // attribute layout and fail for the appended one.
    EXPECT_EQ(Shell(Quote(QPK_TOOL) + " verify " + Quote(stamped) + " --ca " +
                    Quote(fs::path(QPK_E2E_KEYS) / "cert.pem") + " --skip-payload --require-padding-check") == 0,
              attribute);
    // strip has to undo either layout exactly, giving back the signed package.
    ASSERT_EQ(Shell(Quote(QPK_TOOL) + " strip " + Quote(stamped) + " -o " + Quote(folder / "stripped.exe")), 0);
    // EXPECT_TRUE over a comparison keeps gtest from printing multi-megabyte vectors on failure;
    // the picture check below does the same.
    EXPECT_TRUE(ReadBytes(folder / "stripped.exe") == ReadBytes(signed_));

    RunOptions options = OptionsIn(folder);
    const RunResult result = RunProgram(stamped, options);
    ASSERT_EQ(result.status, 0) << result.log;
    EXPECT_TRUE(result.boxes.empty());
    // Empty parameters must still arrive, as an empty pi.bin.
    EXPECT_EQ(ReadBytes(options.recordDir / "pi.bin"), params);
    if (c.version == 2) {
        EXPECT_TRUE(ReadBytes(options.recordDir / "pic.bin") == picture);
        EXPECT_EQ(ReadBytes(options.recordDir / "ico.bin"), icon);
    } else {
        EXPECT_FALSE(fs::exists(options.recordDir / "pic.bin"));
    }
}

// All eight combinations of layout, nesting and version.
INSTANTIATE_TEST_SUITE_P(Both, Layout,
                         testing::Values(LayoutCase{"appended", false, 1}, LayoutCase{"appended", false, 2},
                                         LayoutCase{"appended", true, 1}, LayoutCase{"appended", true, 2},
                                         LayoutCase{"attribute", false, 1}, LayoutCase{"attribute", false, 2},
                                         LayoutCase{"attribute", true, 1}, LayoutCase{"attribute", true, 2}),
                         Name);

}  // namespace
}  // namespace e2e
