// The bash completion, made from the commands' definitions (kalmo --print-completion).
#ifndef KALMO_COMPLETION_H
#define KALMO_COMPLETION_H

#include <string>
#include <vector>

#include "command.h"

namespace Kalmo {

std::string bashCompletion(const std::vector<const CommandDefinition*>& table);

}  // namespace Kalmo

#endif
