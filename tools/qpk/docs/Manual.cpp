/*
 * Turns qpk's command table and page notes into roff manual pages and a bash completion script.
 * RoffWriter collects escaped roff and tracks whether output stands at the start of a line. The
 * section helpers each append one section, and CommandPage and ToolPage call them in a fixed order
 * to build a page. CheckExamples splits each example's qpk line into shell words and parses it
 * against the command's options. Completion turns option metavariables and synopsis operands into
 * completion kinds through ValueCompletion and TakesFiles.
 */
#include "Manual.h"

#include <wordexp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qpk::docs {

namespace {

// Splits at '\n'. A final newline adds no empty entry, but blank lines inside the text stay as ""
// entries, which Paragraphs treats as paragraph breaks.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// These are the characters that may continue an option or a word; the cast keeps bytes from 0x80
// up valid for isalnum.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Escapes text for roff, character by character; atLineStart tells whether
// the first character begins an input line.
class RoffWriter {
public:
    // A '.' or '\'' at the start of a line would make roff read a control line, so it gets a \&
    // prefix. atLineStart_ is updated after that check, so only the byte right after '\n' counts.
    // A backslash becomes \e and a hyphen becomes \-. Other ASCII is copied, and a byte from 0x80
    // up starts a UTF-8 sequence; CodePoint returns how many continuation bytes to skip.
    void Text(const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (atLineStart_ && (c == '.' || c == '\'')) out_ += "\\&";
            atLineStart_ = c == '\n';
            if (c == '\\') {
                out_ += "\\e";
            } else if (c == '-') {
                out_ += "\\-";
            } else if (c < 0x80) {
                out_ += static_cast<char>(c);
            } else {
                i += CodePoint(text, i);
            }
        }
    }
    // roff that goes out as it is.
    void Raw(const std::string& roff) {
        out_ += roff;
        // Empty roff leaves atLineStart_ as it was; otherwise the last character decides. So after
        // Raw(".PP\n"), a Text that begins with '.' is escaped.
        if (!roff.empty()) atLineStart_ = roff.back() == '\n';
    }
    // The font letter is one character, e.g. B or I, and \fR always follows, so the text after it
    // is back in roman.
    void Font(char font, const std::string& text) {
        Raw(std::string("\\f") + font);
        Text(text);
        Raw("\\fR");
    }
    const std::string& Out() const { return out_; }

private:
    // Writes the UTF-8 sequence starting at i as \[uXXXX]; returns the count
    // of further bytes it took. A malformed sequence is written as U+FFFD.
    std::size_t CodePoint(const std::string& text, std::size_t i) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // more counts the continuation bytes that the lead byte announces: 0xF0 and up gives 3,
        // 0xE0 gives 2, 0xC0 gives 1, and a stray continuation byte gives 0, which is invalid. For
        // example, "é" is C3 A9: more is 1 and value starts at 0x03. It becomes (0x03 << 6) | 0x29
        // = 0xE9, written as \[u00E9], and 1 is returned.
        std::size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        unsigned long value = more == 3 ? lead & 0x07u : more == 2 ? lead & 0x0Fu : lead & 0x1Fu;
        // i + more < text.size() makes sure every announced continuation byte exists. A lead byte
        // of 0xF8 or above is rejected.
        bool valid = more != 0 && lead < 0xF8 && i + more < text.size();
        for (std::size_t k = 1; valid && k <= more; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            value = (value << 6) | (next & 0x3Fu);
        }
        // For a bad sequence only the lead byte is used up (more = 0), so the bytes after it are
        // read again as new characters.
        if (!valid) {
            value = 0xFFFD;
            more = 0;
        }
        char name[16];
        // %04lX gives at least four upper-case hex digits; a code point above U+FFFF gets five or
        // six, which fits in name.
        std::snprintf(name, sizeof name, "\\[u%04lX]", value);
        out_ += name;
        return more;
    }

    std::string out_;
    // The writer starts true because the first output begins a line.
    bool atLineStart_ = true;
};

