// The virtual instrument's state and behaviour: what it holds and how it answers each whole
// command. No I/O here: pty_host feeds it commands and puts its answers on the line.
#ifndef KALMOSIM_INSTRUMENT_H
#define KALMOSIM_INSTRUMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frames.h"

namespace KalmoSim {

constexpr std::uint8_t kAck = 0xAA;  // the one-byte acknowledgement of erase, write, commit, clock
constexpr std::uint8_t kStrayByte = 0x55;  // what a noisy line or an extra-bytes fault puts on it
constexpr std::uint8_t kErasedByte =
    0xFF;  // erased memory: pending configuration, history past its end
constexpr std::size_t kHistorySize = 65536;

// Misbehaviour to inject; every field combines with every other. A negative count means "off".
// A silenced instrument (neverAnswer, silentAfter) still acts on what it receives but sends
// nothing, heartbeat records included. Name-specific entries win over the "" entry.
struct Faults {
    bool neverAnswer = false;  // receives and logs commands, answers nothing
    long silentAfter = -1;     // answers the first N commands, then nothing
    long silentFor = -1;       // with silentAfter: silent for M commands only, then answers again
    std::map<std::string, std::size_t> replyLimit;  // command name ("" = every command) -> K:
                                                    // send only the first K bytes of its reply
    long refuseCfgWriteFrom = -1;  // configuration writes at address >= N are neither applied
                                   // nor acknowledged
    std::map<std::string, std::size_t>
        extraBytes;  // name ("" = every) -> N stray bytes after reply
    // name ("" = every) -> (byte index, milliseconds): pause before sending that reply byte
    std::map<std::string, std::pair<std::size_t, long>> replyGap;
    bool neverQuiet = false;       // a stray byte every 20 ms for the whole session
    std::set<long> dropHeartbeat;  // heartbeat record numbers (0 = first) never sent
    long hangUpAfter = -1;         // after N commands, the next one makes the line hang up
                                   // before it is answered
    bool pace = false;             // send at the real wire speed (57600 baud, 10 bits a byte)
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
    bool poweredOff = false;
    long commits = 0;
    InstrumentState();  // fills history and config
};

// Heartbeat record number n (the instrument's own deterministic sequence): the count
// (5n + 3) mod 9, as 0x00 and the count.
std::vector<std::uint8_t> heartbeatRecord(long n);

class Instrument {
public:
    explicit Instrument(InstrumentState state = InstrumentState(), Faults faults = Faults());
    // The bytes to send back for one command, before reply faults are applied (pty_host applies
    // short replies, gaps, extra bytes and pacing). Updates the state. A powered-off instrument
    // ignores everything; "<SPIR" past the end of the history sends kErasedByte for those bytes.
    std::string answer(const Command& cmd);
    InstrumentState& state() { return state_; }
    const Faults& faults() const { return faults_; }

private:
    InstrumentState state_;
    Faults faults_;
    long cpsIndex_ = 0;
};

}  // namespace KalmoSim

#endif
