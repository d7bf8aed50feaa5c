/*
 * Tells systemd that the service is ready, stopping or alive, and works out how long the main
 * thread may sleep before the next sign of life or other work is due.
 */
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace Kalmod {

void notifyReady(const std::string& status) {
    const std::string message = "READY=1\nSTATUS=" + status;
    ::sd_notify(0, message.c_str());
}

void notifyStopping() {
    ::sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

void notifyWatchdog() {
    if (watchdogInterval().count() > 0) {
        ::sd_notify(0, "WATCHDOG=1");
    }
}

std::chrono::microseconds watchdogInterval() {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds(0);
    }
    // Half the time systemd allows, which leaves room for a late round: a limit of 30 s gives a
    // sign every 15 s.
    return std::chrono::microseconds(usec / 2);
}

timespec waitBefore(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point due, std::chrono::microseconds watchdog) {
    // An overdue time gives 0, not a negative wait; 90 s to go with a 15 s watchdog gives 15 s.
    auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(due - now),
                         std::chrono::microseconds(0));
    if (watchdog.count() > 0) {
        wait = std::min(wait, watchdog);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace Kalmod
