// kalmo clock at a stopped host clock, in more than one time zone: the six fields it sends.
#include <gtest/gtest.h>

#include <filesystem>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// Debian's faketime stops the clock kalmo reads at 2026-03-05 21:08:09 UTC, given in Unix seconds
// so that no zone reads it; day, month and year differ there, and so do hour, minute and second.
const char* const kFaketime = "/usr/bin/faketime";
const char* const kStopped_At = "1772744889";

struct ClockCase : TestSupport::Named {
    const char* zone;
    std::vector<std::string> args;
    const char* shown;
    std::vector<std::string> frames;
};

class KalmoClockAt : public ::testing::TestWithParam<ClockCase> {};

TEST_P(KalmoClockAt, SetsTheHostsLocalTimeOrWithUtcItsUtcTime) {
    const ClockCase& row = GetParam();
    ASSERT_TRUE(std::filesystem::exists(kFaketime)) << kFaketime << " missing: install faketime";
    ServedSim sim;
    // The monotonic clock runs on, so the line's timeouts still pass.
    std::vector<std::string> argv{
        kFaketime, "-f", "--exclude-monotonic", kStopped_At, KALMO_BIN, "-d", sim.path(), "clock"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // A sanitizer build's runtime would otherwise refuse to start behind libfaketime.
    Program run(argv, 30s,
                {{"TZ", row.zone},
                 {"FAKETIME_FMT", "%s"},
                 {"KALMOTESK_DEVICE", ""},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    Outcome o = run.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string("clock set to ") + row.shown + "\n");
    sim.stop();
    std::vector<std::string> set;
    for (const std::string& f : sim.frames())
        if (f.rfind("<SET", 0) == 0)
            set.push_back(f);
    EXPECT_EQ(set, row.frames);
}

const std::vector<std::string> kUtc_Frames{"<SETDATEMM\\x03>>", "<SETDATEDD\\x05>>",
                                           "<SETDATEYY\\x1a>>", "<SETTIMEHH\\x15>>",
                                           "<SETTIMEMM\\x08>>", "<SETTIMESS\\x09>>"};

// Kolkata is five and a half hours ahead, there already the next day.
const ClockCase kClockCases[] = {
    {{"UtcInUtc"}, "UTC", {"--utc"}, "03/05/26 21:08:09", kUtc_Frames},
    {{"UtcInKolkata"}, "Asia/Kolkata", {"--utc"}, "03/05/26 21:08:09", kUtc_Frames},
    {{"LocalInKolkata"},
     "Asia/Kolkata",
     {},
     "03/06/26 02:38:09",
     {"<SETDATEMM\\x03>>", "<SETDATEDD\\x06>>", "<SETDATEYY\\x1a>>", "<SETTIMEHH\\x02>>",
      "<SETTIMEMM\\x26>>", "<SETTIMESS\\x09>>"}},
};

INSTANTIATE_TEST_SUITE_P(Table, KalmoClockAt, ::testing::ValuesIn(kClockCases),
                         TestSupport::RowName());

}  // namespace
