// Which device, and holding it: the lock that keeps two kalmo runs off one line, and the
// instrument opened through the driver on it with the heartbeat switched off.
#ifndef KALMO_DEVICE_H
#define KALMO_DEVICE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "QuickKalmoTesk.h"
#include "outcome.h"

namespace Kalmo {

// `given` (-d), else $KALMOTESK_DEVICE, else the one USB serial port, which is named: in `note`
// ("using PATH") when given, else on standard error as kalmo's. No port or several: UsageError
// listing what was found.
std::string chooseDevice(const std::string& given, const std::string& command,
                         std::string* note = nullptr);

// The device opened by kalmo itself and locked (flock, exclusive, non-blocking) for the whole run.
// Throws Failure: status 1 with what to do when it cannot be opened or is not a terminal, 3 when
// another program holds the lock.
class DeviceLock {
public:
    explicit DeviceLock(const std::string& path);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    // The same terminal as the driver's line: waiting on it waits for the instrument's bytes.
    int descriptor() const { return fd; }

private:
    int fd;
};

// The driver as the tools open it. Switched so, before the first exchange of an open the heartbeat
// is switched off (unchecked: it has no reply) and the line left to go quiet, so that a heartbeat
// left on by a killed watch or kalmod, at whatever rate, never runs through the checked opening
// exchanges.
// For a reader of the heartbeat stream, the switch-off can keep what it would drain: see
// turnOffCPSKeeping.
class OpeningTesk : public KalmoLab::QuickKalmoTesk {
public:
    // With `first`, each open begins with the heartbeat switched off (see above); without, the
    // open is KalmoTesk's own.
    void switchOffFirst(bool first) { offFirst = first; }
    void openUSB(std::string port) override;
    std::string getVersion() override;
    void clearUSB() override;
    // Bytes discarded since the line went quiet after the switch-off: noise in the exchanges.
    std::size_t straysSinceQuiet() const { return strayBytes() - straysAtQuiet; }

    struct Arrival {
        std::string bytes;
        std::chrono::steady_clock::time_point at;
    };
    // turnOffCPS, whose drain keeps what arrives until the line has been quiet for
    // kQuiet_Window (at most kDrain_Bound) instead of discarding it: a record sent before the
    // switch-off took effect is the caller's to frame. The error code as turnOffCPS leaves it.
    std::vector<Arrival> turnOffCPSKeeping();

private:
    bool offFirst = false;
    bool quietFirst = false;
    std::size_t straysAtQuiet = 0;
    std::vector<Arrival>* keeping = nullptr;
};

// The instrument, ready: device locked, driver open, heartbeat off and the line quiet, so a
// record left in flight by a killed `watch` never mixes into a reply. A terminal that does not
// answer as the instrument gets its line settings back.
// How an Instrument opens: Checked, the opening exchanges then the heartbeat switched off
// (kalmo's commands, whose recorded sessions begin so); HeartbeatOffFirst, the switch-off before
// them, for kalmod, which must connect whatever heartbeat a killed kalmod left running.
enum class Opening { Checked, HeartbeatOffFirst };

class Instrument {
public:
    // `device` as chooseDevice gives it.
    explicit Instrument(const std::string& device, Opening opening = Opening::Checked);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    OpeningTesk& driver() { return tesk; }
    int lineDescriptor() const { return lock.descriptor(); }
    const std::string& path() const { return device; }
    // The driver's verdict at open: the firmware is older than 2.23.
    bool olderFirmware() const { return older; }
    // Throws Failure (status 1) naming the step with the driver's words when the last operation
    // did not succeed, or the line hung up meanwhile.
    void check(const std::string& step);
    // What to say when `step` did not succeed: a hang-up as a hang-up, noise as noise, else the
    // driver's words for the code.
    std::string failure(const std::string& step);

private:
    void openDriver();

    std::string device;
    DeviceLock lock;
    OpeningTesk tesk;
    bool older = false;
};

// The driver's words for a code, on one line.
std::string errorWords(const KalmoLab::KalmoTesk& tesk, KalmoLab::tesk_error_t code);

extern const char* const kHung_Up;

}  // namespace Kalmo

#endif
