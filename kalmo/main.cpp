// kalmo: the everyday command-line tool for a Kalmo Tesk instrument, built on the driver library.
// The dispatcher: a table of the commands' definitions, each in its own file.
#include <signal.h>

#include <iostream>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "completion.h"
#include "manual.h"
#include "output.h"
#include "usage.h"

namespace {

using namespace Kalmo;

const std::vector<const CommandDefinition*> kCommands{
    &kPorts_Command,  &kInfo_Command,  &kRead_Command, &kWatch_Command, &kHistory_Command,
    &kConfig_Command, &kClock_Command, &kKey_Command,  &kOff_Command,   &kUdev_Rule_Command,
};

int usageError(const UsageError& e) {
    const std::string help = e.command.empty() ? "kalmo --help" : "kalmo " + e.command + " --help";
    std::cerr << "kalmo: " << e.message << "\nTry '" << help << "'." << std::endl;
    return kExit_Usage;
}

int dispatch(int argc, char** argv) {
    // For the build, not for users: the files made from the definitions.
    if (argc == 2 && std::string(argv[1]) == "--print-completion") {
        emit(bashCompletion(kCommands));
        return kExit_Done;
    }
    if (argc == 2 && std::string(argv[1]) == "--print-man") {
        emit(manualPage(kCommands));
        return kExit_Done;
    }
    const CommandLine line = parseCommandLine(argc, argv, kCommands);
    if (line.help) {
        emit(line.top != nullptr ? commandUsage(*line.top) : mainUsage(kCommands));
        return kExit_Done;
    }
    if (line.version) {
        emit("kalmo " KALMO_VERSION "\n");
        return kExit_Done;
    }
    if (line.definition == nullptr) {
        throw UsageError{"no command given", ""};
    }
    const CommandDefinition& definition = *line.definition;
    const Invocation& inv = line.inv;
    if (inv.json && !definition.json) {
        throw UsageError{inv.name + " has no JSON form; leave out --json", inv.command};
    }
    if (*definition.arguments == '\0' && !inv.words.empty()) {
        throw UsageError{inv.name + " takes no arguments, not '" + inv.words[0] + "'", inv.command};
    }
    try {
        return definition.run(inv);
    } catch (const Refused& r) {
        throw UsageError{inv.name + ": " + r.message, inv.command};
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| head`) then shows as EPIPE from write, which emit turns into
    // OutputClosed, instead of killing kalmo in the middle of what it was doing.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return dispatch(argc, argv);
    } catch (const UsageError& e) {
        return usageError(e);
    } catch (const Failure& f) {
        std::cerr << "kalmo: " << f.message << std::endl;
        return f.status;
    } catch (const OutputClosed&) {
        // What a shell shows for a program ended by SIGPIPE; nothing to say to a reader gone.
        return kExit_Output_Closed;
    }
}
