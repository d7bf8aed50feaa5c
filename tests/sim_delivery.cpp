// How an answer becomes timed bytes, without a line: silence, hang-up, short replies, stray
// bytes, gaps, pacing, noise, lost heartbeat records and strays beside them as plain calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "delivery.h"
#include "test_support.h"

namespace {

using KalmoSim::Chunk;
using KalmoSim::LineFaults;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// "DELAYns hex bytes" per chunk, joined by " | ": a whole schedule in one readable line.
std::string schedule(const std::vector<Chunk>& chunks) {
    // Chunks are written in the order they are due, and an empty vector gives an empty string,
    // which is how the tables below spell "nothing is sent".
    std::string out;
    for (const Chunk& c : chunks) {
        // Testing the text instead of an index works because a chunk adds at least its delay, even
        // one without bytes, so from the second chunk on the text is never empty.
        if (!out.empty()) {
            out += " | ";
        }
        out += std::to_string(c.delay.count()) + "ns";
        // Reading the bytes as unsigned char matters for values from 0x80 up: a7 taken as a
        // negative char would be widened by the call and print as ffffffa7.
        for (unsigned char b : c.bytes) {
            // One space, two hex digits and the closing null fill the buffer exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", b);
            out += hex;
        }
    }
    return out;
}

// Ten bits at 57600 baud last 173611.11 ns, and the fraction is cut off. The whole count has to be
// scaled before it is cut: nine bytes are exactly 1562500 ns, while nine times the cut 173611
// would give 1562499. In the same way 4096 bytes come to 711111111.1 ns and lose only the last
// tenth.
TEST(DeliveryWireTime, ByteTimesAt57600BaudWithTenBitsAByte) {
    EXPECT_EQ(KalmoSim::wireTime(0), nanoseconds(0));
    EXPECT_EQ(KalmoSim::wireTime(1), nanoseconds(173611));
    EXPECT_EQ(KalmoSim::wireTime(9), nanoseconds(1562500));
    EXPECT_EQ(KalmoSim::wireTime(5760), std::chrono::seconds(1));
    EXPECT_EQ(KalmoSim::wireTime(4096), nanoseconds(711111111));
}

// --- silence and hang-up ------------------------------------------------------------------------

struct SilenceCase : TestSupport::Named {
    LineFaults faults;
    // Entry 0 belongs to command 1, and the length of the list decides how many commands a row
    // checks.
    std::vector<bool> silentAt;  // for commands 1, 2, 3, ...
};

// The rows pass -1 for a limit that is not in force: no start of silence for `after`, no end of it
// for `lasting`.
LineFaults silence(bool never, long after, long lasting) {
    LineFaults f;
    f.neverAnswer = never;
    f.silentAfter = after;
    f.silentFor = lasting;
    return f;
}

class DeliverySilence : public ::testing::TestWithParam<SilenceCase> {};

// Commands are numbered from 1, hence the i + 1. Each question is put with a plain number and no
// line state, so a row can be checked command by command.
TEST_P(DeliverySilence, SilentExactlyForTheCommandsItShould) {
    for (std::size_t i = 0; i < GetParam().silentAt.size(); ++i) {
        EXPECT_EQ(KalmoSim::silent(GetParam().faults, static_cast<long>(i + 1)),
                  GetParam().silentAt[i])
            << "command " << i + 1;
    }
}

// `after` counts the commands still answered and `lasting` the ones then ignored. With 1 and 2,
// command 1 is answered, 2 and 3 are not, and 4 is answered again. A `lasting` of 0 makes the
// window empty, and neverAnswer overrides the window altogether: with 1 and 1, command 3 stays
// silent too.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeliverySilence,
    ::testing::Values(
        SilenceCase{"NoFaultNeverSilent", silence(false, -1, -1), {false, false, false}},
        SilenceCase{"NeverAnswer", silence(true, -1, -1), {true, true, true}},
        SilenceCase{"SilentAfterTwoToTheEnd",
                    silence(false, 2, -1),
                    {false, false, true, true, true, true}},
        SilenceCase{"SilentAfterZero", silence(false, 0, -1), {true, true}},
        SilenceCase{"SilentForTwoThenAnswersAgain",
                    silence(false, 1, 2),
                    {false, true, true, false, false}},
        SilenceCase{"SilentForZeroIsNoSilence", silence(false, 1, 0), {false, false, false}},
        SilenceCase{"NeverAnswerOutlastsTheWindow", silence(true, 1, 1), {true, true, true}}),
    TestSupport::RowName());

