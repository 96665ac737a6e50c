#pragma once

// The manual pages and the bash completion of qpk, made from the command table:
// a command's help text is its page's synopsis and description, its options
// with their descriptions the page's options and what completion offers, so
// neither can drift from `qpk COMMAND --help`.

#include <string>
#include <vector>

#include "CommandSupport.h"

namespace qpk::docs {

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