// Running text with each "--option" in bold.
void Emphasized(RoffWriter& roff, const std::string& text) {
    // plain marks where the text not yet written begins. A "--" is bold only if no word character
    // comes before it and a letter comes after it, so "a--b", "-- " and "---x" stay plain. For
    // "use --out FILE", "use " is plain, "--out" is bold and " FILE" is plain.
    std::size_t plain = 0;
    std::size_t i = 0;
    while (i + 2 < text.size()) {
        if (text.compare(i, 2, "--") != 0 || (i > 0 && WordChar(text[i - 1])) ||
            std::isalpha(static_cast<unsigned char>(text[i + 2])) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i + 2;
        while (end < text.size() && WordChar(text[end])) ++end;
        roff.Text(text.substr(plain, i - plain));
        roff.Font('B', text.substr(i, end - i));
        plain = i = end;
    }
    // Writes everything from plain to the end, which is the whole text when no option was found.
    roff.Text(text.substr(plain));
}

// A synopsis form: its first words (the command) in bold, options in bold,
// metavariables in italics, no line break inside brackets.
void SynopsisForm(RoffWriter& roff, const std::string& form, int commandWords) {
    // Skips ahead to the commandWords-th space. In "qpk build [--out FILE]" with 2, the first
    // search finds 3 and the second finds 9, so "qpk build" is bold. A form with fewer words is
    // bold in full.
    std::size_t command = 0;
    for (int word = 0; word < commandWords && command != std::string::npos; ++word) command = form.find(' ', command + 1);
    if (command == std::string::npos) command = form.size();
    roff.Font('B', form.substr(0, command));
    int depth = 0;
    for (std::size_t i = command; i < form.size();) {
        const char c = form[i];
        // An option or metavariable starts only at a boundary: the start of the form, or after '
        // ', '[', '(' or '|'. A hyphen or capital letter inside a word is left plain.
        const bool boundary = i == 0 || std::string(" [(|").find(form[i - 1]) != std::string::npos;
        // depth counts open brackets; a ']' with no open bracket is ignored.
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        std::size_t end = i;
        if (boundary && c == '-' && i + 1 < form.size() && WordChar(form[i + 1])) {
            while (end < form.size() && WordChar(form[end])) ++end;
            roff.Font('B', form.substr(i, end - i));
        } else if (boundary && std::isupper(static_cast<unsigned char>(c)) != 0) {
            while (end < form.size() && (std::isupper(static_cast<unsigned char>(form[end])) != 0 ||
                                         std::isdigit(static_cast<unsigned char>(form[end])) != 0 || form[end] == '_'))
                ++end;
            roff.Font('I', form.substr(i, end - i));
        } else if (c == ' ' && depth > 0) {
            roff.Raw("\\ ");
            end = i + 1;
        } else {
            roff.Text(std::string(1, c));
            end = i + 1;
        }
        // Every branch sets end past what it wrote, so each pass moves at least one character. In
        // the option branch this works because WordChar accepts the leading '-'.
        i = end;
    }
    roff.Raw("\n");
}

// Paragraphs of text: lines as they stand, an indented run kept as it is
// (an example), a blank line ending a paragraph.
void Paragraphs(RoffWriter& roff, const std::vector<std::string>& lines) {
    // Every paragraph begins with .PP. An indented block and a blank line both close the current
    // paragraph, so the next prose line starts a new one.
    bool open = false;  // a paragraph of running text has begun
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Trim(lines[i]).empty()) {
            open = false;
            continue;
        }
        // A run of indented lines becomes one unfilled block, indented by 4, with each line
        // trimmed. --i undoes the last step of the inner loop, so the outer ++i lands on the first
        // line that is not indented.
        if (Indented(lines[i])) {
            roff.Raw(".PP\n.RS 4\n.nf\n");
            for (; i < lines.size() && Indented(lines[i]); ++i) {
                roff.Text(Trim(lines[i]));
                roff.Raw("\n");
            }
            --i;
            roff.Raw(".fi\n.RE\n");
            open = false;
            continue;
        }
        // Consecutive prose lines share a single .PP, and roff fills them into one paragraph.
        if (!open) roff.Raw(".PP\n");
        open = true;
        Emphasized(roff, Trim(lines[i]));
        roff.Raw("\n");
    }
}

