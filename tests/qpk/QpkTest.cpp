/*
 * Tests of the qpk commands. Most tests call RunQpk in the same process through Run, with string
 * streams for standard output and error. A few start the built program QPK_TOOL through the shell
 * or fork and exec, where real descriptors, signals and system calls matter. The Qpk fixture
 * builds a launcher, an unsigned installer payload and a signed package in a fresh folder for each
 * test, and arguments written "@name" are turned into paths in that folder. Tables of
 * parameterised cases check that refusals exit with status 1 and usage errors with status 2, each
 * with a one-line message and no file written, and that inspect reports damaged packages with the
 * launcher's own message.
 */
#include "Commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "Base64.h"
#include "HostSkip.h"
#include "LittleEndian.h"
#include "PackageTrailer.h"
#include "TestFiles.h"
#include "TestImage.h"

using namespace qpk;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// The string's bytes as they are, without a terminating zero.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes ReadFile(const fs::path& path) { return test_files::ReadAll(path); }

// The stream is a temporary and its state is never checked, so a failed write shows only later,
// when a test compares what it reads back.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// lstat and not stat, so a symbolic link reports itself (S_ISLNK) and not its target. If the call
// fails, info stays zeroed and the mode is 0, which no S_IS* test matches.
mode_t ModeOf(const fs::path& path) {
    struct stat info = {};
    lstat(path.c_str(), &info);
    return info.st_mode;
}

// One run of the tool: its exit status and everything it wrote to standard output and to standard
// error.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// A stream whose every write fails, as on a full disk.
class FullBuffer : public std::streambuf {
protected:
    // Every put of a single character reports failure, so the ostream sets badbit at the first
    // character the tool writes.
    int overflow(int) override { return traits_type::eof(); }
    // A bulk write that stores nothing is also a failure, so output fails whether it comes a
    // character at a time or in blocks.
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// A launcher image of 0x600 bytes (headers, one section), a payload, and a
// certificate table holding one 0x40-byte WIN_CERTIFICATE, built in code.
class Qpk : public testing::Test {
protected:
    void SetUp() override {
        // A parameterised case is named "NAME/N": one folder, not a folder in another.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Without this, a name such as "Table/MissingLauncher" would make the folder a subfolder
        // of a folder that does not exist.
        std::replace(name.begin(), name.end(), '/', '-');
        folder = fs::temp_directory_path() / ("qpk-test-" + std::to_string(getpid()) + "-" + name);
        // Clears anything left by an earlier run that had the same process id and test name.
        fs::remove_all(folder);
        fs::create_directories(folder);

        // One section with raw data from 0x400 to 0x600, so the image ends at 0x600 (1536),
        // exactly where the launcher file ends.
        TestImage image;
        image.sections = {{0x400, 0x200}};
        launcher = image.Headers();
        launcher.resize(0x600, 0xCC);
        WriteFile(folder / "launcher.exe", launcher);

        // The payload's PE header sits at 0x40. At 0x333 (819) bytes, launcher plus payload is
        // 0x933, which is 5 bytes short of the next 8-byte boundary at 0x938.
        TestImage installer;
        installer.lfanew = 0x40;
        payload = installer.Headers();
        payload.resize(0x333, 0x77);
        WriteFile(folder / "payload.exe", payload);

        // This is the package the stamp, strip, inspect and extract tests start from: launcher,
        // payload, 5 zeros, then one 0x40-byte certificate entry at kTableOffset.
        signedPackage = SignedPackageWith(Certificate(kSignatureLength));
        WriteFile(folder / "signed.exe", signedPackage);

        // The picture is 15 bytes, the icon 7, and params.json 18 bytes, which base64 makes 24
        // characters without padding. These are the sizes that inspect reports later.
        picture = Text("BM fake picture");
        icon = Bytes{0, 0, 1, 0, 1, 0, 0xFF};
        WriteFile(folder / "picture.bmp", picture);
        WriteFile(folder / "icon.ico", icon);
        WriteFile(folder / "params.json", Text("{\"ResellerId\":\"7\"}"));
    }

    void TearDown() override { fs::remove_all(folder); }

    // A WIN_CERTIFICATE of length bytes.
    static Bytes Certificate(std::uint32_t length) {
        // dwLength at offset 0, wRevision 0x0200 at 4 and wCertificateType 0x0002 (PKCS signed
        // data) at 6. The rest is filler and no real DER, which is why the attribute layout
        // refuses this entry.
        Bytes certificate(length, 0x5E);
        PutU32(certificate, 0, length);
        PutU16(certificate, 4, 0x0200);
        PutU16(certificate, 6, 0x0002);
        return certificate;
    }

    // Launcher, payload, the zeros that align the table, then the table.
    Bytes SignedPackageWith(const Bytes& table) const {
        // With the default 0x333-byte payload, the resize adds the 5 zeros that put the table at
        // 0x938. A payload that is larger or that already ends past kTableOffset would be cut
        // instead.
        Bytes bytes = launcher;
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        bytes.resize(kTableOffset, 0);
        bytes.insert(bytes.end(), table.begin(), table.end());
        // 0x80 is where the PE header of the fixture's images starts. These two fields are the
        // security data directory's file offset and size, which point at the certificate table.
        PutU32(bytes, 0x80 + pe::kSecurityAddressOffset, kTableOffset);
        PutU32(bytes, 0x80 + pe::kSecuritySizeOffset, static_cast<std::uint32_t>(table.size()));
        return bytes;
    }

    // Only an argument that starts with "@" becomes a path in the test folder. "-", option names
    // and values such as "e30" pass through unchanged.
    std::vector<std::string> Expand(std::vector<std::string> args) const {
        for (std::string& arg : args)
            if (arg.rfind("@", 0) == 0) arg = (folder / arg.substr(1)).string();
        return args;
    }

    // Runs the tool in this process. Status 0 means success, 1 a failure and 2 a usage error.
    Result Run(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = qpk::RunQpk(Expand(std::move(args)), out, err);
        return {status, out.str(), err.str()};
    }

    // Runs with standard output on a full disk.
    Result RunToFullOutput(std::vector<std::string> args) {
        FullBuffer full;
        std::ostream out(&full);
        std::ostringstream err;
        const int status = qpk::RunQpk(Expand(std::move(args)), out, err);
        return {status, "", err.str()};
    }

    // Json::parse throws if the output is not one JSON document, so a tool that prints text before
    // its JSON fails the test.
    Json InspectJson(const std::string& name) {
        const Result result = Run({"inspect", "@" + name, "--json"});
        return Json::parse(result.out);
    }

