// What kalmod tells the service manager (systemd's notification socket): ready once it serves,
// stopping at shutdown, and alive at the watchdog's pace. Without NOTIFY_SOCKET in the
// environment, as when kalmod is started by hand, each of these does nothing.
#ifndef KALMOD_NOTIFY_H
#define KALMOD_NOTIFY_H

#include <time.h>

#include <chrono>
#include <string>

namespace Kalmod {

// READY=1 with `status` as the line systemctl status shows.
void notifyReady(const std::string& status);
void notifyStopping();
// WATCHDOG=1; sent only when the service manager watches this process.
void notifyWatchdog();

// Half of WATCHDOG_USEC when the service manager watches this process (WATCHDOG_PID, when set,
// names it), so that one late wake-up still keeps within the limit; zero otherwise.
std::chrono::microseconds watchdogInterval();

// How long the main thread may wait from `now` for a signal: until `due`, and no longer than
// `watchdog` when that is not zero; never negative.
timespec waitBefore(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point due, std::chrono::microseconds watchdog);

}  // namespace Kalmod

#endif
