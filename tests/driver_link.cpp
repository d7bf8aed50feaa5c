// The exchange: drain, send, fixed-length read, on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <future>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eClear_USB;
using KalmoLab::eNo_Problem;

namespace {

// The serial number the instrument answers with, as raw bytes.
std::string serialBytes() {
    // Read from a default-constructed state, which is what the tests comparing against this string
    // start the instrument with, so the expectation follows that default.
    KalmoSim::InstrumentState state;
    return std::string(state.serial.begin(), state.serial.end());
}

// The first byte is the high one: 0x12 and 0x34 make getCPM() return 0x1234. The casts are needed
// because braces do not allow an int to narrow to a byte.
KalmoSim::InstrumentState stateWithCpm(int first, int second) {
    KalmoSim::InstrumentState state;
    state.cpmRecord = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
    return state;
}

// Does nothing on purpose. Having a handler installed is enough to replace SIGUSR1's default
// action, which would end the test process, and to make a blocked read return early.
extern "C" void interruptOnly(int) {}

}  // namespace

// The real drain, for the cases that are about it.
using DriverDrain = SimFixture<LinkProbe>;

// The drain ends at its first read that times out, after about 0.5 s. The bounds allow for timer
// slack, yet 0.95 stays below the 1.0 s that two timeouts would cost.
TEST_F(DriverDrain, IdleLineCostsOneTimeoutBeforeTheSend) {
    startAndOpen();
    char reply[2] = {0, 0};
    const auto t0 = Clock::now();
    driver.communicate("<GETCPM>>", reply, 2);
    const double elapsed = secondsSince(t0);
    EXPECT_GE(elapsed, 0.45);
    EXPECT_LT(elapsed, 0.95) << "more than one drain timeout";
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{"<GETCPM>>"});
}

// Guards against a drain being skipped once the line is known to be idle: two timeouts are
// nominally 1.0 s, and 0.9 leaves some slack.
TEST_F(DriverDrain, TwoExchangesEachSpendADrainTimeout) {
    startAndOpen();
    char reply[2];
    const auto t0 = Clock::now();
    driver.communicate("<GETCPM>>", reply, 2);
    driver.communicate("<GETCPM>>", reply, 2);
    EXPECT_GE(secondsSince(t0), 0.9);
}

