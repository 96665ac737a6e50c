// The manual pages and completion written from the command table: how a help
// text is taken apart, roff escaping, and that the pages carry every command
// and option the tool has.

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "Commands.h"
#include "Manual.h"
#include "Pages.h"

namespace qpk::docs {
namespace {

TEST(Docs, HelpTextsAreTakenApartIntoSynopsisFormsAndDescription) {
    struct Case {
        const char* name;
        const char* help;
        std::vector<std::string> synopsis;
        std::vector<std::string> description;
    };
    const Case cases[] = {
        {"OneLine", "usage: qpk strip PACKAGE -o OUT\nRemoves the data.\n", {"qpk strip PACKAGE -o OUT"}, {"Removes the data."}},
        {"ContinuedUsage",
         "usage: qpk stamp PACKAGE -o OUT [--params FILE]\n                 [--format 1|2] [--replace]\nAppends.\n",
         {"qpk stamp PACKAGE -o OUT [--params FILE] [--format 1|2] [--replace]"},
         {"Appends."}},
        {"SecondForm",
         "usage: qpk serve --listen ADDR:PORT\n                 [--threads N]\n       qpk serve --config FILE\nServes.\n"
         "  GET /NAME\nMore.\n",
         {"qpk serve --listen ADDR:PORT [--threads N]", "qpk serve --config FILE"},
         {"Serves.", "  GET /NAME", "More."}},
        {"NoDescription", "usage: qpk version\n", {"qpk version"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelpText help = ParseHelp(c.help);
        EXPECT_EQ(help.synopsis, c.synopsis);
        EXPECT_EQ(help.description, c.description);
    }
    EXPECT_THROW(ParseHelp("Prints things.\n"), std::runtime_error);
    EXPECT_THROW(ParseHelp(""), std::runtime_error);
}

TEST(Docs, ValueNamesComeFromTheSynopsis) {
    const HelpText help = ParseHelp(
        "usage: qpk x PACKAGE -o OUT [--params FILE | --params-text BASE64] [--format 1|2] [--ca FILE]...\n"
        "             [--package ...] [--package NAME=SIGNED.exe] [--log FILE|-] [--flag] [--when=TIME]\n");
    struct Case {
        OptionDef option;
        std::string value;
    };
    const Case cases[] = {
        {{"output", 'o', true}, "OUT"},          // only the short spelling shows it
        {{"params", 0, true}, "FILE"},           // not --params-text's value
        {{"params-text", 0, true}, "BASE64"},    // bracket closed behind it
        {{"format", 0, true}, "1|2"},
        {{"ca", 0, true, true}, "FILE"},         // "]..." is no part of it
        {{"package", 0, true, true}, "NAME=SIGNED.exe"},  // "..." is no value
        {{"log", 0, true}, "FILE|-"},
        {{"when", 0, true}, "TIME"},             // --name=VALUE
        {{"missing", 0, true}, "VALUE"},         // not in the synopsis
        {{"flag", 0, false}, ""},                // takes none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.name);
        EXPECT_EQ(ValueName(help, c.option), c.value);
    }
}

TEST(Docs, TextIsEscapedForRoff) {
    struct Case {
        const char* text;
        const char* roff;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        {"--pad -o", "\\-\\-pad \\-o"},
        {"C:\\temp", "C:\\etemp"},
        {".TH at a line's start", "\\&.TH at a line's start"},
        {"'quote at a line's start", "\\&'quote at a line's start"},
        {"a.b and it's", "a.b and it's"},
        {"one\n.two", "one\n\\&.two"},
        {"\xE2\x80\x93 dash", "\\[u2013] dash"},
        {"\xF0\x9F\x98\x80", "\\[u1F600]"},
        {"\xC3", "\\[uFFFD]"},  // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RoffText(c.text), c.roff);
    }
}

// A command of the table's kind, for examples and pages.
int RunNothing(const Arguments&, Streams) { return 0; }

TEST(Docs, ExamplesMustNameCommandsAndOptionsTheToolHas) {
    const Command sample{"sample", "a sample", "usage: qpk sample FILE [--level N] [--quiet]\nDoes.\n",
                         {HelpOption(), {"level", 0, true}, {"quiet", 'q', false}}, RunNothing};
    const std::vector<const Command*> commands = {&sample};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> seeAlso;
        bool holds;
    };
    const Case cases[] = {
        {"Good", {"qpk sample a.exe --level 3 -q", "other-tool --anything", "qpk --version"}, {"qpk-sample(1)"}, true},
        {"ContinuedLine", {"qpk sample a.exe \\", "    --level 3"}, {}, true},
        {"QuotedValue", {"qpk sample 'a b.exe' --level \"$unset\""}, {}, true},
        {"UnknownOption", {"qpk sample a.exe --loud"}, {}, false},
        {"MissingValue", {"qpk sample a.exe --level"}, {}, false},
        {"UnknownCommand", {"qpk other a.exe"}, {}, false},
        {"CommandRunInIt", {"qpk sample $(rm -rf /tmp/x)"}, {}, false},
        {"NoSuchPage", {"qpk sample a.exe"}, {"qpk-other(1)"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageNotes notes;
        notes.name = "sample";
        notes.examples = {{"An example:", c.lines}};
        notes.seeAlso = c.seeAlso;
        if (c.holds)
            EXPECT_NO_THROW(CheckExamples(notes, commands));
        else
            EXPECT_THROW(CheckExamples(notes, commands), std::runtime_error);
    }
    PageNotes none;
    none.name = "sample";
    EXPECT_THROW(CheckExamples(none, commands), std::runtime_error);
}

// Each option of each command says what it does in a description of its own:
// not none, not only that it may be repeated, not a text another option of the
// command shares.
TEST(Docs, EveryOptionHasADescriptionOfItsOwn) {
    for (const Command* command : AllCommands()) {
        std::set<std::string> seen;
        for (const OptionDef& option : command->options) {
            const std::string what = std::string("qpk ") + command->name + " --" + option.name;
            const std::string& text = option.description;
            EXPECT_GE(text.size(), 12u) << what << " has no description";
            EXPECT_EQ(text.find("May be given more than once"), std::string::npos)
                << what << ": the table's repeatable flag says that";
            EXPECT_TRUE(!text.empty() && text.back() == '.') << what << ": a description ends with a full stop";
            EXPECT_TRUE(!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0)
                << what << ": a description starts a sentence";
            EXPECT_TRUE(seen.insert(text).second) << what << " shares its description with another option";
        }
    }
}

// Every command of the tool has notes and a page that shows its synopsis and
// every option it takes, and the completion offers every command and option.
TEST(Docs, EveryCommandAndOptionOfTheToolIsOnItsPageAndInTheCompletion) {
    const std::string completion = Completion(AllCommands());
    for (const Command* command : AllCommands()) {
        SCOPED_TRACE(command->name);
        const PageNotes* notes = nullptr;
        for (const PageNotes& candidate : AllNotes())
            if (candidate.name == command->name) notes = &candidate;
        ASSERT_NE(notes, nullptr);
        EXPECT_NO_THROW(CheckExamples(*notes, AllCommands()));
        const std::string page = CommandPage(*command, *notes, "9.9.9", "2000-01-01");
        const std::string help = CommandHelp(*command);
        const std::string name = RoffText(std::string("qpk-") + command->name);
        EXPECT_NE(page.find(".SH NAME\n" + name + " \\- " + RoffText(command->summary)), std::string::npos);
        for (const char* section : {".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SH \"EXIT STATUS\"",
                                    ".SH EXAMPLES", ".SH \"SEE ALSO\""})
            EXPECT_NE(page.find(section), std::string::npos) << section;
        const std::size_t options = page.find(".SH OPTIONS");
        const std::size_t optionsEnd = page.find(".SH ", options + 1);
        for (const OptionDef& option : command->options) {
            // The entry's tag line: ".TP", then "-o, " for a short spelling, then the long one.
            const std::string tag = ".TP\n" +
                                    (option.shortName != 0 ? "\\fB" + RoffText(std::string("-") + option.shortName) +
                                                                 "\\fR" + ", "
                                                           : std::string()) +
                                    "\\fB" + RoffText("--" + option.name) + "\\fR";
            const std::size_t entry = page.find(tag, options);
            ASSERT_NE(entry, std::string::npos) << option.name;
            EXPECT_NE(completion.find(" --" + option.name), std::string::npos) << option.name;
            // The entry says what the option does: a line of text between its
            // tag line and the next entry (a page of bare option names is no manual).
            const std::size_t text = page.find('\n', entry + 4) + 1;
            const std::size_t next = std::min(page.find(".TP\n", text), optionsEnd);
            EXPECT_LT(text, next) << "--" << option.name << " has no text on qpk-" << command->name << "(1)";
            // The entry's text and --help's are the option's description.
            std::string entryText = page.substr(text, next - text);
            for (const char* font : {"\\fB", "\\fR"})
                for (std::size_t at; (at = entryText.find(font)) != std::string::npos;) entryText.erase(at, 3);
            EXPECT_NE(entryText.find(RoffText(option.description)), std::string::npos) << option.name;
            EXPECT_NE(help.find(option.description.substr(0, 40)), std::string::npos) << option.name;
        }
        EXPECT_NE(completion.find(std::string("        ") + command->name + ")\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace qpk::docs