// hangupAfter is the number of commands that still pass: with 2, commands 1 and 2 go through and 3
// hangs up, so 0 hangs up on the very first. Left at its default there is no hang-up, even at
// command 1000.
TEST(DeliveryHangUp, CommandAfterTheCountHangsUp) {
    LineFaults f;
    EXPECT_FALSE(KalmoSim::hangsUp(f, 1));
    EXPECT_FALSE(KalmoSim::hangsUp(f, 1000));
    f.hangupAfter = 2;
    EXPECT_FALSE(KalmoSim::hangsUp(f, 1));
    EXPECT_FALSE(KalmoSim::hangsUp(f, 2));
    EXPECT_TRUE(KalmoSim::hangsUp(f, 3));
    f.hangupAfter = 0;
    EXPECT_TRUE(KalmoSim::hangsUp(f, 1));
}

// Records are numbered from 0, unlike commands, and the set names single records: with {1, 3},
// record 2 between them still goes out. The last check shows that record 1 is held back by the set
// and not by its number.
TEST(DeliveryHeartbeat, DroppedRecordsOnlyAreKeptOffTheLine) {
    LineFaults f;
    f.dropHeartbeat = {1, 3};
    EXPECT_TRUE(KalmoSim::heartbeatSent(f, 0));
    EXPECT_FALSE(KalmoSim::heartbeatSent(f, 1));
    EXPECT_TRUE(KalmoSim::heartbeatSent(f, 2));
    EXPECT_FALSE(KalmoSim::heartbeatSent(f, 3));
    EXPECT_TRUE(KalmoSim::heartbeatSent(LineFaults(), 1));
}

// --- replies --------------------------------------------------------------------------------

struct ReplyCase : TestSupport::Named {
    LineFaults faults;
    // The name under which the per-command faults are looked up; a fault listed for a different
    // command must leave this reply alone.
    std::string command;
    // The full reply before any fault is applied to it.
    std::string answer;
    std::string expected;  // schedule()
};

// The length is given because the first byte is zero; built from the bare literal, the string
// would end there and be empty.
const std::string kCpm("\x00\x1C", 2);
// Seven different bytes, so a cut, gap or stray in the middle shows exactly where it landed.
const std::string kSerial("\x4B\x54\x20\x19\x05\xA7\x3C", 7);

// Each limit is the number of leading bytes kept, and 0 keeps none. A limit under the command's
// own name is used before one meant for every command, even when the named one is the larger.
LineFaults shortReply(std::initializer_list<std::pair<const std::string, std::size_t>> limits) {
    LineFaults f;
    f.shortReply = limits;
    return f;
}

// The added bytes go out as 55 behind the reply, in the same chunk when there is neither gap nor
// pacing.
LineFaults extra(const std::string& name, std::size_t n) {
    LineFaults f;
    f.extra[name] = n;
    return f;
}

// `index` is the zero-based position of the first byte held back, counted in the bytes that really
// go out. An index at or past their end has nothing to hold back and changes nothing.
LineFaults gap(const std::string& name, std::size_t index, long ms, bool pace = false) {
    LineFaults f;
    f.gap[name] = {index, ms};
    f.pace = pace;
    return f;
}

LineFaults paced() {
    LineFaults f;
    f.pace = true;
    return f;
}