// If the stray bytes survived, 0x7E and 0x7F would be taken as the reply and decoded as 0x3E7F, as
// the top two bits of a count are dropped.
TEST_F(DriverDrain, StaleBytesAreDiscardedBeforeTheCommand) {
    startAndOpen(stateWithCpm(0x12, 0x34));
    waiting(bytes({0x7E, 0x7F, 0x00}));
    EXPECT_EQ(driver.getCPM(), 0x1234);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

namespace {

// Bytes waiting before a drain: the exchange's own drain (an empty command sends nothing) and the
// one that follows the heartbeat's switch-off both take ten at the most.
struct WaitingCase : TestSupport::Named {
    int waiting;
    bool heartbeatOff;  // else an exchange with an empty command and no reply
    KalmoLab::tesk_error_t code;
    // Bytes still queued afterwards: of twelve waiting, ten are taken and two stay.
    int left;
};

}  // namespace

using DriverDrainWaiting = SimTable<WaitingCase, LinkProbe>;

// A drain succeeds only when one of its ten reads finds nothing. With nine bytes waiting the tenth
// read times out and the line counts as quiet; with twelve, all ten reads return a byte and the
// drain fails.
TEST_P(DriverDrainWaiting, TakesTenBytesAtTheMostAndFailsWhenTheLineDoesNotGoQuiet) {
    const WaitingCase& c = GetParam();
    startAndOpen();
    std::string stray;
    for (int i = 1; i <= c.waiting; ++i)
        stray.push_back(static_cast<char>(i));
    const LineWatch& line = waiting(stray);
    if (c.heartbeatOff) {
        driver.turnOffCPS();
    } else {
        // With no command and no reply length only the drain is left, so its error code survives.
        // A send would reset it.
        driver.communicate("", nullptr, 0);
    }
    EXPECT_EQ(driver.getErrorCode(), c.code);
    EXPECT_EQ(line.queued(), c.left);
    // The heartbeat frame goes out before its drain, so it is expected even in the row where that
    // drain fails.
    const std::vector<std::string> sent =
        c.heartbeatOff ? std::vector<std::string>{"<HEARTBEAT0>>"} : std::vector<std::string>{};
    EXPECT_EQ(waitFramesAfterOpen(sent.size()), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Drains, DriverDrainWaiting,
    testing::Values(WaitingCase{"exchange_twelve_waiting", 12, false, eClear_USB, 2},
                    WaitingCase{"exchange_nine_waiting_then_quiet", 9, false, eNo_Problem, 0},
                    WaitingCase{"heartbeat_off_twelve_waiting", 12, true, eClear_USB, 2},
                    WaitingCase{"heartbeat_off_nine_waiting_then_quiet", 9, true, eNo_Problem, 0}),
    TestSupport::RowName());

TEST_F(DriverDrain, FollowingSendClearsTheDrainFailure) {
    startAndOpen(stateWithCpm(0x00, 0x2A));
    // Ten bytes use up all ten reads, so the drain fails without having seen silence. They also
    // leave the line empty, which is why the reply that follows is read intact.
    waiting(std::string(10, '\x55'));
    char reply[2] = {0, 0};
    driver.communicate("<GETCPM>>", reply, 2);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(std::string(reply, 2), bytes({0x00, 0x2A}));
}

// The first exchange sends nothing and so keeps the drain's code, while the second one's send
// clears it. The reply's content is left unchecked, since noise can be mixed into it.
TEST_F(DriverDrain, NeverQuietLineFailsTheDrainThenTheSendResetsIt) {
    KalmoSim::LineFaults faults;
    faults.noisy = true;
    start(KalmoSim::InstrumentState(), faults);
    driver.openUSB(host->path());
    driver.communicate("", nullptr, 0);
    EXPECT_EQ(driver.getErrorCode(), eClear_USB);
    char reply[2];
    const auto t0 = Clock::now();
    driver.communicate("<GETCPM>>", reply, 2);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_LT(secondsSince(t0), 5.0) << "a drain is bounded at ten reads";
}

using DriverLink = SimFixture<QuietDriver>;

// The bytes are injected before the call and must still be there for the read, so this case
// depends on the fixture's driver not draining them away.
TEST_F(DriverLink, EmptyCommandReadsWithoutSending) {
    startAndOpen();
    // Opening has already sent its handshake, so the count is compared with this starting value
    // and not with zero.
    const std::size_t receivedBefore = host->received().size();
    host->inject(bytes({0x00, 0xC3}));
    char reply[2] = {'x', 'x'};
    driver.communicate("", reply, 2);
    EXPECT_EQ(std::string(reply, 2), bytes({0x00, 0xC3}));
    EXPECT_EQ(host->received().size(), receivedBefore);
}

TEST_F(DriverLink, ZeroLengthSendsWithoutReading) {
    startAndOpen(stateWithCpm(0x01, 0x02));
    driver.communicate("<GETCPM>>", nullptr, 0);
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{"<GETCPM>>"});
    // The reply was left on the line, so the next read finds it.
    char reply[2] = {0, 0};
    // Reads directly, without a new exchange, so no second command is sent that could produce
    // these bytes.
    driver.readCmdReturn(reply, 2);
    EXPECT_EQ(std::string(reply, 2), bytes({0x01, 0x02}));
}

TEST_F(DriverLink, SendWritesEveryByteIncludingZeros) {
    startAndOpen();
    const std::string cmd = frameOf("WCFG", {0x00, 0x00});
    // One opening bracket, four letters, two zero bytes and two closing brackets make nine. The
    // check makes sure the test's own string was not cut at the first zero.
    ASSERT_EQ(cmd.size(), 9u);
    driver.sendCmd(cmd);
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{cmd});
}

TEST_F(DriverLink, SendResetsTheErrorCode) {
    startAndOpen();
    // Asking for one byte more than the maximum is a quick way to get an error code set, so that
    // the reset has something to clear.
    driver.getHistoryData(0, KalmoLab::kHistory_Data_Maxsize + 1);
    ASSERT_NE(driver.getErrorCode(), eNo_Problem);
    driver.sendCmd("<HEARTBEAT0>>");
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

TEST_F(DriverLink, ReplyOneByteShortFailsAfterExactlyLengthAttempts) {
    // The second byte comes after one read timeout; a third attempt would still catch it.
    KalmoSim::LineFaults faults;
    // One byte, then 800 ms of silence. The second attempt gives up at about 500 ms and the
    // reading ends; a third would have waited until about 1000 ms and caught the byte.
    faults.gap["GETCPM"] = {1, 800};
    startAndOpen(stateWithCpm(0x05, 0x06), faults);
    EXPECT_EQ(driver.getCPM(), 0);
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_CPM);
    char late = 0;
    // A single attempt is enough here: about 300 ms of the pause remain, less than the 500 ms
    // timeout.
    driver.readCmdReturn(&late, 1);
    EXPECT_EQ(late, 0x06) << "the late byte stayed on the line";
}