// The sentences of the description's running text. An indented line (an
// example) ends the sentence before it; a full stop inside parentheses ends
// none.
std::vector<std::string> Sentences(const HelpText& help) {
    // blocks begins with one empty entry, and each indented line starts a new one, so prose before
    // and after an example is never joined. Runs of indented lines leave empty blocks, which give
    // no sentences. Lines within a block are joined with one space.
    std::vector<std::string> blocks(1);
    for (const std::string& line : help.description) {
        if (Indented(line)) {
            blocks.emplace_back();
            continue;
        }
        blocks.back() += (blocks.back().empty() ? "" : " ") + Trim(line);
    }
    std::vector<std::string> sentences;
    for (const std::string& prose : blocks) {
        std::size_t start = 0;
        int depth = 0;
        for (std::size_t i = 0; i < prose.size(); ++i) {
            if (prose[i] == '(') ++depth;
            if (prose[i] == ')' && depth > 0) --depth;
            // A sentence ends at a '.' outside parentheses that is followed by a space or the end
            // of the block. "Writes OUT. Exit status 3 means no change." gives two sentences.
            const bool end = depth == 0 && prose[i] == '.' && (i + 1 == prose.size() || prose[i + 1] == ' ');
            // "e.g." and "i.e." end no sentence.
            if (!end || (i >= 3 && (prose.compare(i - 3, 3, "e.g") == 0 || prose.compare(i - 3, 3, "i.e") == 0)))
                continue;
            const std::string sentence = Trim(prose.substr(start, i + 1 - start));
            if (!sentence.empty()) sentences.push_back(sentence);
            start = i + 1;
        }
        // Text left without a full stop becomes a sentence too: a final ':' or ',' is dropped and
        // '.' added, so "for example:" becomes "for example.".
        std::string rest = Trim(prose.substr(std::min(start, prose.size())));
        if (!rest.empty() && (rest.back() == ':' || rest.back() == ',')) rest.pop_back();
        if (!rest.empty()) sentences.push_back(rest + ".");
    }
    return sentences;
}

// The title is upper-cased for .TH, so "qpk-build" becomes "QPK-BUILD". Text then escapes its
// hyphen.
void Header(RoffWriter& roff, const std::string& title, const std::string& version, const std::string& date) {
    std::string upper = title;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // This first line is a roff comment (.\") and does not appear on the page.
    roff.Raw(".\\\" Written by qpk-docs from qpk's command table: edit the help texts, not this page.\n");
    roff.Raw(".TH \"");
    roff.Text(upper);
    roff.Raw("\" 1 \"");
    roff.Text(date);
    roff.Raw("\" \"");
    roff.Text("qpk " + version);
    roff.Raw("\" \"qpk manual\"\n");
    // Ragged right, no hyphenation: options and paths stay whole.
    roff.Raw(".ad l\n.nh\n");
}

// Writes the NAME line as "name \- summary", with the summary escaped.
void Name(RoffWriter& roff, const std::string& name, const std::string& summary) {
    roff.Raw(".SH NAME\n");
    roff.Text(name);
    roff.Raw(" \\- ");
    roff.Text(summary);
    roff.Raw("\n");
}

// Every page lists statuses 0, 1 and 2. Any extra sentences from more follow in one added
// paragraph, with their --options in bold.
void ExitStatus(RoffWriter& roff, const std::vector<std::string>& more) {
    roff.Raw(".SH \"EXIT STATUS\"\n.TP\n.B 0\nSuccess.\n.TP\n.B 1\n");
    roff.Text("Failure, told in one line on standard error. Output that could not be written is a failure, "
              "standard output included.");
    roff.Raw("\n.TP\n.B 2\n");
    Emphasized(roff, "A usage error: an unknown option, a missing or surplus argument, an option without its value.");
    roff.Raw("\n");
    if (!more.empty()) roff.Raw(".PP\n");
    for (const std::string& sentence : more) {
        Emphasized(roff, sentence);
        roff.Raw("\n");
    }
}