// Fixes the order of the two faults: 00 1c is first cut to 00 and then gets its 55. Added before
// the cut, the extra byte would be lost again.
LineFaults shortAndExtra() {
    LineFaults f = shortReply({{"GETCPM", 1}});
    f.extra["GETCPM"] = 1;
    return f;
}

// The number is the index the stray byte is put in front of, so 0 leads the reply; an index past
// the end is taken as the end.
LineFaults stray(std::initializer_list<std::pair<const std::string, std::size_t>> at) {
    LineFaults f;
    f.stray = at;
    return f;
}

// The stray's index applies to what the limit leaves. Index 5 with a limit of 2 is past the end of
// 4b 54, so the stray follows as 4b 54 55 and is not dropped.
LineFaults strayAndShort(std::size_t at, std::size_t limit) {
    LineFaults f = stray({{"GETSERIAL", at}});
    f.shortReply["GETSERIAL"] = limit;
    return f;
}

// Both faults send the same byte, 55, so only its position tells the stray from the extra ones:
// index 1 with two extra bytes gives 00 55 1c 55 55.
LineFaults strayAndExtra(std::size_t at, std::size_t n) {
    LineFaults f = stray({{"GETCPM", at}});
    f.extra["GETCPM"] = n;
    return f;
}

// The gap is counted after the stray is in place. With the stray at 0 and the gap at 3, the bytes
// 55 4b 54 go at once and the wait falls before 20, which is index 2 of the plain reply.
LineFaults strayAndGap(std::size_t at, std::size_t index, long ms) {
    LineFaults f = stray({{"GETSERIAL", at}});
    f.gap["GETSERIAL"] = {index, ms};
    return f;
}

// A paced stray is a byte like the others: it gets its own chunk and byte time, so a two-byte
// reply takes three.
LineFaults pacedStray(std::size_t at) {
    LineFaults f = stray({{"GETCPM", at}});
    f.pace = true;
    return f;
}

class DeliveryReply : public ::testing::TestWithParam<ReplyCase> {};

// No stray count is passed in here, so each row stands alone; the limit on strays over several
// replies is tested further down.
TEST_P(DeliveryReply, AnswerBecomesTheseChunks) {
    EXPECT_EQ(
        schedule(KalmoSim::replyChunks(GetParam().answer, GetParam().command, GetParam().faults)),
        GetParam().expected);
}

