// kalmod's log as a person running it reads it: the real kalmod (on the real simulator where an
// instrument matters), its standard error read back. The journal's priority prefixes only when
// standard error is the stream JOURNAL_STREAM names; the level set hides what is below it; an
// unplug and a replug, a flood of refused clients and an operation each say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "kalmo_runs.h"
#include "raw_http.h"

namespace {

using namespace KalmoRuns;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Where standard error goes, as the journal's variable says.
enum class Journal {
    Unset,
    ThisStream,     // JOURNAL_STREAM names kalmod's standard error, as systemd sets it
    AnotherStream,  // inherited by a kalmod whose standard error was redirected
};

struct LogRow {
    const char* name;
    Journal journal;
    std::vector<std::string> extra;
    int status;
    // In the output, DEVICE standing for the device's path; and what must not be.
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

void PrintTo(const LogRow& row, std::ostream* os) {
    *os << row.name;
}

class KalmodLogLines : public ::testing::TestWithParam<LogRow> {};

std::string withDevice(std::string text, const std::string& device) {
    for (std::size_t at = text.find("DEVICE"); at != std::string::npos;
         at = text.find("DEVICE", at + device.size())) {
        text.replace(at, 6, device);
    }
    return text;
}

// On a device that is not there: kalmod serves, says once that the device is missing, and stops
// on SIGTERM.
TEST_P(KalmodLogLines, AsTheLevelAndTheStreamSay) {
    const LogRow& row = GetParam();
    E2e::TempDir dir;
    const std::string device = dir.file("ttyUSB-missing");
    std::vector<std::string> argv = kalmodCommand(device, dir.file("data"), row.extra);
    E2e::Environment env{{"JOURNAL_STREAM", ""}};
    if (row.journal == Journal::ThisStream) {
        // The stream's device and inode, as systemd writes them, of the one both outputs share.
        argv[2] =
            "exec 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) || exit 99; "
            "export JOURNAL_STREAM; exec \"$0\" \"$@\"";
    } else if (row.journal == Journal::AnotherStream) {
        env = {{"JOURNAL_STREAM", "1:1"}};
    }
    Program run(argv, 20s, env);
    if (row.status == 0) {
        EXPECT_TRUE(run.waitForOutput("not connected to " + device, 8000ms)) << run.outputSoFar();
        // The loop looks for the device again every second: the reason stays, and so no line.
        std::this_thread::sleep_for(1500ms);
        run.signal(SIGTERM);
    }
    const Outcome o = run.finish();
    EXPECT_EQ(o.status, row.status) << o.out;
    EXPECT_LE(occurrences(o.out, "not connected to"), 1u) << o.out;
    for (const std::string& line : row.shown) {
        EXPECT_NE(o.out.find(withDevice(line, device)), std::string::npos)
            << withDevice(line, device) << "\nnot in:\n"
            << o.out;
    }
    for (const std::string& line : row.hidden) {
        EXPECT_EQ(o.out.find(withDevice(line, device)), std::string::npos)
            << withDevice(line, device) << "\nin:\n"
            << o.out;
    }
}

const std::string kMissing = "not connected to DEVICE: DEVICE is not there (unplugged?)\n";
const std::string kBogus =
    "--log-level needs error, warning, info or debug, not 'bogus'\nTry 'kalmod --help'.\n";

const LogRow kLogRows[] = {
    {"PlainWithoutTheJournal",
     Journal::Unset,
     {},
     0,
     {"kalmod: serving DEVICE at http://", "kalmod: " + kMissing,
      "kalmod: stopping: SIGTERM received\nkalmod: stopped\n"},
     {"<"}},
    {"PrioritiesOnTheJournalsStream",
     Journal::ThisStream,
     {},
     0,
     {"<6>serving DEVICE at http://", "<4>" + kMissing,
      "<6>stopping: SIGTERM received\n<6>stopped\n"},
     {"kalmod:"}},
    {"PlainWhenTheVariableNamesAnotherStream",
     Journal::AnotherStream,
     {},
     0,
     {"kalmod: serving DEVICE at http://", "kalmod: " + kMissing},
     {"<"}},
    {"WarningLevelHidesInfoAndKeepsWarnings",
     Journal::Unset,
     {"--log-level", "warning"},
     0,
     {"kalmod: " + kMissing},
     {"serving", "stopping", "stopped"}},
    {"BogusLevelIsAUsageError",
     Journal::Unset,
     {"--log-level", "bogus"},
     2,
     {"kalmod: " + kBogus},
     {"serving"}},
    {"UsageErrorOnTheJournalIsPriority3EachLine",
     Journal::ThisStream,
     {"--log-level", "bogus"},
     2,
     {"<3>--log-level needs error, warning, info or debug, not 'bogus'\n<3>Try 'kalmod --help'.\n"},
     {"kalmod:"}},
};

INSTANTIATE_TEST_SUITE_P(Levels, KalmodLogLines, ::testing::ValuesIn(kLogRows),
                         TestSupport::RowName());

// An instrument with older firmware: kalmod's own connect line says so at warning, as kalmod's,
// journal prefix and all; nothing goes out under kalmo's name.
TEST(KalmodLog, OlderFirmwareIsKalmodsWarning) {
    ServedSim sim({"--firmware", "KalmoTesk 2.10"});
    E2e::TempDir dir;
    Program run(kalmodCommand(sim.path(), dir.file("data"), {"--log-level", "warning"}), 30s);
    EXPECT_TRUE(run.waitForOutput("kalmod: connected to " + sim.path() +
                                      ": firmware KalmoTesk 2.10 (older than 2.23), serial ",
                                  10000ms))
        << run.outputSoFar();
    run.signal(SIGTERM);
    const Outcome o = run.finish();
    EXPECT_EQ(o.out.find("kalmo:"), std::string::npos) << o.out;
}

// The adapter pulled out and put back behind its link: one line for each, the disconnect with
// its reason, the reconnect saying it is one and after how long; nothing for the retries between.
TEST(KalmodLog, AnUnplugAndAReplugAreALineEach) {
    E2e::TempDir dir;
    const std::string link = dir.file("kalmotesk-by-id");
    ServedSim sim({"--link", link});
    ASSERT_EQ(sim.path(), link);
    Program run(kalmodCommand(link, dir.file("data")), 60s);
    const std::string identity = ": firmware KalmoTesk 4.20, serial 4b54201905a73c\n";
    ASSERT_TRUE(run.waitForOutput("kalmod: connected to " + link + identity, 10000ms))
        << run.outputSoFar();
    sim.signal(SIGUSR1);
    EXPECT_TRUE(
        run.waitForOutput("kalmod: disconnected from " + link + ": the line hung up", 3000ms))
        << run.outputSoFar();
    const Clock::time_point unplugged = Clock::now();
    std::this_thread::sleep_for(2000ms);
    sim.signal(SIGUSR2);
    EXPECT_TRUE(run.waitForOutput("kalmod: reconnected to " + link + " after ", 4000ms))
        << run.outputSoFar();
    const double away = TestSupport::secondsSince(unplugged);
    run.signal(SIGTERM);
    const Outcome o = run.finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        o.out, m,
        std::regex("kalmod: reconnected to \\S+ after (\\d+\\.\\d) s disconnected" + identity)))
        << o.out;
    const double said = std::stod(m[1]);
    EXPECT_GE(said, 1.9) << o.out;
    EXPECT_LE(said, away + 1.0) << o.out;
    EXPECT_EQ(occurrences(o.out, "disconnected from "), 1u) << o.out;
    EXPECT_EQ(occurrences(o.out, "connected to "), 2u) << o.out;  // the first and the reconnect
    EXPECT_EQ(occurrences(o.out, "not connected"), 0u) << o.out;
}

