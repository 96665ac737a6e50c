// A command's help: its synopsis and what it does, as written with the
// command, then its options as the command table describes them.

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "CommandSupport.h"

namespace qpk {

// rfind starting at position 0 can match only at the start, so this is a prefix test; an empty
// prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool Indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// For example, "  ab \t" gives "ab"; a line of only spaces and tabs gives "".
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

namespace {

// Hyphens and underscores count as word characters, so "--pay" does not match inside "--payload".
// The cast keeps isalnum defined for negative chars.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Whether text holds word at offset with no word character on either side.
bool WordAt(const std::string& text, std::size_t offset, const std::string& word) {
    if (text.compare(offset, word.size(), word) != 0) return false;
    if (offset > 0 && WordChar(text[offset - 1])) return false;
    const std::size_t end = offset + word.size();
    // For example, in "[--launcher LAUNCHER]" the "[" before and the space after leave
    // "--launcher" a whole word.
    return end == text.size() || !WordChar(text[end]);
}

// text broken into lines of at most width characters (a longer word stands
// alone), each starting with indent.
std::string Wrapped(const std::string& text, const std::string& indent, std::size_t width) {
    std::string out, line;
    // Splitting on whitespace drops the text's own line breaks and extra spaces.
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The width includes the indent, and a line breaks only when it already holds a word. With
        // indent 6 and a 90-character line, a 5-letter word gives 6+90+1+5 = 102 > 100, so it
        // starts a new line.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Empty text gives an empty string rather than a blank indented line.
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

}  // namespace

HelpText ParseHelp(const std::string& help) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty() || !StartsWith(lines[0], "usage: qpk "))
        throw std::runtime_error("a help text must start with \"usage: qpk \": " + (lines.empty() ? "" : lines[0]));
    HelpText parsed;
    // Dropping the 7 characters of "usage: " leaves "qpk NAME ..." as the first form.
    parsed.synopsis.push_back(Trim(lines[0].substr(7)));
    std::size_t i = 1;
    // The synopsis ends at the first line that is not indented; index i then marks where the
    // description starts.
    for (; i < lines.size() && Indented(lines[i]); ++i) {
        const std::string line = Trim(lines[i]);
        if (StartsWith(line, "qpk "))
            parsed.synopsis.push_back(line);
        else
            parsed.synopsis.back() += " " + line;
    }
    parsed.description.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
    return parsed;
}

std::string ValueName(const HelpText& help, const OptionDef& option) {
    if (!option.takesValue) return "";
    std::vector<std::string> spellings = {"--" + option.name};
    if (option.shortName != 0) spellings.push_back(std::string("-") + option.shortName);
    // The long spelling is searched in every form before the short one, and the first usable match
    // wins.
    for (const std::string& spelling : spellings) {
        for (const std::string& form : help.synopsis) {
            for (std::size_t at = form.find(spelling); at != std::string::npos; at = form.find(spelling, at + 1)) {
                const std::size_t after = at + spelling.size();
                // Skips matches inside longer words and matches not followed by a space or "=",
                // such as "--pad]".
                if (!WordAt(form, at, spelling) || after >= form.size() || (form[after] != ' ' && form[after] != '='))
                    continue;
                // The value runs to the next space or to the end of the form, where npos makes
                // substr take the rest. For example, "LAUNCHER]" loses its "]" and gives
                // "LAUNCHER".
                std::string value = form.substr(after + 1, form.find(' ', after + 1) - after - 1);
                while (!value.empty() && (value.back() == ']' || value.back() == ')' || value.back() == '.')) value.pop_back();
                // A following token that starts with "-", "[", "(" or "|" belongs to something
                // else, so the search goes on.
                if (!value.empty() && std::string("-[(|").find(value[0]) == std::string::npos) return value;
            }
        }
    }
    return "VALUE";
}

std::string CommandHelp(const Command& command) {
    // Parsing checks the help text and gives the synopsis for value names; the help itself is
    // printed unchanged.
    const HelpText help = ParseHelp(command.help);
    std::string text = command.help;
    text += "Options:\n";
    for (const OptionDef& option : command.options) {
        std::string tag = "  ";
        // For example, this gives "  -o, --output OUT", followed by the description indented six
        // spaces and wrapped at 100 columns.
        if (option.shortName != 0) tag += std::string("-") + option.shortName + ", ";
        tag += "--" + option.name;
        const std::string value = ValueName(help, option);
        if (!value.empty()) tag += " " + value;
        text += tag + "\n";
        text += Wrapped(option.description + (option.repeatable ? " May be given more than once." : ""), "      ", 100);
    }
    return text;
}

}  // namespace qpk
