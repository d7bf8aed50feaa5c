// One kalmod a data directory, end to end: the real kalmod on the real simulator's lines. A second
// kalmod on a directory in use ends with status 3 naming the holder, hand-started kalmods get a
// directory each device, a store of the earlier shared default is pointed out and never taken
// over, and the directory and the store are the user's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// kalmod under umask 022, as a login shell starts it, standard error merged into its output.
class Kalmod {
public:
    // `bound`: a kalmod that is to refuse is given seconds, not a minute, to do so.
    Kalmod(const std::string& device, const std::vector<std::string>& extra,
           const E2e::Environment& env, std::chrono::seconds bound = 60s)
        : run(command(device, extra), bound, env) {}

    // The URL it serves at, once it says so within the bound; "" when it does not.
    std::string serving() {
        if (!run.waitForOutput("/\n", 10000ms)) {
            return "";
        }
        std::smatch m;
        const std::string out = run.outputSoFar();
        return std::regex_search(out, m, std::regex("at (http://127\\.0\\.0\\.1:\\d+/)\n"))
                   ? m.str(1)
                   : "";
    }
    pid_t id() const { return run.id(); }
    Outcome finish() { return run.finish(); }
    Outcome stop() {
        run.signal(SIGTERM);
        return run.finish();
    }

private:
    static std::vector<std::string> command(const std::string& device,
                                            const std::vector<std::string>& extra) {
        std::vector<std::string> argv{
            "/bin/sh",  "-c",         "umask 022; exec \"$0\" \"$@\" 2>&1",
            KALMOD_BIN, "-d",         device,
            "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    Program run;
};

// A device's directory name: its path without the first '/', each '/' as '-'.
std::string nameOf(const std::string& device) {
    std::string name = device.substr(1);
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// records_total as kalmod's status says, once it is at least `least` (bounded); -1 if never.
long recordsAtLeast(const std::string& url, long least) {
    const Clock::time_point until = Clock::now() + 8s;
    while (Clock::now() < until) {
        Program curl({"/usr/bin/curl", "-sS", "--max-time", "5", url + "api/v1/status"}, 10s);
        const std::string n = python(
            "import json,sys; print(json.load(sys.stdin)['records_total'])", curl.finish().out);
        if (!n.empty() && std::stol(n) >= least) {
            return std::stol(n);
        }
        std::this_thread::sleep_for(200ms);
    }
    return -1;
}

// The second kalmod meets a directory in use: named with --data for another device, or the
// default directory of the same device.
struct Sharing : TestSupport::Named {
    bool sameDevice;
    bool givenData;
};

class KalmodOneADataDirectory : public ::testing::TestWithParam<Sharing> {};

TEST_P(KalmodOneADataDirectory, ASecondKalmodEndsWithStatus3NamingTheHolder) {
    const Sharing& row = GetParam();
    ServedSim first;
    ServedSim other;
    E2e::TempDir state;
    const E2e::Environment env{{"XDG_STATE_HOME", state.path()}, {"STATE_DIRECTORY", ""}};
    const std::string dir =
        row.givenData ? state.file("shared") : state.file("kalmod/" + nameOf(first.path()));
    const std::vector<std::string> data =
        row.givenData ? std::vector<std::string>{"--data", dir} : std::vector<std::string>{};
    Kalmod holder(first.path(), data, env);
    const std::string url = holder.serving();
    ASSERT_FALSE(url.empty());
    ASSERT_GE(recordsAtLeast(url, 1), 1);
    Kalmod second(row.sameDevice ? first.path() : other.path(), data, env, 5s);
    const Outcome o = second.finish();
    EXPECT_EQ(o.status, 3) << o.out;
    EXPECT_EQ(o.out, "kalmod: " + dir + " is in use by another kalmod (pid " +
                         std::to_string(holder.id()) + ", serving " + first.path() +
                         "): one data directory serves one kalmod. Stop that one, or give this "
                         "one a directory of its own with --data DIR\n");
    // The holder goes on, its counters its own.
    const long before = recordsAtLeast(url, 1);
    EXPECT_GT(recordsAtLeast(url, before + 1), before);
    EXPECT_EQ(holder.stop().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, KalmodOneADataDirectory,
                         ::testing::Values(Sharing{{"DataGivenForAnotherDevice"}, false, true},
                                           Sharing{{"DefaultForTheSameDevice"}, true, false}),
                         TestSupport::RowName());

// Started by hand, with no --data: under $XDG_STATE_HOME, else under ~/.local/state.
struct Home : TestSupport::Named {
    bool xdg;
};

class KalmodHandStarted : public ::testing::TestWithParam<Home> {};

TEST_P(KalmodHandStarted, TwoDevicesGetADirectoryEachMadePrivate) {
    ServedSim one;
    ServedSim two;
    E2e::TempDir home;
    const E2e::Environment env{{"HOME", home.path()},
                               {"XDG_STATE_HOME", GetParam().xdg ? home.file("xdg") : ""},
                               {"STATE_DIRECTORY", ""}};
    const std::string base = home.file(GetParam().xdg ? "xdg/kalmod" : ".local/state/kalmod");
    Kalmod a(one.path(), {}, env);
    Kalmod b(two.path(), {}, env);
    const std::string urlA = a.serving();
    const std::string urlB = b.serving();
    ASSERT_FALSE(urlA.empty());
    ASSERT_FALSE(urlB.empty());
    ASSERT_GE(recordsAtLeast(urlA, 2), 2);
    ASSERT_GE(recordsAtLeast(urlB, 2), 2);
    for (const std::string& device : {one.path(), two.path()}) {
        const std::string dir = base + "/" + nameOf(device);
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
        for (const char* file :
             {"kalmod.sqlite", "kalmod.sqlite-wal", "kalmod.sqlite-shm", "control.token", "lock"}) {
            EXPECT_EQ(modeOf(dir + "/" + file), 0600u) << dir << "/" << file;
        }
        EXPECT_EQ(E2e::readFile(dir + "/lock"),
                  "pid=" + std::to_string(device == one.path() ? a.id() : b.id()) +
                      "\ndevice=" + device + "\n");
    }
    EXPECT_EQ(a.stop().status, 0);
    EXPECT_EQ(b.stop().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, KalmodHandStarted,
                         ::testing::Values(Home{{"UnderXdgStateHome"}, true},
                                           Home{{"UnderHome"}, false}),
                         TestSupport::RowName());

// The store an earlier kalmod kept in the shared default is neither moved nor left behind in
// silence: kalmod stops saying how to move it, and the command it gives does so.
TEST(KalmodEarlierStore, IsPointedOutWithTheCommandThatMovesItAndNeverTakenOver) {
    ServedSim sim;
    E2e::TempDir state;
    const E2e::Environment env{{"XDG_STATE_HOME", state.path()}, {"STATE_DIRECTORY", ""}};
    const std::string earlier = state.file("kalmod");
    long kept = 0;
    {
        Kalmod before(sim.path(), {"--data", earlier}, env);
        const std::string url = before.serving();
        ASSERT_FALSE(url.empty());
        kept = recordsAtLeast(url, 3);
        ASSERT_GE(kept, 3);
        ASSERT_EQ(before.stop().status, 0);
    }
    const std::string dir = earlier + "/" + nameOf(sim.path());
    Kalmod refused(sim.path(), {}, env, 5s);
    const Outcome o = refused.finish();
    EXPECT_EQ(o.status, 1) << o.out;
    const std::string move = "mkdir -m 0700 '" + dir + "' && mv '" + earlier +
                             "'/kalmod.sqlite* '" + earlier + "'/control.token '" + dir + "'/";
    EXPECT_NE(o.out.find("kalmod: " + earlier +
                         "/kalmod.sqlite holds the store of an earlier "
                         "kalmod, which kept one store for every device"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n  " + move + "\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--data '" + earlier + "'"), std::string::npos) << o.out;
    EXPECT_FALSE(TestSupport::standsThere(dir));
    EXPECT_TRUE(TestSupport::standsThere(earlier + "/kalmod.sqlite"));

    Program shell({"/bin/sh", "-c", move}, 10s);
    ASSERT_EQ(shell.finish().status, 0);
    Kalmod after(sim.path(), {}, env);
    const std::string url = after.serving();
    ASSERT_FALSE(url.empty());
    // The counters went on from the moved store.
    EXPECT_GT(recordsAtLeast(url, kept + 1), kept);
    EXPECT_EQ(modeOf(dir + "/kalmod.sqlite"), 0600u);
    EXPECT_EQ(after.stop().status, 0);
}

// A store and a default directory an earlier kalmod left open to others are made private; a
// directory named with --data keeps the mode its owner gave it.
struct Opened : TestSupport::Named {
    bool givenData;
    unsigned dirAfter;
};

class KalmodOpenStore : public ::testing::TestWithParam<Opened> {};

TEST_P(KalmodOpenStore, IsMadePrivate) {
    ServedSim sim;
    E2e::TempDir state;
    const E2e::Environment env{{"XDG_STATE_HOME", state.path()}, {"STATE_DIRECTORY", ""}};
    const std::string dir =
        GetParam().givenData ? state.file("mine") : state.file("kalmod/" + nameOf(sim.path()));
    ASSERT_EQ(::mkdir(state.file("kalmod").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    { std::ofstream empty(dir + "/kalmod.sqlite"); }
    ASSERT_EQ(::chmod((dir + "/kalmod.sqlite").c_str(), 0644), 0);
    const std::vector<std::string> data =
        GetParam().givenData ? std::vector<std::string>{"--data", dir} : std::vector<std::string>{};
    Kalmod k(sim.path(), data, env);
    const std::string url = k.serving();
    ASSERT_FALSE(url.empty());
    ASSERT_GE(recordsAtLeast(url, 1), 1);
    EXPECT_EQ(modeOf(dir), GetParam().dirAfter);
    for (const char* file : {"kalmod.sqlite", "kalmod.sqlite-wal", "kalmod.sqlite-shm"}) {
        EXPECT_EQ(modeOf(dir + "/" + file), 0600u) << file;
    }
    const Outcome o = k.stop();
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("kalmod: made " + dir + "/kalmod.sqlite private (mode 0644 to 0600)\n"),
              std::string::npos)
        << o.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, KalmodOpenStore,
                         ::testing::Values(Opened{{"InTheDefaultDirectory"}, false, 0700},
                                           Opened{{"InADirectoryGivenWithData"}, true, 0755}),
                         TestSupport::RowName());

}  // namespace
