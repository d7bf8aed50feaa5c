// kalmod end to end: the real simulator serving, the real kalmod on it, real curl and python3 as
// clients. Records reach the store and the stream, an operation between records is a paused
// stretch, a killed kalmod goes on where its store left off, a line that goes away is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// The simulator's heartbeat: 2, 1, 0, 3, 0, 0, 1, then eight 0s.
const char* const kCounts = "[2, 1, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]";

// kalmod on a device, its standard error merged into its output so the served address shows.
class Kalmod {
public:
    Kalmod(const std::string& device, const std::string& data,
           const std::vector<std::string>& extra = {})
        : run(kalmodCommand(device, data, extra), 60s) {
        if (!run.waitForOutput("/\n", 10000ms)) {
            ADD_FAILURE() << "kalmod did not serve:\n" << run.outputSoFar();
            return;
        }
        std::smatch m;
        const std::string out = run.outputSoFar();
        if (std::regex_search(out, m, std::regex("at (http://127\\.0\\.0\\.1:\\d+/)\n"))) {
            base = m[1];
        }
    }
    ~Kalmod() { stop(SIGTERM); }

    // GET path; the body.
    std::string get(const std::string& path, const std::vector<std::string>& headers = {}) {
        std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20"};
        for (const std::string& h : headers) {
            argv.insert(argv.end(), {"-H", h});
        }
        argv.push_back(base + path.substr(1));
        Program curl(argv, 30s);
        const Outcome o = curl.finish();
        EXPECT_EQ(o.status, 0) << path << ": " << o.err;
        return o.out;
    }
    Outcome stop(int sig) {
        if (stopped) {
            return {};
        }
        stopped = true;
        run.signal(sig);
        return run.finish();
    }
    const std::string& url() const { return base; }

private:
    Program run;
    std::string base;
    bool stopped = false;
};

// Waits (bounded) until `check` on the status JSON prints "True".
bool statusSays(Kalmod& k, const std::string& check, std::chrono::milliseconds within) {
    const Clock::time_point until = Clock::now() + within;
    while (Clock::now() < until) {
        const std::string says =
            python("import json,sys; s=json.load(sys.stdin); print(" + check + ")",
                   k.get("/api/v1/status"));
        if (says == "True\n") {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(KalmodE2e, RecordsReachTheStoreWithTheInstrumentsTrueCounts) {
    ServedSim sim;
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path());
    ASSERT_FALSE(k.url().empty());
    ASSERT_TRUE(statusSays(k, "s['records_total'] >= 4", 8000ms));
    EXPECT_EQ(python("import json,sys; s=json.load(sys.stdin); print(s['connected'], s['serial'], "
                     "s['version'], s['battery_volts'], s['save_type'], s['data_save_address'], "
                     "s['firmware_current'])",
                     k.get("/api/v1/status")),
              "True 4b54201905a73c KalmoTesk 4.20 4.2 cps 288 True\n");
    EXPECT_EQ(python(std::string("import json,sys; r=json.load(sys.stdin)['records']; c=") +
                         kCounts + "; print(len(r) >= 4, [x['cps'] for x in r[:4]] == c[:4])",
                     k.get("/api/v1/records")),
              "True True\n");
}

TEST(KalmodE2e, AllowHostIsANameTheHostCheckTakesExactly) {
    ServedSim sim;
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path(), {"--allow-host", "kalmod.lan"});
    ASSERT_FALSE(k.url().empty());
    EXPECT_NE(k.get("/api/v1/status", {"Host: kalmod.lan"}).find("\"serial\""), std::string::npos);
    EXPECT_NE(k.get("/api/v1/status", {"Host: kalmod.lan.example"})
                  .find("start kalmod with --allow-host kalmod.lan.example"),
              std::string::npos);
}

TEST(KalmodE2e, AVersionThatIsNoUtf8IsServedWithAReplacementCharacter) {
    // Fourteen bytes, as the instrument sends its version, one of them no UTF-8.
    ServedSim sim({"--firmware",
                   "KalmoTesk\xff"
                   "4.20"});
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path());
    ASSERT_FALSE(k.url().empty());
    ASSERT_TRUE(statusSays(k, "s['records_total'] >= 2", 8000ms)) << k.get("/api/v1/status");
    EXPECT_EQ(python("import json,sys; print(json.load(sys.stdin)['version'] == "
                     "'KalmoTesk\\ufffd4.20')",
                     k.get("/api/v1/status")),
              "True\n");
    // The connected event, as the stream replays it, is JSON too.
    Program stream({"/usr/bin/curl", "-sS", "-N", "--max-time", "2", "-H", "Last-Event-ID: 0",
                    k.url() + "api/v1/stream"},
                   10s);
    const std::string events = stream.finish().out;
    EXPECT_EQ(python(R"(
import json,sys
d=[json.loads(l[6:]) for l in sys.stdin.read().split("\n") if l.startswith("data: ")]
print([e["version"] == "KalmoTesk\ufffd4.20" for e in d if e.get("event") == "connected"])
)",
                     events),
              "[True]\n");
}