// The FILES section is left out when there are no entries; each path is an italic .TP tag.
void Files(RoffWriter& roff, const std::vector<FileEntry>& files) {
    if (files.empty()) return;
    roff.Raw(".SH FILES\n");
    for (const FileEntry& file : files) {
        roff.Raw(".TP\n");
        roff.Font('I', file.path);
        roff.Raw("\n");
        Emphasized(roff, file.what);
        roff.Raw("\n");
    }
}

// The heading is always written, since CheckExamples rejects notes without an example. Example
// lines go through Text without filling, so a leading '.' is escaped and backslashes come out as
// \e.
void Examples(RoffWriter& roff, const std::vector<Example>& examples) {
    roff.Raw(".SH EXAMPLES\n");
    for (const Example& example : examples) {
        roff.Raw(".PP\n");
        Emphasized(roff, example.what);
        roff.Raw("\n.PP\n.RS 4\n.nf\n");
        for (const std::string& line : example.lines) {
            roff.Text(line);
            roff.Raw("\n");
        }
        roff.Raw(".fi\n.RE\n");
    }
}

// Each entry is split at its first '(': for "qpk-build(1)" the name is bold and "(1)" plain.
// Entries are separated by commas, one per line.
void SeeAlso(RoffWriter& roff, const std::vector<std::string>& pages) {
    roff.Raw(".SH \"SEE ALSO\"\n");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::size_t open = pages[i].find('(');
        roff.Font('B', pages[i].substr(0, open));
        roff.Text(pages[i].substr(open) + (i + 1 < pages.size() ? ",\n" : "\n"));
    }
}

// Linear search by exact name; returns null when no command matches.
const Command* Find(const std::vector<const Command*>& commands, const std::string& name) {
    for (const Command* command : commands)
        if (name == command->name) return command;
    return nullptr;
}

// Shell words as a shell splits them, without running anything. Raises
// std::runtime_error.
std::vector<std::string> ShellWords(const std::string& line) {
    // With WRDE_NOCMD, wordexp fails on $(...) or backticks instead of running them. Quotes are
    // removed, so qpk build --out 'a b' gives four words.
    wordexp_t words{};
    const int status = wordexp(line.c_str(), &words, WRDE_NOCMD);
    if (status != 0) {
        // After WRDE_NOSPACE the struct may hold partly allocated words, so it is freed before
        // throwing.
        if (status == WRDE_NOSPACE) wordfree(&words);
        throw std::runtime_error("cannot split into words: " + line);
    }
    std::vector<std::string> result(words.we_wordv, words.we_wordv + words.we_wordc);
    wordfree(&words);
    return result;
}

// The value kind of an option for completion: "files", "dirs", a list of
// words, or "" (a value nothing can be offered for).
std::string ValueCompletion(const std::string& value) {
    // For NAME=FILE only the part after the first '=' is looked at, and "named files" is returned
    // only if that part is a file kind; "NAME=DIR" gives "". Alternatives are split at '|'. If all
    // of them are digit strings, e.g. "0|1|2", the result is the word list "0 1 2". An empty value
    // gives no alternatives and so "".
    static const std::set<std::string> files = {"FILE", "OUT", "PACKAGE", "LAUNCHER", "INSTALLER"};
    // NAME=FILE: a file after the equals sign.
    const std::string::size_type equals = value.find('=');
    if (equals != std::string::npos)
        return ValueCompletion(value.substr(equals + 1)) == "files" ? "named files" : "";
    std::vector<std::string> alternatives;
    std::string word;
    for (std::istringstream in(value); std::getline(in, word, '|');) alternatives.push_back(word);
    if (alternatives.empty()) return "";
    if (std::all_of(alternatives.begin(), alternatives.end(), [](const std::string& w) {
            return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
        })) {
        std::string list;
        for (const std::string& w : alternatives) list += (list.empty() ? "" : " ") + w;
        return list;
    }
    // Otherwise only the first alternative decides the kind.
    if (alternatives[0] == "DIR") return "dirs";
    const std::string& first = alternatives[0];
    // size() > 4 means a bare ".exe" does not count, while "launcher.exe" is a file.
    if (files.count(first) != 0 || (first.size() > 4 && first.compare(first.size() - 4, 4, ".exe") == 0)) return "files";
    return "";
}

