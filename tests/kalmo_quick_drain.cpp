// QuickKalmoTesk's drain over a real pseudo-terminal: it discards what waits, ends soon on a
// quiet line, and ends in eClear_USB within its bound on a line that never goes quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QuickKalmoTesk.h"
#include "pty_host.h"
#include "test_support.h"

namespace {

using namespace KalmoLab;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Each case takes under two seconds; past this its line is hung up, which ends any drain at once.
constexpr double kCaseBound = 5.0;

TEST(KalmoQuickDrain, DiscardsStrayBytesAndEndsSoonOnAQuietLine) {
    KalmoSim::PtyHost host;
    ASSERT_TRUE(host.start()) << host.error();
    const TestSupport::Watchdog bound(kCaseBound, [&host] { host.hangUp(); });
    QuickKalmoTesk t;
    t.openUSB(host.path());
    ASSERT_EQ(t.getErrorCode(), eNo_Problem);
    host.inject(std::string(300, '\x55'));
    const Clock::time_point start = Clock::now();
    t.clearUSB();
    const double took = secondsSince(start);
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
    EXPECT_LT(took, 0.25);
    EXPECT_EQ(t.getCPM(), 28u);
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
}

TEST(KalmoQuickDrain, ALineThatNeverGoesQuietEndsInClearUsbWithinTheBound) {
    KalmoSim::LineFaults noisy;
    noisy.noisy = true;
    KalmoSim::PtyHost host(KalmoSim::InstrumentState(), noisy);
    ASSERT_TRUE(host.start()) << host.error();
    const TestSupport::Watchdog bound(kCaseBound, [&host] { host.hangUp(); });
    QuickKalmoTesk t;
    t.openUSB(host.path());
    // The simulator's byte every 20 ms leaves 20 ms to spare against the 40 ms window, which a
    // loaded machine's wake-up delays can use up; a byte every 2 ms keeps the line busy for real.
    std::atomic<bool> chatter{true};
    std::thread chatterer([&] {
        while (chatter) {
            host.inject("\x55");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const Clock::time_point start = Clock::now();
    t.turnOffCPS();
    const double took = secondsSince(start);
    chatter = false;
    chatterer.join();
    EXPECT_EQ(t.getErrorCode(), eClear_USB);
    // The quiet wait's bound, then the base drain's ten bytes.
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 1.6);
}

TEST(KalmoQuickDrain, KeepsTheDevicePathOffStandardOutput) {
    KalmoSim::PtyHost host;
    ASSERT_TRUE(host.start()) << host.error();
    const TestSupport::Watchdog bound(kCaseBound, [&host] { host.hangUp(); });
    testing::internal::CaptureStdout();
    QuickKalmoTesk t;
    t.openUSB(host.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
}

}  // namespace