// The combined rows fix how faults build on each other: the reply is shortened first, the stray
// and extra bytes are placed around what is left, and gap and pacing then work on the result. A
// delay belongs in front of its chunk, so a paced gap of 10 ms at index 1 makes that chunk
// 10000000 + 173611 = 10173611 ns. A command without a reply still gets extra bytes, but a stray
// only if it is named for that command.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeliveryReply,
    ::testing::Values(
        ReplyCase{"PlainReplyGoesAtOnce", LineFaults(), "GETCPM", kCpm, "0ns 00 1c"},
        ReplyCase{"NoAnswerSendsNothing", LineFaults(), "KEY", "", ""},
        ReplyCase{"ShortReplyKeepsTheFirstBytes", shortReply({{"GETVER", 4}}), "GETVER",
                  "KalmoTesk 4.20", "0ns 4b 61 6c 6d"},
        ReplyCase{"ShortReplyOfAnotherCommandLeavesThisOne", shortReply({{"GETCFG", 1}}), "GETCPM",
                  kCpm, "0ns 00 1c"},
        ReplyCase{"NamedShortReplyWinsOverEveryCommand", shortReply({{"", 1}, {"GETCPM", 2}}),
                  "GETCPM", kCpm, "0ns 00 1c"},
        ReplyCase{"ShortReplyForEveryCommand", shortReply({{"", 1}}), "GETSERIAL", kSerial,
                  "0ns 4b"},
        ReplyCase{"ShortReplyOfZeroSendsNothing", shortReply({{"GETCPM", 0}}), "GETCPM", kCpm, ""},
        ReplyCase{"ExtraBytesFollowTheReply", extra("GETVOLT", 2), "GETVOLT", "\x2a",
                  "0ns 2a 55 55"},
        ReplyCase{"ExtraBytesFollowACommandWithoutReply", extra("", 1), "KEY", "", "0ns 55"},
        ReplyCase{"ExtraBytesFollowTheShortenedReply", shortAndExtra(), "GETCPM", kCpm,
                  "0ns 00 55"},
        ReplyCase{"GapHoldsBackTheRest", gap("GETSERIAL", 3, 400), "GETSERIAL", kSerial,
                  "0ns 4b 54 20 | 400000000ns 19 05 a7 3c"},
        ReplyCase{"GapAtTheFirstByteHoldsBackAll", gap("GETCPM", 0, 50), "GETCPM", kCpm,
                  "50000000ns 00 1c"},
        ReplyCase{"GapPastTheEndIsNoGap", gap("GETCPM", 2, 50), "GETCPM", kCpm, "0ns 00 1c"},
        ReplyCase{"GapOfAnotherCommandIsNoGap", gap("GETSERIAL", 1, 50), "GETCPM", kCpm,
                  "0ns 00 1c"},
        ReplyCase{"PacedReplyTakesAByteTimeForEachByte", paced(), "GETCPM", kCpm,
                  "173611ns 00 | 173611ns 1c"},
        ReplyCase{"PacedGapAddsToItsByte", gap("GETCPM", 1, 10, true), "GETCPM", kCpm,
                  "173611ns 00 | 10173611ns 1c"},
        ReplyCase{"StrayAtZeroLeadsTheReplyInItsChunk", stray({{"GETCPM", 0}}), "GETCPM", kCpm,
                  "0ns 55 00 1c"},
        ReplyCase{"StrayInTheMiddleGoesBeforeItsIndex", stray({{"GETSERIAL", 3}}), "GETSERIAL",
                  kSerial, "0ns 4b 54 20 55 19 05 a7 3c"},
        ReplyCase{"StrayAtTheLengthFollowsTheLastByte", stray({{"GETCPM", 2}}), "GETCPM", kCpm,
                  "0ns 00 1c 55"},
        ReplyCase{"StrayPastTheEndFollowsTheLastByte", stray({{"GETCPM", 40}}), "GETCPM", kCpm,
                  "0ns 00 1c 55"},
        ReplyCase{"StrayOfAnotherCommandLeavesThisOne", stray({{"GETCFG", 0}}), "GETCPM", kCpm,
                  "0ns 00 1c"},
        ReplyCase{"StrayForEveryCommand", stray({{"", 1}}), "GETSERIAL", kSerial,
                  "0ns 4b 55 54 20 19 05 a7 3c"},
        ReplyCase{"NamedStrayWinsOverEveryCommand", stray({{"", 0}, {"GETCPM", 2}}), "GETCPM", kCpm,
                  "0ns 00 1c 55"},
        ReplyCase{"StrayForEveryCommandSkipsACommandWithoutReply", stray({{"", 0}}), "KEY", "", ""},
        ReplyCase{"NamedStrayFollowsACommandWithoutReply", stray({{"KEY", 0}}), "KEY", "",
                  "0ns 55"},
        ReplyCase{"StrayCountsTheBytesLeftByShort", strayAndShort(5, 2), "GETSERIAL", kSerial,
                  "0ns 4b 54 55"},
        ReplyCase{"StrayInsideTheShortenedReply", strayAndShort(1, 3), "GETSERIAL", kSerial,
                  "0ns 4b 55 54 20"},
        ReplyCase{"StrayComesBeforeTheExtraBytes", strayAndExtra(1, 2), "GETCPM", kCpm,
                  "0ns 00 55 1c 55 55"},
        ReplyCase{"StrayAheadOfReplyAndExtraBytes", strayAndExtra(0, 1), "GETCPM", kCpm,
                  "0ns 55 00 1c 55"},
        ReplyCase{"GapIndexCountsTheStrayByte", strayAndGap(0, 3, 400), "GETSERIAL", kSerial,
                  "0ns 55 4b 54 | 400000000ns 20 19 05 a7 3c"},
        ReplyCase{"GapAtTheStrayHoldsItBackWithTheRest", strayAndGap(2, 2, 50), "GETSERIAL",
                  kSerial, "0ns 4b 54 | 50000000ns 55 20 19 05 a7 3c"},
        ReplyCase{"PacedStrayTakesAByteTime", pacedStray(1), "GETCPM", kCpm,
                  "173611ns 00 | 173611ns 55 | 173611ns 1c"}),
    TestSupport::RowName());

