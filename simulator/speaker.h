// What speaks for the instrument on the line: the virtual instrument's serve loop, the relay to a
// real device, the player of a recording. The line calls all of them the same way, on its own
// thread, and each says what it has to say through the line it was built on.
#ifndef KALMOSIM_SPEAKER_H
#define KALMOSIM_SPEAKER_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"

namespace KalmoSim {

using Clock = std::chrono::steady_clock;

class Speaker {
public:
    virtual ~Speaker() = default;

    // The line is open and its path known; called once, before the line first listens.
    virtual void begin(Clock::time_point now) = 0;
    // Bytes the program sent, as one read delivered them at `at`, and the whole commands they
    // completed. The line lists and logs those commands once this returns.
    virtual void heard(const std::string& bytes, const std::vector<Command>& commands,
                       Clock::time_point at) = 0;
    // When the speaker next has something to put on the line; nothing while it waits to be
    // spoken to.
    virtual std::optional<Clock::time_point> nextDue(Clock::time_point now) = 0;
    // Puts on the line what is due by `now`.
    virtual void due(Clock::time_point now) = 0;
    // The line has stopped; what was heard last gets no answer.
    virtual void end() = 0;
};

}  // namespace KalmoSim

#endif
