// The heartbeat's record framing as a pure core: bytes with their arrival times in, records, gaps
// and noise out. Times are milliseconds after the switch-on; records are due from 500 ms, one a
// second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records.h"
#include "test_support.h"

namespace {

using Kalmo::RecordEvent;
using Kalmo::RecordFramer;
using Kalmo::Steady;
using std::chrono::milliseconds;

// Bytes that reach the framer in one feed, all with the same arrival time.
struct Arrival {
    long ms;
    std::string bytes;
};

struct FramingCase : TestSupport::Named {
    std::vector<Arrival> line;
    long until;  // ms: everything decided by then
    // One word an event: "r<cps>@ms", "missed@ms", "spoiled@ms", "stray<bytes>@ms".
    std::vector<std::string> events;
};

// Turns an event into the short form the table uses, so that a failed comparison prints readable
// words. The time is counted from start, which makes it comparable with the milliseconds in the
// rows.
std::string word(const RecordEvent& e, Steady::time_point start) {
    const long ms =
        static_cast<long>(std::chrono::duration_cast<milliseconds>(e.at - start).count());
    switch (e.kind) {
        case RecordEvent::Kind::Record:
            return "r" + std::to_string(e.cps) + "@" + std::to_string(ms);
        // The time of a miss is when the record was due, not when the framer gave up on it: a
        // record due at 1500 is reported as missed@1500, though that is decided half a period
        // later.
        case RecordEvent::Kind::Missed:
            return "missed@" + std::to_string(ms);
        case RecordEvent::Kind::Spoiled:
            return "spoiled@" + std::to_string(ms);
        case RecordEvent::Kind::Stray:
            return "stray" + std::to_string(e.bytes) + "@" + std::to_string(ms);
    }
    // Reached only by a kind outside the four above; no row expects "?", so such an event fails
    // its case.
    return "?";
}

class KalmoRecordFraming : public ::testing::TestWithParam<FramingCase> {};

// The loop of watch, with time stepped through every decision and arrival instead of waited.
TEST_P(KalmoRecordFraming, CutsTheLineIntoRecordsGapsAndNoise) {
    // A fixed starting point instead of the clock's present time: nothing here waits or depends on
    // how fast the machine is, so the expected milliseconds are exact.
    const Steady::time_point start{};
    RecordFramer framer(start, milliseconds(1000), milliseconds(500));
    std::vector<std::string> seen;
    auto takeUntil = [&](Steady::time_point t) {
        // Bounded: every decision moves nextDecision() on.
        for (int step = 0; step < 1000 && framer.nextDecision() <= t; ++step)
            for (const RecordEvent& e : framer.take(framer.nextDecision()))
                seen.push_back(word(e, start));
    };
    for (const Arrival& a : GetParam().line) {
        const Steady::time_point at = start + milliseconds(a.ms);
        // Decisions due before the arrival are taken first; one due in the same millisecond waits
        // until the bytes are in. For an arrival at 1500 the framer is run to 1499, then fed.
        takeUntil(at - milliseconds(1));
        framer.feed(a.bytes.data(), a.bytes.size(), at);
    }
    // The end must leave time for the last burst to be decided, yet come before the next miss.
    // With a last record at 1500 the next is due at 2500 and missed at about 3000, so 2100 fits
    // between.
    takeUntil(start + milliseconds(GetParam().until));
    EXPECT_EQ(seen, GetParam().events);
}

// The length is given because a record may hold a zero byte: without it the string would end at
// the leading \x00 and be empty.
const std::string kRecord3("\x00\x03", 2);
const std::string kRecord8("\x00\x08", 2);
const std::string kStray("\x55", 1);

// A count is the low six bits of the first byte times 256 plus the second: 0xC1 0x02 gives 1 * 256
// + 2 = 258. Bytes 10 or 20 ms apart belong to one burst, stamped with its first byte's time, so a
// stray at 1520 spoils the record of 1500. Two bytes alone do not make a record: 900 and 901 lie
// too far from the due time. After a first record at 700 the next is expected at 1700, so nothing
// is missed at 1500.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoRecordFraming,
    ::testing::Values(FramingCase{"RecordsOnTimeAreRecords",
                                  {{500, kRecord3}, {1500, kRecord8}},
                                  2100,
                                  {"r3@500", "r8@1500"}},
                      FramingCase{"TheTopTwoBitsAreNoPartOfTheCount",
                                  {{500, std::string("\xC1\x02", 2)}},
                                  1000,
                                  {"r258@500"}},
                      FramingCase{"ARecordThatDoesNotComeIsMissedHalfAPeriodAfterItWasDue",
                                  {{500, kRecord3}, {2500, kRecord8}},
                                  3100,
                                  {"r3@500", "missed@1500", "r8@2500"}},
                      FramingCase{"AStrayByteBetweenRecordsIsNoiseNeverACount",
                                  {{500, kRecord3}, {800, kStray}, {1500, kRecord8}},
                                  2100,
                                  {"r3@500", "stray1@800", "r8@1500"}},
                      FramingCase{"AStrayByteWithARecordSpoilsIt",
                                  {{500, kRecord3}, {1500, kStray + kRecord8}, {2500, kRecord3}},
                                  3100,
                                  {"r3@500", "spoiled@1500", "r3@2500"}},
                      FramingCase{"AStrayByteJustAfterARecordJoinsItsBurstAndSpoilsIt",
                                  {{500, kRecord3}, {1500, kRecord8}, {1520, kStray}},
                                  2100,
                                  {"r3@500", "spoiled@1500"}},
                      FramingCase{"ARecordInTwoPiecesCloseTogetherIsStillARecord",
                                  {{500, std::string("\x00", 1)}, {510, std::string("\x05", 1)}},
                                  1100,
                                  {"r5@500"}},
                      FramingCase{"TwoStrayBytesFarFromAnyRecordAreNoise",
                                  {{500, kRecord3}, {900, kStray}, {901, kStray}},
                                  1400,
                                  {"r3@500", "stray2@900"}},
                      FramingCase{"AStrayByteInPlaceOfAMissingRecordIsAMissAndNoise",
                                  {{500, kRecord3}, {1500, kStray}, {2500, kRecord8}},
                                  3100,
                                  {"r3@500", "stray1@1500", "missed@1500", "r8@2500"}},
                      FramingCase{"ALineThatNeverPausesIsCutIntoNoise",
                                  {{500, kStray},
                                   {530, kStray},
                                   {560, kStray},
                                   {590, kStray},
                                   {620, kStray},
                                   {650, kStray}},
                                  1100,
                                  {"spoiled@500"}},
                      FramingCase{"ALateRecordSetsTheCadenceFromWhenItCame",
                                  {{700, kRecord3}, {1700, kRecord8}},
                                  2300,
                                  {"r3@700", "r8@1700"}}),
    TestSupport::RowName());

}  // namespace
