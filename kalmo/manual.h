// The manual page kalmo(1), made from the commands' definitions (kalmo --print-man).
#ifndef KALMO_MANUAL_H
#define KALMO_MANUAL_H

#include <string>
#include <vector>

#include "command.h"

namespace Kalmo {

std::string manualPage(const std::vector<const CommandDefinition*>& table);

}  // namespace Kalmo

#endif
