// The whole exercise, end to end: the real kalmotesk binary walks through the real kalmotesk-sim
// over a pseudo-terminal, standard input at end of file unless a case types at the pauses. Each
// case's exact standard output and the exact command stream the instrument received are golden
// files in tests/golden/walk/. A walk takes minutes of protocol time (about 280 exchanges of at
// least one idle-line timeout, sixteen one-second sleeps), so every case is a test of its own and
// ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_runner.h"
#include "test_support.h"

namespace {

std::string walkFile(const std::string& scenario, const char* kind) {
    return "walk/" + scenario + kind;
}

std::string goldenTranscript(const std::string& scenario) {
    return E2e::golden(walkFile(scenario, ".out"));
}

std::string goldenFrames(const std::string& scenario) {
    return E2e::golden(walkFile(scenario, ".frames"));
}

// Standard output must be the path line the driver echoes, then exactly the given transcript.
void expectTranscript(const std::string& out, const std::string& transcript) {
    const std::string path = E2e::firstLine(out);
    EXPECT_TRUE(E2e::isPseudoTerminalPath(path)) << "first line: " << path;
    EXPECT_EQ(out, path + "\n" + transcript);
}

// The same, with the transcript from (or, when updating, into) the scenario's golden file.
void expectGoldenTranscript(const std::string& out, const std::string& scenario) {
    const std::string path = E2e::firstLine(out);
    EXPECT_TRUE(E2e::isPseudoTerminalPath(path)) << "first line: " << path;
    E2e::expectGolden(walkFile(scenario, ".out"), E2e::afterFirstLine(out));
}

// Status 0: every step succeeded; 3: the walk ran and some step reported an error.
void expectWalkEndedByItself(const E2e::Outcome& run, int status) {
    EXPECT_FALSE(run.killed) << "still running after " << run.seconds << " s";
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, "");
}

TEST(E2eWalk, WorkingInstrumentGivesTheGoldenTranscriptAndCommandStream) {
    E2e::SimulatedWalk walk({});

    const E2e::Outcome run = walk.run();

    expectWalkEndedByItself(run, 0);
    expectGoldenTranscript(run.out, "Working");
    E2e::expectGolden(walkFile("Working", ".frames"), walk.frameLog());
}

// Where a step's text begins in a transcript: the nth occurrence of marker; no marker is the end.
struct Step {
    const char* marker;
    int nth;
};

std::size_t positionOf(const std::string& text, const Step& step) {
    if (step.marker == nullptr)
        return text.size();
    std::size_t at = 0;
    for (int seen = 0; seen < step.nth; ++seen) {
        at = text.find(step.marker, seen == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            return text.size();
    }
    return at;
}

std::string section(const std::string& text, const Step& from, const Step& to) {
    const std::size_t begin = positionOf(text, from);
    const std::size_t end = std::max(begin, positionOf(text, to));
    return text.substr(begin, end - begin);
}

// The every-reply-missing walk (the instrument answers the version and the configuration, then
// nothing) takes ten minutes whole, four 256-byte reads of 128 s each. No case runs it whole: each
// window case lets the instrument answer or hang up around one stretch of it, and that stretch of
// its transcript must read as in the whole walk, walk/EveryReplyMissing.out.
const char kEveryReplyMissing[] = "EveryReplyMissing";

struct Window {
    Step from;
    Step to;
};

// A fault, or a window of the every-reply-missing walk, with its golden transcript and frames.
struct FaultCase : TestSupport::Named {
    std::vector<std::string> faults;
    const char* transcript;  // the golden files' scenario names
    const char* frames;
    int status;
    bool isWindow;
    Window window;
};

FaultCase fault(const char* name, std::vector<std::string> faults, const char* transcript,
                const char* frames, int status) {
    return FaultCase{{name}, std::move(faults), transcript, frames, status, false, {}};
}

FaultCase windowOfEveryReplyMissing(const char* name, std::vector<std::string> faults,
                                    Window window) {
    return FaultCase{{name}, std::move(faults), name, name, 3, true, window};
}

class WalkWithFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WalkWithFault, ChangesOnlyTheAffectedSteps) {
    const FaultCase& c = GetParam();
    E2e::SimulatedWalk walk(c.faults);

