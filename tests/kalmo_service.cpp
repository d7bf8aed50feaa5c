// kalmo through kalmod end to end: the real simulator serving, the real kalmod holding its line
// (found through the runtime file in a temporary XDG_RUNTIME_DIR), and the real kalmo finding
// the device busy and going through kalmod's API, with the same output as on the line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;
using TestSupport::freePort;

// The file kalmod writes for a device: its path without the first '/', each '/' as '-', every
// byte but letters, digits, '_' and '.' as %XX.
std::string runtimeName(const std::string& device) {
    std::string name;
    for (const char c : device.substr(1)) {
        if (c == '/') {
            name += '-';
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
            name += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            name += hex;
        }
    }
    return name + ".url";
}

// The URL kalmod says it serves at, within a bound; "" when it does not say.
std::string servedUrl(Program& kalmod) {
    if (!kalmod.waitForOutput("/\n", 10000ms)) {
        return "";
    }
    std::smatch m;
    const std::string out = kalmod.outputSoFar();
    return std::regex_search(out, m, std::regex("at (http://127\\.0\\.0\\.1:\\d+/)\n")) ? m.str(1)
                                                                                        : "";
}

// The files mapped into a running process: the paths /proc/PID/maps names.
std::string mappedFiles(pid_t pid) {
    // The process must still be running when this is called, as its entry in /proc goes away with
    // it.
    return E2e::readFile("/proc/" + std::to_string(pid) + "/maps");
}

// The device locked as another program would: open, and an exclusive flock on it.
class PlainLock {
public:
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
    // becoming the test's controlling one. O_CLOEXEC matters for the lock: a flock lasts as long
    // as any copy of the descriptor, so one inherited by a started program could outlive this
    // object.
    explicit PlainLock(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        // LOCK_NB makes a lock already held elsewhere a failure at once instead of a wait. The
        // checks are EXPECT because a constructor cannot use gtest's ASSERT.
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~PlainLock() { ::close(fd); }
    // A copy would close the same descriptor a second time and drop the lock while the other
    // object still counts on it.
    PlainLock(const PlainLock&) = delete;
    PlainLock& operator=(const PlainLock&) = delete;

private:
    int fd;
};

class KalmoService : public ::testing::Test {
protected:
    std::string runtimeFile() const {
        return (serviceDir.empty() ? runtime.file("kalmod") : serviceDir) + "/" +
               runtimeName(sim.path());
    }

