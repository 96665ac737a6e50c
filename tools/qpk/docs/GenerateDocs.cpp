// qpk-docs OUTDIR: writes qpk's manual pages (OUTDIR/man/qpk.1 and
// OUTDIR/man/qpk-NAME.1 for each command) and its bash completion
// (OUTDIR/completion/qpk) from the command table. Fails, naming what is
// wrong, when a command has no page notes or an example does not parse.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "BuildInfo.h"
#include "Commands.h"
#include "Pages.h"

namespace {

namespace fs = std::filesystem;
using namespace qpk;
using namespace qpk::docs;

void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

const PageNotes* NotesFor(const std::string& name) {
    for (const PageNotes& notes : AllNotes())
        if (notes.name == name) return &notes;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qpk-docs OUTDIR\n";
        return 2;
    }
    try {
        const fs::path out = argv[1];
        const std::vector<const Command*>& commands = AllCommands();
        const BuildInfo& build = Build();
        // Pages of commands that are gone must not stay behind.
        fs::remove_all(out / "man");
        fs::remove_all(out / "completion");
        fs::create_directories(out / "man");
        fs::create_directories(out / "completion");

        const PageNotes* tool = NotesFor("");
        if (tool == nullptr) throw std::runtime_error("no notes for qpk(1)");
        CheckExamples(*tool, commands);
        Write(out / "man" / "qpk.1", ToolPage(*tool, commands, build.version, build.date));
        for (const Command* command : commands) {
            const PageNotes* notes = NotesFor(command->name);
            if (notes == nullptr)
                throw std::runtime_error(std::string("the command ") + command->name +
                                         " has no page notes (examples, files): add them in tools/qpk/docs/Pages.cpp");
            CheckExamples(*notes, commands);
            Write(out / "man" / (std::string("qpk-") + command->name + ".1"),
                  CommandPage(*command, *notes, build.version, build.date));
        }
        Write(out / "completion" / "qpk", Completion(commands));
    } catch (const std::exception& error) {
        std::cerr << "qpk-docs: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