    const E2e::Outcome run = walk.run();

    expectWalkEndedByItself(run, c.status);
    expectGoldenTranscript(run.out, c.transcript);
    const std::string frames = walk.frameLog();
    E2e::expectGolden(walkFile(c.frames, ".frames"), frames);
    if (c.isWindow) {
        const std::string whole =
            section(goldenTranscript(kEveryReplyMissing), c.window.from, c.window.to);
        EXPECT_FALSE(whole.empty()) << "the window's steps are not in the whole walk";
        EXPECT_EQ(section(E2e::afterFirstLine(run.out), c.window.from, c.window.to), whole)
            << "this window's steps must read as in the whole every-reply-missing walk";
        // Up to the hang-up the instrument receives what it receives in the whole walk.
        EXPECT_EQ(frames, goldenFrames(kEveryReplyMissing).substr(0, frames.size()));
    }
}

// Commands as the instrument counts them in the every-reply-missing walk: 1 GETVER, 2 GETCFG
// (answered), 3-8 the clock, 9-19 the readings and the heartbeat, 20 the first history read,
// 21 the configuration read, 22 the erase, 23 the first write, 24 the configuration read-back,
// 25 the second history read, 26 the power-off. No window holds two 128 s reads, nor one beside
// the answered write-back (256 exchanges of half a second each).
const Step kStart{"", 1};
const Step kFirstHistory{"get history\n", 1};
const Step kConfiguration{"test writing configuration data\n", 1};
const Step kUpdate{"update configuration- this will take about a minute\n", 1};
const Step kSecondHistory{"get history\n", 2};
const Step kEnd{nullptr, 0};