// Whether a form of the synopsis has an operand (a word that is neither an
// option nor an option's value) that names a file: qpk inspect PACKAGE does,
// qpk version and qpk link NAME do not.
bool TakesFiles(const HelpText& help) {
    // The first two words (qpk and the command) are skipped, brackets and parentheses are removed,
    // and a trailing "..." is dropped. A word right after an option is that option's value, not an
    // operand. In "qpk build [--out OUT] PACKAGE", OUT follows --out and is skipped, while PACKAGE
    // is a file, so the result is true.
    for (const std::string& form : help.synopsis) {
        std::istringstream in(form);
        std::string word;
        std::string previous;
        int skipped = 0;
        while (in >> word) {
            if (skipped++ < 2) continue;  // "qpk NAME"
            std::string bare;
            for (char c : word)
                if (c != '[' && c != ']' && c != '(' && c != ')') bare += c;
            if (bare.size() >= 3 && bare.compare(bare.size() - 3, 3, "...") == 0) bare.resize(bare.size() - 3);
            if (bare.empty() || bare == "|") continue;
            const bool option = bare[0] == '-';
            const bool value = !previous.empty() && previous[0] == '-';
            if (!option && !value && ValueCompletion(bare) == "files") return true;
            previous = option ? bare : "";
        }
    }
    return false;
}

}  // namespace

// A fresh writer starts at line start, so a leading '.' in text gets a \& prefix.
std::string RoffText(const std::string& text) {
    RoffWriter roff;
    roff.Text(text);
    return roff.Out();
}

// Messages name the page; an empty notes.name stands for the tool's own page, qpk(1).
void CheckExamples(const PageNotes& notes, const std::vector<const Command*>& commands) {
    const std::string page = notes.name.empty() ? "qpk(1)" : "qpk-" + notes.name + "(1)";
    if (notes.examples.empty()) throw std::runtime_error(page + " has no example");
    for (const Example& example : notes.examples) {
        std::string logical;
        for (const std::string& line : example.lines) {
            logical += line;
            // A line ending in a backslash continues onto the next: the backslash becomes a space
            // and the next line is appended, so a split command is parsed as one line.
            if (!logical.empty() && logical.back() == '\\') {
                logical.back() = ' ';
                continue;
            }
            // Only logical lines that start with "qpk " are checked; other lines, such as output
            // or other commands, pass unchecked.
            if (StartsWith(logical, "qpk ")) {
                const std::vector<std::string> words = ShellWords(logical);
                const Command* command = words.size() > 1 ? Find(commands, words[1]) : nullptr;
                // A line that names no command is allowed only if it is exactly qpk --help or qpk
                // --version. The words after the command name go to ParseArguments, and a
                // UsageError is turned into a runtime_error that names the page and the line.
                const bool toolOption = words.size() == 2 && (words[1] == "--help" || words[1] == "--version");
                if (command == nullptr && !toolOption)
                    throw std::runtime_error(page + ": an example names no command: " + logical);
                try {
                    if (command != nullptr)
                        ParseArguments(std::vector<std::string>(words.begin() + 2, words.end()), command->options);
                } catch (const UsageError& error) {
                    throw std::runtime_error(page + ": an example is a usage error (" + error.what() + "): " + logical);
                }
            }
            logical.clear();
        }
    }
    // A see-also entry that starts with "qpk-" must name an existing command, found from the text
    // between "qpk-" and '(': "qpk-build(1)" looks up "build". Other entries are not checked.
    for (const std::string& other : notes.seeAlso)
        if (StartsWith(other, "qpk-") && Find(commands, other.substr(4, other.find('(') - 4)) == nullptr)
            throw std::runtime_error(page + " refers to a command that does not exist: " + other);
}