// --- how many replies get a stray --------------------------------------------------------------

struct StrayTimesCase : TestSupport::Named {
    LineFaults faults;
    std::vector<std::string> commands;  // answered in order on one line
    std::vector<std::string> expected;  // schedule() of each
    // Counts replies that got a stray, not replies sent; it must stay at the limit once that is
    // reached.
    long strays;                        // the count afterwards
};

// One limit is shared by all the commands in `at`. The helper above leaves strayTimes at its
// default, which sets no limit.
LineFaults strayTimes(std::initializer_list<std::pair<const std::string, std::size_t>> at,
                      long times) {
    LineFaults f = stray(at);
    f.strayTimes = times;
    return f;
}

// What the instrument answers, for the commands the table uses.
std::string answerOf(const std::string& command) {
    if (command == "GETCPM") {
        return kCpm;
    }
    if (command == "GETVOLT") {
        return "\x2a";
    }
    // Commands such as KEY have no reply, which lets the table check that they use up a stray only
    // when one is really sent.
    return "";
}

class DeliveryStrayTimes : public ::testing::TestWithParam<StrayTimesCase> {};

// The caller owns the count: replyChunks both reads and advances it, so a single variable has to
// last over all replies of a line. Starting it anew for each reply would make the limit never
// bite.
TEST_P(DeliveryStrayTimes, OnlyTheFirstRepliesThatWouldGetOneDo) {
    long strays = 0;
    // The loop indexes both lists by the same number, so a row with unequal lists must stop here.
    ASSERT_EQ(GetParam().commands.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < GetParam().commands.size(); ++i) {
        const std::string& command = GetParam().commands[i];
        EXPECT_EQ(
            schedule(KalmoSim::replyChunks(answerOf(command), command, GetParam().faults, strays)),
            GetParam().expected[i])
            << "reply " << i << " (" << command << ")";
    }
    EXPECT_EQ(strays, GetParam().strays);
}

// A reply uses up one of the times only if it gets a stray. With the stray named for GETCPM and a
// limit of 1, GETVOLT and KEY pass without counting, the first GETCPM takes the one stray, the
// second is plain, and the count ends at 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeliveryStrayTimes,
    ::testing::Values(StrayTimesCase{"WithoutTimesEveryReplyGetsOne",
                                     stray({{"", 0}}),
                                     {"GETCPM", "GETVOLT", "GETCPM"},
                                     {"0ns 55 00 1c", "0ns 55 2a", "0ns 55 00 1c"},
                                     3},
                      StrayTimesCase{"AfterTheTimesRepliesAreClean",
                                     strayTimes({{"", 0}}, 2),
                                     {"GETCPM", "GETVOLT", "GETCPM", "GETVOLT"},
                                     {"0ns 55 00 1c", "0ns 55 2a", "0ns 00 1c", "0ns 2a"},
                                     2},
                      StrayTimesCase{"ZeroTimesLeavesEveryReplyClean",
                                     strayTimes({{"", 0}}, 0),
                                     {"GETCPM", "GETVOLT"},
                                     {"0ns 00 1c", "0ns 2a"},
                                     0},
                      StrayTimesCase{"RepliesWithoutAStrayAreNotCounted",
                                     strayTimes({{"GETCPM", 2}}, 1),
                                     {"GETVOLT", "KEY", "GETCPM", "GETCPM"},
                                     {"0ns 2a", "", "0ns 00 1c 55", "0ns 00 1c"},
                                     1},
                      StrayTimesCase{"CountedAcrossEveryMatchingCommand",
                                     strayTimes({{"GETCPM", 0}, {"GETVOLT", 1}}, 2),
                                     {"GETVOLT", "GETCPM", "GETVOLT", "GETCPM"},
                                     {"0ns 2a 55", "0ns 55 00 1c", "0ns 2a", "0ns 00 1c"},
                                     2},
                      StrayTimesCase{"NamedStrayAfterNothingCounts",
                                     strayTimes({{"KEY", 0}}, 1),
                                     {"KEY", "KEY"},
                                     {"0ns 55", ""},
                                     1}),
    TestSupport::RowName());

