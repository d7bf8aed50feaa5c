// The relay: a real instrument on one side, the pseudo-terminal on the other, every byte passed
// on unchanged the moment it arrives and then written to a session log.
#ifndef KALMOSIM_RELAY_H
#define KALMOSIM_RELAY_H

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pty_host.h"
#include "session_log.h"

namespace KalmoSim {

// Opens a device as the driver does (read-write, no controlling terminal, raw, 57600 baud);
// returns the descriptor, or -1 with a message that says what failed and what to try.
int openDevice(const std::string& device, std::string& error);

class Relay {
public:
    // Takes the device descriptor; the log is written by both directions.
    Relay(int deviceFd, SessionLogWriter& log);
    ~Relay();  // stops
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Before host.start(): what the program sends goes to the device.
    void attach(PtyHost& host);
    // After host.start(): what the device sends goes to the program. When the device hangs up,
    // the log says so, the program's line hangs up too and onHangUp runs (on the relay's thread).
    void start(std::function<void()> onHangUp);
    // Ends the relay; the log ends with "end" unless the device hung up. Idempotent.
    void stop();
    bool deviceHungUp() const;

private:
    void run();
    void toDevice(const std::string& bytes);

    int device_;
    int wake_ = -1;
    SessionLogWriter& log_;
    PtyHost* host_ = nullptr;
    std::function<void()> onHangUp_;
    std::thread thread_;
    mutable std::mutex mu_;
    bool hungUp_ = false;
    bool stopped_ = false;
};

}  // namespace KalmoSim

#endif
