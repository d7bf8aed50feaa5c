// kalmo's command line, read with getopt_long by the GNU conventions: --opt=value, --opt value,
// -n3, -n 3, a unique prefix of a long name, and -- ending the options.
#ifndef KALMO_COMMAND_LINE_H
#define KALMO_COMMAND_LINE_H

#include <vector>

#include "command.h"

namespace Kalmo {

// -d, --json, -h and --version: accepted before the command and after it.
const std::vector<OptionDefinition>& globalOptions();

struct CommandLine {
    Invocation inv;
    const CommandDefinition* definition = nullptr;  // nullptr: no command was named
    const CommandDefinition* top = nullptr;  // the command a subcommand belongs to, else definition
    bool help = false;
    bool version = false;
};

// Throws UsageError naming the command and the option.
CommandLine parseCommandLine(int argc, char** argv,
                             const std::vector<const CommandDefinition*>& table);

}  // namespace Kalmo

#endif