std::string CommandPage(const Command& command, const PageNotes& notes, const std::string& version,
                        const std::string& date) {
    // Sections come in a fixed order: header, NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS,
    // the notes' own sections, FILES, EXAMPLES, SEE ALSO.
    const HelpText help = ParseHelp(command.help);
    const std::string name = std::string("qpk-") + command.name;
    RoffWriter roff;
    Header(roff, name, version, date);
    Name(roff, name, command.summary);

    roff.Raw(".SH SYNOPSIS\n");
    for (const std::string& form : help.synopsis) {
        // Each form gets a hanging indent: the block is indented by 4 and its first line pulled
        // back, so a form that wraps continues under the command. ".in" with no argument restores
        // the previous indent.
        roff.Raw(".PP\n.in +4n\n.ti -4n\n");
        SynopsisForm(roff, form, 2);
        roff.Raw(".in\n");
    }

    roff.Raw(".SH DESCRIPTION\n");
    Paragraphs(roff, help.description);

    roff.Raw(".SH OPTIONS\n");
    std::vector<OptionDef> options = command.options;
    // Moves --help to the end while the other options keep their table order.
    std::stable_partition(options.begin(), options.end(), [](const OptionDef& o) { return o.name != "help"; });
    for (const OptionDef& option : options) {
        roff.Raw(".TP\n");
        if (option.shortName != 0) {
            roff.Font('B', std::string("-") + option.shortName);
            roff.Text(", ");
        }
        roff.Font('B', "--" + option.name);
        // When ValueName gives an empty string, no value is shown after the option.
        const std::string value = ValueName(help, option);
        if (!value.empty()) {
            roff.Text(" ");
            roff.Font('I', value);
        }
        roff.Raw("\n");
        Emphasized(roff, option.description);
        roff.Raw("\n");
        if (option.repeatable) roff.Raw("May be given more than once.\n");
    }

    std::vector<std::string> statuses;
    // Every description sentence that mentions "exit status", in any letter case, is repeated
    // under EXIT STATUS.
    for (const std::string& sentence : Sentences(help)) {
        std::string lower = sentence;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("exit status") != std::string::npos) statuses.push_back(sentence);
    }
    ExitStatus(roff, statuses);
    for (const Section& section : notes.sections) {
        // The title is escaped with RoffText and placed in double quotes, so a title of several
        // words stays one .SH argument.
        roff.Raw(".SH \"" + RoffText(section.title) + "\"\n");
        Paragraphs(roff, Lines(section.text));
    }
    Files(roff, notes.files);
    Examples(roff, notes.examples);
    // Every command page refers back to qpk(1) first, then to the notes' own entries.
    std::vector<std::string> seeAlso = {"qpk(1)"};
    seeAlso.insert(seeAlso.end(), notes.seeAlso.begin(), notes.seeAlso.end());
    SeeAlso(roff, seeAlso);
    return roff.Out();
}

// The synopsis forms are fixed and use one command word, so only "qpk" is bold. Each command is
// listed with its summary and a reference to its page. SEE ALSO lists every command page before
// the notes' extra entries.
std::string ToolPage(const PageNotes& notes, const std::vector<const Command*>& commands, const std::string& version,
                     const std::string& date) {
    RoffWriter roff;
    Header(roff, "qpk", version, date);
    Name(roff, "qpk", notes.summary);
    roff.Raw(".SH SYNOPSIS\n");
    for (const char* form : {"qpk COMMAND [ARGS]", "qpk COMMAND --help", "qpk --help", "qpk --version"}) {
        roff.Raw(".PP\n");
        SynopsisForm(roff, form, 1);
    }
    roff.Raw(".SH DESCRIPTION\n");
    Paragraphs(roff, Lines(notes.text));
    roff.Raw(".SH COMMANDS\n");
    for (const Command* command : commands) {
        roff.Raw(".TP\n");
        roff.Font('B', command->name);
        roff.Raw("\n");
        // With summary "prints X", this writes "prints X; see qpk-NAME(1)." and the page name is
        // in bold.
        roff.Text(std::string(command->summary) + "; see ");
        roff.Font('B', std::string("qpk-") + command->name);
        roff.Text("(1).\n");
    }
    roff.Raw(".SH OPTIONS\n.TP\n");
    roff.Font('B', "-h");
    roff.Text(", ");
    roff.Font('B', "--help");
    // The leading newline ends the .TP tag line, so the description goes on a line of its own.
    roff.Text("\nPrints the commands and exits.\n");
    roff.Raw(".TP\n");
    roff.Font('B', "--version");
    roff.Raw("\n");
    Emphasized(roff, "Prints what qpk version prints: the version, the commit and the launcher image.");
    roff.Raw("\n");
    ExitStatus(roff, {});
    Files(roff, notes.files);
    Examples(roff, notes.examples);
    std::vector<std::string> seeAlso;
    for (const Command* command : commands) seeAlso.push_back(std::string("qpk-") + command->name + "(1)");
    seeAlso.insert(seeAlso.end(), notes.seeAlso.begin(), notes.seeAlso.end());
    SeeAlso(roff, seeAlso);
    return roff.Out();
}

