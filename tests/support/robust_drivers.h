// What the robustness tests share: a driver that opens without the handshake (so a test's first
// command is its own), a load that drains only for its first writes, and the clock.
#ifndef KALMOTESK_TESTS_ROBUST_DRIVERS_H
#define KALMOTESK_TESTS_ROBUST_DRIVERS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KalmoTesk.h"

namespace RobustTest {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One drain on an idle line, and one reply byte that never comes: the unit of every time bound.
constexpr double kTimeout = 0.5;

// The real drain and the real exchange everywhere, but openUSB skips the version and the
// configuration reads, and a load drains before its first loadDrains writes only (each drain of an
// idle line costs 0.5 s, so 256 of them turn one update into two minutes).
class LineDriver : public KalmoLab::KalmoTesk {
public:
    explicit LineDriver(bool handshake = false, std::uint32_t loadDrains = 256)
        : handshake_(handshake), loadDrains_(loadDrains) {}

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
        drainsInLoad_ = 0;
        KalmoTesk::loadConfigurationData();
        loading_ = false;
    }
    void clearUSB() override {
        if (loading_ && drainsInLoad_++ >= loadDrains_)
            return;
        KalmoTesk::clearUSB();
    }

private:
    bool handshake_;
    std::uint32_t loadDrains_;
    bool opening_ = false;
    bool loading_ = false;
    std::uint32_t drainsInLoad_ = 0;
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
