// kalmo's command line, read with getopt_long by the GNU conventions: --opt=value, --opt value,
// -n3, -n 3, a unique prefix of a long name, and -- ending the options.
#ifndef KALMO_COMMAND_LINE_H
#define KALMO_COMMAND_LINE_H

#include <vector>

#include "command.h"

namespace Kalmo {

// -d, --json, -h and --version: accepted before the command and after it.
const std::vector<OptionSpec>& globalOptions();

struct CommandLine {
    Invocation inv;
    const CommandSpec* spec = nullptr;  // nullptr: no command was named
    const CommandSpec* top = nullptr;   // the command a subcommand belongs to, else spec
    bool help = false;
    bool version = false;
};

// Throws UsageError naming the command and the option.
CommandLine parseCommandLine(int argc, char** argv, const std::vector<const CommandSpec*>& table);

}  // namespace Kalmo

#endif
