// Playing the instrument's side of a session log, without I/O: given each whole command as it
// arrives, what to send back and when, and where the program parts from the recording.
//
// The recording is cut at each whole command the program sent (whatever chunks its bytes came
// in). What the device sent after recorded command N and before command N+1 is due when the
// program's command N arrives, each chunk as long after it as it was recorded; what it sent
// before the first command is due that long after the replay starts. So heartbeat records and
// other unasked bytes keep their place between the commands and their recorded spacing.
// A command that differs from the recorded one is reported and still takes its place, so one
// changed byte does not derail the rest of the run.
#ifndef KALMOSIM_REPLAY_H
#define KALMOSIM_REPLAY_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "session_log.h"

namespace KalmoSim {

// Bytes to put on the line (or the line to hang up) at a time since the replay started.
struct Send {
    Micros due = 0;
    std::string bytes;
    bool hangUp = false;

    bool operator==(const Send& o) const {
        return due == o.due && bytes == o.bytes && hangUp == o.hangUp;
    }
};

// A command the program sent that the recording does not have at that place.
struct Divergence {
    std::size_t position = 0;  // 1 = the first command
    std::string recorded;      // describeFrame of the recorded command; empty: recording ended
    std::string received;      // describeFrame of what came; empty: nothing more came

    bool operator==(const Divergence& o) const {
        return position == o.position && recorded == o.recorded && received == o.received;
    }
};

// The line that reports a divergence on standard error (without the program's name).
std::string describeDivergence(const Divergence& d);

class ReplayScript {
public:
    // fast: everything due at the moment its command arrives (or at once, before the first).
    ReplayScript(const SessionLog& log, bool fast);

    // What is due from the start, before any command.
    std::vector<Send> start() const;

    struct Step {
        std::vector<Send> sends;
        std::vector<Divergence> divergences;
    };
    // Bytes from the program that arrived at `now`; whole commands are matched in order.
    Step received(const std::string& bytes, Micros now);

    // After the program ended: the first recorded command that never came, if any.
    std::optional<Divergence> finish() const;

    std::size_t recordedCommands() const { return parts.size(); }
    std::size_t receivedCommands() const { return nextCommand; }

private:
    struct Part {
        Command command;              // the recorded command that opens this part
        Micros time = 0;              // when its last byte was recorded
        std::vector<LogEvent> after;  // device bytes and hang-ups until the next command
    };
    std::vector<Send> schedule(const std::vector<LogEvent>& events, Micros recordedBase,
                               Micros liveBase) const;

    bool fast;
    std::vector<LogEvent> beforeFirst;
    std::vector<Part> parts;
    std::size_t nextCommand = 0;  // commands received so far
    FrameParser parser;
};

}  // namespace KalmoSim

#endif
