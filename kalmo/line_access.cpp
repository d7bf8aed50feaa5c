// Access on the line: kalmo locks the device and speaks to the instrument through the driver.
#include <algorithm>
#include <deque>
#include <iostream>
#include <numeric>

#include "access.h"
#include "clock_set.h"
#include "device.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

using std::chrono::milliseconds;

// The instrument sends a record every second, the first half a second after switch-on.
constexpr milliseconds kPeriod{1000};
constexpr milliseconds kFirst_Record{500};
constexpr std::size_t kMinute = 60;

// The heartbeat on, framed by time. Switched off however the watch ends but by a hang-up, so an
// output that failed or a file that could not be replaced does not leave the instrument
// chattering.
class LineHeartbeat : public Heartbeat {
public:
    explicit LineHeartbeat(Instrument& s)
        : s(s), t(s.driver()), framer(switchedOn(t), kPeriod, kFirst_Record) {}
    ~LineHeartbeat() override {
        if (on) {
            t.turnOffCPS();
        }
    }
    LineHeartbeat(const LineHeartbeat&) = delete;
    LineHeartbeat& operator=(const LineHeartbeat&) = delete;

    std::vector<Beat> next(Steady::time_point until, const sigset_t* waiting) override {
        until = std::min(until, framer.nextDecision());
        const auto left = std::chrono::ceil<milliseconds>(until - Steady::now());
        const QuickKalmoTesk::Wait got = t.waitForLine(std::max(left, milliseconds(0)), waiting);
        if (got == QuickKalmoTesk::Wait::Interrupted) {
            return {};
        }
        if (got == QuickKalmoTesk::Wait::Readable) {
            char bytes[256];
            framer.feed(bytes, t.takeWaiting(bytes, sizeof bytes), Steady::now());
        }
        if (got == QuickKalmoTesk::Wait::HungUp || t.lineHungUp()) {
            on = false;
            throw HeartbeatLost{kHung_Up};
        }
        std::vector<Beat> beats;
        for (const RecordEvent& e : framer.take(Steady::now())) {
            Beat b;
            b.at = wallTime(e.at);
            switch (e.kind) {
                case RecordEvent::Kind::Record:
                    b.cps = e.cps;
                    minute.push_back(e.cps);
                    if (minute.size() > kMinute) {
                        minute.pop_front();
                    }
                    if (minute.size() == kMinute) {
                        b.cpm = std::accumulate(minute.begin(), minute.end(), 0u);
                    }
                    break;
                case RecordEvent::Kind::Missed:
                case RecordEvent::Kind::Spoiled:
                    // A record that did not come, or came spoiled, breaks the minute in a row.
                    minute.clear();
                    b.kind = e.kind == RecordEvent::Kind::Missed ? Beat::Kind::Missed
                                                                 : Beat::Kind::Noise;
                    break;
                case RecordEvent::Kind::Stray:
                    b.kind = Beat::Kind::Stray;
                    b.strayBytes = e.bytes;
                    break;
            }
            beats.push_back(b);
        }
        return beats;
    }

    std::string end() override {
        on = false;
        t.turnOffCPS();
        return t.getErrorCode() == eNo_Problem ? "" : s.failure("switching the heartbeat off");
    }

private:
    static Steady::time_point switchedOn(QuickKalmoTesk& t) {
        t.turnOnCPS();
        return Steady::now();
    }

    // Steady time of a record as the host's clock had it.
    static std::chrono::system_clock::time_point wallTime(Steady::time_point at) {
        return std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(Steady::now() - at);
    }

    Instrument& s;
    QuickKalmoTesk& t;
    RecordFramer framer;
    std::deque<unsigned> minute;
    bool on = true;
};

class LineAccess : public Access {
public:
    explicit LineAccess(const std::string& device) : s(device), t(s.driver()) {
        if (s.olderFirmware()) {
            // Not a failure: the command may still work, but its result should be read with care.
            std::cerr << "kalmo: warning: " << errorWords(t, eOlder_Firmware) << std::endl;
        }
    }

    Identity identity() override { return readIdentity(s); }

    std::string serial() override {
        const std::string number = t.getSerialNumber();
        s.check("reading the serial number");
        return number;
    }

    unsigned countsPerMinute() override {
        const unsigned cpm = t.getCPM();
        s.check("reading the counts per minute");
        return cpm;
    }

    unsigned countsPerSecond() override {
        const unsigned cps = t.getCPS();
        s.check("reading the counts per second");
        return cps;
    }

    double batteryVolts() override {
        const double volts = t.getBatteryVoltage();
        s.check("reading the battery voltage");
        return volts;
    }

    void configurationImage(Image& image) override {
        if (!t.readConfigurationImage(image)) {
            throw Failure{kExit_Failed, s.failure("reading the configuration")};
        }
    }

    std::string changeConfiguration(std::optional<int> saveType,
                                    std::optional<std::uint32_t> address) override {
        return Kalmo::changeConfiguration(s, saveType, address);
    }

    std::string setClock(const std::string& date, const std::string& time, bool utc) override {
        std::string d = date;
        std::string h = time;
        if (d.empty()) {
            // Read once the line is open, so the time set is not behind by the open's exchanges.
            hostTime(utc, d, h);
        }
        return Kalmo::setClock(s, d, h);
    }

    void pressKey(int key) override {
        t.sendKey(static_cast<softkey_t>(key));
        s.check("pressing key " + std::to_string(key));
    }

    void powerOff() override {
        t.turnOffPower();
        s.check("switching the instrument off");
    }

    std::string historyBlock(std::uint32_t address, std::uint32_t length,
                             const std::string& step) override {
        // The driver asks again for a block that was noisy or stopped coming.
        const unsigned char* block = t.getHistoryData(address, length);
        if (t.getErrorCode() != eNo_Problem) {
            throw Failure{kExit_Failed, s.failure(step)};
        }
        return std::string(reinterpret_cast<const char*>(block), length);
    }

    std::unique_ptr<Heartbeat> heartbeat() override { return std::make_unique<LineHeartbeat>(s); }

private:
    Instrument s;
    QuickKalmoTesk& t;
};

}  // namespace

std::unique_ptr<Access> onTheLine(const std::string& device) {
    return std::make_unique<LineAccess>(device);
}

std::unique_ptr<Access> reach(const Invocation& inv) {
    const std::string device = chooseDevice(inv.device, inv.command);
    try {
        return onTheLine(device);
    } catch (const Failure& f) {
        if (f.status != kExit_Busy) {
            throw;
        }
        if (std::unique_ptr<Access> service = throughKalmod(device)) {
            return service;
        }
        throw;
    }
}

}  // namespace Kalmo