// A flood of one kind of refusal: one line for the first, the rest told of at most once a minute.
struct Flood : TestSupport::Named {
    std::vector<std::string> args;  // kalmod's, besides the device and the data directory
    std::string request;            // sent so many times, each on a connection of its own
    int status;
    std::string line;  // the one line the flood makes
};

class KalmodLogFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(KalmodLogFlood, IsOneLineAMinute) {
    const Flood& f = GetParam();
    E2e::TempDir dir;
    Program run(kalmodCommand(dir.file("ttyUSB-missing"), dir.file("data"), f.args), 30s);
    ASSERT_TRUE(run.waitForOutput("/\n", 8000ms)) << run.outputSoFar();
    const int port = servedPort(run.outputSoFar());
    ASSERT_NE(port, 0) << run.outputSoFar();
    constexpr int kFlood = 20;
    for (int i = 0; i < kFlood; ++i) {
        const RawHttp::Timed t = RawHttp::exchange(port, f.request, 3.0);
        ASSERT_EQ(t.answer.status, f.status) << i;
    }
    // The server's clock comes round four times a second: a line per refusal would be out now.
    std::this_thread::sleep_for(1000ms);
    run.signal(SIGTERM);
    const Outcome o = run.finish();
    EXPECT_EQ(occurrences(o.out, "refused"), 1u) << o.out;
    EXPECT_NE(o.out.find("kalmod: refused 1 request " + f.line +
                         ", from 127.0.0.1; more of these are told of once a minute at most\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("/api/v1/"), std::string::npos) << o.out;
}

std::string hugeHead() {
    std::string huge = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 3000; ++i) {
        huge += "X-Hd: v\r\n";
    }
    return huge + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, KalmodLogFlood,
    ::testing::Values(
        Flood{{"HeadTooLarge"}, {}, hugeHead(), 431, "whose head did not fit in 16 KiB (431)"},
        Flood{{"WrongToken"},
              {"--allow-control"},
              "POST /api/v1/off HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n",
              401,
              "without the control token, or with a wrong one (401)"},
        Flood{{"ForeignHost"},
              {},
              "GET /api/v1/status HTTP/1.1\r\nHost: kalmod.example\r\nConnection: close\r\n\r\n",
              403,
              "for a Host kalmod does not serve, or for control kalmod does not allow (403)"}),
    TestSupport::RowName());

// A clock set through the API: the log says what was done, for whom, and how it ended.
TEST(KalmodLog, AnOperationSaysWhoAskedForIt) {
    ServedSim sim;
    E2e::TempDir dir;
    Program run(kalmodCommand(sim.path(), dir.file("data"), {"--allow-control"}), 60s);
    ASSERT_TRUE(run.waitForOutput("kalmod: connected to ", 10000ms)) << run.outputSoFar();
    const int port = servedPort(run.outputSoFar());
    ASSERT_NE(port, 0) << run.outputSoFar();
    std::string token = TestSupport::readFile(dir.file("data") + "/control.token");
    token.erase(token.find_last_not_of("\n") + 1);
    Program curl(
        {"/usr/bin/curl", "-sS", "--max-time", "20", "-X", "POST", "-H",
         "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "-d",
         "{\"time\": \"now\"}", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/clock"},
        30s);
    const Outcome c = curl.finish();
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("\"message\""), std::string::npos) << c.out;
    EXPECT_TRUE(
        run.waitForOutput("kalmod: clock set to the host's time, asked by 127.0.0.1: ", 3000ms))
        << run.outputSoFar();
    run.signal(SIGTERM);
    const Outcome o = run.finish();
    EXPECT_EQ(occurrences(o.out, "asked by"), 1u) << o.out;
}

}  // namespace
