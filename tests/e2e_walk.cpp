// The whole exercise, end to end: the real kalmotesk binary walks through the real kalmotesk-sim
// over a pseudo-terminal, standard input at end of file unless a case types at the pauses. Each
// case states the exact standard output and the exact command stream the instrument received.
// A walk takes minutes of protocol time (about 280 exchanges of at least one idle-line timeout,
// sixteen one-second sleeps), so every case is a test of its own and ctest runs them side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_runner.h"

namespace {

// The simulator's default instrument: history byte a holds (a & 0xff) ^ (a >> 8), and the
// data-save address is 0x120, so both dumps read the 256 bytes from 0x110.
const std::string kHistoryFrom0x110 =
    "11 10 13 12 15 14 17 16 19 18 1b 1a 1d 1c 1f 1e \n"
    "21 20 23 22 25 24 27 26 29 28 2b 2a 2d 2c 2f 2e \n"
    "31 30 33 32 35 34 37 36 39 38 3b 3a 3d 3c 3f 3e \n"
    "41 40 43 42 45 44 47 46 49 48 4b 4a 4d 4c 4f 4e \n"
    "51 50 53 52 55 54 57 56 59 58 5b 5a 5d 5c 5f 5e \n"
    "61 60 63 62 65 64 67 66 69 68 6b 6a 6d 6c 6f 6e \n"
    "71 70 73 72 75 74 77 76 79 78 7b 7a 7d 7c 7f 7e \n"
    "81 80 83 82 85 84 87 86 89 88 8b 8a 8d 8c 8f 8e \n"
    "91 90 93 92 95 94 97 96 99 98 9b 9a 9d 9c 9f 9e \n"
    "a1 a0 a3 a2 a5 a4 a7 a6 a9 a8 ab aa ad ac af ae \n"
    "b1 b0 b3 b2 b5 b4 b7 b6 b9 b8 bb ba bd bc bf be \n"
    "c1 c0 c3 c2 c5 c4 c7 c6 c9 c8 cb ca cd cc cf ce \n"
    "d1 d0 d3 d2 d5 d4 d7 d6 d9 d8 db da dd dc df de \n"
    "e1 e0 e3 e2 e5 e4 e7 e6 e9 e8 eb ea ed ec ef ee \n"
    "f1 f0 f3 f2 f5 f4 f7 f6 f9 f8 fb fa fd fc ff fe \n"
    "2 3 0 1 6 7 4 5 a b 8 9 e f c d \n";

const std::string kNothingRead =
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"
    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";

// Standard output of a walk through the simulator's default instrument (version "KalmoTesk 4.20",
// serial 4b 54 20 19 05 a7 3c, CPM record 0x001c, CPS records cycling 1 0 2 1 0, battery 42,
// heartbeat record n holding (5n + 3) mod 9, save type 1), after the device path line.
const std::string kWorkingWalk =
    "USB is opened\n"
    "\n"
    "date: 030513\n"
    "time: 171730\n"
    "get version\n"
    "KalmoTesk 4.20\n"
    "\n"
    "get serial number\n"
    "Paused: to continue, press ENTER.. 4b54201905a73c\n"
    "\n"
    "get CPM\n"
    "Paused: to continue, press ENTER.. 28\n"
    "\n"
    "get 5 samples of CPS\n"
    "Paused: to continue, press ENTER.. 1\n"
    "0\n"
    "2\n"
    "1\n"
    "0\n"
    "get battery voltage\n"
    "Paused: to continue, press ENTER.. 4.2V\n"
    "\n"
    "Turning on auto-CPS data\n"
    "Paused: to continue, press ENTER.. s=0 3\n"
    "s=1 8\n"
    "s=2 4\n"
    "s=3 0\n"
    "s=4 5\n"
    "s=5 1\n"
    "s=6 6\n"
    "s=7 2\n"
    "s=8 7\n"
    "s=9 3\n"
    "turning off CPS\n"
    "get history\n"
    "Paused: to continue, press ENTER.. " +
    kHistoryFrom0x110 +
    "test writing configuration data\n"
    "Manually set the save data to counts per hour\n"
    "Paused: to continue, press ENTER.. saveDataType= 1\n"
    "dataSaveAddress= 120\n"
    "set saveDatatype= 2\n"
    "Paused: to continue, press ENTER.. saveDataType= 2\n"
    "reset DataSaveAddress\n"
    "Paused: to continue, press ENTER.. dataSaveAddress= 10\n"
    "update configuration- this will take about a minute\n"
    "Paused: to continue, press ENTER.. get configuration\n"
    "Paused: to continue, press ENTER.. saveDataType= 2\n"
    "get dataSaveAddress\n"
    "dataSaveAddress= 10\n"
    "get history\n"
    "Paused: to continue, press ENTER.. " +
    kHistoryFrom0x110 +
    "turn off Kalmo Tesk\n"
    "Paused: to continue, press ENTER.. ";

// Every frame up to the write-back: the clock, the readings, the heartbeat switched on and off,
// the history read 16 bytes before the data-save address, the configuration read and the erase.
const std::string kFramesBeforeWriteBack = R"(<GETVER>>
<GETCFG>>
<SETDATEMM\x03>>
<SETDATEDD\x05>>
<SETDATEYY\x0d>>
<SETTIMEHH\x11>>
<SETTIMEMM\x11>>
<SETTIMESS\x1e>>
<GETVER>>
<GETSERIAL>>
<GETCPM>>
<GETCPS>>
<GETCPS>>
<GETCPS>>
<GETCPS>>
<GETCPS>>
<GETVOLT>>
<HEARTBEAT1>>
<HEARTBEAT0>>
<SPIR\x00\x01\x10\x01\x00>>
<GETCFG>>
<ECFG>>
)";

