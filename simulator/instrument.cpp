/*
 * Answers commands from an in-memory state and keeps the timetable of the heartbeat. answer()
 * checks a command, changes the state and returns the reply bytes, with an empty string meaning
 * silence. Configuration writes collect in pending and reach config only through CFGUPDATE. For
 * the heartbeat, answer() only notes the switch and its time; nextHeartbeat() and takeHeartbeat()
 * first let followHeartbeatSwitch() bring the timetable into line with the state, so a switch made
 * through state() counts too.
 */
#include "instrument.h"

namespace KalmoSim {

namespace {

constexpr std::size_t kClock_Month = 0, kClock_Day = 1, kClock_Year = 2;
constexpr std::size_t kClock_Hour = 3, kClock_Minute = 4, kClock_Second = 5;

std::uint8_t byteAt(const std::string& s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

std::string ack() {
    return std::string(1, static_cast<char>(kAck));
}

template <typename Bytes>
std::string toString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The result is an index into the state's clock array, or -1 for a command that sets no clock
// field.
int clockField(const std::string& name) {
    if (name == "SETDATEMM") {
        return kClock_Month;
    }
    if (name == "SETDATEDD") {
        return kClock_Day;
    }
    if (name == "SETDATEYY") {
        return kClock_Year;
    }
    if (name == "SETTIMEHH") {
        return kClock_Hour;
    }
    if (name == "SETTIMEMM") {
        return kClock_Minute;
    }
    if (name == "SETTIMESS") {
        return kClock_Second;
    }
    return -1;
}

}  // namespace

InstrumentState::InstrumentState() : history(kHistory_Size) {
    for (std::size_t a = 0; a < history.size(); ++a) {
        // Address 0x1234 holds 0x34 ^ 0x12 = 0x26, while 0x0034 holds 0x34.
        history[a] = static_cast<std::uint8_t>((a & 0xFF) ^ (a >> 8));
    }
    for (std::size_t i = 0; i < config.size(); ++i) {
        config[i] = static_cast<std::uint8_t>(0xFF - i);
    }
    config[32] = 1;
    config[38] = 0x00;
    config[39] = 0x01;
    config[40] = 0x20;
    // Writes without an ECFG before them therefore change single bytes of the default
    // configuration.
    pending = config;
}

std::vector<std::uint8_t> heartbeatRecord(long n) {
    const long period = static_cast<long>(sizeof kHeartbeat_Counts);
    // One-byte counts make sizeof the number of entries, 15, so record 18 carries entry 3, a count
    // of 3.
    return {0x00, kHeartbeat_Counts[static_cast<std::size_t>(n % period)]};
}

Clock::time_point heartbeatDue(Clock::time_point switchedOn, long n,
                               std::chrono::milliseconds period) {
    const Clock::duration whole = std::chrono::duration_cast<Clock::duration>(period);
    // Counted from the switch-on rather than from the previous record, so delays do not add up:
    // with 1000 ms, records 0 and 3 fall due after 500 and 3500 ms.
    return switchedOn + whole / 2 + whole * n;
}

Instrument::Instrument(InstrumentState state, InstrumentFaults faults)
    : current(std::move(state)), misbehaviour(faults) {}

std::string Instrument::answer(const Command& cmd, Clock::time_point at) {
    InstrumentState& s = current;
    if (s.poweredOff) {
        return "";
    }
    const int expected = parameterCount(cmd.name);
    // This length check lets the branches below read params without checking again.
    if (expected < 0 || cmd.params.size() != static_cast<std::size_t>(expected)) {
        return "";
    }

    if (cmd.name == "GETVER") {
        return s.version;
    }
    if (cmd.name == "GETCFG") {
        return toString(s.config);
    }
    if (cmd.name == "GETSERIAL") {
        return toString(s.serial);
    }
    if (cmd.name == "GETCPM") {
        return toString(s.cpmRecord);
    }
    if (cmd.name == "GETCPS") {
        if (s.cpsRecords.empty()) {
            return "";
        }
        // With the five default records, the sixth answer is the first record again.
        const auto& rec = s.cpsRecords[static_cast<std::size_t>(cpsIndex) % s.cpsRecords.size()];
        ++cpsIndex;
        return toString(rec);
    }
    if (cmd.name == "GETVOLT") {
        return std::string(1, static_cast<char>(s.voltage));
    }
    if (cmd.name == "HEARTBEAT1") {
        s.heartbeatOn = true;
        switchedOnAt = at;  // a second switch-on starts the timetable again
        return "";
    }
    if (cmd.name == "HEARTBEAT0") {
        s.heartbeatOn = false;
        return "";
    }
    if (cmd.name == "SPIR") {
        // Three address bytes, then two length bytes, high byte first: 00 12 34 01 00 asks for 256
        // bytes from 0x001234.
        const std::size_t address = (std::size_t{byteAt(cmd.params, 0)} << 16) |
                                    (std::size_t{byteAt(cmd.params, 1)} << 8) |
                                    byteAt(cmd.params, 2);
        const std::size_t length =
            (std::size_t{byteAt(cmd.params, 3)} << 8) | byteAt(cmd.params, 4);
        std::string out(length, static_cast<char>(kErased_Byte));
        // Copying stops where the history ends: 4 bytes from 65534 give two history bytes and two
        // of kErased_Byte.
        for (std::size_t i = 0; i < length && address + i < s.history.size(); ++i) {
            out[i] = static_cast<char>(s.history[address + i]);
        }
        return out;
    }
    if (cmd.name == "ECFG") {
        s.pending.fill(kErased_Byte);
        return ack();
    }
    if (cmd.name == "WCFG") {
        const std::uint8_t address = byteAt(cmd.params, 0);
        if (misbehaviour.refuseCfgWriteFrom >= 0 && address >= misbehaviour.refuseCfgWriteFrom) {
            return "";
        }
        // The default of -1 matches no address, as a byte is 0 to 255; that range also fits
        // pending exactly.
        if (address != misbehaviour.forgetCfgWriteAt) {
            s.pending[address] = byteAt(cmd.params, 1);
        }
        return ack();
    }
    if (cmd.name == "CFGUPDATE") {
        // pending keeps its contents, so later writes build on what was committed.
        s.config = s.pending;
        ++s.commits;
        return ack();
    }
    const int field = clockField(cmd.name);
    if (field >= 0) {
        s.clock[static_cast<std::size_t>(field)] = byteAt(cmd.params, 0);
        return ack();
    }
    if (cmd.name == "KEY") {
        s.keys.push_back(byteAt(cmd.params, 0));
        return "";
    }
    if (cmd.name == "POWEROFF") {
        s.poweredOff = true;
        s.heartbeatOn = false;
        return "";
    }
    return "";
}

// The one place the timetable starts: at the command that switched the heartbeat on, or, when it
// was switched on through state(), at the first look after that.
void Instrument::followHeartbeatSwitch(Clock::time_point now) {
    if (!current.heartbeatOn || current.poweredOff) {
        heartbeatRunning = false;
        switchedOnAt.reset();
        return;
    }
    if (!switchedOnAt && heartbeatRunning) {
        return;
    }
    heartbeatStart = switchedOnAt.value_or(now);
    heartbeatNext = 0;
    heartbeatRunning = true;
    switchedOnAt.reset();
}

std::optional<Clock::time_point> Instrument::nextHeartbeat(Clock::time_point now) {
    followHeartbeatSwitch(now);
    if (!heartbeatRunning) {
        return std::nullopt;
    }
    return heartbeatDue(heartbeatStart, heartbeatNext, current.heartbeatPeriod);
}

std::optional<long> Instrument::takeHeartbeat(Clock::time_point now) {
    const std::optional<Clock::time_point> due = nextHeartbeat(now);
    if (!due || now < *due) {
        return std::nullopt;
    }
    // One number per call: 2600 ms after the switch-on, at a 1000 ms period, three calls give 0, 1
    // and 2 and the fourth nothing.
    return heartbeatNext++;
}

}  // namespace KalmoSim