// --- strays beside heartbeat records ------------------------------------------------------------

struct HeartbeatStrayCase : TestSupport::Named {
    LineFaults faults;
    // Zero-based, as in dropHeartbeat.
    long record;
    std::string atRecord;  // schedule() of the write when the record falls due; "" for none
    long strayAfterMs;     // when the lone stray follows the record; -1 for none
};

const std::string kRecord("\x00\x03", 2);

// Maps a record's number to the stray's offset from the moment that record is due. An offset of
// zero means the same write, with the stray ahead of the record; a larger one means a write of its
// own later.
LineFaults heartbeatStray(std::initializer_list<std::pair<const long, milliseconds>> strays,
                          std::set<long> dropped = {}) {
    LineFaults f;
    f.strayHeartbeat = strays;
    f.dropHeartbeat = std::move(dropped);
    return f;
}

class DeliveryHeartbeatStray : public ::testing::TestWithParam<HeartbeatStrayCase> {};

// Two calls share the work: heartbeatBytes gives what is written when the record falls due, and
// heartbeatStrayAt the time of a stray that comes later. Checking both in every row also proves
// that a stray is not sent twice.
TEST_P(DeliveryHeartbeatStray, StrayGoesWithTheRecordOrAtItsOffset) {
    using Clock = std::chrono::steady_clock;
    const std::string bytes =
        KalmoSim::heartbeatBytes(GetParam().faults, GetParam().record, kRecord);
    // Without this test an empty write would become a chunk with a delay and no bytes, and
    // schedule() would print "0ns" instead of the empty text the table expects.
    EXPECT_EQ(bytes.empty() ? "" : schedule({KalmoSim::unaskedChunk(bytes, GetParam().faults)}),
              GetParam().atRecord);
    // A made-up due time is enough, since only the distance from it is checked; the result does
    // not depend on when the test runs.
    const Clock::time_point due = Clock::time_point() + std::chrono::hours(1);
    const auto at = KalmoSim::heartbeatStrayAt(GetParam().faults, GetParam().record, due);
    // Covers strays of offset zero as well as records without one: a stray that already went with
    // the record must not be given a time again.
    if (GetParam().strayAfterMs < 0) {
        EXPECT_FALSE(at.has_value());
    } else {
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(*at - due, milliseconds(GetParam().strayAfterMs));
    }
}

