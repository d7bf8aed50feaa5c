// The commands, each defined in its own file; main.cpp's table lists them in this order.
#ifndef KALMO_COMMANDS_H
#define KALMO_COMMANDS_H

#include "command.h"

namespace Kalmo {

extern const CommandDefinition kPorts_Command;    // ports.cpp
extern const CommandDefinition kInfo_Command;     // info.cpp
extern const CommandDefinition kRead_Command;     // read.cpp
extern const CommandDefinition kWatch_Command;    // watch.cpp
extern const CommandDefinition kHistory_Command;  // history.cpp
extern const CommandDefinition kConfig_Command;   // config.cpp
extern const CommandDefinition kClock_Command;    // clock.cpp
extern const CommandDefinition kKey_Command;      // key.cpp
extern const CommandDefinition kOff_Command;      // off.cpp

extern const CommandDefinition kUdev_Rule_Command;  // udev_rule.cpp

}  // namespace Kalmo

#endif
