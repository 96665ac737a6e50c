// The tool as installed: the launcher image it takes without --launcher, found
// beside the folder of the program, and what qpk version says of it. Each case
// lays out a prefix of its own (PREFIX/bin/qpk, a copy of the tool, and
// PREFIX/share/qpk/launcher.exe) and runs the real program there.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "TestImage.h"

namespace qpk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened yields an empty vector, since its stream delivers no characters.
Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
    // The stream's state is not checked. A failed write shows up later, as a compare failure in
    // the test.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The SHA-256 of a file as coreutils' sha256sum tells it.
std::string Sha256Sum(const fs::path& path) {
    std::string line;
    // The path is passed in single quotes. sha256sum prints the hex digest, a space and the file
    // name.
    if (FILE* pipe = popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
        char buffer[128] = {};
        // Only the first line is read, and at most 127 characters.
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
        pclose(pipe);
    }
    // The digest is the text before the first space. If popen fails or nothing is read, line is
    // empty and so is the result.
    return line.substr(0, line.find(' '));
}

// status is the process's exit code, or -1 when it did not exit normally.
struct Result {
    int status;
    std::string out;
    std::string err;
};

class Installed : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep concurrent runs and separate tests out of each
        // other's folders.
        folder = fs::temp_directory_path() / ("qpk-installed-" + std::to_string(getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        prefix = folder / "prefix";
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "share" / "qpk");
        // The built program is copied to PREFIX/bin/qpk, so it looks for its launcher in this
        // prefix and not where it was built.
        fs::copy_file(QPK_TOOL, prefix / "bin" / "qpk");
        // owner_all gives the owner read, write and execute, so the copy can be run.
        fs::permissions(prefix / "bin" / "qpk", fs::perms::owner_all);

        TestImage image;
        image.sections = {{0x400, 0x200}};
        // The launcher is 0x600 bytes with one section from 0x400 to 0x600, so its image ends at
        // the file's end, as build requires.
        launcher = image.Headers();
        launcher.resize(0x600, 0xCC);
        WriteBytes(prefix / "share" / "qpk" / "launcher.exe", launcher);
        // other differs from launcher only in its last byte. The output's bytes then show which of
        // the two build took.
        other = launcher;
        other.back() = 0xDD;
        WriteBytes(folder / "other-launcher.exe", other);

        TestImage installer;
        installer.lfanew = 0x40;
        payload = installer.Headers();
        // 0x600 + 0x338 = 0x938, which is a multiple of 8, so build gives no alignment warning
        // that the cases would have to expect.
        payload.resize(0x338, 0x77);
        WriteBytes(folder / "payload.exe", payload);
    }

    void TearDown() override { fs::remove_all(folder); }

    // Runs program with args, in the test's folder.
    Result Run(const fs::path& program, const std::vector<std::string>& args) {
        // The shell first changes into the test folder, so relative arguments such as payload.exe
        // name the fixture's files. Every argument is single-quoted.
        std::string command = "cd '" + folder.string() + "' && '" + program.string() + "'";
        for (const std::string& arg : args) command += " '" + arg + "'";
        // Both streams go to files in the folder. Run reads them back after the command finishes.
        command += " >'" + (folder / "out").string() + "' 2>'" + (folder / "err").string() + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(folder / "out"), ReadText(folder / "err")};
    }

    // An unsigned build's expected output: the image followed by the payload, with no padding.
    Bytes Concatenated(const Bytes& image) const {
        Bytes bytes = image;
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }

public:
    // Public, so that the cases can name the images as &Installed::launcher and &Installed::other.
    fs::path folder, prefix;
    Bytes launcher, other, payload;
};

