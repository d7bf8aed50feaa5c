// kalmo: the everyday command-line tool for a Kalmo Tesk instrument, built on the driver library.
#include <signal.h>

#include <iostream>
#include <string>

#include "commands.h"
#include "options.h"
#include "output.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const Kalmo::Invocation&);
    bool hasJson;  // a script asking for JSON from the others would get text it cannot parse
};

const Command kCommands[] = {
    {"ports", Kalmo::runPorts, true},      {"info", Kalmo::runInfo, true},
    {"read", Kalmo::runRead, true},        {"watch", Kalmo::runWatch, true},
    {"history", Kalmo::runHistory, false}, {"config", Kalmo::runConfig, true},
    {"clock", Kalmo::runClock, false},     {"key", Kalmo::runKey, false},
    {"off", Kalmo::runOff, false},
};

int usageError(const Kalmo::UsageError& e) {
    const std::string help = e.command.empty() ? "kalmo --help" : "kalmo " + e.command + " --help";
    std::cerr << "kalmo: " << e.message << "\nTry '" << help << "'." << std::endl;
    return Kalmo::kExit_Usage;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Kalmo;
    // A reader that goes away (`| head`) then shows as EPIPE from write, which emit turns into
    // OutputClosed, instead of killing kalmo in the middle of what it was doing.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const Invocation inv = parseInvocation(argc, argv);
        if (inv.help) {
            emit(mainUsage());
            return kExit_Done;
        }
        if (inv.version) {
            emit("kalmo " KALMO_VERSION "\n");
            return kExit_Done;
        }
        if (inv.command.empty()) {
            throw UsageError{"no command given", ""};
        }
        for (const Command& c : kCommands) {
            if (inv.command == c.name) {
                if (wantsHelp(inv.args)) {
                    emit(commandUsage(c.name));
                    return kExit_Done;
                }
                if (inv.json && !c.hasJson) {
                    throw UsageError{std::string(c.name) + " has no JSON form; leave out --json",
                                     c.name};
                }
                return c.run(inv);
            }
        }
        throw UsageError{"unknown command '" + inv.command + "'", ""};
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
