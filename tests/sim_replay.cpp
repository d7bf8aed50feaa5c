// Replaying a session log, without a line: which bytes are due when, for the commands a program
// sends, and which commands are reported as parting from the recording.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "replay.h"
#include "test_support.h"

namespace {

using KalmoSim::Divergence;
using KalmoSim::Micros;
using KalmoSim::ReplayScript;
using KalmoSim::Send;

const std::string kMagic = std::string(KalmoSim::kSession_Log_Magic) + "\n";

// A short recording: a heartbeat record before any command, a reply split in two chunks, a
// command without reply, a late byte, then the device hangs up.
const std::string kRecording = kMagic +
                               "0.400000 device->host 00 03\n"
                               "1.000000 host->device <GETCPM>>\n"
                               "1.001000 device->host 00\n"
                               "1.003000 device->host 1c\n"
                               "2.000000 host->device <KEY\\x02>>\n"
                               "3.000000 host->device 3c 47 45 54 56\n"
                               "3.000500 host->device 4f 4c 54 3e 3e\n"
                               "3.200500 device->host 2a\n"
                               "4.000000 hangup\n";

// Takes numbers because a string literal converted to std::string stops at its first zero byte:
// raw({0x00, 0x03}) has two bytes, where "\x00\x03" would give an empty string.
std::string raw(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// One chunk of bytes from the program and the time it comes in, in microseconds. A chunk need not
// line up with commands: it may hold part of one or several.
struct Arrival {
    std::string bytes;
    Micros at;
};

// One row: the chunks fed to the script and the exact results expected from them. The true flag in
// a Send marks the hang-up, which carries no bytes. The received field counts whole commands,
// including those sent after the recording has run out.
struct ReplayCase : TestSupport::Named {
    bool fast;
    std::vector<Arrival> arrivals;
    std::vector<Send> sends;  // everything due, start() first, in order
    std::vector<Divergence> divergences;
    std::size_t received;
};

class Replays : public ::testing::TestWithParam<ReplayCase> {};

// Feeds the row's chunks through one ReplayScript and gathers what each step yields, so the
// comparison covers order, times and chunking of the whole session.
TEST_P(Replays, DueBytesAndDivergencesAreAsRecorded) {
    KalmoSim::SessionLog log;
    KalmoSim::LogParseError error;
    ASSERT_TRUE(KalmoSim::parseSessionLog(kRecording, log, error)) << error.what;
    ReplayScript script(log, GetParam().fast);
    // Three, although the log has four host records: 3c 47 45 54 56 and 4f 4c 54 3e 3e are the two
    // halves of <GETVOLT>>.
    EXPECT_EQ(script.recordedCommands(), 3u);
    // Collected before any arrival, since the heartbeat at 0.4 s precedes the first recorded
    // command and so waits for none.
    std::vector<Send> sends = script.start();
    std::vector<Divergence> divergences;
    for (const Arrival& a : GetParam().arrivals) {
        const ReplayScript::Step step = script.received(a.bytes, a.at);
        sends.insert(sends.end(), step.sends.begin(), step.sends.end());
        divergences.insert(divergences.end(), step.divergences.begin(), step.divergences.end());
    }
    EXPECT_EQ(sends, GetParam().sends);
    EXPECT_EQ(divergences, GetParam().divergences);
    EXPECT_EQ(script.receivedCommands(), GetParam().received);
}

// Due at 0.400000 s of the log, counted from the start of the replay and not from a command.
const std::vector<Send> kStart_Only{{400000, raw({0x00, 0x03}), false}};
// The recorded commands, each arriving later than it was recorded.
const std::vector<Arrival> kLater{
    {"<GETCPM>>", 5000000}, {"<KEY\x02>>", 9000000}, {"<GETVOLT>>", 9500000}};

// A reply keeps its distance from the record that completed its command. <GETVOLT>> is complete at
// 3.000500 and 2a follows at 3.200500, so an arrival at 9500000 puts it at 9700000; the hang-up,
// 999500 after the command, falls at 10499500. With fast set these distances become zero, but the
// chunks stay separate. Commands are paired by position, not content: <GETCPS>> in first place is
// reported and still gets the reply recorded for <GETCPM>>. A command split over chunks counts
// from the chunk that completes it, here 1100000.
INSTANTIATE_TEST_SUITE_P(
    Script, Replays,
    ::testing::Values(
        ReplayCase{"NothingArrivesOnlyTheUnaskedBytesAreDue", false, {}, kStart_Only, {}, 0},
        ReplayCase{"SameCommandsLaterRepliesFollowEachItsOwnArrival",
                   false,
                   kLater,
                   {{400000, raw({0x00, 0x03}), false},
                    {5001000, raw({0x00}), false},
                    {5003000, raw({0x1c}), false},
                    {9700000, raw({0x2a}), false},
                    {10499500, "", true}},
                   {},
                   3},
        ReplayCase{"FastSendsEverythingAsItsCommandArrives",
                   true,
                   kLater,
                   {{0, raw({0x00, 0x03}), false},
                    {5000000, raw({0x00}), false},
                    {5000000, raw({0x1c}), false},
                    {9500000, raw({0x2a}), false},
                    {9500000, "", true}},
                   {},
                   3},
        ReplayCase{"CommandsInOtherChunksMatchTheSame",
                   false,
                   {{"<GET", 1000000}, {"CPM>><KEY\x02>><GETVOLT>>", 1100000}},
                   {{400000, raw({0x00, 0x03}), false},
                    {1101000, raw({0x00}), false},
                    {1103000, raw({0x1c}), false},
                    {1300000, raw({0x2a}), false},
                    {2099500, "", true}},
                   {},
                   3},
        ReplayCase{"DifferentParameterIsReportedAndStillAnswered",
                   false,
                   {{"<GETCPM>>", 1000000}, {"<KEY\x03>>", 2000000}},
                   {{400000, raw({0x00, 0x03}), false},
                    {1001000, raw({0x00}), false},
                    {1003000, raw({0x1c}), false}},
                   {{2, "<KEY\\x02>>", "<KEY\\x03>>"}},
                   2},
        ReplayCase{"DifferentCommandIsReportedWithBothFrames",
                   false,
                   {{"<GETCPS>>", 1000000}},
                   {{400000, raw({0x00, 0x03}), false},
                    {1001000, raw({0x00}), false},
                    {1003000, raw({0x1c}), false}},
                   {{1, "<GETCPM>>", "<GETCPS>>"}},
                   1},
        ReplayCase{"CommandsAfterTheRecordingEndedAreReportedAndUnanswered",
                   true,
                   {{"<GETCPM>><KEY\x02>><GETVOLT>><GETVER>><POWEROFF>>", 0}},
                   {{0, raw({0x00, 0x03}), false},
                    {0, raw({0x00}), false},
                    {0, raw({0x1c}), false},
                    {0, raw({0x2a}), false},
                    {0, "", true}},
                   {{4, "", "<GETVER>>"}, {5, "", "<POWEROFF>>"}},
                   5},
        ReplayCase{"BytesThatAreNoCommandAreNotMatched",
                   false,
                   {{"xx<NOPE>>" + raw({0x00}), 1000000}},
                   kStart_Only,
                   {},
                   0}),
    TestSupport::RowName());

// Command numbers start at 1. An empty recorded frame selects the wording for a recording that has
// ended. Frames are already in the log's escaped form, so a byte 02 reads as \x02 in the message.
TEST(ReplayDivergence, ReportSaysWhereAndBothFrames) {
    EXPECT_EQ(KalmoSim::describeDivergence({7, "<GETCPM>>", "<GETCPS>>"}),
              "replay diverges at command 7: recorded <GETCPM>>, received <GETCPS>>");
    EXPECT_EQ(KalmoSim::describeDivergence({12, "", "<KEY\\x01>>"}),
              "replay diverges at command 12: the recording has ended, received <KEY\\x01>>");
}

// finish() names the first recorded command that has not been matched by an arrival, with an empty
// received frame. It can be asked repeatedly and between arrivals: after one command it gives
// number 2 twice, and after all three it gives nothing.
TEST(ReplayDivergence, ProgramThatEndsEarlyIsReportedAtItsFirstMissingCommand) {
    KalmoSim::SessionLog log;
    KalmoSim::LogParseError error;
    ASSERT_TRUE(KalmoSim::parseSessionLog(kRecording, log, error)) << error.what;
    ReplayScript script(log, true);
    script.received("<GETCPM>>", 0);
    // Comparing the optional with a plain Divergence also checks that there is one, as an empty
    // optional equals no value.
    EXPECT_EQ(script.finish(), (Divergence{2, "<KEY\\x02>>", ""}));
    EXPECT_EQ(KalmoSim::describeDivergence(*script.finish()),
              "replay diverges at command 2: recorded <KEY\\x02>>, but the program sent no "
              "more commands");
    // Two commands in one chunk bring the count to the recorded three.
    script.received("<KEY\x02>><GETVOLT>>", 0);
    EXPECT_FALSE(script.finish().has_value());
    script.received("<GETVOLT>>", 0);
    EXPECT_FALSE(script.finish().has_value()) << "a command too many is no missing command";
}

// A default-made log has no events, so nothing is due at the start and the very first command,
// number 1, is already past the end.
TEST(ReplayScriptOfAnEmptyLog, EveryCommandIsBeyondTheEnd) {
    KalmoSim::SessionLog log;
    ReplayScript script(log, false);
    EXPECT_TRUE(script.start().empty());
    const ReplayScript::Step step = script.received("<GETVER>>", 10);
    EXPECT_TRUE(step.sends.empty());
    EXPECT_EQ(step.divergences, (std::vector<Divergence>{{1, "", "<GETVER>>"}}));
}

}  // namespace