TEST_F(Installed, BuildTakesTheImageBesideTheProgramAndSaysWhich) {
    const fs::path installedImage = prefix / "share" / "qpk" / "launcher.exe";
    struct Case {
        const char* name;
        // Called after the folder is rebuilt. It changes the layout for its case and returns the
        // path to start.
        std::function<fs::path()> arrange;  // the program to run
        std::vector<std::string> args;
        int status;
        // A pointer to member, so the case picks which of this fixture's images the output must
        // start with.
        Bytes Installed::*image;  // what the package starts with; none when it fails
        std::string err;
    };
    const Case cases[] = {
        {"Installed", [&] { return prefix / "bin" / "qpk"; }, {"build", "--payload", "payload.exe", "-o", "out.exe"},
         0, &Installed::launcher, "qpk build: launcher image " + installedImage.string() + "\n"},
        // The program is found by its own file, not by the link it was started through.
        {"StartedThroughALink",
         [&] {
             fs::create_directories(folder / "elsewhere");
             // The link lies outside the prefix. The tool must resolve it to PREFIX/bin/qpk to
             // find PREFIX/share/qpk.
             fs::create_symlink(prefix / "bin" / "qpk", folder / "elsewhere" / "qpk");
             return folder / "elsewhere" / "qpk";
         },
         {"build", "--payload", "payload.exe", "-o", "out.exe"}, 0, &Installed::launcher,
         "qpk build: launcher image " + installedImage.string() + "\n"},
        // An image that is a link (as in a build tree) is named by what it links to.
        {"ImageIsALink",
         [&] {
             fs::remove(installedImage);
             // The image is replaced by a link to other-launcher.exe. The message names that file,
             // and the output holds other's bytes.
             fs::create_symlink(folder / "other-launcher.exe", installedImage);
             return prefix / "bin" / "qpk";
         },
         {"build", "--payload", "payload.exe", "-o", "out.exe"}, 0, &Installed::other,
         "qpk build: launcher image " + (folder / "other-launcher.exe").string() + "\n"},
        {"ExplicitLauncherSaysNothing", [&] { return prefix / "bin" / "qpk"; },
         {"build", "--launcher", "other-launcher.exe", "--payload", "payload.exe", "-o", "out.exe"}, 0,
         &Installed::other, ""},
        {"NoImage",
         [&] {
             fs::remove(installedImage);
             return prefix / "bin" / "qpk";
         },
         {"build", "--payload", "payload.exe", "-o", "out.exe"}, 1, nullptr,
         "qpk build: no launcher image at " + installedImage.string() +
             " (where qpk keeps the one installed with it): give --launcher\n"},
        {"DanglingLink",
         [&] {
             fs::remove(installedImage);
             // A link to a missing file counts as no image at all and gets the same message as
             // NoImage.
             fs::create_symlink(folder / "gone.exe", installedImage);
             return prefix / "bin" / "qpk";
         },
         {"build", "--payload", "payload.exe", "-o", "out.exe"}, 1, nullptr,
         "qpk build: no launcher image at " + installedImage.string() +
             " (where qpk keeps the one installed with it): give --launcher\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case modifies the prefix, so the folder is torn down and laid out again before each
        // one.
        TearDown();
        SetUp();
        const Result result = Run(c.arrange(), c.args);
        EXPECT_EQ(result.status, c.status);
        // The payload here is unsigned, which build warns about besides.
        std::string err = result.err;
        // That warning is removed, so the comparison sees only the line about the launcher image.
        if (const auto at = err.find("qpk build: warning: the payload is not signed"); at != std::string::npos)
            err.erase(at, err.find('\n', at) + 1 - at);
        EXPECT_EQ(err, c.err);
        if (c.image != nullptr)
            EXPECT_EQ(ReadBytes(folder / "out.exe"), Concatenated(this->*c.image));
        else
            EXPECT_FALSE(fs::exists(folder / "out.exe"));
    }
}

TEST_F(Installed, VersionNamesTheBuildAndTheImageBuildWouldTake) {
    const fs::path program = prefix / "bin" / "qpk";
    const Result version = Run(program, {"version"});
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.err, "");
    std::istringstream lines(version.out);
    std::string name, commit, image, digest, rest;
    std::getline(lines, name);
    std::getline(lines, commit);
    std::getline(lines, image);
    std::getline(lines, digest);
    // The output has exactly four lines.
    EXPECT_FALSE(std::getline(lines, rest));
    // QPK_VERSION is a string literal, joined with "qpk " at compile time.
    EXPECT_EQ(name, "qpk " QPK_VERSION);
    // A full hash with its date, or the word that there is none.
    auto wellFormed = [](const std::string& line) {
        if (line == "commit: unknown (built from sources without git)") return true;
        // "commit: " is 8 characters plus a 40-digit lowercase hex hash, so the first 48
        // characters are the hash part.
        const std::string hash = line.substr(0, std::min<std::size_t>(line.size(), 48));
        const std::string rest = line.substr(hash.size());
        return hash.rfind("commit: ", 0) == 0 && hash.size() == 48 &&
               hash.find_first_not_of("0123456789abcdef", 8) == std::string::npos && rest.size() >= 13 &&
               rest.compare(0, 2, " (") == 0 && rest[6] == '-' && rest[9] == '-' && rest[12] == ')' &&
               (rest.size() == 13 || rest.substr(13) == ", with uncommitted changes");
    };
    EXPECT_TRUE(wellFormed(commit)) << commit;
    EXPECT_EQ(image, "launcher: " + (prefix / "share" / "qpk" / "launcher.exe").string());
    // The digest must match what sha256sum computes for the installed image.
    EXPECT_EQ(digest, "launcher sha256: " + Sha256Sum(prefix / "share" / "qpk" / "launcher.exe"));

    // --version is the same command; extra arguments are a usage error.
    const Result option = Run(program, {"--version"});
    EXPECT_EQ(option.status, 0);
    EXPECT_EQ(option.out, version.out);
    // Extra arguments are a usage error with status 2, whether the command is spelled "version" or
    // "--version".
    EXPECT_EQ(Run(program, {"version", "extra"}).status, 2);
    EXPECT_EQ(Run(program, {"--version", "extra"}).status, 2);

    // Without an image, version still answers, and says where it looked.
    fs::remove(prefix / "share" / "qpk" / "launcher.exe");
    const Result without = Run(program, {"version"});
    EXPECT_EQ(without.status, 0);
    // Without the image, the output has only three lines: the digest line is dropped and the path
    // line says "none at".
    EXPECT_EQ(without.out, name + "\n" + commit + "\nlauncher: none at " +
                               (prefix / "share" / "qpk" / "launcher.exe").string() + "\n");
}

}  // namespace
}  // namespace qpk
