// The relay as a speaker on the line: a real instrument on the other side, every byte passed on
// unchanged the moment it arrives and then written to a session log.
#ifndef KALMOSIM_RELAY_H
#define KALMOSIM_RELAY_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line.h"
#include "session_log.h"
#include "speaker.h"

namespace KalmoSim {

// Opens a device as the driver does (read-write, no controlling terminal, raw, 57600 baud);
// returns the descriptor, or -1 with a message that says what failed and what to try.
int openDevice(const std::string& device, std::string& error);

class Relay : public Speaker {
public:
    // Takes the device descriptor; the log is written by both directions. When the device hangs
    // up, the log says so, the program's line hangs up too and onHangUp runs (on the relay's own
    // thread, which reads the device).
    Relay(Line& line, int deviceFd, SessionLogWriter& log, std::function<void()> onHangUp);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool deviceHungUp() const;

    // Starts reading the device.
    void begin(Clock::time_point now) override;
    // What the program sends goes to the device.
    void heard(const std::string& bytes, const std::vector<Command>& commands,
               Clock::time_point at) override;
    // The device speaks when it likes, through its own thread: nothing is ever due here.
    std::optional<Clock::time_point> nextDue(Clock::time_point) override { return std::nullopt; }
    void due(Clock::time_point) override {}
    // Ends the relay; the log ends with "end" unless the device hung up. Idempotent.
    void end() override;

private:
    void run();

    Line& line;
    int device;
    int wakeFd = -1;
    SessionLogWriter& log;
    std::function<void()> onHangUp;
    std::thread thread;
    mutable std::mutex mu;
    bool hungUp = false;
    bool ended = false;
};

}  // namespace KalmoSim

#endif