    // The folder holds exactly the names given plus the fixture's inputs.
    void ExpectNoOutputBut(std::vector<std::string> extra = {}) {
        // These six names are every file SetUp writes. A test passes the names of the other files
        // it made itself.
        std::vector<std::string> names = {"icon.ico", "launcher.exe", "params.json", "payload.exe", "picture.bmp",
                                          "signed.exe"};
        names.insert(names.end(), extra.begin(), extra.end());
        // Both lists are sorted, because the order of directory_iterator is unspecified.
        std::sort(names.begin(), names.end());
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, names);
    }

    // The size of the fixture's single certificate entry, which is also the certificate table's
    // size in the signed package.
    static constexpr std::uint32_t kSignatureLength = 0x40;
    // 0x600 launcher plus 0x333 payload plus 5 zeros equals 0x938 (2360). The table starts here,
    // 8-byte aligned.
    static constexpr std::uint32_t kTableOffset = 0x938;
    fs::path folder;
    Bytes launcher, payload, signedPackage, picture, icon;
};

// An unsigned package is just launcher and payload, with no padding or table added, even though
// 0x933 is not 8-aligned.
TEST_F(Qpk, BuildAppendsThePayloadToTheBareImage) {
    ASSERT_EQ(Run({"build", "--launcher", "@launcher.exe", "--payload", "@payload.exe", "-o", "@out.exe"}).status, 0);
    Bytes expected = launcher;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(ReadFile(folder / "out.exe"), expected);
}

TEST_F(Qpk, BuildTakesA64BitInstaller) {
    Bytes installer = payload;
    // Setting the payload's optional-header magic to 0x020B marks it PE32+. build must accept this
    // for the payload, although inspect refuses the same value in the launcher (the Pe32Plus
    // damage case).
    PutU16(installer, 0x40 + pe::kOptionalMagicOffset, 0x020B);
    WriteFile(folder / "payload.exe", installer);
    EXPECT_EQ(Run({"build", "--launcher", "@launcher.exe", "--payload", "@payload.exe", "-o", "@out.exe"}).status, 0);
}

TEST_F(Qpk, BuildReportsAnUnalignedPayloadAndPadsItOnRequest) {
    const struct {
        const char* name;
        std::size_t payloadSize;
        bool pad;
        std::size_t zeros;  // appended by build
        bool warned;
    } cases[] = {{"Aligned", 0x338, false, 0, false},
                 {"Unaligned", 0x333, false, 0, true},
                 {"UnalignedPadded", 0x333, true, 5, false},
                 {"AlignedPadded", 0x338, true, 0, false}};
    for (const auto& c : cases) {
        Bytes installer = payload;
        // resize keeps the payload's headers and fills with or cuts the 0x77 tail, so only the
        // size differs between cases.
        installer.resize(c.payloadSize, 0x77);
        WriteFile(folder / "payload.exe", installer);
        std::vector<std::string> args = {"build", "--launcher", "@launcher.exe", "--payload", "@payload.exe", "-o",
                                         "@out.exe"};
        if (c.pad) args.push_back("--pad");
        const Result result = Run(args);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
        Bytes expected = launcher;
        expected.insert(expected.end(), installer.begin(), installer.end());
        // Nothing else may change: the output is launcher, payload, then exactly c.zeros zero
        // bytes.
        expected.resize(expected.size() + c.zeros, 0);
        EXPECT_EQ(ReadFile(folder / "out.exe"), expected) << c.name;
        if (c.warned)
            EXPECT_NE(result.err.find("warning: the package does not end on an 8-byte boundary: signing will add 5 zero "
                                      "bytes"),
                      std::string::npos)
                << c.name << ": " << result.err;
        else  // (the payload here is unsigned, which build warns about too)
            EXPECT_EQ(result.err.find("8-byte boundary"), std::string::npos) << c.name << ": " << result.err;
    }
}

TEST_F(Qpk, BuildRefusesPayloadsTheLauncherWouldRefuse) {
    // Sparse files: nothing of their size is written, and nothing is copied.
    TestImage image;
    // The section runs from 0x400 to 0x80000000, so the launcher's image ends at 2 GiB. Only the
    // headers are written, and resize_file makes the rest sparse.
    image.sections = {{0x400, 0x80000000u - 0x400}};
    Bytes bigLauncher = image.Headers();
    WriteFile(folder / "big-launcher.exe", bigLauncher);
    fs::resize_file(folder / "big-launcher.exe", 0x80000000u);
    WriteFile(folder / "2g.exe", payload);
    fs::resize_file(folder / "2g.exe", 0x80000000u);
    WriteFile(folder / "largest.exe", payload);
    // 0x80000000 + 0x7FFFFFF0 = 0xFFFFFFF0 (4294967280). The package is under 4 GiB but leaves no
    // room for a signature and stamped data, which is the second case's message.
    fs::resize_file(folder / "largest.exe", 0x7FFFFFF0u);

    const struct {
        const char* name;
        const char* launcherFile;
        const char* payloadFile;
        const char* message;
    } cases[] = {
        {"PayloadOver2GiB", "@launcher.exe", "@2g.exe",
         "the payload (2147483648 bytes) is over the launcher's limit of 2147483647 bytes"},
        {"NoRoomForTheSignature", "@big-launcher.exe", "@largest.exe",
         "the package (4294967280 bytes) would not stay below 4 GiB once signed and stamped"},
    };
    for (const auto& c : cases) {
        const Result result = Run({"build", "--launcher", c.launcherFile, "--payload", c.payloadFile, "-o", "@out.exe"});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        // Both refusals must come before the output is opened, or a sparse multi-gigabyte file
        // would be left behind.
        EXPECT_FALSE(fs::exists(folder / "out.exe")) << c.name;
    }
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // part of the message
};

// gtest uses this to print the case by name instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class QpkRefusal : public Qpk, public testing::WithParamInterface<RefusalCase> {};

