/*
 * Derives the next change from whether the plug is in and whether the timed unplug has passed;
 * both event methods settle the latter first.
 */
#include "plug_timetable.h"

namespace KalmoSim {

PlugTimetable::PlugTimetable(PlugPlan p, Clock::time_point s) : plan(p), start(s) {}

// With unplugAfter at 1000 ms, an unplug by signal at 400 and a replug at 1200 use the timer up:
// nothing is pulled at 1200.
void PlugTimetable::passTimedUnplug(Clock::time_point at) {
    if (plan.unplugAfter && at >= start + *plan.unplugAfter) {
        timedUnplugPassed = true;
    }
}

std::optional<PlugChange> PlugTimetable::next() const {
    if (!plugged) {
        if (replugAt) {
            return PlugChange{*replugAt, PlugAct::Replug};
        }
        return std::nullopt;
    }
    if (plan.unplugAfter && !timedUnplugPassed) {
        return PlugChange{start + *plan.unplugAfter, PlugAct::Unplug};
    }
    return std::nullopt;
}

void PlugTimetable::unplugged(Clock::time_point at) {
    passTimedUnplug(at);
    plugged = false;
    replugAt.reset();
    if (plan.replugAfter) {
        replugAt = at + *plan.replugAfter;
    }
}

void PlugTimetable::replugged(Clock::time_point at) {
    passTimedUnplug(at);
    plugged = true;
    replugAt.reset();
}

}  // namespace KalmoSim
