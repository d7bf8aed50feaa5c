// The commands, each defined in its own file; main.cpp's table lists them in this order.
#ifndef KALMO_COMMANDS_H
#define KALMO_COMMANDS_H

#include "command.h"

namespace Kalmo {

extern const CommandSpec kPorts_Command;    // ports.cpp
extern const CommandSpec kInfo_Command;     // info.cpp
extern const CommandSpec kRead_Command;     // read.cpp
extern const CommandSpec kWatch_Command;    // watch.cpp
extern const CommandSpec kHistory_Command;  // history.cpp
extern const CommandSpec kConfig_Command;   // config.cpp
extern const CommandSpec kClock_Command;    // clock.cpp
extern const CommandSpec kKey_Command;      // key.cpp
extern const CommandSpec kOff_Command;      // off.cpp

extern const CommandSpec kUdev_Rule_Command;  // udev_rule.cpp

}  // namespace Kalmo

#endif
