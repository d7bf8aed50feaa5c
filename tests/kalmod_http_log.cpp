// The log's pure parts, as the server uses them: the throttle that keeps a flood of refusals to a
// line a minute while counting every one, the journal's form of a line, and a stretch of time
// as a line says it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace {

using Kalmod::Log::Throttle;
using namespace std::chrono_literals;

// At `at` seconds: one more refused (add) or the server's clock looking (due), and the count the
// line then tells of (0: no line).
struct Step {
    double at;
    bool add;
    std::uint64_t told;
};

struct ThrottleRow {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ThrottleRow& row, std::ostream* os) {
    *os << row.name;
}

class LogThrottle : public ::testing::TestWithParam<ThrottleRow> {};

TEST_P(LogThrottle, TellsEachRefusalOnceAndAtMostOneLineAMinute) {
    Throttle throttle(60s);
    const Throttle::Clock::time_point start{};
    for (const Step& s : GetParam().steps) {
        const auto now = start + std::chrono::duration_cast<Throttle::Clock::duration>(
                                     std::chrono::duration<double>(s.at));
        EXPECT_EQ(s.add ? throttle.add(now) : throttle.due(now), s.told)
            << (s.add ? "add" : "due") << " at " << s.at << " s";
    }
}

const ThrottleRow kThrottleRows[] = {
    {"TheFirstIsToldAtOnce", {{0, true, 1}}},
    {"NothingRefusedNothingDue", {{0, false, 0}, {120, false, 0}}},
    {"AFloodWaitsForTheMinute",
     {{0, true, 1}, {1, true, 0}, {2, true, 0}, {30, false, 0}, {59.9, false, 0}, {60, false, 2}}},
    {"TheCountStartsAgainAfterALine",
     {{0, true, 1}, {10, true, 0}, {60, false, 1}, {61, true, 0}, {119, false, 0}, {120, true, 2}}},
    {"AfterAQuietMinuteTheNextIsToldAtOnce", {{0, true, 1}, {60, false, 0}, {200, true, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Refusals, LogThrottle, ::testing::ValuesIn(kThrottleRows),
                         TestSupport::RowName());

TEST(LogLines, TheJournalsFormPrefixesEachLineAndThePlainOneNamesTheProgram) {
    using Kalmod::Log::Level;
    EXPECT_EQ(Kalmod::Log::formatted(Level::Warning, "a\nb", true), "<4>a\n<4>b\n");
    EXPECT_EQ(Kalmod::Log::formatted(Level::Debug, "x", true), "<7>x\n");
    EXPECT_EQ(Kalmod::Log::formatted(Level::Error, "a\nb", false), "kalmod: a\nb\n");
}

TEST(LogLines, AStretchReadsAsAPersonSaysIt) {
    using std::chrono::milliseconds;
    EXPECT_EQ(Kalmod::Log::durationText(milliseconds(850)), "850 ms");
    EXPECT_EQ(Kalmod::Log::durationText(milliseconds(2649)), "2.6 s");
    EXPECT_EQ(Kalmod::Log::durationText(milliseconds(252000)), "4 min 12 s");
    EXPECT_EQ(Kalmod::Log::durationText(milliseconds(11100000)), "3 h 5 min");
}

}  // namespace
