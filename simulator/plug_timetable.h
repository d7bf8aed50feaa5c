// When the virtual instrument's adapter is pulled out and put back: --unplug-after-ms counted
// from the start (once), --replug-after-ms from every unplug, whatever did it (the timer or a
// signal). No I/O here: the plug hand feeds it what happened and waits for what it says.
#ifndef KALMOSIM_PLUG_TIMETABLE_H
#define KALMOSIM_PLUG_TIMETABLE_H

#include <chrono>
#include <optional>

namespace KalmoSim {

using Clock = std::chrono::steady_clock;

struct PlugPlan {
    std::optional<std::chrono::milliseconds> unplugAfter;  // --unplug-after-ms MS
    std::optional<std::chrono::milliseconds> replugAfter;  // --replug-after-ms MS
};

enum class PlugAct { Unplug, Replug };

struct PlugChange {
    Clock::time_point at;
    PlugAct act;
};

class PlugTimetable {
public:
    PlugTimetable(PlugPlan plan, Clock::time_point start);
    // What falls due next, and when; nothing while nothing will.
    std::optional<PlugChange> next() const;
    // The line was unplugged, or plugged back in, at `at` (by the timetable or by a signal).
    void unplugged(Clock::time_point at);
    void replugged(Clock::time_point at);

private:
    void passTimedUnplug(Clock::time_point at);

    PlugPlan plan;
    Clock::time_point start;
    bool plugged = true;
    bool timedUnplugPassed = false;  // its time came, plugged or not: it happens once
    std::optional<Clock::time_point> replugAt;
};

}  // namespace KalmoSim

#endif