// Dropping a record does not drop its stray. With record 1 dropped, offset 0 leaves 55 alone in
// the write, and offset 250 leaves nothing at the due time and the stray 250 ms later.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeliveryHeartbeatStray,
    ::testing::Values(
        HeartbeatStrayCase{"RecordAloneWithoutStray", LineFaults(), 0, "0ns 00 03", -1},
        HeartbeatStrayCase{"StrayLeadsTheRecordInOneWrite", heartbeatStray({{2, milliseconds(0)}}),
                           2, "0ns 55 00 03", -1},
        HeartbeatStrayCase{"StrayOfAnotherRecordLeavesThisOne",
                           heartbeatStray({{2, milliseconds(0)}, {3, milliseconds(200)}}), 1,
                           "0ns 00 03", -1},
        HeartbeatStrayCase{"DelayedStrayFollowsAtItsOffset",
                           heartbeatStray({{1, milliseconds(300)}}), 1, "0ns 00 03", 300},
        HeartbeatStrayCase{"DelayedStrayJustBeforeTheNextRecord",
                           heartbeatStray({{0, milliseconds(999)}}), 0, "0ns 00 03", 999},
        HeartbeatStrayCase{"StrayOfADroppedRecordIsAllThatGoes",
                           heartbeatStray({{1, milliseconds(0)}}, {1}), 1, "0ns 55", -1},
        HeartbeatStrayCase{"DelayedStrayOfADroppedRecordStillGoes",
                           heartbeatStray({{1, milliseconds(250)}}, {1}), 1, "", 250},
        HeartbeatStrayCase{"DroppedRecordWithoutStraySendsNothing", heartbeatStray({}, {1}), 1, "",
                           -1}),
    TestSupport::RowName());

// Unlike a paced reply, which is split into one chunk a byte, the burst stays whole and waits for
// all its bytes: three of them take 520833.3 ns, cut to 520833.
TEST(DeliveryHeartbeat, PacedBurstOfStrayAndRecordTakesThreeByteTimes) {
    LineFaults f = heartbeatStray({{0, milliseconds(0)}});
    f.pace = true;
    EXPECT_EQ(schedule({KalmoSim::unaskedChunk(KalmoSim::heartbeatBytes(f, 0, kRecord), f)}),
              "520833ns 55 00 03");
}

// A byte time is no whole number of nanoseconds, so rounding each one alike would drift: 4096
// times 173611 is 711110656, which is 455 ns short of the wire time. The delays therefore have to
// vary between 173611 and 173612, with 455 of the longer kind, to meet the total exactly.
TEST(DeliveryPacing, LongPacedReplyAddsUpToItsWireTimeExactly) {
    const std::string answer(4096, '\x42');
    const std::vector<Chunk> chunks = KalmoSim::replyChunks(answer, "SPIR", paced());
    ASSERT_EQ(chunks.size(), answer.size());
    nanoseconds total(0);
    for (const Chunk& c : chunks) {
        ASSERT_EQ(c.bytes, "\x42");
        EXPECT_GE(c.delay, nanoseconds(173611));
        EXPECT_LE(c.delay, nanoseconds(173612));
        total += c.delay;
    }
    EXPECT_EQ(total, KalmoSim::wireTime(4096)) << "the per-byte times drifted";
}

// The delay covers the whole record and comes before it: two bytes take 347222.2 ns, cut to
// 347222.
TEST(DeliveryUnasked, PacedBytesAreDueAfterTheirWireTimeOthersAtOnce) {
    const std::string record("\x00\x05", 2);
    EXPECT_EQ(schedule({KalmoSim::unaskedChunk(record, LineFaults())}), "0ns 00 05");
    EXPECT_EQ(schedule({KalmoSim::unaskedChunk(record, paced())}), "347222ns 00 05");
}

// The grid is t0 plus whole periods, with t0 itself as its first point. "After" is strict: asked
// at t0, the answer is t0 + 20 ms, or the same point would be due twice. Asked at 65 ms, the
// points at 20, 40 and 60 are past and 80 is next.
TEST(DeliveryNoise, NextNoiseIsTheFirstGridPointAfterNow) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    const milliseconds period = KalmoSim::kNoise_Period;
    EXPECT_EQ(KalmoSim::nextNoise(t0, t0 - milliseconds(1), period), t0) << "not yet due";
    EXPECT_EQ(KalmoSim::nextNoise(t0, t0, period), t0 + milliseconds(20));
    EXPECT_EQ(KalmoSim::nextNoise(t0, t0 + milliseconds(65), period), t0 + milliseconds(80))
        << "missed grid points are skipped, not sent in a burst";
}

}  // namespace
