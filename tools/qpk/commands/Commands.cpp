/*
 * Runs the qpk command line. Top-level help and --version are handled first. Otherwise the command
 * is found by name in AllCommands, its arguments are parsed against its options, and it either
 * prints its help or runs. Usage errors give status 2 with a pointer to the command's help, and
 * other exceptions give status 1. On a normal return, a failed write to standard output turns the
 * status into 1.
 */
#include "Commands.h"

#include <sstream>

#include "CommandSupport.h"
#include "Journal.h"
#include "Serve.h"

namespace qpk {

namespace {

// Splits the Streams pair into the separate streams RunServe takes.
int RunServeCommand(const Arguments& args, Streams streams) { return RunServe(args, streams.out, streams.err); }

}  // namespace

const std::vector<const Command*>& AllCommands() {
    // This order is the order of the overview's list; the vector is built once.
    static const std::vector<const Command*> commands = {&BuildCommand(),   &StampCommand(),   &StripCommand(),
                                                         &InspectCommand(), &ExtractCommand(), &VerifyCommand(),
                                                         &ServeCommand(),   &LinkCommand(),    &VersionCommand()};
    return commands;
}

namespace {

std::string Overview() {
    std::ostringstream text;
    text << "usage: qpk COMMAND [ARGS]\n"
            "Puts launcher packages together and takes them apart.\n";
    for (const Command* command : AllCommands()) {
        const std::string name = command->name;
        // Pads names to a 10-column field; "build" gets 5 spaces, and a name of 10 or more
        // characters gets one.
        text << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << command->summary << "\n";
    }
    text << "Run qpk COMMAND --help for a command's options.\n";
    return text.str();
}

// Output that could not be written is a failure, whatever the command said.
int Flushed(std::ostream& out, std::ostream& err, const std::string& who, int status) {
    // Flushing first brings out buffered write errors before the stream's state is tested.
    out.flush();
    if (!out) {
        err << who << ": cannot write to standard output\n";
        return 1;
    }
    return status;
}

}  // namespace

const Command& ServeCommand() {
    static const Command command{"serve", "per-download packages over HTTP, stamped as they are sent", kServeHelp,
                                 ServeOptions(), RunServeCommand};
    return command;
}

int RunQpk(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << Overview();
        // No arguments is a usage error: the overview goes to standard error with status 2.
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << Overview();
        return Flushed(out, err, "qpk", 0);
    }
    if (args[0] == "--version") {
        std::vector<std::string> version = args;
        version[0] = "version";
        // "--version" runs the version command with the rest of the arguments unchanged.
        return RunQpk(version, out, err);
    }
    for (const Command* command : AllCommands()) {
        if (args[0] != command->name) continue;
        const std::string who = std::string("qpk ") + command->name;
        int status = 0;
        try {
            const Arguments parsed =
                ParseArguments(std::vector<std::string>(args.begin() + 1, args.end()), command->options);
            // --help wins over running the command and leaves the status 0.
            if (parsed.Has("help"))
                out << CommandHelp(*command);
            else
                status = command->run(parsed, {out, err});
        } catch (const UsageError& error) {
            // Usage errors are caught ahead of the general handler so they keep status 2 and the
            // hint to run --help.
            err << serve::PriorityPrefix(err, serve::Priority::kError) << who << ": " << error.what() << " (see qpk " << command->name << " --help)\n";
            return 2;
        } catch (const std::exception& error) {
            err << serve::PriorityPrefix(err, serve::Priority::kError) << who << ": " << error.what() << "\n";
            return 1;
        }
        // Only normal returns are checked for output failures; the error paths above return
        // directly.
        return Flushed(out, err, who, status);
    }
    // An unknown name prints the overview on standard error and returns status 2.
    err << "qpk: unknown command " << args[0] << "\n" << Overview();
    return 2;
}

}  // namespace qpk
