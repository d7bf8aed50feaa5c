// The player as a speaker on the line: it plays a session log's instrument side, putting each
// due chunk on the line at its time, as the ReplayScript decides from what the program sends.
#ifndef KALMOSIM_PLAYER_H
#define KALMOSIM_PLAYER_H

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line.h"
#include "replay.h"
#include "speaker.h"

namespace KalmoSim {

class Player : public Speaker {
public:
    // onDivergence runs on the line's thread as soon as a command parts from the recording, and
    // once more at the end for a recorded command that never came.
    Player(Line& line, const SessionLog& log, bool fast,
           std::function<void(const Divergence&)> onDivergence);

    std::size_t divergences() const;

    // The replay's clock starts: what comes before the first command is due from now.
    void begin(Clock::time_point now) override;
    void heard(const std::string& bytes, const std::vector<Command>& commands,
               Clock::time_point at) override;
    std::optional<Clock::time_point> nextDue(Clock::time_point now) override;
    void due(Clock::time_point now) override;
    // Reports a recorded command that never came.
    void end() override;

private:
    void enqueue(const std::vector<Send>& sends);
    Clock::time_point when(Micros since) const;

    Line& line;
    ReplayScript script;
    std::function<void(const Divergence&)> onDivergence;
    Clock::time_point start;
    std::multimap<Micros, Send> dueSends;  // equal times keep their order
    mutable std::mutex mu;                 // guards the count against divergences()
    std::size_t parted = 0;
};

}  // namespace KalmoSim

#endif