// After the write-back the history is read again at the first start address, not the reset one.
const std::string kFramesAfterWriteBack = R"(<GETCFG>>
<SPIR\x00\x01\x10\x01\x00>>
<POWEROFF>>
)";

// The write frames for addresses [first, end): the default image (byte i holds 0xff - i) with the
// walk's changes, save type 2 at 32 and the data-save address 0x000010 at 38 to 40.
std::string writeFrames(int first, int end) {
    std::string frames;
    for (int address = first; address < end; ++address) {
        int value = 0xff - address;
        if (address == 32)
            value = 2;
        if (address == 38 || address == 39)
            value = 0x00;
        if (address == 40)
            value = 0x10;
        char line[32];
        std::snprintf(line, sizeof line, "<WCFG\\x%02x\\x%02x>>\n", address, value);
        frames += line;
    }
    return frames;
}

const std::string kWorkingFrames =
    kFramesBeforeWriteBack + writeFrames(0, 256) + "<CFGUPDATE>>\n" + kFramesAfterWriteBack;

// text with its one occurrence of from replaced; a section that is missing or repeated is a
// mistake in the test, not a difference to report.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        ADD_FAILURE() << "the section to replace is not in the transcript exactly once:\n" << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// Standard output must be the path line the driver echoes, then exactly the given transcript.
void expectTranscript(const std::string& out, const std::string& transcript) {
    const std::string path = E2e::firstLine(out);
    EXPECT_TRUE(E2e::isPseudoTerminalPath(path)) << "first line: " << path;
    EXPECT_EQ(out, path + "\n" + transcript);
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
    expectTranscript(run.out, kWorkingWalk);
    EXPECT_EQ(walk.frameLog(), kWorkingFrames);
}

// A fault whose effect is confined to a few sections of the golden transcript.
struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::pair<std::string, std::string>> changes;  // golden section -> what shows
    std::string frames;
    int status;
};

// ctest lists a parameterised case with its value; the name is what a reader needs there.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class WalkWithFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WalkWithFault, ChangesOnlyTheAffectedSteps) {
    const FaultCase& c = GetParam();
    E2e::SimulatedWalk walk(c.faults);
    std::string transcript = kWorkingWalk;
    for (const auto& change : c.changes)
        transcript = replaced(transcript, change.first, change.second);

    const E2e::Outcome run = walk.run();

    expectWalkEndedByItself(run, c.status);
    expectTranscript(run.out, transcript);
    EXPECT_EQ(walk.frameLog(), c.frames);
}

const std::string kHeartbeatInStep =
    "s=0 3\ns=1 8\ns=2 4\ns=3 0\ns=4 5\ns=5 1\ns=6 6\ns=7 2\ns=8 7\ns=9 3\n";

const std::string kAfterWriteBack =
    "Paused: to continue, press ENTER.. get configuration\n"
    "Paused: to continue, press ENTER.. saveDataType= 2\n"
    "get dataSaveAddress\n"
    "dataSaveAddress= 10\n";

