// Per-download data as the installer receives it: files in the temporary
// folder, byte for byte, and the parts of its command line that name them.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Base64.h"
#include "Harness.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"

using namespace qpk;

namespace e2e {
namespace {


// Copies the string's characters as bytes, with no terminating zero.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each test gets its own folder and run options; data is what gets stamped into the package, and
// tests change it or options before calling Run.
class PackageData : public testing::Test {
protected:
    void SetUp() override {
        folder = TestFolder();
        options = OptionsIn(folder);
        // The stamp holds the parameters Base64-encoded, while the installer must receive the raw
        // bytes, as the pi.bin checks compare them with params.
        data.paramsText = Base64Encode(params);
        data.picture = Bytes("BM\x01\x02 picture");
        data.icon = std::vector<std::uint8_t>{0, 0, 1, 0, 0xFF, 0x80, 0, 7};
    }

    // Builds the package anew from the probe installer and the current data on every call, so
    // edits made beforehand take effect.
    RunResult Run() { return RunProgram(BuildPackage(folder, ReadBytes(ProbeInstaller()), data), options); }

    // The probe records its command line as UTF-16; ReadUtf16File gives it back as a string for
    // the regexes.
    std::string CommandLine() const { return ReadUtf16File(options.recordDir / "cmdline.bin"); }

    // A generated part for name_<guid>.ext in the temporary folder.
    std::string Part(const std::string& option, const std::string& stem, const std::string& extension) const {
        // A regex piece such as /pi="<temp>\InstallerParams_<guid>.json" followed by one space,
        // the path escaped so its backslashes match literally; the trailing space lets the next
        // part or the tail follow directly.
        return option + "\"" + RegexLiteral(WindowsPath(options.tempDir) + "\\" + stem) + "_" + kGuidPattern +
               RegexLiteral(extension) + "\" ";
    }

    // The quoted path of the launcher's setup_<guid>.exe copy, with which every recorded command
    // line starts.
    std::string CopyPart() const { return Part("", "setup", ".exe"); }

    // Names in the temporary folder, each with its GUID replaced by "*".
    std::multiset<std::string> TempFiles() const {
        // A multiset, so a name written twice after GUID replacement shows up as a duplicate.
        std::multiset<std::string> names;
        for (const std::string& name : FileNames(options.tempDir))
            names.insert(std::regex_replace(name, std::regex(kGuidPattern), "*"));
        return names;
    }