TEST(KalmodE2e, AnOperationBetweenRecordsIsAPausedStretchNotMissedRecords) {
    ServedSim sim;
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path());
    ASSERT_TRUE(statusSays(k, "s['records_total'] >= 2", 8000ms));
    // The history pauses the recording: it needs the token that kalmod made in its directory.
    std::string token = TestSupport::readFile(data.path() + "/control.token");
    token.erase(token.find_last_not_of("\n") + 1);
    const std::string block =
        k.get("/api/v1/history?from=256&length=4096", {"Authorization: Bearer " + token});
    ASSERT_EQ(block.size(), 4096u);
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::size_t a = 256 + i;
        ASSERT_EQ(static_cast<unsigned char>(block[i]), (a & 0xFF) ^ (a >> 8)) << i;
    }
    ASSERT_TRUE(statusSays(k, "s['records_total'] >= 4", 8000ms));
    EXPECT_EQ(python("import json,sys; r=json.load(sys.stdin)['records']; "
                     "g=[x.get('gap') for x in r if x['cps'] is None]; "
                     "print(len(g) >= 1, set(g) == {'paused'})",
                     k.get("/api/v1/records")),
              "True True\n");
    EXPECT_TRUE(statusSays(k, "s['missed_records_total'] == 0", 1000ms));
}

TEST(KalmodE2e, AKilledKalmodGoesOnWhereItsStoreLeftOff) {
    ServedSim sim;
    E2e::TempDir data;
    std::string before;
    {
        Kalmod k(sim.path(), data.path());
        ASSERT_TRUE(statusSays(k, "s['records_total'] >= 3", 8000ms));
        before = k.get("/api/v1/records");
        EXPECT_EQ(k.stop(SIGKILL).status, 128 + SIGKILL);
    }
    // The lock went with the killed process; the heartbeat it left on is switched off again.
    Kalmod again(sim.path(), data.path());
    ASSERT_TRUE(statusSays(again, "s['records_total'] >= 6", 10000ms));
    EXPECT_EQ(
        python("import json,sys\n"
               "b, a = json.loads(sys.stdin.readline())['records'], "
               "json.loads(sys.stdin.readline())['records']\n"
               "print(a[:len(b)] == b, len(a) > len(b))\n",
               before.substr(0, before.find('\n')) + "\n" + again.get("/api/v1/records") + "\n"),
        "True True\n");
    // The counters are kept apart from the rows and go on from where they were.
    const std::size_t kept =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '{') - 1);
    EXPECT_TRUE(statusSays(again, "s['records_total'] >= " + std::to_string(kept + 3), 1000ms));
}

// kalmod killed while the heartbeat ran, at rates from the fastest kalmod takes up: the
// instrument goes on sending, and the next kalmod switches it off before its opening exchanges,
// so it is connected within 2 s of its start (the old order met a record in every exchange).
class KalmodKilledMidHeartbeat : public ::testing::TestWithParam<int> {};

TEST_P(KalmodKilledMidHeartbeat, TheNextKalmodConnectsWithin2s) {
    const std::string period = std::to_string(GetParam());
    ServedSim sim({"--heartbeat-period", period});
    E2e::TempDir data;
    {
        Kalmod k(sim.path(), data.path(), {"--period", period});
        ASSERT_TRUE(statusSays(k, "s['connected'] and s['records_total'] >= 2", 8000ms));
        EXPECT_EQ(k.stop(SIGKILL).status, 128 + SIGKILL);
    }
    const Clock::time_point start = Clock::now();
    Kalmod again(sim.path(), data.path(), {"--period", period});
    ASSERT_FALSE(again.url().empty());
    const auto left =
        2000ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(statusSays(again, "s['connected']", left));
}

INSTANTIATE_TEST_SUITE_P(Periods, KalmodKilledMidHeartbeat, ::testing::Values(50, 120, 300),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "ms";
                         });

// A period the framing cannot hold (records closer than the quiet that ends one) is refused with
// the shortest that works, before anything is opened.
class KalmodTooShortAPeriod : public ::testing::TestWithParam<const char*> {};

TEST_P(KalmodTooShortAPeriod, IsRefusedWithStatus2NamingTheShortest) {
    E2e::TempDir data;
    Program run(kalmodCommand("/dev/null", data.path(), {"--period", GetParam()}), 10s);
    const Outcome o = run.finish();
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.out.find("--period needs a whole number from 50 to 60000"), std::string::npos)
        << o.out;
}

INSTANTIATE_TEST_SUITE_P(Periods, KalmodTooShortAPeriod, ::testing::Values("10", "40", "49"));

