#include "instrument.h"

namespace KalmoSim {

namespace {

constexpr std::size_t kClockMonth = 0, kClockDay = 1, kClockYear = 2;
constexpr std::size_t kClockHour = 3, kClockMinute = 4, kClockSecond = 5;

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

int clockField(const std::string& name) {
    if (name == "SETDATEMM")
        return kClockMonth;
    if (name == "SETDATEDD")
        return kClockDay;
    if (name == "SETDATEYY")
        return kClockYear;
    if (name == "SETTIMEHH")
        return kClockHour;
    if (name == "SETTIMEMM")
        return kClockMinute;
    if (name == "SETTIMESS")
        return kClockSecond;
    return -1;
}

}  // namespace

InstrumentState::InstrumentState() : history(kHistorySize) {
    for (std::size_t a = 0; a < history.size(); ++a)
        history[a] = static_cast<std::uint8_t>((a & 0xFF) ^ (a >> 8));
    for (std::size_t i = 0; i < config.size(); ++i)
        config[i] = static_cast<std::uint8_t>(0xFF - i);
    config[32] = 1;
    config[38] = 0x00;
    config[39] = 0x01;
    config[40] = 0x20;
    pending = config;
}

std::vector<std::uint8_t> heartbeatRecord(long n) {
    const long count = ((n % 9) * 5 % 9 + 9 + 3) % 9;
    return {0x00, static_cast<std::uint8_t>(count)};
}

Instrument::Instrument(InstrumentState state, InstrumentFaults faults)
    : state_(std::move(state)), faults_(faults) {}

std::string Instrument::answer(const Command& cmd, Clock::time_point at) {
    InstrumentState& s = state_;
    if (s.poweredOff)
        return "";
    const int expected = parameterCount(cmd.name);
    if (expected < 0 || cmd.params.size() != static_cast<std::size_t>(expected))
        return "";

    if (cmd.name == "GETVER")
        return s.version;
    if (cmd.name == "GETCFG")
        return toString(s.config);
    if (cmd.name == "GETSERIAL")
        return toString(s.serial);
    if (cmd.name == "GETCPM")
        return toString(s.cpmRecord);
    if (cmd.name == "GETCPS") {
        if (s.cpsRecords.empty())
            return "";
        const auto& rec = s.cpsRecords[static_cast<std::size_t>(cpsIndex_) % s.cpsRecords.size()];
        ++cpsIndex_;
        return toString(rec);
    }
    if (cmd.name == "GETVOLT")
        return std::string(1, static_cast<char>(s.voltage));
    if (cmd.name == "HEARTBEAT1") {
        s.heartbeatOn = true;
        switchedOnAt_ = at;  // a second switch-on starts the timetable again
        return "";
    }
    if (cmd.name == "HEARTBEAT0") {
        s.heartbeatOn = false;
        return "";
    }
    if (cmd.name == "SPIR") {
        const std::size_t address = (std::size_t{byteAt(cmd.params, 0)} << 16) |
                                    (std::size_t{byteAt(cmd.params, 1)} << 8) |
                                    byteAt(cmd.params, 2);
        const std::size_t length =
            (std::size_t{byteAt(cmd.params, 3)} << 8) | byteAt(cmd.params, 4);
        std::string out(length, static_cast<char>(kErasedByte));
        for (std::size_t i = 0; i < length && address + i < s.history.size(); ++i)
            out[i] = static_cast<char>(s.history[address + i]);
        return out;
    }
    if (cmd.name == "ECFG") {
        s.pending.fill(kErasedByte);
        return ack();
    }
    if (cmd.name == "WCFG") {
        const std::uint8_t address = byteAt(cmd.params, 0);
        if (faults_.refuseCfgWriteFrom >= 0 && address >= faults_.refuseCfgWriteFrom)
            return "";
        if (address != faults_.forgetCfgWriteAt)
            s.pending[address] = byteAt(cmd.params, 1);
        return ack();
    }
    if (cmd.name == "CFGUPDATE") {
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
    if (!state_.heartbeatOn || state_.poweredOff) {
        heartbeatRunning_ = false;
        switchedOnAt_.reset();
        return;
    }
    if (!switchedOnAt_ && heartbeatRunning_)
        return;
    heartbeatStart_ = switchedOnAt_.value_or(now);
    heartbeatNext_ = 0;
    heartbeatRunning_ = true;
    switchedOnAt_.reset();
}

std::optional<Clock::time_point> Instrument::nextHeartbeat(Clock::time_point now) {
    followHeartbeatSwitch(now);
    if (!heartbeatRunning_)
        return std::nullopt;
    return heartbeatStart_ + kHeartbeatPhase + kHeartbeatPeriod * heartbeatNext_;
}

std::optional<long> Instrument::takeHeartbeat(Clock::time_point now) {
    const std::optional<Clock::time_point> due = nextHeartbeat(now);
    if (!due || now < *due)
        return std::nullopt;
    return heartbeatNext_++;
}

}  // namespace KalmoSim
