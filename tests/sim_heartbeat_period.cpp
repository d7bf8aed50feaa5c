// --heartbeat-period over the real line: records half a period after the switch-on, then one a
// period, in the instrument's own sequence; timing checked within windows, never to the
// millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "instrument.h"
#include "sim_process.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Arrival {
    double ms;  // after the switch-on was sent
    std::string record;
};

// Switches the heartbeat on and gathers the records that arrive within `window`.
std::vector<Arrival> recordsWithin(SimProcess::Held& line, milliseconds window) {
    std::vector<Arrival> got;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(line.send("<HEARTBEAT1>>"));
    for (;;) {
        const auto left = window - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        if (left.count() <= 0) {
            break;
        }
        const std::string record = line.read(2, left);
        if (record.size() < 2) {
            break;
        }
        got.push_back(
            {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), record});
    }
    return got;
}

TEST(SimHeartbeatPeriod, TenthOfASecondGivesTheFirstRecordAtFiftyAndThenTenASecond) {
    SimProcess::Served sim({"--heartbeat-period", "100"});
    const std::string path = sim.nextLine();
    ASSERT_FALSE(path.empty());
    SimProcess::Held line(path);
    ASSERT_TRUE(line.isOpen()) << path;
    // Due at 50, 150, ..., 950 ms: ten records; a scheduler a little late may lose the last.
    const std::vector<Arrival> got = recordsWithin(line, milliseconds(1000));
    ASSERT_GE(got.size(), 8u);
    EXPECT_LE(got.size(), 11u);
    EXPECT_GE(got[0].ms, 30.0) << "the first record came before half a period";
    EXPECT_LE(got[0].ms, 250.0);
    const double mean = (got.back().ms - got[0].ms) / static_cast<double>(got.size() - 1);
    EXPECT_GT(mean, 70.0);
    EXPECT_LT(mean, 140.0);
    for (std::size_t n = 0; n < got.size(); ++n) {
        const std::vector<std::uint8_t> expected = KalmoSim::heartbeatRecord(static_cast<long>(n));
        EXPECT_EQ(got[n].record, std::string(expected.begin(), expected.end())) << "record " << n;
    }
}

TEST(SimHeartbeatPeriod, DefaultStaysOneASecond) {
    SimProcess::Served sim({});
    const std::string path = sim.nextLine();
    ASSERT_FALSE(path.empty());
    SimProcess::Held line(path);
    ASSERT_TRUE(line.isOpen()) << path;
    // Due at 500 ms only, within 900 ms.
    const std::vector<Arrival> got = recordsWithin(line, milliseconds(900));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].ms, 400.0);
}

}  // namespace