TEST(KalmodE2e, TheStreamResumesAfterLastEventIdWithNothingMissing) {
    ServedSim sim;
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path());
    ASSERT_TRUE(statusSays(k, "s['records_total'] >= 3", 8000ms));
    // Everything after the first event (the connect), from the store, then live for a while.
    Program curl({"/usr/bin/curl", "-sS", "-N", "--max-time", "2", "-H", "Last-Event-ID: 1",
                  k.url() + "api/v1/stream"},
                 10s);
    const Outcome o = curl.finish();
    EXPECT_EQ(python("import sys\n"
                     "ids=[int(l[3:]) for l in sys.stdin.read().split('\\n') if "
                     "l.startswith('id:')]\n"
                     "print(len(ids) >= 4, ids[0] == 2, ids == list(range(2, 2 + len(ids))))\n",
                     o.out),
              "True True True\n")
        << o.out;
}

TEST(KalmodE2e, ALineThatGoesAwayIsReportedAndTheApiGoesOnAnswering) {
    ServedSim sim;
    E2e::TempDir data;
    Kalmod k(sim.path(), data.path());
    ASSERT_TRUE(statusSays(k, "s['connected']", 8000ms));
    const std::string battery = "kalmotesk_battery_volts{serial=\"4b54201905a73c\"} 4.2";
    EXPECT_NE(k.get("/metrics").find(battery), std::string::npos);
    sim.stop();
    EXPECT_TRUE(statusSays(k, "not s['connected'] and 'hung up' in s['reason']", 2000ms));
    const std::string metrics = k.get("/metrics");
    EXPECT_NE(metrics.find("kalmotesk_up{serial=\"4b54201905a73c\"} 0"), std::string::npos);
    // What the battery holds now is not known: no figure, rather than the last one.
    EXPECT_EQ(metrics.find("kalmotesk_battery_volts{"), std::string::npos) << metrics;
}

// The adapter pulled out and put back: kalmod notices within 2 s, keeps answering meanwhile,
// shows the stretch as disconnected gaps, and is back within 2 s of the replug through the link
// that now points at another pseudo-terminal, without a restart. Before the first plug there
// was no connection to lose: no gap for it.
TEST(KalmodE2e, AnUnpluggedAdapterIsReconnectedWhenItComesBack) {
    E2e::TempDir dir;
    const std::string link = dir.file("kalmotesk-by-id");
    E2e::TempDir data;
    Kalmod k(link, data.path());
    ASSERT_FALSE(k.url().empty());
    // Started before the adapter is there: nothing is stored for the time before its first
    // connect.
    std::this_thread::sleep_for(1500ms);
    // Two opening replies pause 400 ms inside (within the line's read timeout): a connect then
    // takes most of a period, and the stretch must still reach the first record.
    ServedSim sim({"--link", link, "--gap", "GETVER:3:400", "--gap", "GETCFG:3:400"});
    ASSERT_EQ(sim.path(), link);
    ASSERT_TRUE(statusSays(k, "s['connected'] and s['records_total'] >= 2", 10000ms));
    sim.signal(SIGUSR1);
    EXPECT_TRUE(statusSays(k, "not s['connected']", 2000ms));
    std::this_thread::sleep_for(2500ms);
    sim.signal(SIGUSR2);
    EXPECT_TRUE(statusSays(k, "s['connected'] and s['reconnects_total'] == 1", 2500ms));
    ASSERT_TRUE(statusSays(k, "s['last_record'] and s['last_record']['cps'] is not None", 3000ms));
    const std::string rows = k.get("/api/v1/records");
    // No hole in time: from the last record before the unplug to the first after the replug,
    // each row comes within a period and a fifth of the one before; and no disconnected row
    // before the first record.
    EXPECT_EQ(
        python(
            "import json,sys,datetime\n"
            "r=json.load(sys.stdin)['records']\n"
            "g=[x['gap'] for x in r if x['cps'] is None]\n"
            "t=[datetime.datetime.fromisoformat(x['time'].replace('Z','+00:00'))"
            ".timestamp() for x in r]\n"
            "d=[i for i,x in enumerate(r) if x.get('gap')=='disconnected']\n"
            "first=[x['cps'] is None for x in r].index(False)\n"
            "s=t[d[0]-1:d[-1]+2]\n"
            "w=max(b-a for a,b in zip(s,s[1:]))\n"
            "print(g.count('disconnected') >= 2, r[-1]['cps'] is not None, "
            "r[d[0]-1]['cps'] is not None, r[d[-1]+1]['cps'] is not None, "
            "w <= 1.2 or w, [x.get('gap') for x in r[:first] if x.get('gap') == 'disconnected'])\n",
            rows),
        "True True True True True []\n")
        << rows;
}

}  // namespace