TEST_P(QpkRefusal, FailsWithAClearMessageAndWritesNothing) {
    // One extra byte behind the image end, which the message reports as "1 bytes behind its image
    // end".
    WriteFile(folder / "launcher+tail.exe", [&] { Bytes b = launcher; b.push_back(0); return b; }());
    // Cut at 0x500 (1280), although the section says the image ends at 0x600 (1536).
    WriteFile(folder / "launcher-cut.exe", Bytes(launcher.begin(), launcher.begin() + 0x500));
    // An empty second section 0x100 bytes behind the image's end: skipped in
    // the bare image, counted once the installer is appended.
    WriteFile(folder / "launcher-section.exe", [&] {
        TestImage image;
        // The second section starts at 0x700 (1792) with no raw data, past the 1536-byte file. It
        // is harmless alone but counted once a payload follows.
        image.sections = {{0x400, 0x200}, {0x700, 0}};
        Bytes b = image.Headers();
        b.resize(0x600, 0xCC);
        return b;
    }());
    WriteFile(folder / "stamped.exe", signedPackage);
    // Overwrites stamped.exe with signed.exe stamped with "e30". That gives the appended layout at
    // version 1, which the StampTwice and ExtractPictureOfVersion1 cases need.
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@stamped.exe", "--params-text", "e30"}).status, 0);
    // One byte over the size the trailer allows for a blob, used for both --picture and --params.
    WriteFile(folder / "big.bin", Bytes(trailer::kMaxBlobSize + 1, 1));
    const Result result = Run(GetParam().args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
    // Exactly one newline: the refusal is a single line with nothing else on standard error.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
    EXPECT_EQ(result.out, "");
    // These inputs are what the test wrote itself. Any other name, such as "o" or "p", means a
    // refused command left output behind.
    ExpectNoOutputBut({"big.bin", "launcher+tail.exe", "launcher-cut.exe", "launcher-section.exe", "stamped.exe"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, QpkRefusal,
    testing::Values(
        RefusalCase{"MissingLauncher", {"build", "--launcher", "@none.exe", "--payload", "@payload.exe", "-o", "@o"},
                    "cannot open"},
        RefusalCase{"SignedLauncher", {"build", "--launcher", "@signed.exe", "--payload", "@payload.exe", "-o", "@o"},
                    "is signed"},
        RefusalCase{"LauncherWithTail",
                    {"build", "--launcher", "@launcher+tail.exe", "--payload", "@payload.exe", "-o", "@o"},
                    "1 bytes behind its image end"},
        RefusalCase{"TruncatedLauncher",
                    {"build", "--launcher", "@launcher-cut.exe", "--payload", "@payload.exe", "-o", "@o"},
                    "is truncated: its image ends at 1536, but the file has 1280 bytes"},
        RefusalCase{"LauncherWithASectionBehindItsEnd",
                    {"build", "--launcher", "@launcher-section.exe", "--payload", "@payload.exe", "-o", "@o"},
                    "has a section (number 2) whose raw data starts at 1792, behind the file's end at 1536"},
        RefusalCase{"PayloadNotPe", {"build", "--launcher", "@launcher.exe", "--payload", "@params.json", "-o", "@o"},
                    "not a PE file"},
        RefusalCase{"StampUnsigned", {"stamp", "@launcher.exe", "-o", "@o"}, "The file does not have a digital signature"},
        RefusalCase{"StampTwice", {"stamp", "@stamped.exe", "-o", "@o"}, "already carries per-download data, in the appended layout"},
        // The attribute layout edits the signature's DER: a signature entry
        // that holds none is refused.
        RefusalCase{"AttributeLayoutWithoutDer", {"stamp", "@signed.exe", "-o", "@o", "--layout", "attribute"},
                    "the signature's ContentInfo"},
        RefusalCase{"PictureOverLimit", {"stamp", "@signed.exe", "-o", "@o", "--picture", "@big.bin"}, "20 MiB"},
        RefusalCase{"ParamsOverLimit", {"stamp", "@signed.exe", "-o", "@o", "--params", "@big.bin"}, "20 MiB"},
        RefusalCase{"ParamsNotBase64", {"stamp", "@signed.exe", "-o", "@o", "--params-text", "e30 x"},
                    "stop decoding at character 3"},
        RefusalCase{"ParamsLoseTheirLastCharacter", {"stamp", "@signed.exe", "-o", "@o", "--params-text", "QUJDR"},
                    "the launcher would drop its last character"},
        // The value of --params-text is whatever follows it.
        RefusalCase{"HelpAsParamsText", {"stamp", "@signed.exe", "-o", "@o", "--params-text", "--help"},
                    "stop decoding at character 0"},
        RefusalCase{"HelpAsParamsTextAfterEquals", {"stamp", "@signed.exe", "-o", "@o", "--params-text=--help"},
                    "stop decoding at character 0"},
        RefusalCase{"PictureInVersion1", {"stamp", "@signed.exe", "-o", "@o", "--picture", "@picture.bmp", "--format", "1"},
                    "version 1"},
        RefusalCase{"UnwritableOutput", {"stamp", "@signed.exe", "-o", "@no/such/folder/o"}, "cannot create"},
        RefusalCase{"OutputIsAFolder", {"stamp", "@signed.exe", "-o", "@."}, "is a directory"},
        RefusalCase{"StripMissingFile", {"strip", "@none.exe", "-o", "@o"}, "cannot open"},
        RefusalCase{"InspectMissingFile", {"inspect", "@none.exe"}, "cannot open"},
        RefusalCase{"InspectAfterDashes", {"inspect", "--", "---"}, "cannot open ---"},
        RefusalCase{"ExtractMissingFile", {"extract", "@none.exe", "--payload", "@o"}, "cannot open"},
        RefusalCase{"ExtractUnwritable", {"extract", "@stamped.exe", "--params", "@no/such/o"}, "cannot create"},
        RefusalCase{"ExtractPictureOfVersion1", {"extract", "@stamped.exe", "--picture", "@o"},
                    "Unsupported QPK package version for ExtractPicture"},
        // All or nothing: a part that fails leaves no other part behind.
        RefusalCase{"ExtractPayloadThenUnwritableParams",
                    {"extract", "@stamped.exe", "--payload", "@p", "--params", "@no/such/o"}, "cannot create"},
        RefusalCase{"ExtractPayloadThenPictureOfVersion1",
                    {"extract", "@stamped.exe", "--payload", "@p", "--params", "@j", "--picture", "@b"},
                    "Unsupported QPK package version for ExtractPicture"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // part of the message
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class QpkUsage : public Qpk, public testing::WithParamInterface<UsageCase> {};

// Usage errors use status 2, unlike failures with status 1, and the message must point to --help.
TEST_P(QpkUsage, ExitsWithStatus2AndAHint) {
    const Result result = Run(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(GetParam().error), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help)"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // No argument list here may create a file, so only the fixture's own inputs may remain.
    ExpectNoOutputBut();
}

INSTANTIATE_TEST_SUITE_P(
    Table, QpkUsage,
    testing::Values(UsageCase{"DashesAlone", {"inspect", "--"}, "inspect needs PACKAGE"},
                    UsageCase{"ThreeDashes", {"inspect", "---"}, "unknown option ---"},
                    UsageCase{"ThreeDashesAmongArguments", {"stamp", "@signed.exe", "-o", "@o", "---"},
                              "unknown option ---"},
                    UsageCase{"DashesThenOption", {"stamp", "@signed.exe", "--", "-o", "@o"}, "stamp needs PACKAGE"},
                    UsageCase{"UnknownOption", {"stamp", "@signed.exe", "-o", "@o", "--colour"},
                              "unknown option --colour"},
                    UsageCase{"UnknownShortOption", {"strip", "@signed.exe", "-x"}, "unknown option -x"},
                    UsageCase{"MissingValue", {"stamp", "@signed.exe", "-o"}, "option -o needs a value"},
                    UsageCase{"MissingLongValue", {"stamp", "@signed.exe", "-o", "@o", "--picture"},
                              "option --picture needs a value"},
                    UsageCase{"ValueForAFlag", {"inspect", "@signed.exe", "--json=yes"}, "option --json takes no value"},
                    UsageCase{"GivenTwice", {"strip", "@signed.exe", "-o", "@a", "-o", "@b"}, "option -o given twice"},
                    UsageCase{"BadFormat", {"stamp", "@signed.exe", "-o", "@o", "--format", "3"}, "--format is 1 or 2"},
                    UsageCase{"BadLayout", {"stamp", "@signed.exe", "-o", "@o", "--layout", "inside"},
                              "--layout is appended or attribute"},
                    UsageCase{"BothParams",
                              {"stamp", "@signed.exe", "-o", "@o", "--params", "@params.json", "--params-text", "e30"},
                              "not both"},
                    UsageCase{"NothingToExtract", {"extract", "@signed.exe"}, "at least one of"},
                    UsageCase{"ExtractToOneFileTwice", {"extract", "@signed.exe", "--params", "@x", "--icon", "@x"},
                              "is named twice"},
                    UsageCase{"BuildWithoutPayload", {"build", "--launcher", "@launcher.exe", "-o", "@o"},
                              "build needs"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(Qpk, StampVersion2AndStripBack) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v2.exe", "--params", "@params.json", "--picture", "@picture.bmp",
                   "--icon", "@icon.ico"})
                  .status,
              0);
    const Bytes stamped = ReadFile(folder / "v2.exe");
    const std::string text = Base64Encode(Text("{\"ResellerId\":\"7\"}"));
    // 18 bytes encode to 24 characters with no "=", so the base64 text has no padding for the
    // launcher to trip on.
    ASSERT_EQ(text.find('='), std::string::npos);
    // Signed bytes unchanged, then icon, picture, text and the 24-byte trailer.
    ASSERT_EQ(stamped.size(), signedPackage.size() + icon.size() + picture.size() + text.size() + 24);
    Bytes expected = signedPackage;
    // The security directory's size grows to cover the certificate entry and all the appended
    // data: 0x40 + 70 = 134.
    const std::uint32_t tableSize = kSignatureLength + static_cast<std::uint32_t>(stamped.size() - signedPackage.size());
    PutU32(expected, 0x80 + pe::kSecuritySizeOffset, tableSize);
    for (const Bytes& part : {icon, picture, Text(text)}) expected.insert(expected.end(), part.begin(), part.end());
    // The little-endian fields are icon size 7, picture size 15, parameter text size 24, signature
    // entry size 0x40, version 2, then the magic "QPIC", in that order from the front. The damage
    // cases write to them counting back from the end.
    const Bytes trailer = {7, 0, 0, 0, 15, 0, 0, 0, static_cast<std::uint8_t>(text.size()), 0, 0, 0,
                           0x40, 0, 0, 0, 2, 0, 0, 0, 'Q', 'P', 'I', 'C'};
    expected.insert(expected.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(stamped, expected);

    // strip restores the security directory's original size as well as the length, so the result
    // is byte for byte the signed package.
    ASSERT_EQ(Run({"strip", "@v2.exe", "-o", "@back.exe"}).status, 0);
    EXPECT_EQ(ReadFile(folder / "back.exe"), signedPackage);
    // Stripping what carries no data gives it back as it is.
    const Result again = Run({"strip", "@back.exe", "-o", "@again.exe"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(ReadFile(folder / "again.exe"), signedPackage);
}

TEST_F(Qpk, SignatureEntryWithoutItsAlignmentZeros) {
    // The signing tool left the 5 zeros that align the entry out of dwLength.
    Bytes table = Certificate(kSignatureLength - 5);
    table.resize(kSignatureLength, 0);
    const Bytes package = SignedPackageWith(table);
    WriteFile(folder / "signed.exe", package);
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v1.exe", "--params-text", "QUJD"}).status, 0);
    const Json json = InspectJson("v1.exe");
    EXPECT_EQ(json["accepted"], true) << json;
    EXPECT_EQ(json["signatureLength"], kSignatureLength - 5);
    // The entry's length (0x3B) and the space it fills up to the data (0x40) are reported apart.
    EXPECT_EQ(json["signatureSize"], kSignatureLength);  // the text starts behind the zeros
    EXPECT_EQ(json["params"], "ABC");
    ASSERT_EQ(Run({"strip", "@v1.exe", "-o", "@back.exe"}).status, 0);
    // Stripping restores the table exactly, zeros included.
    EXPECT_EQ(ReadFile(folder / "back.exe"), package);
}

TEST_F(Qpk, VersionFollowsTheData) {
    const struct {
        std::vector<std::string> extra;
        int version;
    } cases[] = {{{"--params-text", "e30"}, 1}, {{"--format", "2"}, 2}, {{"--icon", "@icon.ico"}, 2}, {{}, 1}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"stamp", "@signed.exe", "-o", "@out.exe"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The old output is removed, so each case writes a new file.
        fs::remove(folder / "out.exe");
        ASSERT_EQ(Run(args).status, 0);
        const Bytes stamped = ReadFile(folder / "out.exe");
        // The version is read as a signed 32-bit field at kVersionBack bytes before the end of the
        // file.
        EXPECT_EQ(*LittleEndianView(stamped).I32(stamped.size() - trailer::kVersionBack), c.version);
    }
}

TEST_F(Qpk, ReplaceStripsFirst) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@first.exe", "--params-text", "QUJD", "--icon", "@icon.ico"}).status, 0);
    // --replace removes the stamp made with "QUJD" and the icon before it stamps again. The result
    // must equal a single stamp of "e30" on the clean package.
    ASSERT_EQ(Run({"stamp", "@first.exe", "-o", "@again.exe", "--params-text", "e30", "--replace"}).status, 0);
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@once.exe", "--params-text", "e30"}).status, 0);
    EXPECT_EQ(ReadFile(folder / "again.exe"), ReadFile(folder / "once.exe"));
}

TEST_F(Qpk, StampToStandardOutput) {
    // "-" as the output sends the package to standard output. Its bytes must match the same stamp
    // written to a file.
    const Result result = Run({"stamp", "@signed.exe", "-o", "-", "--params-text", "e30", "--picture", "@picture.bmp"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@file.exe", "--params-text", "e30", "--picture", "@picture.bmp"}).status,
              0);
    EXPECT_EQ(Text(result.out), ReadFile(folder / "file.exe"));
}

// A hostile layout the launcher itself takes: no sections, so the payload
// starts at 0, and a certificate table at 0x40, inside the headers; its trailer
// claims a signature entry of 8 bytes, which ends before the security entry's
// size field.
TEST_F(Qpk, TableInsideTheHeadersIsRefusedBeforeAnythingIsWritten) {
    // The default headers are padded to 0x200 with zeros, and a version 1 trailer claiming an
    // 8-byte signature is appended at 0x200.
    TestImage image;
    Bytes bytes = image.Headers();
    bytes.resize(0x200, 0);
    PackageTrailer fields;
    fields.version = 1;
    fields.signatureSize = 8;
    const Bytes trailer = EncodeTrailer(fields);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    const Bytes entry = Certificate(8);
    // An 8-byte certificate entry is placed at 0x40. The security directory then points there and
    // runs to the file's end, covering the trailer.
    std::copy(entry.begin(), entry.end(), bytes.begin() + 0x40);
    PutU32(bytes, 0x80 + pe::kSecurityAddressOffset, 0x40);
    PutU32(bytes, 0x80 + pe::kSecuritySizeOffset, static_cast<std::uint32_t>(bytes.size() - 0x40));
    WriteFile(folder / "hostile.exe", bytes);

    // Even with "-" and --replace, the refusal must come before the first byte is written to
    // standard output.
    const Result stamp = Run({"stamp", "@hostile.exe", "-o", "-", "--replace", "--params-text", "e30"});
    EXPECT_EQ(stamp.status, 1);
    EXPECT_EQ(stamp.out, "");
    EXPECT_NE(stamp.err.find("the certificate table starts at 64, inside the headers"), std::string::npos) << stamp.err;
    // strip makes the same check and also writes nothing to standard output.
    EXPECT_EQ(Run({"strip", "@hostile.exe", "-o", "-"}).out, "");

    const Result inspect = Run({"inspect", "@hostile.exe", "--json"});
    EXPECT_EQ(inspect.status, 1);
    const Json json = Json::parse(inspect.out);
    EXPECT_EQ(json["accepted"], false);
    // The launcher itself would take this layout. The tool refuses it anyway, and inspect reports
    // both verdicts.
    EXPECT_EQ(json["launcherAccepts"], true);
    EXPECT_EQ(json["message"].get<std::string>().rfind("the certificate table starts at 64", 0), 0u) << json;
}

TEST_F(Qpk, InspectReportsLayoutTrailerAndParameters) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v2.exe", "--params", "@params.json", "--picture", "@picture.bmp"})
                  .status,
              0);
    const Result v2 = Run({"inspect", "@v2.exe", "--json"});
    EXPECT_EQ(v2.status, 0);
    // fileSize 2487 = 2360 (table start) + 64 (signature) + 15 (picture) + 24 (text) + 24
    // (trailer). certificateSize 127 is the same total minus 2360. payloadSize 824 (0x338) counts
    // the 5 alignment zeros.
    EXPECT_EQ(Json::parse(v2.out), Json::parse(R"({"accepted": true, "launcherAccepts": true, "fileSize": 2487,
        "imageEnd": 1536, "payloadOffset": 1536, "payloadSize": 824, "certificateOffset": 2360,
        "certificateSize": 127, "version": 2, "signatureSize": 64, "paramsSize": 24, "pictureSize": 15,
        "iconSize": 0, "params": "{\"ResellerId\":\"7\"}", "paramsEncoding": "utf-8", "signatureLength": 64,
        "signedTableSize": 64, "layout": "appended"})"));

    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v1.exe", "--params-text", "QUJD"}).status, 0);
    const Result v1 = Run({"inspect", "@v1.exe"});
    EXPECT_EQ(v1.status, 0);
    // Without --json, inspect prints one "name: value" line per field, with the parameters shown
    // as a quoted string.
    EXPECT_NE(v1.out.find("version: 1\nsignatureSize: 64\nparamsSize: 4\nparams: \"ABC\"\n"), std::string::npos)
        << v1.out;
    EXPECT_NE(v1.out.find("the launcher accepts this package\n"), std::string::npos) << v1.out;
}

TEST_F(Qpk, InspectShowsParametersAsTextOnlyWhenTheyAreUtf8) {
    const struct {
        const char* name;
        Bytes params;
        const char* encoding;
    } cases[] = {{"Ascii", Text("{\"a\":1}"), "utf-8"},
                 {"Utf8", Text("{\"n\":\"\xC3\x9Cn\xC3\xAF\"}"), "utf-8"},
                 {"Latin1", Text("{\"n\":\"\xDCn\xEF\"}"), "base64"},
                 {"Binary", Bytes{0x00, 0x80, 0xFF, 0xFE, 0x7F}, "base64"},
                 {"CutSequence", Text("\xE2\x82"), "base64"}};
    for (const auto& c : cases) {
        WriteFile(folder / "p.bin", c.params);
        ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@s.exe", "--params", "@p.bin"}).status, 0) << c.name;
        const Result result = Run({"inspect", "@s.exe", "--json"});
        EXPECT_EQ(result.status, 0) << c.name;
        Json json;
        ASSERT_NO_THROW(json = Json::parse(result.out)) << c.name << ": " << result.out;
        EXPECT_EQ(json["paramsEncoding"], c.encoding) << c.name;
        const std::string shown = json["params"];
        if (std::string(c.encoding) == "utf-8")
            EXPECT_EQ(Text(shown), c.params) << c.name;
        else
            EXPECT_EQ(Base64Decode(shown), c.params) << c.name;
        // Removed so that the next case's stamp writes a new file.
        fs::remove(folder / "s.exe");
    }
}

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class QpkInspectDamage : public Qpk, public testing::WithParamInterface<DamageCase> {};

TEST_P(QpkInspectDamage, ShowsTheLaunchersMessage) {
    // Stamped version 2 with the 7-byte icon and the 4-character text "QUJD". Each damage case
    // then changes one field of this package.
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v2.exe", "--params-text", "QUJD", "--icon", "@icon.ico"}).status, 0);
    Bytes bytes = ReadFile(folder / "v2.exe");
    GetParam().damage(bytes);
    WriteFile(folder / "v2.exe", bytes);
    const Result result = Run({"inspect", "@v2.exe", "--json"});
    EXPECT_EQ(result.status, 1);
    const Json json = Json::parse(result.out);
    // Status 1, and neither the tool nor the launcher accepts the package. The message must be the
    // launcher's own constant for that fault.
    EXPECT_EQ(json["accepted"], false);
    EXPECT_EQ(json["launcherAccepts"], false);
    EXPECT_EQ(json["message"], GetParam().message);
}

using namespace image_messages;
using namespace trailer_messages;

INSTANTIATE_TEST_SUITE_P(
    Table, QpkInspectDamage,
    testing::Values(
        DamageCase{"NoMz", [](Bytes& b) { b[0] = 'X'; }, kMissingMz},
        DamageCase{"BadLfanew", [](Bytes& b) { PutU32(b, 60, 5000); }, kBadLfanew},
        DamageCase{"NoPe", [](Bytes& b) { b[0x80] = 'X'; }, kMissingPe},
        DamageCase{"Pe32Plus", [](Bytes& b) { PutU16(b, 0x80 + 24, 0x20B); }, kNotPe32},
        DamageCase{"Unsigned", [](Bytes& b) { PutU32(b, 0x80 + 156, 0); }, kNotSigned},
        DamageCase{"ByteAppended", [](Bytes& b) { b.push_back(0); }, kBadFileSize},
        DamageCase{"NoPayload", [](Bytes& b) { PutU32(b, 0x80 + 248 + 16, 0x900); }, kNoPayload},
        DamageCase{"Magic", [](Bytes& b) { b.back() = 'c'; }, kNotPackage},
        DamageCase{"Version", [](Bytes& b) { PutU32(b, b.size() - 8, 3); }, kParamsVersion},
        DamageCase{"ParamsTooBig", [](Bytes& b) { PutU32(b, b.size() - 16, 0x1400001); }, kParamsTooBig},
        DamageCase{"IconTooBig",
                   [](Bytes& b) {
                       PutU32(b, b.size() - 24, 0x1400001);
                       // The signature size is lowered by the amount the icon grew (wrapping in 32
                       // bits), so icon plus signature still sums to 0x40 + 7. The icon limit, not
                       // the layout, is what fails.
                       PutU32(b, b.size() - 12, 0x40 + 7 - 0x1400001);
                   },
                   kIconTooBig},
        DamageCase{"Corrupt", [](Bytes& b) { PutU32(b, b.size() - 12, 0x7FFFFFF0); }, kCorrupt}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(Qpk, ExtractGivesBackWhatWentIn) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v2.exe", "--params", "@params.json", "--picture", "@picture.bmp",
                   "--icon", "@icon.ico"})
                  .status,
              0);
    ASSERT_EQ(Run({"extract", "@v2.exe", "--payload", "@p", "--params", "@j", "--picture", "@b", "--icon", "@i"}).status,
              0);
    Bytes paddedPayload = payload;
    // The extracted payload runs from the image end (0x600) up to the table (0x938), so it
    // includes the 5 alignment zeros.
    paddedPayload.resize(0x938 - 0x600, 0);  // the installer as far as the table starts
    EXPECT_EQ(ReadFile(folder / "p"), paddedPayload);
    EXPECT_EQ(ReadFile(folder / "j"), Text("{\"ResellerId\":\"7\"}"));
    EXPECT_EQ(ReadFile(folder / "b"), picture);
    EXPECT_EQ(ReadFile(folder / "i"), icon);
}

TEST_F(Qpk, EveryCommandHasHelp) {
    // Help goes to standard output with status 0 and starts with that command's usage line.
    for (const char* command : {"build", "stamp", "strip", "inspect", "extract", "verify"}) {
        const Result result = Run({command, "--help"});
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_EQ(result.out.rfind(std::string("usage: qpk ") + command, 0), 0u) << result.out;
    }
    EXPECT_EQ(Run({"frobnicate"}).status, 2);
    // An unknown command, and no arguments at all, are usage errors.
    EXPECT_EQ(Run({}).status, 2);
}

TEST_F(Qpk, OutputThatCannotBeWrittenIsAFailure) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@v1.exe", "--params-text", "QUJD"}).status, 0);
    // Each of these writes to standard output, including help. Every one must notice that the
    // write failed and report it as a failure.
    const std::vector<std::string> commands[] = {
        {"inspect", "@v1.exe"},
        {"inspect", "@v1.exe", "--json"},
        {"stamp", "@signed.exe", "-o", "-", "--params-text", "e30"},
        {"strip", "@v1.exe", "-o", "-"},
        {"extract", "@v1.exe", "--payload", "-"},
        {"verify", "@v1.exe"},
        {"build", "--help"},
        {"--help"},
    };
    for (const auto& args : commands) {
        const Result result = RunToFullOutput(args);
        EXPECT_EQ(result.status, 1) << args[0] << " " << args.back();
        EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << args[0] << ": " << result.err;
    }
    // The real program, with its buffered standard output on a full device.
    const std::string command = "'" QPK_TOOL "' inspect '" + (folder / "v1.exe").string() + "' >/dev/full 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Reads a FIFO while a stamp writes into it through path (the FIFO itself, or
// a link to it); returns what came through and the stamp's result.
std::pair<Bytes, Result> ReadThroughFifo(const fs::path& fifo, const std::function<Result()>& stamp) {
    // Opening the read end with O_NONBLOCK returns at once. The writer's open for writing can then
    // succeed, because a reader already exists.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // If the FIFO cannot be opened, an empty pair comes back: no bytes and a zeroed Result, which
    // fails the caller's checks.
    if (reader < 0) return {};
    std::atomic<bool> done{false};
    Result written{};
    std::thread writer([&] {
        written = stamp();
        done = true;
    });
    Bytes received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::uint8_t buffer[4096];
        // read returns 0 while no writer holds the FIFO, both before the stamp opens it and after
        // it closes it. It returns -1 while a writer is open but has written nothing yet.
        const ssize_t got = read(reader, buffer, sizeof buffer);
        if (got > 0) received.insert(received.end(), buffer, buffer + got);
        // A 0 counts as the end only once the stamp has returned, so the loop cannot stop before
        // the writer starts. The deadline stops a hung writer after 10 seconds.
        if ((got == 0 && done) || std::chrono::steady_clock::now() > deadline) break;
        pollfd wait = {reader, POLLIN, 0};
        // Waits at most 10 ms for data, so the loop checks done and the deadline often without
        // spinning.
        poll(&wait, 1, 10);
    }
    // Joined before the descriptor is closed, so the writer never finds its reader gone.
    writer.join();
    close(reader);
    return {received, written};
}

// The real program, with its standard output and error going to files.
// Returns its exit status.
int RunTool(const std::string& args, const fs::path& out, const fs::path& err) {
    // The arguments are pasted into the command as given, so callers quote paths themselves.
    const std::string command = "'" QPK_TOOL "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    // -1 when the shell did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What is at the output's path decides how it is written.
TEST_F(Qpk, OutputsWriteThroughDevicesAndFifosAndFollowLinksOnlyToStandardStreams) {
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@expected.exe", "--params-text", "e30"}).status, 0);
    const Bytes expected = ReadFile(folder / "expected.exe");
    auto stamp = [&](const fs::path& out) {
        return Run({"stamp", "@signed.exe", "-o", out.string(), "--params-text", "e30"});
    };

    // A character device: a null device of our own where we may make one, so
    // that no fault here can touch the system's.
    fs::path device = folder / "null";
    // mknod needs root. Major 1, minor 3 is the null device on Linux. Anywhere else the test falls
    // back to /dev/null.
    if (geteuid() != 0 || mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
    EXPECT_EQ(stamp(device).status, 0);
    // The device must still be a character device afterwards, not replaced by a regular file
    // through a rename.
    EXPECT_TRUE(S_ISCHR(ModeOf(device)));

    // A FIFO named itself: read while qpk writes.
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto [received, written] = ReadThroughFifo(fifo, [&] { return stamp(fifo); });
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(received, expected);
    // Written through and not replaced: the path is still a FIFO.
    EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));

    // Links planted in a shared folder choose nothing: to a file, to nothing,
    // to a device (writes to /dev/full would fail loudly; to a disk, not),
    // to a FIFO, or in a loop, all are refused and nothing changes.
    WriteFile(folder / "old.exe", Text("old"));
    // Relative targets are resolved in the test folder: to a regular file, to a name that does not
    // exist, to the device, to /dev/full, to the FIFO, and a two-link loop.
    fs::create_symlink("old.exe", folder / "link.exe");
    fs::create_symlink("new.exe", folder / "dangling.exe");
    fs::create_symlink(device, folder / "device.exe");
    fs::create_symlink("/dev/full", folder / "full.exe");
    fs::create_symlink("fifo", folder / "fifo.exe");
    fs::create_symlink("loop-b", folder / "loop-a");
    fs::create_symlink("loop-a", folder / "loop-b");
    const char* kLink = "it is a symbolic link, and not to this process's standard output or error";
    const struct {
        const char* name;
        const char* message;
    } refused[] = {{"link.exe", kLink},   {"dangling.exe", kLink}, {"device.exe", kLink},
                   {"full.exe", kLink},   {"fifo.exe", kLink},     {"loop-a", "Too many levels of symbolic links"}};
    for (const auto& c : refused) {
        const Result result = stamp(folder / c.name);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The link itself stays in place, and neither old.exe nor the name new.exe is written.
        EXPECT_TRUE(S_ISLNK(ModeOf(folder / c.name))) << c.name;
    }
    EXPECT_EQ(ReadFile(folder / "old.exe"), Text("old"));
    EXPECT_FALSE(fs::exists(folder / "new.exe"));

    // The process's own standard streams, through their links, and through a
    // link of ours to one of them: the real program, its streams on files.
    fs::create_symlink("/dev/stdout", folder / "stdout-link");
    const std::string signedPath = "'" + (folder / "signed.exe").string() + "'";
    const struct {
        std::string output;
        bool toError;
    } standard[] = {{"/dev/stdout", false}, {"/proc/self/fd/1", false}, {"/dev/stderr", true},
                    {(folder / "stdout-link").string(), false}};
    for (const auto& c : standard) {
        const fs::path out = folder / "out.txt", err = folder / "err.txt";
        // This needs the real program: in process, these paths would name the test runner's own
        // streams, not the captured ones.
        EXPECT_EQ(RunTool("stamp " + signedPath + " -o '" + c.output + "' --params-text e30", out, err), 0) << c.output;
        EXPECT_EQ(ReadFile(c.toError ? err : out), expected) << c.output;
        // The other stream must stay empty. No part of the package may go to the wrong one.
        EXPECT_TRUE(ReadFile(c.toError ? out : err).empty()) << c.output;
    }
}

// An existing output keeps its owner and group, as root may give them.
TEST_F(Qpk, OutputsKeepTheirOwnerAndGroup) {
    // Only root can chown the output to someone else, so the test is skipped for anyone else.
    if (geteuid() != 0) QPK_SKIP_ON_HOST("only root may give a file away");
    WriteFile(folder / "out.exe", Text("old"));
    // The ids 4321 and 8765 need no matching user or group. They only need to survive the stamp.
    ASSERT_EQ(chown((folder / "out.exe").c_str(), 4321, 8765), 0);
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@out.exe", "--params-text", "e30"}).status, 0);
    struct stat info = {};
    ASSERT_EQ(stat((folder / "out.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
    // The content was replaced while the owner and group were kept.
    EXPECT_NE(ReadFile(folder / "out.exe"), Text("old"));
}

// A reader that goes away: the program ends with status 1 and one line, not
// killed by SIGPIPE, whatever disposition it inherits.
TEST_F(Qpk, ClosedOutputPipeIsAFailedWrite) {
    // A package far larger than a pipe holds.
    Bytes big = launcher;
    // 4 MiB of payload is far more than a pipe's buffer, so the tool is still writing when the
    // reader goes away.
    big.resize(big.size() + (4u << 20), 0x77);
    // 0x600 + 4 MiB is a multiple of 8, so the certificate entry starts aligned right after the
    // payload.
    const std::uint32_t tableOffset = static_cast<std::uint32_t>(big.size());
    const Bytes entry = Certificate(kSignatureLength);
    big.insert(big.end(), entry.begin(), entry.end());
    PutU32(big, 0x80 + pe::kSecurityAddressOffset, tableOffset);
    PutU32(big, 0x80 + pe::kSecuritySizeOffset, kSignatureLength);
    WriteFile(folder / "big.exe", big);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const fs::path errPath = folder / "err.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child resets SIGPIPE to its default, which kills the process. The program itself
        // must keep that signal from ending it.
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        close(out[0]);
        // After the dup2 calls, both pipe ends are closed. Standard output then holds the only
        // write end, and the parent holds the only read end.
        close(out[1]);
        const std::string package = (folder / "big.exe").string();
        execl(QPK_TOOL, QPK_TOOL, "stamp", package.c_str(), "-o", "-", "--params-text", "e30", nullptr);
        // Status 127 is used only if execl fails, which the exit status of 1 expected below rules
        // out.
        _exit(127);
    }
    // The parent drops its write end. Once the read end is closed, no reader is left, and the
    // child's next write fails.
    close(out[1]);
    char head[10];
    // Reads 10 bytes to be sure the tool has started writing, then closes while the rest of the 4
    // MiB is still pending.
    EXPECT_EQ(read(out[0], head, sizeof head), static_cast<ssize_t>(sizeof head));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Dying from SIGPIPE would show up here as a signal, not an exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Bytes err = ReadFile(errPath);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << std::string(err.begin(), err.end());
    EXPECT_NE(std::string(err.begin(), err.end()).find("cannot write to standard output"), std::string::npos);
}

TEST_F(Qpk, OutputsKeepOrTakeTheirMode) {
    // A fixed umask of 022 makes the expected modes exact. The previous umask is kept to restore
    // it later.
    const mode_t saved = umask(022);
    const struct {
        const char* name;
        mode_t input;
        std::optional<mode_t> existing;  // the output's mode before, if it exists
        mode_t expected;
    } cases[] = {{"NewFromPrivate", 0600, std::nullopt, 0600},
                 {"NewFromExecutable", 0775, std::nullopt, 0755},
                 {"ExistingKeepsItsMode", 0644, 0640, 0640},
                 {"ExistingReadOnly", 0600, 0444, 0444}};
    for (const auto& c : cases) {
        // Removed first, so a case without an existing output really creates a new file.
        fs::remove(folder / "out.exe");
        chmod((folder / "signed.exe").c_str(), c.input);
        if (c.existing) {
            WriteFile(folder / "out.exe", Text("old"));
            chmod((folder / "out.exe").c_str(), *c.existing);
        }
        EXPECT_EQ(Run({"stamp", "@signed.exe", "-o", "@out.exe", "--params-text", "e30"}).status, 0) << c.name;
        EXPECT_EQ(ModeOf(folder / "out.exe") & 07777, c.expected) << c.name;
    }
    // The process's original umask is back in force, and the modes of the extracted files are
    // reckoned with it.
    umask(saved);
    // Extracted data files take the package's mode without execute bits.
    chmod((folder / "signed.exe").c_str(), 0750);
    ASSERT_EQ(Run({"stamp", "@signed.exe", "-o", "@s.exe", "--params-text", "e30"}).status, 0);
    ASSERT_EQ(Run({"extract", "@s.exe", "--payload", "@p", "--params", "@j"}).status, 0);
    // The payload keeps the package's 0750 and the parameters drop execute to 0640, each under the
    // restored umask.
    EXPECT_EQ(ModeOf(folder / "p") & 0777, 0750u & ~saved);
    EXPECT_EQ(ModeOf(folder / "j") & 0777, 0640u & ~saved);
}

TEST_F(Qpk, OutputIsSyncedBeforeItIsRenamed) {
    // The real program under strace: the file's fsync comes before the
    // rename, and the folder's after it. LeakSanitizer (in the sanitizer
    // build) cannot work under a tracer, so it is off for this run.
    const fs::path trace = folder / "trace.txt";
    // Only fsync and the rename calls are traced, with -f so that child processes are followed as
    // well. Whatever the tool writes goes to /dev/null, and strace writes its trace to trace.txt.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=fsync,rename,renameat,renameat2 -o '" +
                                trace.string() + "' '" +
                                QPK_TOOL "' stamp '" + (folder / "signed.exe").string() + "' -o '" +
                                (folder / "out.exe").string() + "' --params-text e30 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream lines(trace);
    std::vector<std::string> calls;
    // Each traced line is reduced to the call it names, so the check below sees only the order of
    // the calls.
    for (std::string line; std::getline(lines, line);)
        for (const char* call : {"fsync(", "rename"})
            if (line.find(call) != std::string::npos) calls.push_back(call);
    // fsync of the temporary file, then the rename into place, then fsync of the folder so that
    // the rename itself is durable.
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync(", "rename", "fsync("}));
}

TEST_F(Qpk, OutputNamesAsLongAsTheFileSystemAllows) {
    // NAME_MAX for the file system that holds the test folder.
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 0);
    const std::string name(static_cast<std::size_t>(longest), 'n');
    // A name of exactly the allowed length must work, including any temporary name the tool makes
    // beside it.
    EXPECT_EQ(Run({"stamp", "@signed.exe", "-o", "@" + name, "--params-text", "e30"}).status, 0);
    EXPECT_TRUE(fs::exists(folder / name));
    // One character more must fail with the system's message for ENAMETOOLONG.
    const Result tooLong = Run({"stamp", "@signed.exe", "-o", "@" + name + "n", "--params-text", "e30"});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("File name too long"), std::string::npos) << tooLong.err;
}

TEST_F(Qpk, InputsThatAreNoRegularFileAreRefusedWithoutWaiting) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    Result result{};
    // Run in a thread, because opening a FIFO for reading blocks until a writer comes.
    std::thread inspect([&] {
        result = Run({"inspect", fifo.string()});
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool finishedInTime = done;
    // If inspect is stuck in open, opening the write end without blocking lets that open return.
    // The read end inspect is opening counts as a reader, so this open succeeds.
    if (!finishedInTime) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let a blocked open return
    // The join is always reached: the open above has released a blocked inspect.
    inspect.join();
    EXPECT_TRUE(finishedInTime) << "inspect waited for a writer";
    // A FIFO is refused as an input, with status 1 and the message "not a regular file".
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
}

}  // namespace
