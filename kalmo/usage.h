// The usage texts, made from the commands' definitions.
#ifndef KALMO_USAGE_H
#define KALMO_USAGE_H

#include <string>
#include <vector>

#include "command.h"

namespace Kalmo {

// "watch [-n COUNT] [-t SECONDS] [--csv] [--prometheus FILE]"; a subcommand after its command,
// in brackets when it is the one run by default.
std::string synopsis(const CommandDefinition& definition, const CommandDefinition* top = nullptr);

// "-n, --count COUNT" or "--csv".
std::string optionForm(const OptionDefinition& o);

// kalmo --help, and kalmo COMMAND --help.
std::string mainUsage(const std::vector<const CommandDefinition*>& table);
std::string commandUsage(const CommandDefinition& definition);

}  // namespace Kalmo

#endif
