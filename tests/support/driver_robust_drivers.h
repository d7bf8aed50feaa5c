// What the robustness tests share: a driver that opens without the handshake (so a test's first
// command is its own), a load that drains for real only in a window of its writes, and the clock.
#ifndef KALMOTESK_TESTS_DRIVER_ROBUST_DRIVERS_H
#define KALMOTESK_TESTS_DRIVER_ROBUST_DRIVERS_H

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KalmoTesk.h"
#include "test_support.h"

namespace RobustTest {

using TestSupport::Clock;
using TestSupport::secondsSince;

// One drain on an idle line, and one reply byte that never comes: the unit of every time bound.
constexpr double kTimeout = 0.5;
// A read timeout is counted in clock ticks and overshoots its half second by a few milliseconds.
constexpr double kTimeoutOvershoot = 1.05;
// What a busy machine may add to a call beyond its timeouts.
constexpr double kSlack = 1.5;

// Which writes of a load drain the line for real: those from `from` up to `to`. Each drain of an
// idle line costs 0.5 s, so 256 of them turn one load into two minutes; the others either skip
// the drain (the line is known to be clean) or, with `takeWaiting`, take what already waits and
// stop at 20 ms of quiet, so a load can be checked one window of real drains at a time.
struct LoadDrains {
    std::uint32_t from = 0;
    std::uint32_t to = 256;
    bool takeWaiting = false;
};

// The real drain and the real exchange everywhere, but openUSB skips the version and the
// configuration reads, and a load drains for real only as LoadDrains says.
class LineDriver : public KalmoLab::KalmoTesk {
public:
    explicit LineDriver(bool handshake = false, LoadDrains drains = LoadDrains())
        : handshake_(handshake), drains_(drains) {}

    void openUSB(std::string port) override {
        opening_ = true;
        KalmoTesk::openUSB(port);
        opening_ = false;
    }
    std::string getVersion() override {
        if (opening_ && !handshake_)
            return "KalmoTesk 4.20";
        return KalmoTesk::getVersion();
    }
    void getConfigurationData() override {
        if (opening_ && !handshake_)
            return;
        KalmoTesk::getConfigurationData();
    }
    void loadConfigurationData() override {
        loading_ = true;
        writesInLoad_ = 0;
        KalmoTesk::loadConfigurationData();
        loading_ = false;
    }
    void clearUSB() override {
        if (loading_) {
            const std::uint32_t write = writesInLoad_++;
            if (write < drains_.from || write >= drains_.to) {
                if (drains_.takeWaiting)
                    takeWaiting();
                return;
            }
        }
        KalmoTesk::clearUSB();
    }

private:
    void takeWaiting() {
        pollfd line{lineDescriptor(), POLLIN, 0};
        char byte;
        while (::poll(&line, 1, 20) > 0 && ::read(lineDescriptor(), &byte, 1) == 1) {
        }
    }

    bool handshake_;
    LoadDrains drains_;
    bool opening_ = false;
    bool loading_ = false;
    std::uint32_t writesInLoad_ = 0;
};

// The serial number as the instrument's seven bytes read in lower-case hexadecimal, written
// independently of the driver's own formatting.
inline std::string hexOf(const std::array<std::uint8_t, 7>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

}  // namespace RobustTest

#endif