TEST_F(DriverLink, GapInsideAReplyKeepsTheReadPosition) {
    KalmoSim::LineFaults faults;
    // The 700 ms pause outlasts one 500 ms timeout but not two, so exactly one of the seven
    // attempts is lost.
    faults.gap["GETSERIAL"] = {3, 700};
    startAndOpen(KalmoSim::InstrumentState(), faults);
    std::string reply(7, '#');
    driver.communicate("<GETSERIAL>>", &reply[0], 7);
    // Three bytes, one timeout, then the next three in place; the last attempt is spent.
    EXPECT_EQ(reply, serialBytes().substr(0, 6) + "#");
}

TEST_F(DriverLink, ReadErrorNeverMovesTheWritePositionBack) {
    // A signal makes the read that waits inside the reply's pause fail with -1; the rest still
    // comes.
    struct sigaction interrupt {};
    interrupt.sa_handler = interruptOnly;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no restart: the read itself must fail
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);
    KalmoSim::LineFaults faults;
    // At 400 ms the pause is shorter than the read timeout, so without the signal no attempt would
    // be lost. The missing last byte therefore comes from the interrupted read.
    faults.gap["GETSERIAL"] = {3, 400};
    startAndOpen(KalmoSim::InstrumentState(), faults);
    std::string reply(7, '#');
    std::thread exchange([&] { driver.communicate("<GETSERIAL>>", &reply[0], 7); });
    host->waitForFrames(openFrames + 1, std::chrono::milliseconds(3000));
    // Gives the first three bytes time to be read and the next read time to block, while staying
    // well inside the 400 ms pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Aimed at the exchange's own thread, because a signal sent to the process could be handled by
    // another thread and leave the read undisturbed.
    pthread_kill(exchange.native_handle(), SIGUSR1);
    exchange.join();
    sigaction(SIGUSR1, &previous, nullptr);
    // The failed read spent an attempt, so the last byte is not read; nothing was overwritten.
    EXPECT_EQ(reply, serialBytes().substr(0, 6) + "#");
}

TEST_F(DriverLink, HangUpMidReplyKeepsWhatArrivedAndEndsTheRead) {
    KalmoSim::LineFaults faults;
    // The pause is far longer than the test needs, so the hang-up comes before the second byte.
    faults.gap["GETSERIAL"] = {1, 5000};
    startAndOpen(KalmoSim::InstrumentState(), faults);
    std::string reply(7, '#');
    auto exchange =
        std::async(std::launch::async, [&] { driver.communicate("<GETSERIAL>>", &reply[0], 7); });
    host->waitForFrames(openFrames + 1, std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->hangUp();
    // The wait turns an endless read into a failure message. The buffer is declared before the
    // future, so it outlives the task even when this assertion leaves the test early.
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "reads on a hung-up line must end";
    EXPECT_EQ(reply, serialBytes().substr(0, 1) + "######");
}

TEST_F(DriverLink, HangUpMidReplyIsAShortReply) {
    // One byte arrives, then six failing reads: counted as missing bytes, never as negative ones.
    KalmoSim::LineFaults faults;
    faults.gap["GETSERIAL"] = {1, 5000};
    startAndOpen(KalmoSim::InstrumentState(), faults);
    // Differs from the empty string of a failed reading, so the later check proves that the call
    // assigned its result.
    std::string serial = "unset";
    auto reading = std::async(std::launch::async, [&] { serial = driver.getSerialNumber(); });
    host->waitForFrames(openFrames + 1, std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->hangUp();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(serial, "");
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_Serial_Number);
    // The line stays dead, so a different reading fails too and must replace the serial number's
    // code with its own.
    EXPECT_EQ(driver.getVersion(), "invalidinvalid");
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_Version);
}

TEST_F(DriverLink, HangUpBeforeTheAnswerFailsTheReading) {
    KalmoSim::LineFaults faults;
    // The open uses two commands, so the handshake still succeeds and the first reading after it
    // meets the hang-up.
    faults.hangupAfter = 2;
    startAndOpen(KalmoSim::InstrumentState(), faults);
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    const auto t0 = Clock::now();
    EXPECT_EQ(driver.getSerialNumber(), "");
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_Serial_Number);
    EXPECT_EQ(driver.getCPM(), 0);
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_CPM);
    // A loose bound that only shows the failing reads come to an end.
    EXPECT_LT(secondsSince(t0), 30.0);
}
