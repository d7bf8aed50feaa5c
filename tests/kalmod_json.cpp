// Times as clients write them and rows as the routes write them, without a store or a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "json.h"
#include "test_support.h"
#include "times.h"

namespace {

// The base is an aggregate too, so a row gives the name in its own inner braces, then text and ms.
struct TimeCase : TestSupport::Named {
    const char* text;
    std::int64_t ms;  // -1: refused
};

class KalmodTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(KalmodTimes, ParseAsWrittenOrRefuse) {
    const auto got = Kalmod::parseTime(GetParam().text);
    // Every negative ms means refusal, so the table has no way to expect an accepted time before
    // 1970. Streaming *got is harmless: the message is built only when got holds a value.
    if (GetParam().ms < 0) {
        EXPECT_FALSE(got) << *got;
    } else {
        // ASSERT leaves the test here, before the next line would dereference an empty optional.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, GetParam().ms);
    }
}

// The fraction is read by decimal place, not as a plain number: .5 is 500 ms and .25 is 250 ms. A
// fourth decimal is refused rather than rounded.
INSTANTIATE_TEST_SUITE_P(
    Texts, KalmodTimes,
    ::testing::Values(TimeCase{{"IsoSeconds"}, "2026-12-20T10:00:00Z", 1797760800000},
                      TimeCase{{"IsoMilliseconds"}, "2026-12-20T10:00:00.123Z", 1797760800123},
                      TimeCase{{"IsoTenths"}, "2026-12-20T10:00:00.5Z", 1797760800500},
                      TimeCase{{"LeapDay"}, "2028-02-29T00:00:00Z", 1835395200000},
                      TimeCase{{"UnixSeconds"}, "1797760800", 1797760800000},
                      TimeCase{{"UnixFraction"}, "1797760800.25", 1797760800250},
                      TimeCase{{"NoZone"}, "2026-12-20T10:00:00", -1},
                      TimeCase{{"Offset"}, "2026-12-20T10:00:00+01:00", -1},
                      TimeCase{{"NoLeapDay"}, "2026-02-29T00:00:00Z", -1},
                      TimeCase{{"Hour24"}, "2026-12-20T24:00:00Z", -1},
                      TimeCase{{"FourDecimals"}, "2026-12-20T10:00:00.1234Z", -1},
                      TimeCase{{"Words"}, "yesterday", -1}, TimeCase{{"Empty"}, "", -1},
                      TimeCase{{"Negative"}, "-5", -1}),
    TestSupport::RowName());

TEST(KalmodJson, IsoUtcRoundTripsAcrossCenturiesAndLeapYears) {
    // Each text has three decimals because isoUtc writes three and the comparison is on the
    // string. 2000 has a 29 February and 2100 has none, which covers both century rules.
    for (const char* t : {"1970-01-01T00:00:00.000Z", "2000-02-29T23:59:59.999Z",
                          "2026-12-20T10:00:00.123Z", "2100-03-01T00:00:00.000Z"}) {
        const auto ms = Kalmod::parseTime(t);
        ASSERT_TRUE(ms) << t;
        EXPECT_EQ(Kalmod::isoUtc(*ms), t);
    }
    // Before 1970 the split into seconds must round down: -999 ms is second -1 plus 1 ms, hence
    // 59.001. Rounding toward zero would give second 0 and a negative remainder.
    EXPECT_EQ(Kalmod::isoUtc(-999), "1969-12-31T23:59:59.001Z");
}

TEST(KalmodJson, RowWriterWritesWhatTheJsonValuesSay) {
    Kalmod::Record counted;
    counted.timeMs = 1797760800123;
    counted.cps = 12;
    counted.cpm = 700;
    Kalmod::Record gap;
    gap.timeMs = 1797760801123;
    gap.gap = Kalmod::Gap::Noise;
    for (const Kalmod::Record& r : {counted, gap}) {
        std::string text;
        Kalmod::appendRecordJson(text, r);
        // The appended text is parsed before comparing, so key order and spacing may differ, but
        // not keys, values or nulls.
        EXPECT_EQ(nlohmann::json::parse(text), Kalmod::recordJson(r)) << text;
    }
    Kalmod::Bucket b;
    b.timeMs = 1797760800000;
    b.records = 3;
    b.counts = 7;
    b.cpm = 140.0;
    b.disconnected = 2;
    Kalmod::Bucket empty;
    for (const Kalmod::Bucket& x : {b, empty}) {
        std::string text;
        Kalmod::appendBucketJson(text, x);
        EXPECT_EQ(nlohmann::json::parse(text), Kalmod::bucketJson(x)) << text;
    }
    // A gap keeps its two commas with nothing between them, so the columns stay aligned.
    EXPECT_EQ(Kalmod::recordCsv(gap), "2026-12-20T10:00:01.123Z,,,noise\n");
    EXPECT_EQ(Kalmod::bucketCsv(b), "2026-12-20T10:00:00.000Z,3,7,140,2\n");
}

}  // namespace