// Builds a bash function that, for word 1, offers the command names plus --help and --version. For
// later words it switches on words[1] to set options and operands. When the previous word is an
// option that takes a value, it completes that value by its kind. Any other first word gets
// nothing. It relies on bash-completion's _init_completion and _filedir.
std::string Completion(const std::vector<const Command*>& commands) {
    std::ostringstream out;
    std::string names;
    for (const Command* command : commands) names += std::string(command->name) + " ";
    out << "# bash completion for qpk: written by qpk-docs from qpk's command table.\n"
           "_qpk()\n"
           "{\n"
           "    local cur prev words cword split\n"
           "    _init_completion -s || return\n"
           "\n"
           "    if ((cword == 1)); then\n"
           "        COMPREPLY=($(compgen -W '"
        << names
        << "--help --version' -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    local options operands\n"
           "    case ${words[1]} in\n";
    for (const Command* command : commands) {
        const HelpText help = ParseHelp(command->help);
        std::string spellings;
        // Options are grouped by value kind so that each kind becomes one case pattern, e.g.
        // "--out|-o)". The std::map puts kinds in sorted order.
        std::map<std::string, std::vector<std::string>> byKind;  // value kind -> option spellings
        for (const OptionDef& option : command->options) {
            spellings += (spellings.empty() ? "" : " ") + ("--" + option.name);
            std::vector<std::string> forms = {"--" + option.name};
            if (option.shortName != 0) {
                spellings += std::string(" -") + option.shortName;
                forms.push_back(std::string("-") + option.shortName);
            }
            // An option without a value still goes into spellings but gets no case branch.
            if (!option.takesValue) continue;
            auto& list = byKind[ValueCompletion(ValueName(help, option))];
            list.insert(list.end(), forms.begin(), forms.end());
        }
        out << "        " << command->name << ")\n"
            << "            options='" << spellings << "'\n"
            << "            operands=" << (TakesFiles(help) ? "files" : "none") << "\n";
        // When no option of the command takes a value, the inner case is left out.
        if (!byKind.empty()) {
            out << "            case $prev in\n";
            for (const auto& [kind, forms] : byKind) {
                std::string pattern;
                for (const std::string& form : forms) pattern += (pattern.empty() ? "" : "|") + form;
                // A "" kind still gets a branch that only returns, so nothing is offered after
                // such an option. A digit list goes to compgen -W.
                out << "                " << pattern << ")\n";
                if (kind == "files")
                    out << "                    _filedir\n";
                else if (kind == "named files")
                    out << "                    # NAME=FILE: the shell's word starts after the equals sign.\n"
                           "                    if [[ $cur == *=* ]]; then\n"
                           "                        cur=${cur#*=}\n"
                           "                        _filedir\n"
                           "                    fi\n";
                else if (kind == "dirs")
                    out << "                    _filedir -d\n";
                else if (!kind.empty())
                    out << "                    COMPREPLY=($(compgen -W '" << kind << "' -- \"$cur\"))\n";
                // Each branch returns, so completing an option's value never falls through to
                // options or operands.
                out << "                    return\n"
                       "                    ;;\n";
            }
            out << "            esac\n";
        }
        out << "            ;;\n";
    }
    // After the case, a word starting with '-' is completed from options; any other word gets file
    // names only when operands is "files". The trailing && registers the function only if its
    // definition succeeded.
    out << "        *)\n"
           "            return\n"
           "            ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    [[ $operands == files ]] && _filedir\n"
           "} &&\n"
           "    complete -F _qpk qpk\n";
    return out.str();
}

}  // namespace qpk::docs