    // kalmod on the simulator's line, on any free port of 127.0.0.1; back once it answers,
    // connected with its runtime file written (or not connected, when `connected` is false).
    void startKalmod(std::vector<std::string> extra = {}, bool connected = true) {
        E2e::Environment env{{"XDG_RUNTIME_DIR", runtime.path()}};
        if (!serviceDir.empty()) {
            env.emplace_back("RUNTIME_DIRECTORY", serviceDir);
        }
        kalmod =
            std::make_unique<Program>(kalmodCommand(sim.path(), data.path(), extra), 120s, env);
        baseUrl = servedUrl(*kalmod);
        const Clock::time_point until = Clock::now() + 15s;
        while (!baseUrl.empty() && Clock::now() < until) {
            const std::string want = connected ? "\"connected\":true" : "\"connected\":false";
            if (curl("api/v1/status").find(want) != std::string::npos &&
                (!connected ||
                 E2e::readFile(runtimeFile()).find("url=" + baseUrl + "\n") != std::string::npos)) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "kalmod did not come up within 15 s:\n" << kalmod->outputSoFar();
    }

    Outcome stopKalmod() {
        kalmod->signal(SIGTERM);
        const Outcome o = kalmod->finish();
        // An empty pointer tells TearDown that kalmod has been stopped already and its status is
        // the caller's to check.
        kalmod.reset();
        return o;
    }

    // A kalmod still running at the end of a test must also end with status 0 on SIGTERM, so every
    // test that leaves one up checks its shutdown too.
    void TearDown() override {
        if (kalmod) {
            const Outcome o = stopKalmod();
            EXPECT_EQ(o.status, 0) << o.err;
        }
    }

    // GET baseUrl + path, its body.
    std::string curl(const std::string& path) {
        // curl's own limit of 5 s is shorter than the program's 10 s, so curl gives up by itself.
        // A failed request leaves no body, which startKalmod() takes as not ready yet.
        Program p({"/usr/bin/curl", "-sS", "--max-time", "5", baseUrl + path}, 10s);
        return p.finish().out;
    }

    Outcome run(std::vector<std::string> args, std::chrono::seconds bound = 30s) {
        args.insert(args.begin(), {"-d", sim.path()});
        return kalmo(args, bound,
                     {{"XDG_RUNTIME_DIR", runtime.path()},
                      {"KALMO_SERVICE_RUNTIME_DIR", services.file("run-kalmod")}});
    }

    // The whole of standard error for a busy device, for tests that allow no note beside it.
    std::string busy() const {
        return "kalmo: " + sim.path() +
               ": device busy: another program holds it (a kalmo watch?)\n";
    }

    ServedSim sim;
    E2e::TempDir runtime;
    E2e::TempDir services;   // standing in for /run/kalmod
    std::string serviceDir;  // $RUNTIME_DIRECTORY, as kalmod@.service gives it; "": run by hand
    E2e::TempDir data;
    std::unique_ptr<Program> kalmod;
    std::string baseUrl;
};

TEST_F(KalmoService, InfoThroughKalmodIsExactlyWhatItIsOnTheLine) {
    const Outcome text = run({"info"});
    const Outcome json = run({"--json", "info"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(json.status, 0) << json.err;
    startKalmod();
    const Outcome viaText = run({"info"});
    const Outcome viaJson = run({"--json", "info"});
    EXPECT_EQ(viaText.status, 0) << viaText.err;
    EXPECT_EQ(viaText.out, text.out);
    EXPECT_EQ(viaJson.status, 0) << viaJson.err;
    EXPECT_EQ(viaJson.out, json.out);
}

// The last check asks the API directly: the save address arrives there as a decimal number, 288
// being 0x120, and the image as hex text that decodes to 256 bytes.
TEST_F(KalmoService, ConfigShowThroughKalmodIsExactlyWhatItIsOnTheLine) {
    const Outcome text = run({"config", "show"});
    const Outcome json = run({"--json", "config", "show"});
    ASSERT_EQ(text.status, 0) << text.err;
    startKalmod();
    const Outcome viaText = run({"config", "show"});
    const Outcome viaJson = run({"--json", "config", "show"});
    EXPECT_EQ(viaText.status, 0) << viaText.err;
    EXPECT_EQ(viaText.out, text.out);
    EXPECT_EQ(viaJson.status, 0) << viaJson.err;
    EXPECT_EQ(viaJson.out, json.out);
    // The route itself, as any client reads it.
    EXPECT_EQ(
        python("import json,sys; j=json.load(sys.stdin); "
               "print(j['save_type'], j['data_save_address'], len(bytes.fromhex(j['image'])))",
               curl("api/v1/config")),
        "cps 288 256\n");
}

TEST_F(KalmoService, ReadThroughKalmodGivesACountTheHeartbeatAllows) {
    const Outcome volts = run({"read", "volts"});
    ASSERT_EQ(volts.status, 0) << volts.err;
    startKalmod();
    // Which heartbeat record is the latest depends on the moment of asking, so the count is
    // checked against a range; the voltage does not change and is compared exactly.
    const Outcome cps = run({"read", "cps"});
    EXPECT_EQ(cps.status, 0) << cps.err;
    // The simulator's records: 2, 1, 0, 3, 0, 0, 1, then eight 0s.
    EXPECT_TRUE(std::regex_match(cps.out, std::regex("[0-3]\n"))) << cps.out;
    const Outcome viaVolts = run({"read", "volts"});
    EXPECT_EQ(viaVolts.out, volts.out) << viaVolts.err;
    // The expected voltage is the one read on the line, less its line end: "4.2\n" gives 4.2.
    const Outcome json = run({"--json", "read", "cps", "volts"});
    EXPECT_TRUE(
        std::regex_match(json.out, std::regex("\\{\"cps\": [0-3], \"battery_volts\": " +
                                              volts.out.substr(0, volts.out.size() - 1) + "\\}\n")))
        << json.out;
}

// Asked right after the start, kalmod has not yet gathered a minute of records. The command must
// then fail with nothing on standard output, so that a script cannot take a partial count for a
// real one.
TEST_F(KalmoService, ReadCpmBeforeKalmodHasAMinuteSaysSoAndFails) {
    startKalmod();
    const Outcome o = run({"read", "cpm"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("the counts per minute are not known yet"), std::string::npos) << o.err;
}

TEST_F(KalmoService, WatchThroughKalmodWritesTheSameLines) {
    startKalmod();
    const Outcome o = run({"--json", "watch", "-n", "3"}, 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    // The cpm field may be null, as long as no minute has been gathered, or the simulator's 28.
    const std::regex line(
        "\\{\"time\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\", \"cps\": [0-3], "
        "\"cpm\": (null|28)\\}");
    std::size_t lines = 0;
    std::size_t at = 0;
    // Each pass cuts one line, and at ends just past the last newline. Its comparison with the
    // output's size below therefore shows that no unfinished line follows the third.
    for (std::size_t nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        EXPECT_TRUE(std::regex_match(o.out.substr(at, nl - at), line)) << o.out;
        ++lines;
    }
    EXPECT_EQ(lines, 3u) << o.out;
    EXPECT_EQ(at, o.out.size()) << o.out;
}

// Through kalmod each line has the time kalmod stored, to the millisecond, and the stretch after
// an unplug is kalmod having lost the instrument, never records that did not come.
TEST_F(KalmoService, WatchThroughKalmodHasTheStoresTimesAndSaysWhenTheInstrumentIsLost) {
    startKalmod();
    Program watch({KALMO_BIN, "-d", sim.path(), "watch"}, 30s,
                  {{"XDG_RUNTIME_DIR", runtime.path()}, {"KALMOTESK_DEVICE", ""}});
    ASSERT_TRUE(watch.waitForLines(3, 10000ms)) << watch.outputSoFar();
    sim.signal(SIGUSR1);
    ASSERT_TRUE(watch.waitForOutput(" gap: ", 5000ms)) << watch.outputSoFar();
    watch.signal(SIGINT);
    const Outcome o = watch.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    // Each line beside the stored row of its time: the records' counts, then what the gaps say.
    EXPECT_EQ(python(R"(
import json,sys
lines, records = sys.stdin.read().split("\n\n")
rows = {r["time"]: r for r in json.loads(records)["records"]}
said = [(rows.get(l[:24]), l[24:]) for l in lines.splitlines()]
counted = [r["cps"] == int(t.split()[1]) for r, t in said if r and r["cps"] is not None]
print(all(r for r, _ in said), len(counted) >= 3 and all(counted))
print(sorted(set((r["gap"], t) for r, t in said if r and r["cps"] is None)))
)",
                     o.out + "\n" + curl("api/v1/records")),
              "True True\n[('disconnected', '  gap: kalmod has lost the instrument')]\n")
        << o.out;
}

TEST_F(KalmoService, WatchThroughKalmodStopsOnSigintWithStatusZero) {
    startKalmod();
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "--csv"}, 20s,
                  {{"XDG_RUNTIME_DIR", runtime.path()}, {"KALMOTESK_DEVICE", ""}});
    // Three lines are the header and two readings, so the signal arrives while the watch is under
    // way and not during its start.
    ASSERT_TRUE(watch.waitForLines(3, 10000ms)) << watch.outputSoFar();
    watch.signal(SIGINT);
    const Outcome o = watch.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    // rfind with position 0 looks only at the beginning, so this asks whether the output starts
    // with the header.
    EXPECT_EQ(o.out.rfind("time,cps,cpm\n", 0), 0u) << o.out;
}

TEST_F(KalmoService, HistoryThroughKalmodIsTheSameBytes) {
    const Outcome direct = run({"history", "--length", "100"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    startKalmod();
    const Outcome via = run({"history", "--length", "100"});
    EXPECT_EQ(via.status, 0) << via.err;
    EXPECT_EQ(via.out, direct.out);
}

// The history needs the token, though not --allow-control: one kalmo cannot use is no token.
TEST_F(KalmoService, HistoryWithoutAUsableTokenIsRefusedSayingWhatToDo) {
    startKalmod();
    ASSERT_EQ(::chmod(data.file("control.token").c_str(), 0644), 0);
    const Outcome o = run({"history", "--length", "100"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("not using the control token"), std::string::npos) << o.err;
    EXPECT_NE(
        o.err.find("kalmod holds " + sim.path() + " and reading its history needs the token in " +
                   data.file("control.token") + ", which kalmo could not use"),
        std::string::npos)
        << o.err;
}

TEST_F(KalmoService, ControlWithoutAllowControlIsRefusedSayingWhatToDo) {
    startKalmod();
    // A key, a clock setting and a switch-off each change the instrument. They must fail with
    // status 1 and a reason, not with the 3 of a busy device.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"key", "1"}, {"clock"}, {"off"}}) {
        const Outcome o = run(command);
        EXPECT_EQ(o.status, 1) << command[0];
        EXPECT_NE(o.err.find("kalmod holds " + sim.path() + " without --allow-control"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("restart it with --allow-control"), std::string::npos) << o.err;
    }
    // The message alone would not show that nothing was sent, so the simulator's own record of
    // frames is searched for a key command.
    for (const std::string& frame : sim.frames()) {
        EXPECT_NE(frame.rfind("<KEY", 0), 0u) << "a key reached the instrument: " << frame;
    }
}

TEST_F(KalmoService, ControlWithAllowControlGoesThroughWithTheToken) {
    startKalmod({"--allow-control"});
    const Outcome o = run({"clock", "010226", "120000"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "clock set to 01/02/26 12:00:00\n");
    const std::string token = E2e::readFile(data.file("control.token"));
    // An empty token has to stop the test here: searching for an empty string succeeds in any
    // text, and the next check would then fail for a misleading reason.
    ASSERT_FALSE(token.empty());
    // The first 16 characters are enough to notice the token in an error message, even if it were
    // printed cut short.
    EXPECT_EQ(o.err.find(token.substr(0, 16)), std::string::npos);
}

TEST_F(KalmoService, TokenOpenToOthersIsIgnoredWithANote) {
    startKalmod({"--allow-control"});
    // The mode is changed after the start because kalmod's token file is in place by then. Mode
    // 0644 lets others read it, and kalmo must then go without the token, so the key is refused.
    ASSERT_EQ(::chmod(data.file("control.token").c_str(), 0644), 0);
    const Outcome o = run({"key", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("not using the control token"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("open to others"), std::string::npos) << o.err;
}

TEST_F(KalmoService, ADeviceHeldByAnotherProgramIsStillBusy) {
    PlainLock lock(sim.path());
    const Outcome o = run({"info"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, busy());
}

TEST_F(KalmoService, AKalmodThatWaitsForADeviceHeldElsewhereIsNotTheHolder) {
    PlainLock lock(sim.path());
    startKalmod({}, false);
    EXPECT_FALSE(TestSupport::standsThere(runtimeFile()));
    const Outcome o = run({"info"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, busy());
}

TEST_F(KalmoService, AStaleRuntimeFileIsIgnored) {
    // The directory and file get the modes 0700 and 0600 that kalmod itself uses, so the file is
    // passed over because nobody answers at its address, not because of its permissions. Comparing
    // the whole error text shows that no note is printed for it.
    ASSERT_EQ(::mkdir(runtime.file("kalmod").c_str(), 0700), 0);
    {
        // The inner block closes the stream, so the text is on disk before kalmo reads it.
        std::ofstream f(runtimeFile());
        f << "url=http://127.0.0.1:" << freePort() << "/\ndata=" << data.path() << "\n";
    }
    ASSERT_EQ(::chmod(runtimeFile().c_str(), 0600), 0);
    PlainLock lock(sim.path());
    const Outcome o = run({"info"}, 15s);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, busy());
}

// In the user's own directory the file is the user's alone: readable by the group is too open.
TEST_F(KalmoService, ARuntimeFileOpenToOthersIsIgnoredWithANote) {
    startKalmod();
    for (const char* mode : {"0644", "0640"}) {
        ASSERT_EQ(::chmod(runtimeFile().c_str(), std::stoul(mode, nullptr, 8)), 0);
        const Outcome o = run({"info"});
        EXPECT_EQ(o.status, 3) << mode;
        EXPECT_NE(o.err.find("note: ignoring"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(std::string("open to others (mode ") + mode), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find(busy()), std::string::npos) << o.err;
    }
}

TEST_F(KalmoService, KalmodWritesItsRuntimeFilePrivatelyAndRemovesItWhenItEnds) {
    startKalmod();
    struct stat st {};
    ASSERT_EQ(::lstat(runtimeFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(runtime.file("kalmod").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::regex_match(
        E2e::readFile(runtimeFile()),
        std::regex("url=http://127\\.0\\.0\\.1:\\d+/\ndata=" + data.path() +
                   "\ndevice=" + sim.path() + "\npid=" + std::to_string(kalmod->id()) + "\n")))
        << E2e::readFile(runtimeFile());
    const Outcome o = stopKalmod();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(::lstat(runtimeFile().c_str(), &st), 0);
}

// As under kalmod@.service: kalmod writes into $RUNTIME_DIRECTORY, for the device's group, and
// kalmo, with nothing in its own directory, finds it below the services' directory.
TEST_F(KalmoService, AKalmodOfTheServiceManagerIsFoundInItsRuntimeDirectory) {
    const Outcome line = run({"info"});
    ASSERT_EQ(line.status, 0) << line.err;
    ASSERT_EQ(::mkdir(services.file("run-kalmod").c_str(), 0755), 0);
    serviceDir = services.file("run-kalmod/dev-kalmotesk_A1B2");
    ASSERT_EQ(::mkdir(serviceDir.c_str(), 0755), 0);
    // Root may give the device a group of its own; the file follows the device's group.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(sim.path().c_str(), static_cast<uid_t>(-1), 20), 0);
    }
    struct stat node {};
    ASSERT_EQ(::stat(sim.path().c_str(), &node), 0);
    startKalmod();
    struct stat st {};
    ASSERT_EQ(::lstat(runtimeFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Not root, kalmod is not in the pseudo-terminal's group (tty): the file stays private.
    EXPECT_EQ(st.st_mode & 0777, root ? 0640u : 0600u);
    if (root) {
        EXPECT_EQ(st.st_gid, node.st_gid);
    }
    EXPECT_FALSE(std::filesystem::exists(runtime.file("kalmod")));
    const Outcome via = run({"info"});
    EXPECT_EQ(via.status, 0) << via.err;
    EXPECT_EQ(via.out, line.out);
    EXPECT_EQ(via.err.find("note:"), std::string::npos) << via.err;
    const Outcome o = stopKalmod();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(::lstat(runtimeFile().c_str(), &st), 0);
}

// A second kalmod for the busy device (a data directory of its own) waits for it without touching
// the holder's runtime file, and leaves it when it ends: kalmo still reaches the holder.
TEST_F(KalmoService, ASecondKalmodOnTheBusyDeviceLeavesTheHoldersRuntimeFileAlone) {
    startKalmod();
    const std::string held = E2e::readFile(runtimeFile());
    E2e::TempDir otherData;
    Program second(kalmodCommand(sim.path(), otherData.path()), 30s,
                   {{"XDG_RUNTIME_DIR", runtime.path()}});
    ASSERT_FALSE(servedUrl(second).empty()) << second.outputSoFar();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(E2e::readFile(runtimeFile()), held);
    second.signal(SIGTERM);
    EXPECT_EQ(second.finish().status, 0);
    EXPECT_EQ(E2e::readFile(runtimeFile()), held);
    const Outcome o = run({"read", "volts"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "4.2\n");
}

// kalmod on a stable link (as udev makes /dev/kalmotesk-SERIAL) names its runtime file after the
// link; kalmo given the link or the pseudo-terminal it leads to finds it, also after a replug
// that made the link lead to another pseudo-terminal.
struct Given : TestSupport::Named {
    bool kalmodOnLink;
    bool kalmoOnLink;
};

class KalmoServiceThroughALink : public ::testing::TestWithParam<Given> {
protected:
    // kalmo -d DEVICE read volts, through kalmod.
    Outcome volts(const std::string& device) {
        return kalmo({"-d", device, "read", "volts"}, 30s, {{"XDG_RUNTIME_DIR", runtime.path()}});
    }
    // The runtime file for `device`, once it is there (bounded); "" when it does not come.
    std::string waitForFile(const std::string& device) {
        const std::string file = runtime.file("kalmod/" + runtimeName(device));
        const Clock::time_point until = Clock::now() + 10s;
        while (Clock::now() < until && !TestSupport::standsThere(file)) {
            std::this_thread::sleep_for(100ms);
        }
        return TestSupport::standsThere(file) ? file : "";
    }

    E2e::TempDir links;
    E2e::TempDir runtime;
    E2e::TempDir data;
};

TEST_P(KalmoServiceThroughALink, KalmoFindsKalmodBeforeAndAfterAReplug) {
    const std::string link = links.file("kalmotesk-by-id");
    ServedSim sim({"--link", link});
    const std::string pty = TestSupport::linkTarget(link);
    ASSERT_TRUE(TestSupport::isPseudoTerminalPath(pty)) << pty;
    const std::string kalmodDevice = GetParam().kalmodOnLink ? link : pty;
    Program kalmod(kalmodCommand(kalmodDevice, data.path()), 60s,
                   {{"XDG_RUNTIME_DIR", runtime.path()}});
    const std::string file = waitForFile(kalmodDevice);
    ASSERT_FALSE(file.empty()) << kalmod.outputSoFar();
    const std::string kalmoDevice = GetParam().kalmoOnLink ? link : pty;
    const Outcome o = volts(kalmoDevice);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "4.2\n");
    if (!GetParam().kalmodOnLink) {
        // On the pseudo-terminal itself, a replug is another device: nothing more to see.
        kalmod.signal(SIGTERM);
        EXPECT_EQ(kalmod.finish().status, 0);
        return;
    }
    sim.signal(SIGUSR1);
    // Unplugged, kalmod holds nothing: its file goes.
    const Clock::time_point until = Clock::now() + 5s;
    while (Clock::now() < until && TestSupport::standsThere(file)) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(TestSupport::standsThere(file));
    sim.signal(SIGUSR2);
    ASSERT_EQ(waitForFile(link), file);
    const std::string again = TestSupport::linkTarget(link);
    ASSERT_NE(again, pty);
    const Outcome after = volts(GetParam().kalmoOnLink ? link : again);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "4.2\n");
    kalmod.signal(SIGTERM);
    EXPECT_EQ(kalmod.finish().status, 0);
    EXPECT_FALSE(TestSupport::standsThere(file));
}

INSTANTIATE_TEST_SUITE_P(Rows, KalmoServiceThroughALink,
                         ::testing::Values(Given{{"KalmodOnTheLinkKalmoOnTheLink"}, true, true},
                                           Given{{"KalmodOnTheLinkKalmoOnThePty"}, true, false},
                                           Given{{"KalmodOnThePtyKalmoOnTheLink"}, false, true}),
                         TestSupport::RowName());

TEST_F(KalmoService, OnlyAWatchThroughKalmodMapsTheModuleAndTheHttpClient) {
    const std::vector<std::string> loadedForKalmod{"/kalmo-kalmod.so", "/libcpp-httplib.so",
                                                   "/libssl.so", "/libcrypto.so"};
    // The pass on the line must come first, since kalmod, once started, keeps the device until the
    // test ends.
    for (const bool through : {false, true}) {
        if (through) {
            startKalmod();
        }
        Program watch({KALMO_BIN, "-d", sim.path(), "watch"}, 20s,
                      {{"XDG_RUNTIME_DIR", runtime.path()}, {"KALMOTESK_DEVICE", ""}});
        ASSERT_TRUE(watch.waitForLines(2, 10000ms)) << watch.outputSoFar();
        // Read after two lines of output and before the signal, when the watch has chosen its way
        // and loaded what it needs but is still running.
        const std::string maps = mappedFiles(watch.id());
        watch.signal(SIGINT);
        const Outcome o = watch.finish();
        EXPECT_EQ(o.status, 0) << o.err;
        // Guards the checks below: an empty or unreadable map would otherwise pass as proof that
        // nothing was loaded.
        ASSERT_NE(maps.find("/kalmo\n"), std::string::npos) << maps;
        for (const std::string& file : loadedForKalmod) {
            EXPECT_EQ(maps.find(file) != std::string::npos, through)
                << file << (through ? " through kalmod" : " on the line") << "\n"
                << maps;
        }
    }
}

TEST_F(KalmoService, AMissingModuleFailsWithStatus1SayingWhatToDo) {
    // kalmo alone in a tree of its own: the module is not where this kalmo looks for it.
    E2e::TempDir tree;
    ASSERT_EQ(::mkdir(tree.file("bin").c_str(), 0700), 0);
    const std::string alone = tree.file("bin/kalmo");
    std::filesystem::copy_file(KALMO_BIN, alone);
    const E2e::Environment env{{"XDG_RUNTIME_DIR", runtime.path()}, {"KALMOTESK_DEVICE", ""}};
    // Without kalmod the lone program must work as usual, which shows that the module is needed
    // only for going through kalmod.
    Program onTheLine({alone, "-d", sim.path(), "read", "volts"}, 30s, env);
    const Outcome line = onTheLine.finish();
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_EQ(line.out, "4.2\n");
    startKalmod();
    Program viaKalmod({alone, "-d", sim.path(), "read", "volts"}, 30s, env);
    const Outcome o = viaKalmod.finish();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    // The whole message must match. The directories between the tree and the module's name are
    // left open by [^ ]*, and the parentheses are escaped because they belong to the text.
    EXPECT_TRUE(std::regex_match(
        o.err, std::regex("kalmo: " + sim.path() +
                          " is busy and a kalmod's runtime file names it, but going through "
                          "kalmod needs kalmo's module, which did not load \\(" +
                          tree.path() +
                          "/[^ ]*/kalmo-kalmod\\.so: cannot open shared object file: No such "
                          "file or directory\\); reinstall kalmotesk, or stop kalmod to use "
                          "the device on the line\n")))
        << o.err;
}

}  // namespace