INSTANTIATE_TEST_SUITE_P(
    E2eWalk, WalkWithFault,
    ::testing::Values(
        // Records 2 and 3 never come: with records due half a second before each read, the read
        // at s=2 finds nothing, and every later read takes the next record in step (4, 5, ...).
        fault("HeartbeatRecordsMissingFailOneReadOnly", {"--drop-heartbeat", "2,3"},
              "HeartbeatRecordsMissingFailOneReadOnly", "Working", 3),
        // Write 100 is not acknowledged: the load stops there, nothing is committed, and the
        // configuration read back is the old one.
        fault("ConfigurationWriteRefusedFromAddress100IsReportedAndNotCommitted",
              {"--refuse-cfg-write-from", "100"},
              "ConfigurationWriteRefusedFromAddress100IsReportedAndNotCommitted",
              "ConfigurationWriteRefusedFromAddress100IsReportedAndNotCommitted", 3),
        // Stray bytes after every reply are drained before the next command. The voltage reply is
        // exempt because the heartbeat starts without a drain (the next case).
        fault("StrayBytesAfterEachReplyAreDrainedUnseen",
              {"--extra", "3", "--extra", "GETVOLT:0", "--extra", "HEARTBEAT1:0"}, "Working",
              "Working", 0),
        // Switching the heartbeat on drains nothing: two stray bytes after the voltage reply are
        // the first record (0x55 0x55 is 5461), and every record is then read one late.
        fault("StrayBytesBeforeTheHeartbeatAreTakenForTheFirstRecord", {"--extra", "GETVOLT:2"},
              "StrayBytesBeforeTheHeartbeatAreTakenForTheFirstRecord", "Working", 0),
        // Firmware 2.22 is older: the warning, then the walk as usual.
        fault("OlderFirmwareIsWarnedAboutAndTheWalkRuns", {"--firmware", "KalmoTesk 2.22"},
              "OlderFirmwareIsWarnedAboutAndTheWalkRuns", "Working", 0),
        // The warning in seconds rather than minutes: the line hangs up after the handshake, so
        // every step fails at once.
        fault("OlderFirmwareIsWarnedAboutBeforeADeadLine",
              {"--firmware", "KalmoTesk 2.22", "--hangup-after", "2"},
              "OlderFirmwareIsWarnedAboutBeforeADeadLine",
              "OlderFirmwareIsWarnedAboutBeforeADeadLine", 3),
        // The line hangs up when the first CPS request arrives: every later read ends at once, the
        // walk runs through its remaining steps without waiting for replies that cannot come, and
        // nothing after the hang-up reaches the instrument.
        fault("InstrumentHangingUpMidWalkLetsTheProgramFinishOnItsOwn", {"--hangup-after", "11"},
              "InstrumentHangingUpMidWalkLetsTheProgramFinishOnItsOwn",
              "InstrumentHangingUpMidWalkLetsTheProgramFinishOnItsOwn", 3),
        // Commands 3-19 unanswered, the hang-up at the first history read.
        windowOfEveryReplyMissing("EveryReplyMissingUpToTheFirstHistoryRead",
                                  {"--silent-after", "2", "--hangup-after", "19"},
                                  {kStart, kFirstHistory}),
        // Command 20 unanswered after a working start, the hang-up at the configuration read.
        windowOfEveryReplyMissing("EveryReplyMissingAtTheFirstHistoryRead",
                                  {"--silent-after", "19", "--silent-for", "1", "--hangup-after",
                                   "20"},
                                  {kFirstHistory, kConfiguration}),
        // Command 21 unanswered, the hang-up at the erase.
        windowOfEveryReplyMissing("EveryReplyMissingAtTheConfigurationRead",
                                  {"--silent-after", "20", "--silent-for", "1", "--hangup-after",
                                   "21"},
                                  {kConfiguration, kUpdate}),
        // Commands 22-24 unanswered: the erase fails, so one write is sent and nothing committed;
        // the hang-up at the second history read.
        windowOfEveryReplyMissing("EveryReplyMissingFromTheEraseToTheConfigurationReadBack",
                                  {"--silent-after", "21", "--silent-for", "3", "--hangup-after",
                                   "24"},
                                  {kUpdate, kSecondHistory}),
        // Commands 25-26 unanswered. The refused first write stops the load as the failed erase
        // does in the whole walk (the same commands, no write-back), and the read-back is answered.
        windowOfEveryReplyMissing("EveryReplyMissingAtTheSecondHistoryReadAndThePowerOff",
                                  {"--refuse-cfg-write-from", "0", "--silent-after", "24"},
                                  {kSecondHistory, kEnd})),
    TestSupport::RowName());

// "ab" and ENTER typed at the first pause: each pause takes one character, so the serial-number,
// CPM and CPS pauses pass and the battery pause waits for more.
TEST(E2eWalk, TwoCharactersAndEnterSatisfyThreePausesAndTheFourthWaits) {
    E2e::SimulatedWalk walk({});
    const std::string workingWalk = goldenTranscript("Working");
    const std::string workingFrames = goldenFrames("Working");
    const std::string fourthPause = "get battery voltage\nPaused: to continue, press ENTER.. ";
    const std::string upToFourthPause =
        workingWalk.substr(0, workingWalk.find(fourthPause) + fourthPause.size());

    E2e::Process program(walk.command());
    program.write("ab\n");
    ASSERT_TRUE(program.waitForOutput(fourthPause, std::chrono::minutes(2)))
        << program.outputSoFar();
    // Had the battery pause not waited, its reading would be on the line well within this time.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string waiting = program.outputSoFar();
    const std::string framesWhileWaiting = walk.frameLog();
    const E2e::Outcome run = program.finish();

    expectTranscript(waiting, upToFourthPause);
    EXPECT_EQ(framesWhileWaiting, workingFrames.substr(0, workingFrames.find("<GETVOLT>>")));
    // End of input: every later pause returns at once and the walk runs to its end.
    expectWalkEndedByItself(run, 0);
    expectTranscript(run.out, workingWalk);
    EXPECT_EQ(walk.frameLog(), workingFrames);
}

}  // namespace
