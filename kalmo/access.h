// How a command reaches the instrument: on the line, the device locked by kalmo itself, or through
// the kalmod that holds the device. Each command is written once against Access and makes its
// output in one place, whichever way it goes.
//
// Every operation throws Failure (status 1) naming what failed; reach() throws the lock's Failure
// (status 3) when the device is held by anything but a kalmod that answers.
#ifndef KALMO_ACCESS_H
#define KALMO_ACCESS_H

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "configuration.h"
#include "identity.h"
#include "records.h"

namespace Kalmo {

// One line of watch: a record, or a gap and why; or noise between records, which is no line.
struct Beat {
    enum class Kind { Record, Missed, Noise, Paused, Disconnected, Stray };
    Kind kind = Kind::Record;
    std::chrono::system_clock::time_point at;  // the host's time of the record, or when it was due
    unsigned cps = 0;                          // a record's count
    std::optional<unsigned> cpm;               // a record's: the last 60 in a row, once known
    std::size_t strayBytes = 0;                // noise: how many bytes
};

// The heartbeat stopped coming for good: the line hung up, or kalmod ended the stream.
struct HeartbeatLost {
    std::string reason;
};

// The records as they come, from the moment it is made.
class Heartbeat {
public:
    virtual ~Heartbeat() = default;
    // What came by `until` at the latest; maybe less, maybe nothing. The wait runs with `waiting`
    // as the signal mask, so a stop signal ends it at once. Throws HeartbeatLost.
    virtual std::vector<Beat> next(Steady::time_point until, const sigset_t* waiting) = 0;
    // Ends it (on the line: the heartbeat switched off); "" or what failed.
    virtual std::string end() = 0;
};

class Access {
public:
    virtual ~Access() = default;

    virtual Identity identity() = 0;
    virtual std::string serial() = 0;
    virtual unsigned countsPerMinute() = 0;
    virtual unsigned countsPerSecond() = 0;
    virtual double batteryVolts() = 0;
    virtual void configurationImage(Image& image) = 0;
    // As Kalmo::changeConfiguration: what was done.
    virtual std::string changeConfiguration(std::optional<int> saveType,
                                            std::optional<std::uint32_t> address) = 0;
    // The date and time given, or with both empty the host's (UTC with `utc`) once the instrument
    // is ready; what was set.
    virtual std::string setClock(const std::string& date, const std::string& time, bool utc) = 0;
    virtual void pressKey(int key) = 0;
    virtual void powerOff() = 0;
    // `length` bytes (one block at most) from `address`; the Failure's message begins with `step`.
    virtual std::string historyBlock(std::uint32_t address, std::uint32_t length,
                                     const std::string& step) = 0;
    virtual std::unique_ptr<Heartbeat> heartbeat() = 0;
};

// On the line (line_access.cpp).
std::unique_ptr<Access> onTheLine(const std::string& device);
// Through the kalmod that serves `device` (kalmod_module.cpp, then kalmod_access.cpp in kalmo's
// module): nullptr when no runtime file names one, or the one named does not answer, serves
// another device or is not connected to it. Throws Failure when the module cannot be loaded.
std::unique_ptr<Access> throughKalmod(const std::string& device);

// The device `inv` names, on the line; when another program holds it and that is a kalmod that
// answers, through that kalmod.
std::unique_ptr<Access> reach(const Invocation& inv);

}  // namespace Kalmo

#endif
