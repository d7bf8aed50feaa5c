// QuickKalmoTesk's checked exchanges over a real pseudo-terminal: a reply with a stray byte around
// it is asked for again and never decoded, a reply that stops ends after one silence, a hang-up is
// told apart, and the error code is always the one of the last operation, checked or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "QuickKalmoTesk.h"
#include "pty_host.h"
#include "test_support.h"

namespace {

using namespace KalmoLab;
using Clock = std::chrono::steady_clock;

std::size_t countOf(const std::vector<std::string>& frames, const std::string& frame) {
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), frame));
}

// An opened driver on a simulator with the given faults (applied from the first command on).
struct KalmoQuickChecks : ::testing::Test {
    void open(KalmoSim::LineFaults faults = {}, KalmoSim::InstrumentFaults own = {}) {
        auto made = std::make_unique<KalmoSim::PtyHost>(KalmoSim::InstrumentState(), faults, own);
        ASSERT_TRUE(made->start()) << made->error();
        {
            std::lock_guard<std::mutex> lock(hostMu);
            host = std::move(made);
        }
        t.openUSB(host->path());
    }
    std::mutex hostMu;
    std::unique_ptr<KalmoSim::PtyHost> host;
    QuickKalmoTesk t;
    // The slowest case takes under five seconds. Last, so it is disarmed before the line goes;
    // a hang-up makes every read return at once.
    TestSupport::Watchdog bound{20.0, [this] {
                                    std::lock_guard<std::mutex> lock(hostMu);
                                    if (host)
                                        host->hangUp();
                                }};
};

TEST_F(KalmoQuickChecks, ACountWithAStrayAheadOfEveryReplyIsNeverDecoded) {
    KalmoSim::LineFaults f;
    f.stray["GETCPM"] = 0;
    open(f);
    ASSERT_EQ(t.getErrorCode(), eNo_Problem);
    // Decoded, 0x55 0x00 would be 5376.
    EXPECT_EQ(t.getCPM(), 0u);
    EXPECT_EQ(t.getErrorCode(), eGet_CPM);
    EXPECT_EQ(t.lineTrouble(), LineTrouble::Noisy);
    EXPECT_EQ(countOf(host->frames(), "<GETCPM>>"), static_cast<std::size_t>(kTries));
    // The next reading has a clean line again.
    EXPECT_EQ(t.getBatteryVoltage(), 4.2f);
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
    EXPECT_EQ(t.lineTrouble(), LineTrouble::None);
}

TEST_F(KalmoQuickChecks, AStrayOnceCostsOneMoreExchange) {
    KalmoSim::LineFaults f;
    f.stray["GETSERIAL"] = 7;
    f.strayTimes = 1;
    open(f);
    EXPECT_EQ(t.getSerialNumber(), "4b54201905a73c");
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
    EXPECT_EQ(countOf(host->frames(), "<GETSERIAL>>"), 2u);
}

TEST_F(KalmoQuickChecks, ABlockThatStopsEndsAfterOneSilenceATry) {
    KalmoSim::LineFaults f;
    f.shortReply["SPIR"] = 100;
    open(f);
    const Clock::time_point start = Clock::now();
    t.getHistoryData(0, kHistory_Data_Maxsize);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(t.getErrorCode(), eGet_History_Data);
    EXPECT_EQ(t.lineTrouble(), LineTrouble::Silent);
    EXPECT_NE(t.getHistoryData(0, kHistory_Data_Maxsize + 1), nullptr);
    EXPECT_EQ(t.getErrorCode(), eHistory_Length_Exceeded);
    // Three tries of half a second of silence and a second of quiet between them; a timeout a
    // missing byte would be 3 x 3996 x 0.5 s.
    EXPECT_LT(took, 4.5);
}

TEST_F(KalmoQuickChecks, AHangUpIsToldApartFromSilence) {
    open();
    host->hangUp();
    EXPECT_EQ(t.getCPS(), 0u);
    EXPECT_EQ(t.getErrorCode(), eGet_CPS);
    EXPECT_EQ(t.lineTrouble(), LineTrouble::HungUp);
    EXPECT_TRUE(t.lineHungUp());
}

TEST_F(KalmoQuickChecks, TheCodeIsTheLastOperationsWhetherCheckedOrNot) {
    KalmoSim::LineFaults f;
    f.stray["GETCPM"] = 1;
    open(f);
    t.getCPM();
    ASSERT_EQ(t.getErrorCode(), eGet_CPM);
    t.sendKey(eKey_2);
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
    t.getCPM();
    ASSERT_EQ(t.getErrorCode(), eGet_CPM);
    // Refused unsent by KalmoTesk itself: its code, not the failed count's.
    t.setDate("03");
    EXPECT_EQ(t.getErrorCode(), eSet_Day);
    t.getCPM();
    t.turnOnCPS();
    EXPECT_EQ(t.getErrorCode(), eNo_Problem);
}

TEST_F(KalmoQuickChecks, AWriteBackStopsAtTheFirstWriteNotAcknowledgedAndSendsNoCommit) {
    KalmoSim::InstrumentFaults own;
    own.refuseCfgWriteFrom = 100;
    open({}, own);
    unsigned char image[256];
    ASSERT_TRUE(t.readConfigurationImage(image));
    image[32] = 3;
    const ImageWrite w = t.writeConfigurationImage(image);
    EXPECT_EQ(t.getErrorCode(), eWrite_Cfg_Data);
    EXPECT_TRUE(w.eraseSent && w.erased);
    EXPECT_EQ(w.written, 100u);
    EXPECT_TRUE(w.writeSent);
    EXPECT_FALSE(w.commitSent || w.committed);
    EXPECT_EQ(countOf(host->frames(), "<CFGUPDATE>>"), 0u);
    // The image is the driver's all the same: what the caller meant.
    EXPECT_EQ(t.getSaveDataType(), eSave_CPH);
}

}  // namespace