    fs::path folder;
    RunOptions options;
    // The non-ASCII characters check that the parameters pass byte for byte.
    const std::vector<std::uint8_t> params = Bytes(R"({"ResellerId":"42","ProductName":"Ünïcode"})");
    StampData data;
};

TEST_F(PackageData, Version2HandsOverAllThreeFiles) {
    options.tail = "/S tail";
    const RunResult result = Run();
    ASSERT_EQ(result.status, 0) << result.log;
    std::smatch m;
    const std::string commandLine = CommandLine();
    // The copy comes first, then the parts in the fixed order pi, pic, ico, then the tail
    // unchanged.
    ASSERT_TRUE(std::regex_match(commandLine, m,
                                 std::regex("\"" + CopyPart().substr(1) + Part("/pi=", "InstallerParams", ".json") +
                                            Part("/pic=", "picture", ".bmp") + Part("/ico=", "ico", ".ico") +
                                            "/S tail")))
        << commandLine;
    // Groups 2 to 4 are the GUIDs of the three data parts; each file must get its own.
    EXPECT_EQ((std::set<std::string>{m[2], m[3], m[4]}.size()), 3u) << "three different GUIDs";
    EXPECT_EQ(ReadBytes(options.recordDir / "pi.bin"), params);
    EXPECT_EQ(ReadBytes(options.recordDir / "pic.bin"), data.picture);
    EXPECT_EQ(ReadBytes(options.recordDir / "ico.bin"), data.icon);
    // The copy is deleted; the data files stay for the installer.
    EXPECT_EQ(TempFiles(), (std::multiset<std::string>{"InstallerParams_*.json", "ico_*.ico", "picture_*.bmp"}));
}

struct SwitchCase {
    const char* tail;
    const char* expectedParts;  // which generated parts remain: p, c (picture), i
};

class OwnSwitch : public PackageData, public testing::WithParamInterface<SwitchCase> {};

// A switch already in the tail makes the launcher drop only its own part; the others keep their
// place and order.
TEST_P(OwnSwitch, SuppressesOnlyItsOwnPart) {
    options.tail = GetParam().tail;
    const RunResult result = Run();
    ASSERT_EQ(result.status, 0) << result.log;
    const std::string parts = GetParam().expectedParts;
    std::string pattern = "\"" + CopyPart().substr(1);
    if (parts.find('p') != std::string::npos) pattern += Part("/pi=", "InstallerParams", ".json");
    if (parts.find('c') != std::string::npos) pattern += Part("/pic=", "picture", ".bmp");
    if (parts.find('i') != std::string::npos) pattern += Part("/ico=", "ico", ".ico");
    // The tail is escaped so the backslashes in C:\mine.json match literally.
    pattern += RegexLiteral(options.tail);
    EXPECT_TRUE(std::regex_match(CommandLine(), std::regex(pattern))) << CommandLine();
    // The parameters file is written whatever the switches say.
    EXPECT_EQ(TempFiles().count("InstallerParams_*.json"), 1u);
}

// The fourth case shows that a switch with an empty value still suppresses its part; the fifth,
// that switches without "=" suppress nothing.
INSTANTIATE_TEST_SUITE_P(Table, OwnSwitch,
                         testing::Values(SwitchCase{"/pi=C:\\mine.json", "ci"}, SwitchCase{"/pic=C:\\mine.bmp", "pi"},
                                         SwitchCase{"/ico=C:\\mine.ico", "pc"},
                                         SwitchCase{"/ico= /pic= /pi=", ""}, SwitchCase{"/pic /ico /pi", "pci"}),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

TEST_F(PackageData, Version1NeverExtractsPictureOrIcon) {
    // The data still holds a picture and an icon; version 1 must ignore them.
    data.version = 1;
    const RunResult result = Run();
    ASSERT_EQ(result.status, 0) << result.log;
    EXPECT_TRUE(std::regex_match(CommandLine(),
                                 std::regex("\"" + CopyPart().substr(1) + Part("/pi=", "InstallerParams", ".json"))))
        << CommandLine();
    EXPECT_EQ(ReadBytes(options.recordDir / "pi.bin"), params);
    EXPECT_EQ(TempFiles(), (std::multiset<std::string>{"InstallerParams_*.json"}));
}

TEST_F(PackageData, EmptyPictureGivesNoPartAndNoFile) {
    // An empty picture gives neither a /pic= part nor a picture file, while the icon part still
    // follows the parameters.
    data.picture.clear();
    const RunResult result = Run();
    ASSERT_EQ(result.status, 0) << result.log;
    EXPECT_TRUE(std::regex_match(CommandLine(), std::regex("\"" + CopyPart().substr(1) +
                                                           Part("/pi=", "InstallerParams", ".json") +
                                                           Part("/ico=", "ico", ".ico"))))
        << CommandLine();
    EXPECT_EQ(TempFiles(), (std::multiset<std::string>{"InstallerParams_*.json", "ico_*.ico"}));
}

// A damaged trailer field and the message the user sees.
struct DamageCase {
    const char* name;
    std::size_t back;  // the field, counted back from the end of the file
    std::uint32_t value;
    const char* message;
};

// Each damage runs twice, silent with /S and shown.
class DamagedData : public PackageData, public testing::WithParamInterface<std::tuple<DamageCase, bool>> {};

TEST_P(DamagedData, OneBoxOrNothingAndNoInstaller) {
    const auto& [damage, silent] = GetParam();
    const fs::path package = BuildPackage(folder, ReadBytes(ProbeInstaller()), data);
    std::vector<std::uint8_t> bytes = ReadBytes(package);
    // Overwrites four bytes of the trailer in place, damage.back bytes before the end.
    PutU32(bytes, bytes.size() - damage.back, damage.value);
    WriteBytes(package, bytes);
    options.tail = silent ? "/S" : "";
    const RunResult result = RunProgram(package, options);
    EXPECT_EQ(result.status, 1);
    if (silent) {
        ExpectNoBox(result);
    } else {
        ExpectFailureBox(result, "MessageBoxA", damage.message);
    }
    // Every damaged package stops before the installer starts, so the probe never records a
    // command line.
    EXPECT_FALSE(fs::exists(options.recordDir / "cmdline.bin"));
}

using namespace trailer;
using namespace trailer_messages;

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedData,
    testing::Combine(testing::Values(DamageCase{"Magic", kMagicBack, 0x43495051 ^ 0x20, kNotPackage},
                                     DamageCase{"Version3", kVersionBack, 3, kParamsVersion},
                                     DamageCase{"Version0", kVersionBack, 0, kParamsVersion},
                                     DamageCase{"ParamsTooBig", kParamsSizeBack, 0x1400001, kParamsTooBig},
                                     DamageCase{"ParamsNegative", kParamsSizeBack, 0x80000000, kParamsTooBig},
                                     DamageCase{"PictureTooBig", kPictureSizeBack, 0x1400001, kPictureTooBig},
                                     DamageCase{"IconTooBig", kIconSizeBack, 0x1400001, kIconTooBig},
                                     DamageCase{"IconNegative", kIconSizeBack, 0x80000000, kIconTooBig},
                                     DamageCase{"SignatureNegative", kSignatureSizeBack, 0xFFFFF000, kCorrupt},
                                     DamageCase{"ParamsPastTheEnd", kParamsSizeBack, 0x10000, kCorrupt}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<DamageCase, bool>>& info) {
        // Names read, for example, "Magic_Silent" or "IconTooBig_Shown".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Silent" : "_Shown");
    });

// A picture or icon size over the limit: the blobs placed behind it read as
// empty (the parameters are written, empty), and the oversized one is
// reported by its own step, unless the command line skips that step.
TEST_F(PackageData, OversizedBlobsAreReportedByTheirOwnStep) {
    const struct {
        const char* name;
        std::size_t back;  // the oversized field
        std::string tail;
        const char* box;   // "" for none: the installer runs
        std::multiset<std::string> files;
    } cases[] = {
        {"Picture", kPictureSizeBack, "", kPictureTooBig, {"InstallerParams_*.json", "setup_*.exe"}},
        // The picture lies behind the icon: it reads as empty, so no file.
        {"Icon", kIconSizeBack, "", kIconTooBig, {"InstallerParams_*.json", "setup_*.exe"}},
        // The picture's step is skipped: nothing reports its size, the icon in
        // front of it is handed over, and the parameters read as empty.
        {"PictureNamedOnTheCommandLine", kPictureSizeBack, "/pic=mine.bmp", "",
         {"InstallerParams_*.json", "ico_*.ico"}},
    };
    // Every case starts from empty temporary and record folders, since one fixture serves all
    // three runs and leftovers would change TempFiles.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(options.tempDir);
        fs::create_directories(options.tempDir);
        fs::remove_all(options.recordDir);
        fs::create_directories(options.recordDir);
        const fs::path package = BuildPackage(folder, ReadBytes(ProbeInstaller()), data);
        std::vector<std::uint8_t> bytes = ReadBytes(package);
        // kMaxBlobSize + 1 is the smallest size that is too big.
        PutU32(bytes, bytes.size() - c.back, static_cast<std::uint32_t>(kMaxBlobSize + 1));
        WriteBytes(package, bytes);
        options.tail = c.tail;
        const RunResult result = RunProgram(package, options);
        // A case with a box expects exactly one, with that text, and no installer run; a case
        // without one expects the installer to run cleanly.
        if (*c.box != '\0') {
            EXPECT_EQ(result.status, 1);
            ASSERT_EQ(result.boxes.size(), 1u) << result.log;
            EXPECT_EQ(result.boxes[0].text, c.box);
            EXPECT_FALSE(fs::exists(options.recordDir / "cmdline.bin"));
        } else {
            EXPECT_EQ(result.status, 0) << result.log;
            EXPECT_TRUE(result.boxes.empty()) << result.log;
        }
        // The expected names of the failing cases include setup_*.exe: the copy stays behind when
        // the launcher stops at its box.
        EXPECT_EQ(TempFiles(), c.files);
        for (const std::string& name : FileNames(options.tempDir)) {
            // rfind at position 0 tests whether the name starts with the prefix.
            if (name.rfind("InstallerParams_", 0) == 0) {
                EXPECT_EQ(fs::file_size(options.tempDir / name), 0u) << name;
            }
        }
    }
}

}  // namespace
}  // namespace e2e
