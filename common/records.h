// Heartbeat records framed by time. The instrument sends a 2-byte record every period, unasked
// and with no framing, so a stray byte on the line looks like part of a record to anyone who only
// counts bytes. Here the bytes are first cut into bursts (bytes that arrive together, ended by
// kBurst_Quiet of quiet); a burst of exactly two bytes that starts about a period after the last
// record (within its window) is the record; anything else is noise. No I/O here: the watch loop
// feeds the bytes with their arrival times and asks what was decided.
#ifndef KALMO_RECORDS_H
#define KALMO_RECORDS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Kalmo {

using Steady = std::chrono::steady_clock;

// Bytes that arrive closer together than this belong to one burst: a record's two bytes cross the
// wire in a third of a millisecond, and a USB adapter holds bytes back for at most 16 ms.
constexpr std::chrono::milliseconds kBurst_Quiet{40};
// A burst that goes on for longer is noise however it ends (a record takes well under this).
constexpr std::chrono::milliseconds kBurst_Longest{100};

// The shortest heartbeat period the framing holds: a record is told by the quiet after it, so the
// next may not begin within kBurst_Quiet, and a quarter of that again is left for the adapter's
// latency (the simulator's exact cadence is framed down to 41 ms; at 40 ms and below every record
// runs into the next and all are noise).
constexpr std::chrono::milliseconds kShortest_Period{kBurst_Quiet + kBurst_Quiet / 4};

struct RecordEvent {
    enum class Kind {
        Record,   // a record: `cps` holds its count
        Missed,   // the record did not come within its window
        Spoiled,  // bytes came within the window, but not as one record: noise in it
        Stray     // a burst of noise outside any record (`bytes` long)
    };
    Kind kind;
    Steady::time_point at;  // a record or burst: its first byte; a missed or spoiled one: when due
    unsigned cps = 0;
    std::size_t bytes = 0;
};

class RecordFramer {
public:
    // The heartbeat switched on at `start`; its first record is due `first` later, then one every
    // `period`. A record's window opens a quarter period before it is due and closes half a
    // period after.
    RecordFramer(Steady::time_point start, std::chrono::milliseconds period,
                 std::chrono::milliseconds first);

    // Bytes from the line, as they arrived at `at` (never earlier than the last call's).
    void feed(const char* data, std::size_t size, Steady::time_point at);
    // Everything decided by `now`, in order.
    std::vector<RecordEvent> take(Steady::time_point now);
    // When take() can next decide something, with no more bytes coming.
    Steady::time_point nextDecision() const;

private:
    void closeBurst(std::vector<RecordEvent>& events);
    void closeWindow(std::vector<RecordEvent>& events);
    Steady::time_point windowEnd() const { return due + late; }

    std::chrono::milliseconds period;
    std::chrono::milliseconds early;
    std::chrono::milliseconds late;
    Steady::time_point due;
    bool spoiled = false;  // the open window saw a burst that was not the record

    std::string burst;
    Steady::time_point burstStart;
    Steady::time_point burstLast;
};

}  // namespace Kalmo

#endif
