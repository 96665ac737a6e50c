#pragma once

// The manual pages and the bash completion of qpk, made from the command table:
// a command's help text is its page's synopsis and description, its options
// are the page's options and what completion offers, so neither can drift
// from `qpk COMMAND --help`.

#include <string>
#include <vector>

#include "CommandSupport.h"

namespace qpk::docs {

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

// The sentences of the description's prose that name the option "--NAME" as
// a word, each ended by a full stop.
std::vector<std::string> SentencesNaming(const HelpText& help, const std::string& option);

// text as roff input for running text: backslashes, hyphens, a control
// character at a line's start and characters beyond ASCII escaped.
std::string RoffText(const std::string& text);

// What the page of a command, or the tool's own page, carries beyond the
// command table.
struct Example {
    std::string what;                  // one sentence
    std::vector<std::string> lines;    // shell lines; those starting "qpk " are checked
};
struct FileEntry {
    std::string path;
    std::string what;
};
// A section of its own, between EXIT STATUS and FILES: text in paragraphs
// split by blank lines, an indented run of lines kept as it stands.
struct Section {
    std::string title;  // upper case, as man(7) heads sections
    std::string text;
};
struct PageNotes {
    std::string name;                  // the command's name; "" for qpk(1)
    std::string summary;               // qpk(1) only: its NAME line
    std::string text;                  // qpk(1) only: its description, paragraphs split by blank lines
    std::vector<Section> sections;
    std::vector<FileEntry> files;
    std::vector<Example> examples;     // at least one
    std::vector<std::string> seeAlso;  // further pages, "name(section)"
};

// Checks each example line that starts with "qpk " against the command table:
// a known command, options it takes, values where they are needed. Raises
// std::runtime_error naming the page and the line.
void CheckExamples(const PageNotes& notes, const std::vector<const Command*>& commands);

// The man(7) page qpk-NAME(1) of command; version names the tool ("1.0.0"),
// date the page's date (YYYY-MM-DD, may be "").
std::string CommandPage(const Command& command, const PageNotes& notes, const std::string& version,
                        const std::string& date);

// The man(7) page qpk(1).
std::string ToolPage(const PageNotes& notes, const std::vector<const Command*>& commands, const std::string& version,
                     const std::string& date);

// The bash completion script for qpk (for bash-completion's loader).
std::string Completion(const std::vector<const Command*>& commands);

}  // namespace qpk::docs
