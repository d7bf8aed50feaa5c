// The virtual instrument as a speaker on the line: it answers each whole command as the
// Instrument decides, puts the answers on the line as the line faults time them (delivery), and
// sends its heartbeat records and the line's noise when they fall due.
#ifndef KALMOSIM_SERVE_LOOP_H
#define KALMOSIM_SERVE_LOOP_H

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "delivery.h"
#include "instrument.h"
#include "line.h"
#include "speaker.h"

namespace KalmoSim {

class ServeLoop : public Speaker {
public:
    ServeLoop(Line& line, InstrumentState state, LineFaults faults, InstrumentFaults own);
    // Serves an instrument that has served elsewhere before (its state, memories and clock).
    ServeLoop(Line& line, Instrument instrument, LineFaults faults);

    // The instrument as it stands, to serve on another line once this one has stopped.
    Instrument instrumentNow();

    // Runs f on the instrument's state under the loop's lock (inspect or change it while serving).
    void withState(const std::function<void(InstrumentState&)>& f);

    void begin(Clock::time_point now) override;
    void heard(const std::string& bytes, const std::vector<Command>& commands,
               Clock::time_point at) override;
    std::optional<Clock::time_point> nextDue(Clock::time_point now) override;
    void due(Clock::time_point now) override;
    void end() override {}

private:
    // Something for the line at a time: a part of a reply (sent patiently), bytes sent unasked
    // (one write) or the hang-up.
    struct Outgoing {
        enum class Kind { Reply, Unasked, HangUp };
        Clock::time_point at;
        Kind kind;
        std::string bytes;
    };

    bool silentNow();  // caller holds mu
    void queueReply(const std::vector<Chunk>& chunks, Clock::time_point now);
    void queueUnasked(const std::string& bytes, Clock::time_point now);
    void queueSpontaneous(Clock::time_point now);
    void flush(Clock::time_point now);

    Line& line;
    const LineFaults faults;

    std::mutex mu;  // guards the instrument and the count against withState
    Instrument instrument;
    long commands = 0;

    // Used on the line's thread only. While anything is queued the instrument is busy talking:
    // nothing unasked starts before the queue is empty, as on the wire.
    std::deque<Outgoing> queue;
    Clock::time_point lineFree;  // when the last paced byte queued has crossed the wire
    Clock::time_point noiseNext;
    long strays = 0;                                // replies that got a stray byte
    std::deque<Clock::time_point> heartbeatStrays;  // lone stray bytes due after records
};

}  // namespace KalmoSim

#endif
