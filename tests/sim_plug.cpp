// Unplugging and replugging the virtual instrument, as a service that owns the line must survive
// it: the plug timetable on its own, then over real pseudo-terminals the hang-up a program holding
// the old line sees, the link gone while unplugged and back on a new /dev/pts/N, the instrument's
// state kept, SIGUSR1 and SIGUSR2, and the options' usage errors. Every wait is bounded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plug_timetable.h"
#include "sim_process.h"
#include "sim_shell.h"
#include "test_support.h"

namespace {

using KalmoSim::PlugAct;
using KalmoSim::PlugPlan;
using KalmoSim::PlugTimetable;
using SimProcess::Held;
using SimProcess::Served;
using SimShell::SimUsageErrors;
using SimShell::UsageCase;
using std::chrono::milliseconds;
using TestSupport::isPseudoTerminalPath;
using TestSupport::linkTarget;
using TestSupport::standsThere;
using TestSupport::TempDir;
using Clock = std::chrono::steady_clock;

// --- the timetable
// --------------------------------------------------------------------------------

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// What happened (at ms after the start), then what the timetable says comes next.
struct Happening {
    long ms;
    PlugAct act;
};

struct TimetableCase : TestSupport::Named {
    // Optional rather than zero for "not planned", since a delay of 0 ms is a valid plan of its
    // own.
    std::optional<long> unplugAfter;
    std::optional<long> replugAfter;
    std::vector<Happening> happened;
    std::optional<long> nextMs;  // nothing: nothing comes
    // Compared only when something comes; in the other rows it merely fills the place.
    PlugAct nextAct;
};

class PlugTimetableCases : public ::testing::TestWithParam<TimetableCase> {};

// The table is told what happened and never reads a clock itself, so a whole history can be
// replayed at once with made-up times. Only the prediction after the last event is checked.
TEST_P(PlugTimetableCases, SaysWhatComesNext) {
    PlugPlan plan;
    if (GetParam().unplugAfter) {
        plan.unplugAfter = milliseconds(*GetParam().unplugAfter);
    }
    if (GetParam().replugAfter) {
        plan.replugAfter = milliseconds(*GetParam().replugAfter);
    }
    PlugTimetable table(plan, kT0);
    for (const Happening& h : GetParam().happened) {
        if (h.act == PlugAct::Unplug) {
            table.unplugged(kT0 + milliseconds(h.ms));
        } else {
            table.replugged(kT0 + milliseconds(h.ms));
        }
    }
    const auto next = table.next();
    // This must stop the test on a mismatch, because the block below dereferences the row's
    // expected time.
    ASSERT_EQ(next.has_value(), GetParam().nextMs.has_value());
    if (next) {
        EXPECT_EQ(next->at, kT0 + milliseconds(*GetParam().nextMs));
        EXPECT_EQ(next->act, GetParam().nextAct);
    }
}

constexpr PlugAct kUnplug = PlugAct::Unplug;
constexpr PlugAct kReplug = PlugAct::Replug;

// The timed unplug counts from the start and the replug from the latest unplug, whoever caused it:
// 300 + 200 = 500, and 700 + 100 = 800. A replug by signal at 100 ms leaves an unplug planned for
// 300 standing. If the line is already unplugged at 300, that moment passes for good, and a replug
// at 400 is followed by nothing.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlugTimetableCases,
    ::testing::Values(
        TimetableCase{"NothingPlannedNothingComes", {}, {}, {}, {}, kUnplug},
        TimetableCase{"UnplugCountsFromTheStart", 300, {}, {}, 300, kUnplug},
        TimetableCase{"WithoutReplugTheLineStaysUnplugged", 300, {}, {{300, kUnplug}}, {}, kUnplug},
        TimetableCase{"ReplugCountsFromTheUnplug", 300, 200, {{300, kUnplug}}, 500, kReplug},
        TimetableCase{
            "TimedUnplugHappensOnce", 300, 200, {{300, kUnplug}, {500, kReplug}}, {}, kUnplug},
        TimetableCase{"SignalUnplugIsReplugged", {}, 200, {{50, kUnplug}}, 250, kReplug},
        TimetableCase{
            "SignalReplugCancelsTheTimedOne", {}, 200, {{50, kUnplug}, {60, kReplug}}, {}, kUnplug},
        TimetableCase{"EarlyReplugKeepsTheTimedUnplugAhead",
                      300,
                      1000,
                      {{50, kUnplug}, {100, kReplug}},
                      300,
                      kUnplug},
        TimetableCase{"UnpluggedWhenTheTimedUnplugFallsDueItPasses",
                      300,
                      {},
                      {{50, kUnplug}, {400, kReplug}},
                      {},
                      kUnplug},
        TimetableCase{"EveryUnplugIsReplugged",
                      {},
                      100,
                      {{50, kUnplug}, {150, kReplug}, {700, kUnplug}},
                      800,
                      kReplug}),
    TestSupport::RowName());

// --- over the real line
// ---------------------------------------------------------------------------

