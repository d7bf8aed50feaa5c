// The heartbeat: records the instrument sends unasked, read with no drain and no command.
#include <gtest/gtest.h>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eClear_USB;
using KalmoLab::eGet_Auto_CPS;
using KalmoLab::eNo_Problem;

namespace {

// An upper limit rather than a delay: the wait is over as soon as the bytes are queued, so a large
// value costs time only when a record is missing.
const auto kRecordWait = std::chrono::milliseconds(5000);

}  // namespace

using DriverHeartbeat = SimFixture<LinkProbe>;

TEST_F(DriverHeartbeat, RecordsAreTakenInOrderWithNoDrainBeforeTurningOn) {
    startAndOpen();
    // Left over from before: turning on does not drain, so the first read takes it.
    const LineWatch& line = waiting(bytes({0x00, 0x09}));
    driver.turnOnCPS();
    // Turning on waits for no reply, so the frame may still be on its way when the call returns.
    // It has to arrive before the byte count below is taken, or it would look like something a
    // read had sent.
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{"<HEARTBEAT1>>"});
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    const std::size_t sentBefore = host->received().size();

    EXPECT_EQ(driver.getAutoCPS(), 9);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    for (long n = 0; n < 2; ++n) {
        // A record is two bytes. Waiting until both are queued keeps the read from running into
        // its own timeout when the instrument is slow.
        ASSERT_TRUE(line.waitQueued(2, kRecordWait)) << "record " << n << " never came";
        EXPECT_EQ(driver.getAutoCPS(), countOf(KalmoSim::heartbeatRecord(n))) << "record " << n;
        EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    }
    EXPECT_EQ(host->received().size(), sentBefore) << "reading a record sends nothing";

    driver.turnOffCPS();
    EXPECT_EQ(waitFramesAfterOpen(2), (std::vector<std::string>{"<HEARTBEAT1>>", "<HEARTBEAT0>>"}));
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

TEST_F(DriverHeartbeat, TurningOffOnAnIdleLineSpendsOneTimeoutAndClearsAnEarlierCode) {
    startAndOpen();
    driver.getHistoryData(0, KalmoLab::kHistory_Data_Maxsize + 1);
    ASSERT_NE(driver.getErrorCode(), eNo_Problem);
    const auto t0 = Clock::now();
    driver.turnOffCPS();
    // The limit sits at 0.45 s for one timeout, half of the 0.9 s used below where a read must
    // spend two.
    EXPECT_GE(secondsSince(t0), 0.45) << "turning off drains the line";
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

TEST_F(DriverHeartbeat, TurningOffOnANeverQuietLineLeavesClearUsb) {
    // With a line that never falls silent the drain cannot finish, and its failure must remain as
    // the final code after turning off.
    KalmoSim::LineFaults faults;
    faults.noisy = true;
    startAndOpen(KalmoSim::InstrumentState(), faults);
    driver.turnOffCPS();
    EXPECT_EQ(driver.getErrorCode(), eClear_USB);
}

using DriverAutoCps = SimFixture<QuietDriver>;

TEST_F(DriverAutoCps, NothingArrivingFailsAfterTwoTimeoutsThenTheNextReadSucceeds) {
    startAndOpen();
    const auto t0 = Clock::now();
    EXPECT_EQ(driver.getAutoCPS(), 0);
    EXPECT_GE(secondsSince(t0), 0.9);
    EXPECT_EQ(driver.getErrorCode(), eGet_Auto_CPS);

    // As a plain 16-bit number 80 2A would be 32810. The expected 42 is 0x2A alone, so the top bit
    // of the first byte is not part of the count.
    host->inject(bytes({0x80, 0x2A}));
    EXPECT_EQ(driver.getAutoCPS(), 42);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem) << "each read reports its own outcome";
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{});
}

TEST_F(DriverAutoCps, HalfARecordIsLostAndTheNextReadPairsWhatFollows) {
    startAndOpen();
    // The failed read uses up this byte. Had it been kept, the next count would pair 01 with 02
    // instead of 02 with 03.
    host->inject(bytes({0x01}));
    EXPECT_EQ(driver.getAutoCPS(), 0);
    EXPECT_EQ(driver.getErrorCode(), eGet_Auto_CPS);
    host->inject(bytes({0x02, 0x03, 0x04, 0x05}));
    EXPECT_EQ(driver.getAutoCPS(), countOf(0x02, 0x03));
    // Nothing new is injected between the two reads, so this one succeeds only if the first took
    // exactly two of the four bytes.
    EXPECT_EQ(driver.getAutoCPS(), countOf(0x04, 0x05));
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}
