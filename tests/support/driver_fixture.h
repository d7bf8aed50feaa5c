// What the driver tests share: derived drivers that reach the exchange primitives or skip the
// drain, frames, the count and byte-order oracles, a view of the line's input queue, and a fixture
// that puts a virtual instrument on a pseudo-terminal and opens the driver on it.
#ifndef KALMOTESK_TESTS_DRIVER_FIXTURE_H
#define KALMOTESK_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KalmoTesk.h"
#include "pty_host.h"
#include "test_support.h"

namespace DriverTest {

using TestSupport::bytes;
using TestSupport::Clock;
using TestSupport::descriptorsOn;
using TestSupport::secondsSince;

// Opens the protected exchange primitives to the tests.
class LinkProbe : public KalmoLab::KalmoTesk {
public:
    using KalmoTesk::communicate;
    using KalmoTesk::readCmdReturn;
    using KalmoTesk::sendCmd;
};

// Skips the drain, so an exchange costs no idle-line timeout where the drain is not under test.
class QuietDriver : public LinkProbe {
public:
    void clearUSB() override {}
};

// One whole command as the instrument receives it.
inline std::string frame(const std::string& name, const std::string& params = std::string()) {
    return "<" + name + params + ">>";
}

inline std::string frameOf(const std::string& name, std::initializer_list<int> params) {
    return frame(name, bytes(params));
}

// The three low-order bytes of value as this host keeps them in memory: the compiler's byte order
// and a copy of a real integer, independent of the driver's own run-time probe.
inline std::array<unsigned char, 3> hostOrderBytes(std::uint32_t value) {
    unsigned char memory[4];
    std::memcpy(memory, &value, sizeof memory);
    constexpr bool bigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    if (bigEndianHost)
        return {{memory[1], memory[2], memory[3]}};
    return {{memory[0], memory[1], memory[2]}};
}

// A count record as the instrument means it: the top two bits of the first byte are not counted.
inline std::uint16_t countOf(std::uint8_t first, std::uint8_t second) {
    return static_cast<std::uint16_t>(((first & 0x3F) << 8) | second);
}

inline std::uint16_t countOf(const std::vector<std::uint8_t>& record) {
    return countOf(record.at(0), record.at(1));
}

// A second, reading-free look at the line: the tty input queue is shared by every descriptor on it,
// so FIONREAD tells how many bytes wait for the driver without taking any.
class LineWatch {
public:
    explicit LineWatch(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~LineWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    int queued() const {
        int n = -1;
        if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0)
            return -1;
        return n;
    }
    // True once at least n bytes wait, false when the timeout passed first.
    bool waitQueued(int n, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (queued() < n) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    int fd_;
};

// No driver case is worth more than a handful of read timeouts and one five-second gap; a
// driver that waits longer (a wrong length turns into thousands of timeouts) fails here instead.
constexpr double kCaseBound = 10.0;

// A virtual instrument on a pseudo-terminal and a driver of type Driver for it. Every line the
// test starts is hung up when the test outlives kCaseBound, so whatever the driver does, the
// case ends within it.
template <class Driver = QuietDriver>
class SimFixture : public ::testing::Test {
protected:
    void start(KalmoSim::InstrumentState state = KalmoSim::InstrumentState(),
               KalmoSim::LineFaults faults = KalmoSim::LineFaults(),
               KalmoSim::InstrumentFaults instrumentFaults = KalmoSim::InstrumentFaults()) {
        host = &another(state, faults, instrumentFaults);
    }
    // A started instrument of the test's own besides host, on a line of its own.
    KalmoSim::PtyHost& another(
        KalmoSim::InstrumentState state = KalmoSim::InstrumentState(),
        KalmoSim::LineFaults faults = KalmoSim::LineFaults(),
        KalmoSim::InstrumentFaults instrumentFaults = KalmoSim::InstrumentFaults()) {
        auto started = std::make_unique<KalmoSim::PtyHost>(state, faults, instrumentFaults);
        if (!started->start())
            throw std::runtime_error("virtual instrument did not start: " + started->error());
        std::lock_guard<std::mutex> lock(hostsMu_);
        hosts_.push_back(std::move(started));
        return *hosts_.back();
    }
    // openUSB makes two exchanges of its own; later checks look only at what came after them.
    void open() {
        driver.openUSB(host->path());
        openFrames = host->frames().size();
    }
    void startAndOpen(KalmoSim::InstrumentState state = KalmoSim::InstrumentState(),
                      KalmoSim::LineFaults faults = KalmoSim::LineFaults(),
                      KalmoSim::InstrumentFaults instrumentFaults = KalmoSim::InstrumentFaults()) {
        start(state, faults, instrumentFaults);
        open();
    }
    std::vector<std::string> framesAfterOpen() const {
        std::vector<std::string> all = host->frames();
        if (all.size() <= openFrames)
            return {};
        return std::vector<std::string>(all.begin() + static_cast<long>(openFrames), all.end());
    }
    // After readings that must succeed: no error, and `frames` were all they sent.
    void expectSucceededSending(const std::vector<std::string>& frames) const {
        EXPECT_EQ(driver.getErrorCode(), KalmoLab::eNo_Problem);
        EXPECT_EQ(framesAfterOpen(), frames);
    }
    // Opens on an instrument that never answers "<GETCPM>>" and reads it once, so the driver's last
    // outcome is eGet_CPM: what follows shows whether an operation touches that code.
    void startAndOpenAfterAFailedReading(
        KalmoSim::InstrumentState state = KalmoSim::InstrumentState()) {
        KalmoSim::LineFaults faults;
        faults.shortReply["GETCPM"] = 0;
        startAndOpen(state, faults);
        driver.getCPM();
        if (driver.getErrorCode() != KalmoLab::eGet_CPM)
            ADD_FAILURE() << "the reading that should fail did not";
    }
    // For commands with no reply: waits for n frames after the opening ones.
    std::vector<std::string> waitFramesAfterOpen(std::size_t n) const {
        host->waitForFrames(openFrames + n, std::chrono::milliseconds(3000));
        return framesAfterOpen();
    }
    // Puts bytes on the line as the instrument would and waits until all of them wait for the
    // driver; the view then tells how many of them the driver left.
    const LineWatch& waiting(const std::string& stray) {
        watch_ = std::make_unique<LineWatch>(host->path());
        const int before = watch_->queued();
        host->inject(stray);
        if (!watch_->waitQueued(before + static_cast<int>(stray.size()),
                                std::chrono::milliseconds(2000)))
            ADD_FAILURE() << "the injected bytes never reached the line";
        return *watch_;
    }
    // The configuration image as the driver holds it, seen through the 256 writes of a load.
    std::vector<int> imageThroughLoad() {
        std::size_t before = host->frames().size();
        driver.loadConfigurationData();
        std::vector<std::string> all = host->frames();
        std::vector<int> image;
        for (std::size_t i = before; i < all.size(); ++i) {
            const std::string& f = all[i];
            if (f.size() != 9 || f.compare(0, 5, "<WCFG") != 0)
                continue;
            if (static_cast<unsigned char>(f[5]) != image.size())
                break;
            image.push_back(static_cast<unsigned char>(f[6]));
        }
        return image;
    }

private:
    std::mutex hostsMu_;
    std::vector<std::unique_ptr<KalmoSim::PtyHost>> hosts_;
    // After the lines it hangs up, so it is disarmed before they go.
    TestSupport::Watchdog watchdog_{kCaseBound, [this] {
                                        std::lock_guard<std::mutex> lock(hostsMu_);
                                        for (const auto& h : hosts_)
                                            h->hangUp();
                                    }};
    std::unique_ptr<LineWatch> watch_;

protected:
    KalmoSim::PtyHost* host = nullptr;  // the line the driver opens; owned with the others
    Driver driver;
    std::size_t openFrames = 0;
};

// A table's fixture: the instrument and the driver, and one row of Row for each case.
template <class Row, class Driver = QuietDriver>
class SimTable : public SimFixture<Driver>, public ::testing::WithParamInterface<Row> {};

}  // namespace DriverTest

#endif