// Whether the condition holds within the bound, looked at every 5 ms.
bool within(milliseconds bound, const std::function<bool()>& holds) {
    // The deadline is fixed once and the condition is looked at before the clock, so it is tried
    // at least once even with a bound of zero, and once more after the last sleep.
    const Clock::time_point until = Clock::now() + bound;
    while (!holds()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A ceiling and not a delay: the waits that use it end as soon as their condition holds, so a
// large value costs time only when something fails.
const milliseconds kBound(3000);

std::string getVersion(Held& line) {
    // A failed send gives an empty string at once, without waiting for a reply that cannot come.
    // The comparison with the version text then fails in the caller.
    return line.send("<GETVER>>") ? line.read(14) : "";
}

class PlugFixture : public ::testing::Test {
protected:
    // Serves with a link in the test's directory, and the options.
    void serve(std::vector<std::string> options) {
        // The options are taken by value, so putting the link in front changes only this copy.
        options.insert(options.begin(), {"--link", link});
        sim = std::make_unique<Served>(options);
        // The simulator's first line tells that the link is in place, so its target can be read
        // after this point and not before. The ASSERT macros return without a value, which is why
        // serve() has to be void.
        ASSERT_EQ(sim->nextLine(), link);
        first = linkTarget(link);
        ASSERT_TRUE(isPseudoTerminalPath(first)) << first;
    }

    // The order of these members counts: link is built from dir, so dir must come first.
    // Destruction runs backwards, so the simulator's holder goes before the directory its link
    // stands in.
    TempDir dir;
    const std::string link = dir.file("kalmo");
    std::unique_ptr<Served> sim;
    std::string first;  // the first pseudo-terminal
};

using SimPlug = PlugFixture;

// The test walks through one full cycle with the old line still open: hang-up, link gone, old path
// dead, then a link to another terminal. Holding the descriptor throughout is what lets it see the
// hang-up as a running service would.
TEST_F(SimPlug, SignalsUnplugWithAHangUpAndReplugOnANewPseudoTerminal) {
    serve({});
    Held old(link);
    ASSERT_TRUE(old.isOpen());
    EXPECT_EQ(getVersion(old), "KalmoTesk 4.20");

    sim->signal(SIGUSR1);
    EXPECT_TRUE(old.hangsUp(kBound)) << "the program holding the line saw no hang-up";
    EXPECT_FALSE(standsThere(link)) << "the link is still there while unplugged";
    // The path is tried afresh here, because a hang-up on a descriptor already open does not by
    // itself show that new opens fail.
    EXPECT_FALSE(Held(first).isOpen()) << "the old pseudo-terminal still opens";

    sim->signal(SIGUSR2);
    // A signal is acted on some time after it is sent, so the link has to be awaited rather than
    // checked at once.
    ASSERT_TRUE(within(kBound, [this] { return standsThere(link); })) << "never replugged";
    const std::string second = linkTarget(link);
    EXPECT_TRUE(isPseudoTerminalPath(second)) << second;
    EXPECT_NE(second, first);
    Held fresh(link);
    ASSERT_TRUE(fresh.isOpen());
    EXPECT_EQ(getVersion(fresh), "KalmoTesk 4.20");
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_FALSE(standsThere(link));
}

TEST_F(SimPlug, ReplugKeepsTheCommittedConfigurationAndSwitchesTheHeartbeatOff) {
    serve({"--heartbeat-period", "100"});
    {
        Held line(link);
        ASSERT_TRUE(line.isOpen());
        // Three commands go out in one write and give three acknowledgements. The hex escapes end
        // where they should because neither a backslash nor > is a hex digit.
        ASSERT_TRUE(line.send("<ECFG>><WCFG\x07\x5A>><CFGUPDATE>>"));
        EXPECT_EQ(line.read(3), std::string(3, '\xAA'));
        ASSERT_TRUE(line.send("<HEARTBEAT1>>"));
        EXPECT_EQ(line.read(2).size(), 2u) << "no heartbeat before the unplug";
        // The unplug comes while records are flowing, so the heartbeat is known to be on at that
        // moment and its silence later must come from the replug.
        sim->signal(SIGUSR1);
        EXPECT_TRUE(line.hangsUp(kBound));
    }
    sim->signal(SIGUSR2);
    ASSERT_TRUE(within(kBound, [this] { return standsThere(link); })) << "never replugged";
    Held line(link);
    ASSERT_TRUE(line.isOpen());
    // At a period of 100 ms, four records would have fallen due within 400 ms had the heartbeat
    // been running, so this silence is long enough to tell.
    EXPECT_EQ(line.read(1, milliseconds(400)), "") << "the heartbeat was still on after replug";
    ASSERT_TRUE(line.send("<GETCFG>>"));
    const std::string cfg = line.read(256);
    ASSERT_EQ(cfg.size(), 256u);
    EXPECT_EQ(cfg[7], '\x5A') << "the configuration committed before the unplug was lost";
    EXPECT_EQ(cfg[8], '\xFF') << "the erase before the write was lost";
}

TEST_F(SimPlug, TimedUnplugAndReplugFollowTheirMilliseconds) {
    // Taken before the simulator is launched, so its start-up time counts as well and the measured
    // time can only exceed the 300 ms asked for. The lower bound of 250 leaves some slack.
    const Clock::time_point start = Clock::now();
    serve({"--unplug-after-ms", "300", "--replug-after-ms", "300"});
    Held old(link);
    ASSERT_TRUE(old.isOpen());
    ASSERT_TRUE(old.hangsUp(kBound)) << "no hang-up";
    const double unpluggedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_GE(unpluggedMs, 250.0);
    EXPECT_FALSE(standsThere(link));
    ASSERT_TRUE(within(kBound, [this] { return standsThere(link); })) << "never replugged";
    const double repluggedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The first time is taken when the hang-up is noticed, a little after the unplug itself, so
    // the measured gap may be shorter than 300 ms. That is why the bound is only 200.
    EXPECT_GE(repluggedMs - unpluggedMs, 200.0);
    EXPECT_NE(linkTarget(link), first);
    Held fresh(link);
    EXPECT_EQ(getVersion(fresh), "KalmoTesk 4.20");
    // The timed unplug happens once: the new line stays.
    EXPECT_FALSE(fresh.hangsUp(milliseconds(700)));
}

TEST_F(SimPlug, WithoutReplugTheLineStaysUnplugged) {
    serve({"--unplug-after-ms", "100"});
    Held old(link);
    ASSERT_TRUE(old.hangsUp(kBound));
    // Here running out the bound is the success: the link must stay away for the whole 600 ms.
    EXPECT_FALSE(within(milliseconds(600), [this] { return standsThere(link); }))
        << "replugged without being asked";
}

TEST_F(SimPlug, FrameLogGoesOnAcrossTheReplug) {
    const std::string log = dir.file("frames.log");
    serve({"--log", log, "--replug-after-ms", "50"});
    {
        Held line(link);
        EXPECT_EQ(getVersion(line), "KalmoTesk 4.20");
        sim->signal(SIGUSR1);
        EXPECT_TRUE(line.hangsUp(kBound));
    }
    ASSERT_TRUE(within(kBound, [this] { return standsThere(link); })) << "never replugged";
    Held line(link);
    ASSERT_TRUE(line.send("<GETVOLT>>"));
    EXPECT_EQ(line.read(1), "\x2A");
    EXPECT_EQ(sim->stop(), 0);
    // Both commands stand in one file in order, so the replug neither emptied the log nor stopped
    // it. It is read after the simulator has ended.
    EXPECT_EQ(TestSupport::readFile(log), "<GETVER>>\n<GETVOLT>>\n");
}

TEST(SimPlugWithoutLink, ServingFormPrintsTheNewPathAtTheReplug) {
    Served sim({"--unplug-after-ms", "100", "--replug-after-ms", "100"});
    const std::string first = sim.nextLine();
    ASSERT_TRUE(isPseudoTerminalPath(first)) << first;
    // With no link to keep the name stable, the new path is printed as a further line, which a
    // reader must follow to find the instrument again.
    const std::string second = sim.nextLine(kBound);
    ASSERT_TRUE(isPseudoTerminalPath(second)) << second;
    EXPECT_NE(second, first);
    Held line(second);
    EXPECT_EQ(getVersion(line), "KalmoTesk 4.20");
}

TEST(SimPlugWithoutLink, ChildSeesItsLineHangUpWhenItSignalsTheUnplug) {
    // The child unplugs its own line through its parent, the simulator; its read then ends at
    // once (end of file or EIO) instead of waiting out the timeout (status 124).
    const SimShell::Outcome r =
        SimShell::run(SimShell::sim() +
                      " -- sh -c 'exec 3<>\"$0\"; kill -USR1 $PPID; "
                      "timeout 3 head -c 1 <&3 >/dev/null 2>&1; "
                      "if [ $? -eq 124 ]; then echo waited; else echo hung up; fi'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hung up\n");
}

// A delay of 0 is allowed by the message itself, so the number rows use a word and a negative
// value. The last row is refused although its number is good, because the option does not go with
// --through.
INSTANTIATE_TEST_SUITE_P(
    PlugOptions, SimUsageErrors,
    ::testing::Values(UsageCase{"UnplugAfterNotANumber", "--unplug-after-ms soon -- true",
                                "--unplug-after-ms needs a number of 0 or more, not 'soon'"},
                      UsageCase{"ReplugAfterNegative", "--replug-after-ms -5 -- true",
                                "--replug-after-ms needs a number of 0 or more, not '-5'"},
                      UsageCase{"ReplugAfterWithoutValue", "--replug-after-ms",
                                "--replug-after-ms needs a value"},
                      UsageCase{"UnplugWithThrough",
                                "--through /dev/null --record x --unplug-after-ms 5 -- true",
                                "--unplug-after-ms shapes the virtual instrument"}),
    TestSupport::RowName());

}  // namespace
