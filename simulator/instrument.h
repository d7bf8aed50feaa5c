// The virtual instrument's state and behaviour: what it holds, how it answers each whole command
// and when its heartbeat records fall due. No I/O here: the serve loop feeds it commands and the
// time, and puts its answers on the line through delivery.
#ifndef KALMOSIM_INSTRUMENT_H
#define KALMOSIM_INSTRUMENT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"

namespace KalmoSim {

constexpr std::uint8_t kAck = 0xAA;  // the one-byte acknowledgement of erase, write, commit, clock
constexpr std::uint8_t kErased_Byte =
    0xFF;  // erased memory: pending configuration, history past its end
constexpr std::size_t kHistory_Size = 65536;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kHeartbeat_Period{1000};  // unless --heartbeat-period
constexpr std::chrono::milliseconds kHeartbeat_Phase = kHeartbeat_Period / 2;  // to the first

// Misbehaviour of the instrument itself, named after its kalmotesk-sim option; the line's own
// faults are LineFaults (delivery.h).
struct InstrumentFaults {
    long refuseCfgWriteFrom = -1;  // --refuse-cfg-write-from N: configuration writes at address
                                   // N or above are neither applied nor acknowledged
    long forgetCfgWriteAt = -1;    // --forget-cfg-write-at N: a configuration write at address N
                                   // is acknowledged but not kept
};

// What the instrument holds. Defaults give a plausible, deterministic instrument.
struct InstrumentState {
    std::string version = "KalmoTesk 4.20";  // sent as given (normally 14 characters)
    std::array<std::uint8_t, 7> serial{{0x4B, 0x54, 0x20, 0x19, 0x05, 0xA7, 0x3C}};
    std::vector<std::uint8_t> cpmRecord{0x00, 0x1C};  // 28 counts per minute
    // successive "<GETCPS>>" answers cycle through these records
    std::vector<std::vector<std::uint8_t>> cpsRecords{
        {0x00, 0x01}, {0x00, 0x00}, {0x00, 0x02}, {0x00, 0x01}, {0x00, 0x00}};
    std::uint8_t voltage = 42;  // tenths of a volt, signed
    // 64 KiB; byte a holds (a & 0xFF) ^ (a >> 8), so a block read from a wrong address shows
    std::vector<std::uint8_t> history;
    // what "<GETCFG>>" returns (committed): byte i holds 0xFF - i, except save type 1 at 32 and
    // the data-save address 0x000120 at 38 to 40
    std::array<std::uint8_t, 256> config{};
    std::array<std::uint8_t, 256> pending{};  // erased / written, adopted by the commit
    std::array<std::uint8_t, 6> clock{};      // month, day, year, hour, minute, second
    std::vector<std::uint8_t> keys;           // soft keys pressed, in order
    bool heartbeatOn = false;
    std::chrono::milliseconds heartbeatPeriod = kHeartbeat_Period;  // --heartbeat-period MS
    bool poweredOff = false;
    long commits = 0;
    InstrumentState();  // fills history and config
};

// Heartbeat record number n (the instrument's own deterministic sequence): the count
// kHeartbeat_Counts[n mod 15], as 0x00 and the count. Any 60 records in a row sum to 28, the
// counts per minute "<GETCPM>>" answers, so a watch and a read of the same instrument agree.
constexpr std::uint8_t kHeartbeat_Counts[15] = {2, 1, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
std::vector<std::uint8_t> heartbeatRecord(long n);

// When heartbeat record n (0 = the first) falls due: half a period after the switch-on, then one
// every period.
Clock::time_point heartbeatDue(Clock::time_point switchedOn, long n,
                               std::chrono::milliseconds period);

class Instrument {
public:
    explicit Instrument(InstrumentState state = InstrumentState(),
                        InstrumentFaults faults = InstrumentFaults());
    // The bytes to send back for one command that arrived at `at`, before the line's faults
    // (delivery.h). Updates the state. A powered-off instrument ignores everything; "<SPIR" past
    // the end of the history sends kErased_Byte for those bytes.
    std::string answer(const Command& cmd, Clock::time_point at = Clock::now());
    InstrumentState& state() { return current; }
    const InstrumentFaults& faults() const { return misbehaviour; }

    // The heartbeat's timetable (heartbeatDue with the state's period), for as long as the
    // heartbeat stays on and the power too.
    // When the next record falls due; nothing while the heartbeat is off.
    std::optional<Clock::time_point> nextHeartbeat(Clock::time_point now);
    // The number of a record due by `now` (0 = the first after the switch-on), each once and in
    // order; nothing when none is due.
    std::optional<long> takeHeartbeat(Clock::time_point now);

private:
    void followHeartbeatSwitch(Clock::time_point now);

    InstrumentState current;
    InstrumentFaults misbehaviour;
    long cpsIndex = 0;
    std::optional<Clock::time_point> switchedOnAt;  // by a command since the timetable last looked
    bool heartbeatRunning = false;
    Clock::time_point heartbeatStart;
    long heartbeatNext = 0;
};

}  // namespace KalmoSim

#endif