INSTANTIATE_TEST_SUITE_P(
    E2eWalk, WalkWithFault,
    ::testing::Values(
        // Records 2 and 3 never come: with records due half a second before each read, the read
        // at s=2 finds nothing, and every later read takes the next record in step (4, 5, ...).
        FaultCase{"HeartbeatRecordsMissingFailOneReadOnly",
                  {"--drop-heartbeat", "2,3"},
                  {{kHeartbeatInStep,
                    "s=0 3\n"
                    "s=1 8\n"
                    "The command to read auto counts per second failed.\n"
                    "\n"
                    "s=3 5\n"
                    "s=4 1\n"
                    "s=5 6\n"
                    "s=6 2\n"
                    "s=7 7\n"
                    "s=8 3\n"
                    "s=9 8\n"}},
                  kWorkingFrames,
                  3},
        // Write 100 is not acknowledged: the load stops there, nothing is committed, and the
        // configuration read back is the old one.
        FaultCase{
            "ConfigurationWriteRefusedFromAddress100IsReportedAndNotCommitted",
            {"--refuse-cfg-write-from", "100"},
            {{kAfterWriteBack,
              "Paused: to continue, press ENTER.. The command to write configuration data failed.\n"
              "\n"
              "get configuration\n"
              "Paused: to continue, press ENTER.. saveDataType= 1\n"
              "get dataSaveAddress\n"
              "dataSaveAddress= 120\n"}},
            kFramesBeforeWriteBack + writeFrames(0, 101) + kFramesAfterWriteBack,
            3},
        // Stray bytes after every reply are drained before the next command. The voltage reply is
        // exempt because the heartbeat starts without a drain (the next case).
        FaultCase{"StrayBytesAfterEachReplyAreDrainedUnseen",
                  {"--extra", "3", "--extra", "GETVOLT:0", "--extra", "HEARTBEAT1:0"},
                  {},
                  kWorkingFrames,
                  0},
        // Switching the heartbeat on drains nothing: two stray bytes after the voltage reply are
        // the first record (0x55 0x55 is 5461), and every record is then read one late.
        FaultCase{"StrayBytesBeforeTheHeartbeatAreTakenForTheFirstRecord",
                  {"--extra", "GETVOLT:2"},
                  {{kHeartbeatInStep,
                    "s=0 5461\n"
                    "s=1 3\n"
                    "s=2 8\n"
                    "s=3 4\n"
                    "s=4 0\n"
                    "s=5 5\n"
                    "s=6 1\n"
                    "s=7 6\n"
                    "s=8 2\n"
                    "s=9 7\n"}},
                  kWorkingFrames,
                  0},
        // Firmware 2.22 is older: the warning, then the walk as usual.
        FaultCase{"OlderFirmwareIsWarnedAboutAndTheWalkRuns",
                  {"--firmware", "KalmoTesk 2.22"},
                  {{"USB is opened\n",
                    "Your Kalmo Tesk has older firmware.\n"
                    "Some commands may not work.\n"
                    "\n"
                    "USB is opened\n"},
                   {"KalmoTesk 4.20\n", "KalmoTesk 2.22\n"}},
                  kWorkingFrames,
                  0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The instrument answers the version and the configuration, then nothing at all.
TEST(E2eWalk, EveryReplyMissingAfterTheOpenReportsEachStepAndStillPowersOff) {
    E2e::SimulatedWalk walk({"--silent-after", "2"});

    const E2e::Outcome run = walk.run();

    expectWalkEndedByItself(run, 3);
    expectTranscript(
        run.out,
        "USB is opened\n"
        "\n"
        "date: 030513\n"
        "The set month command failed.\n"
        "\n"
        "time: 171730\n"
        "The set hour command failed.\n"
        "\n"
        "get version\n"
        "The command to read the version number of the firmware failed.\n"
        "\n"
        "get serial number\n"
        "Paused: to continue, press ENTER.. The command to read the serial number failed.\n"
        "\n"
        "get CPM\n"
        "Paused: to continue, press ENTER.. The command to read the counts per minute failed.\n"
        "\n"
        "get 5 samples of CPS\n"
        "Paused: to continue, press ENTER.. The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "get battery voltage\n"
        "Paused: to continue, press ENTER.. The command to read the battery voltage failed.\n"
        "\n"
        "Turning on auto-CPS data\n"
        "Paused: to continue, press ENTER.. The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "turning off CPS\n"
        "get history\n"
        "Paused: to continue, press ENTER.. " +
            kNothingRead +
            "The command to read the history data failed.\n"
            "\n"
            "test writing configuration data\n"
            "Manually set the save data to counts per hour\n"
            "Paused: to continue, press ENTER.. The command to get configuration data failed.\n"
            "\n"
            "saveDataType= 1\n"
            "dataSaveAddress= 120\n"
            "set saveDatatype= 2\n"
            "Paused: to continue, press ENTER.. saveDataType= 2\n"
            "reset DataSaveAddress\n"
            "Paused: to continue, press ENTER.. dataSaveAddress= 10\n"
            "update configuration- this will take about a minute\n"
            "Paused: to continue, press ENTER.. The command to erase configuration data failed.\n"
            "\n"
            "get configuration\n"
            "Paused: to continue, press ENTER.. The command to get configuration data failed.\n"
            "\n"
            "saveDataType= 2\n"
            "get dataSaveAddress\n"
            "dataSaveAddress= 10\n"
            "get history\n"
            "Paused: to continue, press ENTER.. " +
            kNothingRead +
            "The command to read the history data failed.\n"
            "\n"
            "turn off Kalmo Tesk\n"
            "Paused: to continue, press ENTER.. ");
    // The first unacknowledged write stops the load; no commit follows a failed step.
    EXPECT_EQ(walk.frameLog(), kFramesBeforeWriteBack + writeFrames(0, 1) + kFramesAfterWriteBack);
}

// The line hangs up when the first CPS request arrives: every later read ends at once, and the
// walk runs through its remaining steps without waiting for replies that cannot come.
TEST(E2eWalk, InstrumentHangingUpMidWalkLetsTheProgramFinishOnItsOwn) {
    E2e::SimulatedWalk walk({"--hangup-after", "11"});

    const E2e::Outcome run = walk.run();

    expectWalkEndedByItself(run, 3);
    expectTranscript(
        run.out,
        "USB is opened\n"
        "\n"
        "date: 030513\n"
        "time: 171730\n"
        "get version\n"
        "KalmoTesk 4.20\n"
        "\n"
        "get serial number\n"
        "Paused: to continue, press ENTER.. 4b54201905a73c\n"
        "\n"
        "get CPM\n"
        "Paused: to continue, press ENTER.. 28\n"
        "\n"
        "get 5 samples of CPS\n"
        "Paused: to continue, press ENTER.. The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "The command to read the counts per second failed.\n"
        "\n"
        "get battery voltage\n"
        "Paused: to continue, press ENTER.. The command to read the battery voltage failed.\n"
        "\n"
        "Turning on auto-CPS data\n"
        "Paused: to continue, press ENTER.. The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "The command to read auto counts per second failed.\n"
        "\n"
        "turning off CPS\n"
        "get history\n"
        "Paused: to continue, press ENTER.. " +
            kNothingRead +
            "The command to read the history data failed.\n"
            "\n"
            "test writing configuration data\n"
            "Manually set the save data to counts per hour\n"
            "Paused: to continue, press ENTER.. The command to get configuration data failed.\n"
            "\n"
            "saveDataType= 1\n"
            "dataSaveAddress= 120\n"
            "set saveDatatype= 2\n"
            "Paused: to continue, press ENTER.. saveDataType= 2\n"
            "reset DataSaveAddress\n"
            "Paused: to continue, press ENTER.. dataSaveAddress= 10\n"
            "update configuration- this will take about a minute\n"
            "Paused: to continue, press ENTER.. The command to erase configuration data failed.\n"
            "\n"
            "get configuration\n"
            "Paused: to continue, press ENTER.. The command to get configuration data failed.\n"
            "\n"
            "saveDataType= 2\n"
            "get dataSaveAddress\n"
            "dataSaveAddress= 10\n"
            "get history\n"
            "Paused: to continue, press ENTER.. " +
            kNothingRead +
            "The command to read the history data failed.\n"
            "\n"
            "turn off Kalmo Tesk\n"
            "Paused: to continue, press ENTER.. ");
    // Nothing after the hang-up reaches the instrument.
    EXPECT_EQ(walk.frameLog(), R"(<GETVER>>
<GETCFG>>
<SETDATEMM\x03>>
<SETDATEDD\x05>>
<SETDATEYY\x0d>>
<SETTIMEHH\x11>>
<SETTIMEMM\x11>>
<SETTIMESS\x1e>>
<GETVER>>
<GETSERIAL>>
<GETCPM>>
<GETCPS>>
)");
}

// "ab" and ENTER typed at the first pause: each pause takes one character, so the serial-number,
// CPM and CPS pauses pass and the battery pause waits for more.
TEST(E2eWalk, TwoCharactersAndEnterSatisfyThreePausesAndTheFourthWaits) {
    E2e::SimulatedWalk walk({});
    const std::string fourthPause = "get battery voltage\nPaused: to continue, press ENTER.. ";
    const std::string upToFourthPause =
        kWorkingWalk.substr(0, kWorkingWalk.find(fourthPause) + fourthPause.size());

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
    EXPECT_EQ(framesWhileWaiting, kWorkingFrames.substr(0, kWorkingFrames.find("<GETVOLT>>")));
    // End of input: every later pause returns at once and the walk runs to its end.
    expectWalkEndedByItself(run, 0);
    expectTranscript(run.out, kWorkingWalk);
    EXPECT_EQ(walk.frameLog(), kWorkingFrames);
}

}  // namespace
