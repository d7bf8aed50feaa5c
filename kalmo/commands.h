// One function per command. Each checks its arguments first (UsageError: nothing opened, nothing
// sent), then opens the instrument, and returns the exit status or throws Failure.
#ifndef KALMO_COMMANDS_H
#define KALMO_COMMANDS_H

#include "options.h"

namespace Kalmo {

int runPorts(const Invocation& inv);    // ports.cpp
int runInfo(const Invocation& inv);     // readings.cpp
int runRead(const Invocation& inv);     // readings.cpp
int runWatch(const Invocation& inv);    // watch.cpp
int runHistory(const Invocation& inv);  // history.cpp
int runConfig(const Invocation& inv);   // config.cpp
int runClock(const Invocation& inv);    // actions.cpp
int runKey(const Invocation& inv);      // actions.cpp
int runOff(const Invocation& inv);      // actions.cpp

}  // namespace Kalmo

#endif
