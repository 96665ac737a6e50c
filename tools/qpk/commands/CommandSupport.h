#pragma once

// What the qpk commands share: their description, the streams they write to,
// the failure they report, and reading and writing package files.

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Files.h"
#include "Options.h"
#include "SignedPackage.h"

namespace qpk {

using Bytes = std::vector<std::uint8_t>;

// A failure of the command: reported on one line, status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a command writes: out for its output, err for warnings.
using Streams = StandardStreams;

// One command of the tool. `qpk NAME --help` prints help, then its options
// with their descriptions (CommandHelp).
struct Command {
    const char* name;
    const char* summary;  // one line for the tool's overview
    const char* help;     // the synopsis ("usage: qpk NAME ...") and what the command does
    std::vector<OptionDef> options;
    // Runs the command; returns the exit status. Raises UsageError, Failure and
    // any std::exception for a failure.
    int (*run)(const Arguments&, Streams);
};

// The commands, each defined in its own file.
const Command& BuildCommand();
const Command& StampCommand();
const Command& StripCommand();
const Command& VersionCommand();
const Command& InspectCommand();
const Command& ExtractCommand();
const Command& VerifyCommand();
const Command& ServeCommand();
const Command& LinkCommand();

// Line helpers of the help texts and the pages made from them: whether text
// starts with prefix; whether line starts with a space or a tab; text without
// the spaces and tabs at either end.
bool StartsWith(const std::string& text, const std::string& prefix);
bool Indented(const std::string& line);
std::string Trim(const std::string& text);

// A help text taken apart: "usage: qpk NAME ..." and the lines indented under
// it are the synopsis (an indented line that starts with "qpk " begins another
// form, any other continues the one before); the rest is the description.
struct HelpText {
    std::vector<std::string> synopsis;     // one line per form, without "usage: "
    std::vector<std::string> description;  // its lines as they stand
};

// Takes help apart. Raises std::runtime_error when it does not start with
// "usage: qpk ".
HelpText ParseHelp(const std::string& help);

// What an option's value is called in the synopsis ("--launcher LAUNCHER"
// gives "LAUNCHER", "--format 1|2" gives "1|2"); "VALUE" when the synopsis
// does not show it; "" for an option without a value.
std::string ValueName(const HelpText& help, const OptionDef& option);

// The text `qpk NAME --help` prints: the command's help, then "Options:" and
// each option with its value name and its description, wrapped. Raises what
// ParseHelp raises.
std::string CommandHelp(const Command& command);

// Options most commands take.
inline OptionDef HelpOption() { return {"help", 0, false, false, "Prints this help and exits."}; }
inline OptionDef OutputOption() {
    return {"output", 'o', true, false,
            "Where the result goes: a file, written under a temporary name in its folder and renamed into place "
            "when complete, or - for standard output."};
}

// Data files (parameters, picture, icon) take the package's mode without its
// execute bits.
constexpr mode_t kDataModeMask = 0666;

// The one PACKAGE a command takes, opened for reading. Raises UsageError
// naming the command when there is not exactly one, and what InputFile raises.
InputFile PackageArgument(const Arguments& args, const char* command);

// The whole file at path, at most the launcher's 20 MiB limit for a blob; what
// names the file in messages. Raises Failure or std::runtime_error.
Bytes ReadWholeFile(const std::string& path, const char* what);

// Writes what a plan describes to the output at path (OpenOutput, with the
// file's mode): the kept bytes of file with the size field set, then the
// tail. Raises PeFormatException and std::runtime_error.
void WritePlan(InputFile& file, const EditPlan& plan, const std::string& path, Streams streams);

}  // namespace qpk
