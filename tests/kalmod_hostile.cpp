// Hostile and busy clients against the real kalmod on the real simulator, over plain sockets on
// 127.0.0.1: clients that dribble, idle, flood the head or the body, lie about a length; many
// requests in one write; methods a path does not take; compression asked for; the configuration
// read again and again; the history behind the token; a second kalmod on a taken port; a month
// of records read in pages; the CSV beside the JSON; Host names that only start like ours; an
// instrument that is not there. Each case starts its own simulator and kalmod, so ctest runs the
// cases side by side, and every wait in them has a bound.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "kalmo_runs.h"
#include "raw_http.h"
#include "store.h"
#include "test_support.h"
#include "times.h"

namespace {

using namespace KalmoRuns;
using RawHttp::Answer;
using RawHttp::Connection;
using TestSupport::secondsSince;

// Every case ends within this, whatever kalmod does: the watchdog kills kalmod, which ends
// every wait on its sockets at once.
constexpr double kCase_Bound = 50;
// A GET /api/v1/status while hostile clients are on, and while a month is read in pages.
constexpr double kStatus_Bound = 0.5;
constexpr double kBusy_Bound = 0.2;
// Under the sanitizers the shadow memory and the quarantine count in the resident set.
constexpr double kMemory_Scale = KALMOD_HOSTILE_MEMORY_SCALE;
constexpr std::chrono::milliseconds kDribble_Interval{500};
// kalmod's sockets besides its clients' connections: the listening one and a few of its own.
constexpr std::size_t kOwn_Sockets = 4;
constexpr std::size_t kConnection_Limit = 2048;

// kalmod on a device, its standard error merged into its output so the served address shows.
class RunningKalmod {
public:
    RunningKalmod(const std::string& device, const std::string& data,
                  const std::vector<std::string>& extra)
        : dir(data), started(Clock::now()), run(kalmodCommand(device, data, extra), 120s) {
        if (!run.waitForOutput("/\n", 10000ms)) {
            ADD_FAILURE() << "kalmod did not serve:\n" << run.outputSoFar();
            return;
        }
        served = servedPort(run.outputSoFar());
    }
    ~RunningKalmod() { stop(); }
    RunningKalmod(const RunningKalmod&) = delete;
    RunningKalmod& operator=(const RunningKalmod&) = delete;

    int port() const { return served; }
    std::string token() const {
        std::string t = E2e::readFile(dir + "/control.token");
        t.erase(t.find_last_not_of("\r\n ") + 1);
        return t;
    }
    std::string bearer() const { return "Authorization: Bearer " + token(); }
    // The peak of kalmod's resident set, in KiB (VmHWM), or -1.
    long peakKib() const {
        std::istringstream status(E2e::readFile("/proc/" + std::to_string(run.id()) + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }
    // How many sockets kalmod holds open now.
    std::size_t sockets() const {
        const std::string fds = "/proc/" + std::to_string(run.id()) + "/fd";
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            n += TestSupport::linkTarget(entry.path().string()).rfind("socket:", 0) == 0;
        }
        return n;
    }
    void kill() { run.signal(SIGKILL); }
    void stop() {
        if (stopped) {
            return;
        }
        stopped = true;
        run.signal(SIGTERM);
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
        run.E2e::Process::finish(ran + 10s);
    }

private:
    std::string dir;
    Clock::time_point started;
    Program run;
    int served = -1;
    bool stopped = false;
};

// What a case runs against: a simulator (or, with noInstrument, a device path where nothing is),
// its data directory prepared before kalmod starts, kalmod, and the case's watchdog.
struct Launch {
    std::vector<std::string> sim;
    std::vector<std::string> kalmod;
    std::function<void(const std::string& dir)> prepare;
    bool noInstrument = false;
};

class Served {
public:
    explicit Served(const Launch& launch = {})
        : sim(launch.noInstrument ? nullptr : std::make_unique<ServedSim>(launch.sim)),
          prepared(prepare(data, launch.prepare)),
          k(sim ? sim->path() : data.file("absent"), data.path(), launch.kalmod),
          guard(
              kCase_Bound, [this] { k.kill(); }, "the case") {}

    int port() const { return k.port(); }
    std::vector<std::string> frames() const { return sim->frames(); }

    std::unique_ptr<ServedSim> sim;
    E2e::TempDir data;
    bool prepared;  // the data directory is filled before kalmod opens it
    RunningKalmod k;

private:
    static bool prepare(const E2e::TempDir& dir, const std::function<void(const std::string&)>& f) {
        if (f) {
            f(dir.path());
        }
        return true;
    }
    TestSupport::Watchdog guard;  // last: destroyed first, before kalmod stops
};

nlohmann::json jsonOf(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

// GET path; its JSON (discarded when the answer is none or no JSON).
nlohmann::json getJson(int port, const std::string& target, double bound = 5,
                       const std::vector<std::string>& headers = {}) {
    const RawHttp::Timed t = RawHttp::get(port, target, bound, headers);
    return jsonOf(t.answer.body);
}

// Waits (bounded) until the status says `check`.
bool statusSays(int port, const std::function<bool(const nlohmann::json&)>& check, double within) {
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < within) {
        const nlohmann::json s = getJson(port, "/api/v1/status", 2);
        if (s.is_object() && check(s)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::size_t framesStartingWith(const std::vector<std::string>& frames, const std::string& head) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
                                                  [&](auto& f) { return f.rfind(head, 0) == 0; }));
}

// ---------------------------------------------------------------------------------------------
// The table of hostile clients: many of one kind at once against one kalmod, and meanwhile
// GET /api/v1/status from a well-behaved client.

// What one hostile client sends: `head`, `piece` `pieces` times and `tail` as fast as kalmod
// takes them (so 128 MiB need no 128 MiB string), then `dribble` a byte each kDribble_Interval,
// then nothing.
struct Script {
    std::string head;
    std::string piece;
    std::size_t pieces = 0;
    std::string tail;
    std::string dribble;

    std::size_t burst() const { return head.size() + piece.size() * pieces + tail.size(); }
    // The bytes of the burst from `at` to the end of the part they lie in.
    std::pair<const char*, std::size_t> from(std::size_t at) const {
        if (at < head.size()) {
            return {head.data() + at, head.size() - at};
        }
        at -= head.size();
        if (at < piece.size() * pieces) {
            const std::size_t in = at % piece.size();
            return {piece.data() + in, piece.size() - in};
        }
        at -= piece.size() * pieces;
        return {tail.data() + at, tail.size() - at};
    }
};

struct Client {
    Connection connection;
    Clock::time_point opened;
    std::size_t sent = 0;
    std::size_t dribbled = 0;
    Clock::time_point nextDribble;
    bool writing = true;
    int status = 0;          // the first answer's, 0 while none came
    double answeredAt = -1;  // seconds from the open
    double closedAt = -1;
    std::size_t sentAtAnswer = 0;
};

class Crowd {
public:
    // Connects `count` clients at once, waiting at most 5 s for them.
    Crowd(int port, std::size_t count, Script script) : script(std::move(script)), clients(count) {
        for (Client& c : clients) {
            c.connection = Connection(port);
            c.opened = c.nextDribble = Clock::now();
        }
        const Clock::time_point start = Clock::now();
        std::vector<pollfd> fds;
        std::vector<Client*> who;
        while (secondsSince(start) < 5) {
            fds.clear();
            who.clear();
            for (Client& c : clients) {
                if (c.connection.fd() >= 0 && !c.connection.connected()) {
                    fds.push_back({c.connection.fd(), POLLOUT, 0});
                    who.push_back(&c);
                }
            }
            if (fds.empty()) {
                break;
            }
            ::poll(fds.data(), fds.size(), 100);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents != 0 && who[i]->connection.checkConnected()) {
                    who[i]->opened = who[i]->nextDribble = Clock::now();
                }
            }
        }
        for (Client& c : clients) {
            if (!c.connection.connected()) {
                c.connection.closeNow();
            }
        }
    }

    std::size_t connected() const {
        return static_cast<std::size_t>(
            std::count_if(clients.begin(), clients.end(),
                          [](const Client& c) { return c.connection.connected(); }));
    }

    // Sends every client's script and watches for answers and closes, until each client has
    // closed (or, unless untilClosed, been answered) or `seconds` passed.
    void drive(double seconds, bool untilClosed) {
        const Clock::time_point start = Clock::now();
        std::vector<pollfd> fds;
        std::vector<Client*> who;
        while (secondsSince(start) < seconds) {
            fds.clear();
            who.clear();
            for (Client& c : clients) {
                if (c.connection.connected() && c.closedAt < 0 &&
                    (untilClosed || c.answeredAt < 0)) {
                    const bool more = c.writing && c.sent < script.burst();
                    fds.push_back(
                        {c.connection.fd(), static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
                    who.push_back(&c);
                }
            }
            if (fds.empty()) {
                return;
            }
            // Often enough for the dribble; a crowd that only waits is looked at less.
            ::poll(fds.data(), fds.size(), script.dribble.empty() ? 200 : 20);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Client& c = *who[i];
                if (fds[i].revents & POLLOUT) {
                    write(c);
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    read(c);
                }
            }
            const Clock::time_point now = Clock::now();
            for (Client* c : who) {
                if (c->writing && c->sent == script.burst() && c->closedAt < 0 &&
                    c->dribbled < script.dribble.size() && now >= c->nextDribble) {
                    const long n = c->connection.sendSome(&script.dribble[c->dribbled], 1);
                    c->writing = n >= 0;
                    c->dribbled += n > 0 ? 1 : 0;
                    c->nextDribble = now + kDribble_Interval;
                }
            }
        }
    }

    Script script;
    std::vector<Client> clients;

private:
    void write(Client& c) {
        // A round at most, then back to poll: an answer that came meanwhile is seen before the
        // client sends more, also to a kalmod that reads and drops as fast as it is sent.
        constexpr std::size_t kRound = 256 * 1024;
        for (std::size_t round = 0; c.writing && c.sent < script.burst() && round < kRound;) {
            const auto [data, size] = script.from(c.sent);
            const long n = c.connection.sendSome(data, std::min(size, kRound - round));
            if (n <= 0) {
                // Gone (the server closed or reset it): what it answered may still be read.
                c.writing = n == 0;
                return;
            }
            c.sent += static_cast<std::size_t>(n);
            round += static_cast<std::size_t>(n);
        }
    }
    void read(Client& c) {
        c.connection.pump();
        while (std::optional<Answer> a = c.connection.next()) {
            if (c.answeredAt < 0) {
                c.status = a->status;
                c.answeredAt = secondsSince(c.opened);
                c.sentAtAnswer = c.sent;
                // A client that has its answer sends no more.
                c.writing = false;
            }
        }
        if (c.connection.closed()) {
            c.closedAt = secondsSince(c.opened);
        }
    }
};

enum class Kind {
    Idle,                 // connects and sends nothing
    DribbledLine,         // the request line a byte at a time, never ended
    DribbledHead,         // a whole request line, then a header a byte at a time
    HugeHead,             // 100,000 short headers
    UnauthorisedChunked,  // POST off, no token, a 128 MiB chunked body
    LongBodyLength,       // POST key, token, Content-Length 100,000 and as many bytes
    LongBodyChunked,      // POST key, token, 100,000 bytes in chunks
    MalformedLength,      // POST off, token, Content-Length: abc
    ShortBody,            // POST key, token, Content-Length 1000, ten bytes, then silence
};

// What each client of a row must see: an answer of one of `statuses` by `latest` seconds after
// it opened (and, with `closes`, the close within a second after that); with no statuses, the
// close without an answer, between `earliest` and `latest`.
struct Expect {
    std::vector<int> statuses;
    double earliest = 0;
    double latest = 0;
    bool closes = false;
};

Expect closedBetween(double earliest, double latest) {
    return {{}, earliest, latest, false};
}

Expect answered(std::vector<int> statuses, double within, bool closes = false) {
    return {std::move(statuses), 0, within, closes};
}

// What kalmod keeps to meanwhile; 0: not looked at.
struct Keeps {
    double statusWithin = kStatus_Bound;  // a concurrent GET /api/v1/status is answered within
    double growthMib = 0;                 // its peak resident set grows by at most this
    std::size_t mostSockets = 0;          // it holds at most this many sockets
    std::size_t mostSent = 0;             // a client has sent at most this when answered
};

struct HostileRow : TestSupport::Named {
    Kind kind;
    std::size_t clients;
    bool control;  // kalmod runs with --allow-control
    Expect expect;
    Keeps keeps;
};

Script scriptFor(Kind kind, int port, const std::string& bearer) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Script s;
    switch (kind) {
        case Kind::Idle:
            break;
        case Kind::DribbledLine:
            s.dribble = "GET /api/v1/status?" + std::string(100, 'a');
            break;
        case Kind::DribbledHead:
            s.head = "GET /api/v1/status HTTP/1.1\r\n" + host;
            s.dribble = "X-Slow: " + std::string(100, 'a');
            break;
        case Kind::HugeHead:
            s.head = "GET /api/v1/status HTTP/1.1\r\n" + host;
            s.piece = "X-Hd: v\r\n";
            s.pieces = 100000;
            s.tail = "\r\n";
            break;
        case Kind::UnauthorisedChunked:
            s.head = "POST /api/v1/off HTTP/1.1\r\n" + host +
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            s.piece = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            s.pieces = 2048;
            s.tail = "0\r\n\r\n";
            break;
        case Kind::LongBodyLength:
            s.head = "POST /api/v1/key HTTP/1.1\r\n" + host + bearer +
                     "\r\nContent-Type: application/json\r\nContent-Length: 100010\r\n\r\n";
            s.tail = "{\"key\": 0}" + std::string(100000, ' ');
            break;
        case Kind::LongBodyChunked:
            s.head = "POST /api/v1/key HTTP/1.1\r\n" + host + bearer +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "a\r\n{\"key\": 0}\r\n";
            s.piece = "c350\r\n" + std::string(50000, ' ') + "\r\n";
            s.pieces = 2;
            s.tail = "0\r\n\r\n";
            break;
        case Kind::MalformedLength:
            // Read as no length at all, the empty body would switch the instrument off.
            s.head = "POST /api/v1/off HTTP/1.1\r\n" + host + bearer +
                     "\r\nContent-Type: application/json\r\nContent-Length: abc\r\n\r\n{}";
            break;
        case Kind::ShortBody:
            s.head = "POST /api/v1/key HTTP/1.1\r\n" + host + bearer +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                     "{\"key\": 0}";
            break;
    }
    return s;
}

// One client's outcome, in whole seconds, so that a thousand of them read as a few lines.
std::string outcomeOf(const Client& c) {
    std::ostringstream s;
    if (c.answeredAt >= 0) {
        s << "answered " << c.status << " in " << std::floor(c.answeredAt) << " s, ";
    }
    if (c.closedAt >= 0) {
        s << "closed in " << std::floor(c.closedAt) << " s";
    } else {
        s << "still open";
    }
    return s.str();
}

bool asExpected(const Expect& e, const Client& c) {
    if (e.statuses.empty()) {
        return c.answeredAt < 0 && c.closedAt >= e.earliest && c.closedAt <= e.latest;
    }
    return std::find(e.statuses.begin(), e.statuses.end(), c.status) != e.statuses.end() &&
           c.answeredAt <= e.latest &&
           (!e.closes || (c.closedAt >= 0 && c.closedAt <= e.latest + 1));
}

class KalmodHostile : public ::testing::TestWithParam<HostileRow> {};

// Room for a crowd's descriptors in this process and in kalmod, which inherits the limit.
bool descriptorsFor(std::size_t clients) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t want = static_cast<rlim_t>(clients) + 256;
    if (limit.rlim_cur >= want) {
        return true;
    }
    if (limit.rlim_max < want) {
        return false;
    }
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_P(KalmodHostile, EachClientGetsItsAnswerAndOthersAreStillServed) {
    const HostileRow& row = GetParam();
    ASSERT_TRUE(descriptorsFor(row.clients))
        << "the hard limit on open files (ulimit -Hn) leaves no room for " << row.clients
        << " connections";
    Launch launch;
    if (row.control) {
        launch.kalmod = {"--allow-control"};
    }
    Served s(launch);
    const int port = s.port();
    ASSERT_GT(port, 0);
    // The instrument connected, so that an operation a hostile client slips through is done.
    ASSERT_TRUE(statusSays(
        port, [](auto& j) { return j.value("connected", false); }, 8));
    const long before = s.k.peakKib();

    Crowd crowd(port, row.clients, scriptFor(row.kind, port, s.k.bearer()));
    ASSERT_GE(crowd.connected(), std::min(row.clients, kConnection_Limit))
        << "of " << row.clients << " clients";
    const Expect& expect = row.expect;
    const Keeps& keeps = row.keeps;
    const bool untilClosed = expect.statuses.empty() || expect.closes;
    std::thread driver([&] { crowd.drive(expect.latest + 1.5, untilClosed); });

    // Well-behaved clients while the hostile ones are on, each on a connection of its own.
    std::vector<std::future<RawHttp::Timed>> samples;
    for (int i = 0; i < 3; ++i) {
        samples.push_back(std::async(std::launch::async, [port, i, &keeps] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500 + 1000 * i));
            const Clock::time_point start = Clock::now();
            const double bound = keeps.statusWithin + 2;
            RawHttp::Timed t;
            // At the connection limit a request may be turned away until there is room: like a
            // browser, the client asks again.
            do {
                t = RawHttp::get(port, "/api/v1/status", bound - secondsSince(start));
                if (t.answer.status == 0 && t.answer.closed) {
                    std::this_thread::sleep_for(100ms);
                }
            } while (t.answer.status == 0 && t.answer.closed && secondsSince(start) < bound);
            t.seconds = secondsSince(start);
            return t;
        }));
    }
    // Up to the time the first idle ones may be closed: a kalmod that takes connections slowly
    // has taken them all by then.
    std::size_t held = 0;
    if (keeps.mostSockets != 0) {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(1000ms);
            held = std::max(held, s.k.sockets());
        }
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const RawHttp::Timed t = samples[i].get();
        EXPECT_TRUE(t.answer.status == 200 && t.seconds <= keeps.statusWithin)
            << "status sample " << i << ": " << t.answer.status << " after " << t.seconds
            << " s (bound " << keeps.statusWithin << " s)";
    }
    driver.join();
    const long after = s.k.peakKib();

    std::map<std::string, std::size_t> seen;
    std::size_t good = 0, connected = 0;
    std::size_t mostSent = 0;
    for (const Client& c : crowd.clients) {
        if (!c.connection.connected()) {
            continue;
        }
        ++connected;
        ++seen[outcomeOf(c)];
        good += asExpected(expect, c);
        mostSent = std::max(mostSent, c.answeredAt >= 0 ? c.sentAtAnswer : 0);
    }
    std::ostringstream outcomes;
    for (const auto& [what, count] : seen) {
        outcomes << "\n  " << count << " x " << what;
    }
    EXPECT_EQ(good, connected) << "clients as expected, of those connected:" << outcomes.str();
    if (keeps.growthMib > 0) {
        EXPECT_LE(static_cast<double>(after - before) / 1024, keeps.growthMib * kMemory_Scale)
            << "kalmod's peak resident set went from " << before << " KiB to " << after << " KiB";
    }
    if (keeps.mostSockets != 0) {
        EXPECT_LE(held, keeps.mostSockets)
            << "sockets kalmod held with " << connected << " clients connected";
    }
    if (keeps.mostSent != 0) {
        EXPECT_LE(mostSent, keeps.mostSent) << "bytes a client had sent when it was answered";
    }
    // Gone, the hostile clients leave a kalmod that serves.
    crowd.clients.clear();
    EXPECT_EQ(RawHttp::get(port, "/api/v1/status", 5).answer.status, 200) << "after the crowd";
}

// A row, written as a call so that it reads as one line or two.
HostileRow hostile(const char* name, Kind kind, std::size_t clients, bool control, Expect expect,
                   Keeps keeps = {}) {
    return {{name}, kind, clients, control, std::move(expect), keeps};
}

const HostileRow kHostileRows[] = {
    hostile("DribbledRequestLinesAreClosedTenSecondsAfterOpening", Kind::DribbledLine, 200, false,
            closedBetween(8, 12.5)),
    hostile("DribbledHeadsAreClosedFiveSecondsAfterTheRequestLine", Kind::DribbledHead, 200, false,
            closedBetween(4, 8)),
    hostile("IdleConnectionsAreClosedAfterTenSeconds", Kind::Idle, 1000, false,
            closedBetween(8, 12.5)),
    // Over the limit the rest wait (or are closed at once) until places are free: a status
    // gets its turn once the idle ones have been closed.
    hostile("ConnectionsBeyondTheLimitAreNotHeld", Kind::Idle, kConnection_Limit + 52, false,
            closedBetween(0, 24), {15, 0, kConnection_Limit + kOwn_Sockets, 0}),
    hostile("AHeadOfAHundredThousandFieldsIs431AndClosed", Kind::HugeHead, 2, false,
            answered({431, 413}, 2, true), {kStatus_Bound, 8, 0, 0}),
    hostile("AnUnauthorisedControlBodyOf128MiBIs401Unread", Kind::UnauthorisedChunked, 1, true,
            answered({401}, 2), {kStatus_Bound, 8, 0, 16 << 20}),
    hostile("ABodyOver64KiBByLengthIs413", Kind::LongBodyLength, 1, true, answered({413}, 2)),
    // A chunked body says its size only as it comes: past the limit kalmod cannot answer in the
    // middle of it, and drops the connection.
    hostile("AChunkedBodyOver64KiBLosesItsConnection", Kind::LongBodyChunked, 1, true,
            closedBetween(0, 2)),
    hostile("AMalformedContentLengthIs400AtOnce", Kind::MalformedLength, 1, true,
            answered({400}, 1)),
    hostile("ShortBodiesAreClosedAfterTenSecondsHoldingNoThread", Kind::ShortBody, 200, true,
            closedBetween(8, 12.5)),
};

INSTANTIATE_TEST_SUITE_P(Clients, KalmodHostile, ::testing::ValuesIn(kHostileRows),
                         TestSupport::RowName());

// ---------------------------------------------------------------------------------------------
// Many requests in one write, answered in order on the one connection.

TEST(KalmodPipelining, EightGetsInOneWriteAreAllAnsweredInOrder) {
    Served s;
    const int port = s.port();
    ASSERT_GT(port, 0);
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"/api/v1/status", "application/json"},
        {"/metrics", "text/plain"},
        {"/static/favicon.svg", "image/svg+xml"},
        {"/static/dashboard.css", "text/css"},
        {"/api/v1/status", "application/json"},
        {"/static/dashboard.js", "text/javascript"},
        {"/metrics", "text/plain"},
        {"/static/favicon.svg", "image/svg+xml"},
    };
    std::string all;
    for (const auto& [path, type] : asked) {
        all += RawHttp::request("GET", path, port);
    }
    Connection c = Connection::connect(port, 5);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(all, 5));
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const Answer a = c.answer(std::max(0.1, 5 - secondsSince(start)));
        ASSERT_EQ(a.status, 200) << "answer " << i << " of " << asked.size() << " ("
                                 << asked[i].first << "), closed: " << a.closed;
        EXPECT_EQ(a.header("Content-Type").value_or("").rfind(asked[i].second, 0), 0u)
            << "answer " << i << " (" << asked[i].first << "): " << a.head;
    }
}

// ---------------------------------------------------------------------------------------------
// A path that exists, with a method it does not take: 405 at once, and what it does take.

struct MethodRow : TestSupport::Named {
    const char* method;
    const char* path;
    const char* extra;  // a header line, or ""
    std::vector<std::string> allowed;
};

class KalmodMethods : public ::testing::TestWithParam<MethodRow> {};

TEST_P(KalmodMethods, AreRefusedWith405AndAnAllowHeaderAtOnce) {
    const MethodRow& row = GetParam();
    Served s;
    const int port = s.port();
    ASSERT_GT(port, 0);
    std::vector<std::string> headers{"Connection: close"};
    if (*row.extra != '\0') {
        headers.push_back(row.extra);
    }
    const RawHttp::Timed t =
        RawHttp::exchange(port, RawHttp::request(row.method, row.path, port, headers), 3);
    EXPECT_EQ(t.answer.status, 405)
        << "after " << t.seconds << " s: " << t.answer.head << t.answer.body;
    EXPECT_LE(t.seconds, 1.0);
    const std::string allow = t.answer.header("Allow").value_or("");
    std::set<std::string> listed;
    std::istringstream in(allow);
    for (std::string m; std::getline(in, m, ',');) {
        m.erase(0, m.find_first_not_of(' '));
        m.erase(m.find_last_not_of(' ') + 1);
        listed.insert(m);
    }
    for (const std::string& m : row.allowed) {
        EXPECT_EQ(listed.count(m), 1u) << "Allow: '" << allow << "' lacks " << m;
    }
    EXPECT_EQ(listed.count(row.method), 0u) << "Allow: '" << allow << "'";
}

const MethodRow kMethodRows[] = {
    {{"DeleteOnStatus"}, "DELETE", "/api/v1/status", "", {"GET"}},
    {{"OptionsOnMetrics"}, "OPTIONS", "/metrics", "", {"GET"}},
    {{"PutWithoutABodyOnRecords"}, "PUT", "/api/v1/records", "", {"GET"}},
    {{"PatchWithoutABodyOnConfig"}, "PATCH", "/api/v1/config", "", {"GET", "POST"}},
    {{"PostOnStatus"}, "POST", "/api/v1/status", "Content-Length: 0", {"GET"}},
    {{"GetOnKey"}, "GET", "/api/v1/key", "", {"POST"}},
};

INSTANTIATE_TEST_SUITE_P(Paths, KalmodMethods, ::testing::ValuesIn(kMethodRows),
                         TestSupport::RowName());

// ---------------------------------------------------------------------------------------------
// Compression asked for: the page's files come as they are (or gzip), and many such fetches at
// once leave kalmod's memory as it was.

struct PageFileRow : TestSupport::Named {
    const char* path;
    const char* file;  // in kalmod/web
};

class KalmodCompression : public ::testing::TestWithParam<PageFileRow> {};

TEST_P(KalmodCompression, BrotliAskedForIsNotUsedAndMemoryStaysBounded) {
    const PageFileRow& row = GetParam();
    Served s;
    const int port = s.port();
    ASSERT_GT(port, 0);
    const std::string file = E2e::readFile(std::string(KALMOD_WEB_DIR) + "/" + row.file);
    ASSERT_FALSE(file.empty());
    const std::vector<std::string> ask{"Accept-Encoding: br, gzip"};
    const Answer first = RawHttp::get(port, row.path, 5, ask).answer;
    ASSERT_EQ(first.status, 200);
    const std::string coding = first.header("Content-Encoding").value_or("");
    EXPECT_TRUE(coding.empty() || coding == "gzip") << "Content-Encoding: " << coding;
    if (coding.empty()) {
        EXPECT_EQ(first.body, file);
    }
    // 200 fetches, eight at a time, each bounded, all within 30 s.
    constexpr int kFetchers = 8, kEach = 25;
    std::atomic<int> served{0};
    std::mutex mu;
    std::set<std::string> codings;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> fetchers;
    for (int f = 0; f < kFetchers; ++f) {
        fetchers.emplace_back([&] {
            for (int i = 0; i < kEach && secondsSince(start) < 30; ++i) {
                const Answer a = RawHttp::get(port, row.path, 5, ask).answer;
                served += a.status == 200;
                std::lock_guard<std::mutex> lock(mu);
                codings.insert(a.header("Content-Encoding").value_or("none"));
            }
        });
    }
    for (std::thread& t : fetchers) {
        t.join();
    }
    EXPECT_EQ(served.load(), kFetchers * kEach) << "in " << secondsSince(start) << " s";
    for (const std::string& c : codings) {
        EXPECT_TRUE(c == "none" || c == "gzip") << "Content-Encoding: " << c;
    }
    EXPECT_LE(s.k.peakKib(), static_cast<long>(48 * 1024 * kMemory_Scale))
        << "kalmod's peak resident set (KiB) after " << served.load() << " fetches";
}

const PageFileRow kPageFiles[] = {
    {{"Page"}, "/", "index.html"},
    {{"Script"}, "/static/dashboard.js", "dashboard.js"},
    {{"Style"}, "/static/dashboard.css", "dashboard.css"},
    {{"Chart"}, "/static/chart.min.js", "chart.min.js"},
    {{"Icon"}, "/static/favicon.svg", "favicon.svg"},
    {{"ChartLicence"}, "/static/chart.js.LICENSE.txt", "chart.js.LICENSE.txt"},
};

INSTANTIATE_TEST_SUITE_P(Files, KalmodCompression, ::testing::ValuesIn(kPageFiles),
                         TestSupport::RowName());

// ---------------------------------------------------------------------------------------------
// The configuration, read 200 times, comes from what kalmod holds: the instrument is asked
// nothing and its records go on without a paused stretch.

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string recordsRange(std::int64_t fromMs, std::int64_t toMs) {
    return "/api/v1/records?from=" + std::to_string(fromMs / 1000) +
           "&to=" + std::to_string(toMs / 1000 + 1);
}

TEST(KalmodConfig, TwoHundredReadsAreAnsweredFromMemoryWithoutPausingTheInstrument) {
    Served s;
    const int port = s.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(statusSays(
        port, [](auto& j) { return j.value("records_total", 0) >= 2; }, 8));
    const std::size_t asked = framesStartingWith(s.frames(), "<GETCFG");
    const std::int64_t from = wallMs();
    const Clock::time_point start = Clock::now();
    int answered = 0;
    for (int i = 0; i < 200 && secondsSince(start) < 30; ++i) {
        const nlohmann::json c = getJson(port, "/api/v1/config", 3);
        answered += c.is_object() && c.contains("save_type") &&
                    c.value("image", std::string()).size() == 512;
    }
    const double took = secondsSince(start);
    const std::int64_t to = wallMs();
    EXPECT_EQ(answered, 200) << "in " << took << " s";
    // Every record of the stretch is stored once two more have come.
    const nlohmann::json now = getJson(port, "/api/v1/status");
    const int stored = now.is_object() ? now.value("records_total", 0) : 0;
    ASSERT_TRUE(statusSays(
        port, [&](auto& j) { return j.value("records_total", 0) >= stored + 2; }, 8));
    EXPECT_EQ(framesStartingWith(s.frames(), "<GETCFG"), asked)
        << "configuration reads sent to the instrument in " << took << " s";
    // A second after the reads too: a pause they caused may be stored as the next record.
    const nlohmann::json r = getJson(port, recordsRange(from, to + 1000));
    ASSERT_TRUE(r.is_object() && r.contains("records"));
    std::size_t paused = 0, counted = 0;
    for (const auto& x : r["records"]) {
        paused += x.value("gap", "") == "paused";
        counted += x.contains("cps") && !x["cps"].is_null();
    }
    EXPECT_EQ(paused, 0u) << "paused records among " << r["records"].size() << " in " << took
                          << " s";
    EXPECT_GE(counted, 1u);
}

// ---------------------------------------------------------------------------------------------
// The instrument's history memory: only with the token (whether or not control is allowed),
// one read at a time, and a range within the memory, checked before the instrument is asked.

enum class Token { None, Wrong, Right };

struct HistoryRow : TestSupport::Named {
    const char* query;
    Token token;
    bool control;
    int status;
    bool asked;  // the instrument is asked for history
};

class KalmodHistory : public ::testing::TestWithParam<HistoryRow> {};

TEST_P(KalmodHistory, NeedsTheTokenAndARangeWithinTheMemory) {
    const HistoryRow& row = GetParam();
    Launch launch;
    if (row.control) {
        launch.kalmod = {"--allow-control"};
    }
    Served s(launch);
    const int port = s.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(statusSays(
        port, [](auto& j) { return j.value("connected", false); }, 8));
    std::vector<std::string> headers;
    if (row.token == Token::Right) {
        headers.push_back(s.k.bearer());
    } else if (row.token == Token::Wrong) {
        headers.push_back("Authorization: Bearer " + std::string(64, '0'));
    }
    const Answer a =
        RawHttp::get(port, std::string("/api/v1/history?") + row.query, 20, headers).answer;
    EXPECT_EQ(a.status, row.status) << a.body.substr(0, 200);
    if (row.status == 200) {
        EXPECT_EQ(a.body, expectedHistory(0, 16));
    } else {
        EXPECT_TRUE(jsonOf(a.body).contains("error")) << a.body.substr(0, 200);
    }
    EXPECT_EQ(framesStartingWith(s.frames(), "<SPIR") > 0, row.asked)
        << framesStartingWith(s.frames(), "<SPIR") << " history commands sent";
}

const HistoryRow kHistoryRows[] = {
    {{"WithoutTheTokenIs401"}, "from=0&length=16", Token::None, false, 401, false},
    {{"WithoutTheTokenWithControlIs401"}, "from=0&length=16", Token::None, true, 401, false},
    {{"WithAWrongTokenIs401"}, "from=0&length=16", Token::Wrong, true, 401, false},
    {{"WithTheTokenIsRead"}, "from=0&length=16", Token::Right, false, 200, true},
    {{"WithTheTokenWithControlIsRead"}, "from=0&length=16", Token::Right, true, 200, true},
    {{"ARangePastTheMemoryIs400"}, "from=0xff00&length=0x200", Token::Right, false, 400, false},
    {{"ALengthOverTheMemoryIs400"}, "from=0&length=65537", Token::Right, false, 400, false},
};

INSTANTIATE_TEST_SUITE_P(Reads, KalmodHistory, ::testing::ValuesIn(kHistoryRows),
                         TestSupport::RowName());

TEST(KalmodHistoryBusy, ASecondReadWhileOneRunsIs409WithRetryAfterAtOnce) {
    // At the wire's speed 16 KiB take about 3 s: the second read comes while the first runs.
    Served s({{"--pace"}, {}, {}, false});
    const int port = s.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(statusSays(
        port, [](auto& j) { return j.value("connected", false); }, 10));
    const std::vector<std::string> headers{s.k.bearer(), "Connection: close"};
    Connection first = Connection::connect(port, 5);
    ASSERT_TRUE(first.send(
        RawHttp::request("GET", "/api/v1/history?from=0&length=16384", port, headers), 5));
    std::this_thread::sleep_for(300ms);
    const RawHttp::Timed second = RawHttp::exchange(
        port, RawHttp::request("GET", "/api/v1/history?from=0&length=16", port, headers), 20);
    EXPECT_EQ(second.answer.status, 409) << second.answer.body.substr(0, 200);
    EXPECT_TRUE(second.answer.header("Retry-After")) << second.answer.head;
    EXPECT_LE(second.seconds, 1.0);
    const Answer a = first.answer(25);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expectedHistory(0, 16384));
}

// ---------------------------------------------------------------------------------------------
// A second kalmod on a port that is taken ends at once and takes nothing from the first.

TEST(KalmodPort, ASecondKalmodOnATakenPortExitsAndTheFirstKeepsServing) {
    ServedSim simA;
    ServedSim simB({"--firmware", "KalmoTesk 9.99"});
    E2e::TempDir dataA, dataB;
    const int port = TestSupport::freePort();
    ASSERT_GT(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    RunningKalmod a(simA.path(), dataA.path(), {"--listen", listen});
    ASSERT_EQ(a.port(), port);
    ASSERT_TRUE(statusSays(
        port, [](auto& j) { return j.value("connected", false); }, 8));
    Program b({KALMOD_BIN, "-d", simB.path(), "--listen", listen, "--data", dataB.path()}, 10s);
    // Long enough for a second kalmod that did bind to serve its own instrument.
    std::this_thread::sleep_for(1500ms);
    std::map<std::string, int> versions;
    for (int i = 0; i < 20; ++i) {
        const nlohmann::json j = getJson(port, "/api/v1/status", 2);
        ++versions[j.is_object() ? j.value("version", nlohmann::json()).dump() : "no answer"];
    }
    std::ostringstream seen;
    for (const auto& [v, n] : versions) {
        seen << " " << n << " x " << v;
    }
    EXPECT_EQ(versions["\"KalmoTesk 4.20\""], 20) << "versions:" << seen.str();
    const Outcome o = b.finish();
    EXPECT_FALSE(o.killed) << "the second kalmod still ran after 10 s";
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("kalmod: cannot listen on " + listen + ": Address already in use\n"),
              std::string::npos)
        << o.err;
}

// ---------------------------------------------------------------------------------------------
// A month of records, one every 10 s, in the store before kalmod starts: a range over the most
// records an answer holds is refused unless a limit is given; with one, pages that link to the
// next, and meanwhile the rest of the API answers.

constexpr std::int64_t kMonth_Records = 30 * 8640;
constexpr std::int64_t kMonth_Step_Ms = 10000;

// 31 days ago, on a whole minute: within the retention, and before anything the simulator adds.
std::int64_t monthStartMs() {
    static const std::int64_t start = (wallMs() - 31LL * 86400000) / 60000 * 60000;
    return start;
}

void fillMonth(const std::string& dir) {
    std::string error;
    std::unique_ptr<Kalmod::Store> store = Kalmod::Store::open(dir, error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<Kalmod::Record> month(kMonth_Records);
    for (std::int64_t i = 0; i < kMonth_Records; ++i) {
        Kalmod::Record& r = month[static_cast<std::size_t>(i)];
        r.timeMs = monthStartMs() + i * kMonth_Step_Ms;
        r.cps = i % 7;
        r.cpm = 100 + i % 50;
    }
    store->appendRecords(month);
}

// The target of a Link header's rel="next", as a path on this server; "" when there is none.
std::string nextTarget(const Answer& a) {
    std::smatch m;
    const std::string link = a.header("Link").value_or("");
    if (!std::regex_search(link, m, std::regex("<([^>]*)>\\s*;\\s*rel=\"?next\"?"))) {
        return "";
    }
    std::string url = m[1];
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        url = url.substr(url.find('/', scheme + 3));
    }
    return url.empty() || url[0] == '/' ? url : "/api/v1/" + url;
}

struct RecordsRow : TestSupport::Named {
    std::int64_t fromSeconds;  // after the month's start
    std::int64_t toSeconds;
    const char* extra;  // more of the query
    int status;
    long records;      // how many the answer holds (-1: not looked at)
    bool next;         // the answer says where the next page is
    const char* says;  // the error names this
};

class KalmodRecordsQuery : public ::testing::TestWithParam<RecordsRow> {};

TEST_P(KalmodRecordsQuery, AnswersWithinTheLimitOrRefusesNamingIt) {
    const RecordsRow& row = GetParam();
    Served s({{}, {}, fillMonth, false});
    const int port = s.port();
    ASSERT_GT(port, 0);
    const std::int64_t from = monthStartMs() / 1000 + row.fromSeconds;
    const std::string target = "/api/v1/records?from=" + std::to_string(from) +
                               "&to=" + std::to_string(monthStartMs() / 1000 + row.toSeconds) +
                               row.extra;
    const Answer a = RawHttp::get(port, target, 20).answer;
    ASSERT_EQ(a.status, row.status) << target << ": " << a.body.substr(0, 300);
    const nlohmann::json j = jsonOf(a.body);
    if (row.status != 200) {
        ASSERT_TRUE(j.is_object()) << a.body.substr(0, 300);
        EXPECT_NE(j.value("error", "").find(row.says), std::string::npos) << j.dump();
        return;
    }
    ASSERT_TRUE(j.is_object() && j.contains("records")) << a.body.substr(0, 300);
    if (row.records >= 0) {
        EXPECT_EQ(static_cast<long>(j["records"].size()), row.records);
    }
    EXPECT_EQ(j.contains("next") && j["next"].is_string(), row.next) << a.body.substr(0, 300);
    EXPECT_EQ(!nextTarget(a).empty(), row.next) << a.head;
}

constexpr std::int64_t kMonth_Seconds = kMonth_Records * kMonth_Step_Ms / 1000;

const RecordsRow kRecordsRows[] = {
    {{"AMonthWithoutALimitIs400NamingIt"}, 0, kMonth_Seconds, "", 400, -1, false, "100000"},
    {{"AMonthAsCsvWithoutALimitIs400"}, 0, kMonth_Seconds, "&format=csv", 400, -1, false, "100000"},
    {{"ALimitOfFiveGivesFiveAndTheNext"}, 0, kMonth_Seconds, "&limit=5", 200, 5, true, ""},
    {{"ALimitOfZeroIs400"}, 0, kMonth_Seconds, "&limit=0", 400, -1, false, "limit"},
    {{"ALimitOverTheMostIs400"}, 0, kMonth_Seconds, "&limit=100001", 400, -1, false, "limit"},
    {{"ToEqualToFromIs400"}, 3600, 3600, "", 400, -1, false, "to"},
    {{"ADayIsAnsweredWhole"}, 0, 86400, "", 200, 8640, false, ""},
    {{"ALimitThatTakesTheRestHasNoNext"}, 0, 3600, "&limit=360", 200, 360, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Month, KalmodRecordsQuery, ::testing::ValuesIn(kRecordsRows),
                         TestSupport::RowName());

TEST(KalmodRecordsPages, FollowingNextReadsTheMonthOnceInOrderWhileTheApiAnswers) {
    Served s({{}, {}, fillMonth, false});
    const int port = s.port();
    ASSERT_GT(port, 0);
    std::atomic<bool> reading{true};
    std::map<std::string, std::vector<double>> took;
    std::thread busy([&] {
        // Bounded by the reading below, which ends within its own bound.
        do {
            for (const char* path : {"/api/v1/status", "/metrics"}) {
                const RawHttp::Timed t = RawHttp::get(port, path, 5);
                took[path].push_back(t.answer.status == 200 ? t.seconds : 99);
            }
            std::this_thread::sleep_for(20ms);
        } while (reading);
    });
    std::vector<std::string> times;
    std::string target = "/api/v1/records?from=" + std::to_string(monthStartMs() / 1000) +
                         "&to=" + std::to_string(monthStartMs() / 1000 + kMonth_Seconds) +
                         "&limit=100000";
    const Clock::time_point start = Clock::now();
    int pages = 0;
    std::string failure;
    while (!target.empty() && pages < 20 && secondsSince(start) < 30) {
        ++pages;
        const Answer a = RawHttp::get(port, target, 20).answer;
        const nlohmann::json j = jsonOf(a.body);
        const std::size_t held = j.is_object() && j.contains("records") ? j["records"].size() : 0;
        if (a.status != 200 || held == 0 || held > 100000) {
            failure =
                target + ": " + std::to_string(a.status) + ", " + std::to_string(held) + " records";
            break;
        }
        for (const auto& r : j["records"]) {
            times.push_back(r.value("time", ""));
        }
        target = nextTarget(a);
        if (target.empty() != !j.contains("next")) {
            failure = "page " + std::to_string(pages) + ": a Link header and a next member " +
                      "do not go together";
            break;
        }
    }
    reading = false;
    busy.join();
    for (const auto& [path, seconds] : took) {
        EXPECT_FALSE(seconds.empty());
        EXPECT_LE(seconds.empty() ? 99 : *std::max_element(seconds.begin(), seconds.end()),
                  kBusy_Bound)
            << path << ", the slowest of " << seconds.size() << " while " << pages
            << " pages were read";
    }
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(target.empty()) << "still a next page after " << pages << " pages";
    ASSERT_EQ(static_cast<std::int64_t>(times.size()), kMonth_Records)
        << "in " << pages << " pages";
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<std::string>()),
              times.end())
        << "not strictly in time order";
    EXPECT_EQ(times.front(), Kalmod::isoUtc(monthStartMs()));
    EXPECT_EQ(times.back(), Kalmod::isoUtc(monthStartMs() + (kMonth_Records - 1) * kMonth_Step_Ms));
}

// ---------------------------------------------------------------------------------------------
// The CSV says what the JSON says, column by column, for every row of one range.

constexpr std::int64_t kCsv_Records = 7200;

// A day ago, on a whole minute.
std::int64_t csvStartMs() {
    static const std::int64_t start = (wallMs() - 86400000) / 60000 * 60000;
    return start;
}

// Two hours, one record a second: cps never equal to cpm, cpm sometimes unknown, some gaps.
void fillTwoHours(const std::string& dir) {
    std::string error;
    std::unique_ptr<Kalmod::Store> store = Kalmod::Store::open(dir, error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<Kalmod::Record> rows(kCsv_Records);
    for (std::int64_t i = 0; i < kCsv_Records; ++i) {
        Kalmod::Record& r = rows[static_cast<std::size_t>(i)];
        r.timeMs = csvStartMs() + i * 1000 + 7;
        if (i % 500 == 499) {
            r.gap = i % 1000 == 999 ? Kalmod::Gap::Missed : Kalmod::Gap::Paused;
            continue;
        }
        r.cps = i % 7;
        if (i % 60 >= 3) {
            r.cpm = 1000 + i % 97;
        }
    }
    store->appendRecords(rows);
}

// A JSON value as the CSV writes it: null as nothing, a string as it is, a number in full.
bool sameValue(const nlohmann::json& v, const std::string& text) {
    if (v.is_null()) {
        return text.empty();
    }
    if (v.is_string()) {
        return v.get<std::string>() == text;
    }
    if (v.is_number_integer()) {
        return std::to_string(v.get<std::int64_t>()) == text;
    }
    return v.is_number() && !text.empty() && std::fabs(v.get<double>() - std::stod(text)) < 1e-9;
}

struct CsvRow : TestSupport::Named {
    const char* extra;
    std::size_t rows;
};

class KalmodCsv : public ::testing::TestWithParam<CsvRow> {};

TEST_P(KalmodCsv, EveryRowSaysWhatTheJsonSays) {
    const CsvRow& row = GetParam();
    Served s({{}, {}, fillTwoHours, false});
    const int port = s.port();
    ASSERT_GT(port, 0);
    const std::string range = recordsRange(csvStartMs(), csvStartMs() + kCsv_Records * 1000 - 1);
    const Answer json = RawHttp::get(port, range + row.extra, 20).answer;
    const Answer csv = RawHttp::get(port, range + row.extra + "&format=csv", 20).answer;
    ASSERT_EQ(json.status, 200);
    ASSERT_EQ(csv.status, 200);
    const nlohmann::json j = jsonOf(json.body);
    ASSERT_TRUE(j.is_object() && j.contains("records"));
    const nlohmann::json& entries = j["records"];
    std::istringstream lines(csv.body);
    std::vector<std::vector<std::string>> table;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) {
            cells.push_back(cell);
        }
        // A line that ends in a comma has an empty last cell.
        if (!line.empty() && line.back() == ',') {
            cells.emplace_back();
        }
        table.push_back(cells);
    }
    ASSERT_FALSE(table.empty());
    const std::vector<std::string> header = table.front();
    ASSERT_EQ(table.size() - 1, entries.size());
    EXPECT_EQ(entries.size(), row.rows);
    std::size_t differ = 0;
    std::string first;
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        const std::vector<std::string>& cells = table[i + 1];
        if (cells.size() != header.size()) {
            ++differ;
            continue;
        }
        for (std::size_t c = 0; c < header.size(); ++c) {
            const nlohmann::json v =
                entries[i].contains(header[c]) ? entries[i][header[c]] : nlohmann::json();
            if (!sameValue(v, cells[c])) {
                if (differ++ == 0) {
                    first = "row " + std::to_string(i) + " column " + header[c] + ": CSV '" +
                            cells[c] + "', JSON " + entries[i].dump();
                }
            }
        }
    }
    EXPECT_EQ(differ, 0u) << first;
}

const CsvRow kCsvRows[] = {
    {{"Records"}, "", static_cast<std::size_t>(kCsv_Records)},
    {{"MinuteBuckets"}, "&step=60", static_cast<std::size_t>(kCsv_Records / 60)},
};

INSTANTIATE_TEST_SUITE_P(Ranges, KalmodCsv, ::testing::ValuesIn(kCsvRows), TestSupport::RowName());

// ---------------------------------------------------------------------------------------------
// On loopback, a Host that only starts like this server's name is some other server's.

struct HostRow : TestSupport::Named {
    const char* host;  // {port}: kalmod's port
    int status;
};

class KalmodHostHeader : public ::testing::TestWithParam<HostRow> {};

TEST_P(KalmodHostHeader, OnlyThisServersOwnNamesAreAnswered) {
    const HostRow& row = GetParam();
    Served s;
    const int port = s.port();
    ASSERT_GT(port, 0);
    std::string host = row.host;
    const std::size_t at = host.find("{port}");
    if (at != std::string::npos) {
        host.replace(at, 6, std::to_string(port));
    }
    const std::string ask =
        "GET /api/v1/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const Answer a = RawHttp::exchange(port, ask, 5).answer;
    EXPECT_EQ(a.status, row.status) << "Host: " << host << "\n" << a.body;
}

const HostRow kHostRows[] = {
    {{"ANameStartingWithLocalhostIs403"}, "localhost.example", 403},
    {{"ANameStartingWithLocalhostAndThePortIs403"}, "localhost.example:{port}", 403},
    {{"ANameStartingWithTheLoopbackAddressIs403"}, "127.0.0.1.example", 403},
    {{"ANameStartingWithTheLoopbackAddressAndThePortIs403"}, "127.0.0.1.example:{port}", 403},
    {{"LocalhostAndThePortIsAnswered"}, "localhost:{port}", 200},
    {{"TheLoopbackAddressIsAnswered"}, "127.0.0.1", 200},
};

INSTANTIATE_TEST_SUITE_P(Names, KalmodHostHeader, ::testing::ValuesIn(kHostRows),
                         TestSupport::RowName());

// ---------------------------------------------------------------------------------------------
// An operation while no instrument is there (kalmod keeps looking for its device): 503, at once.

struct AbsentRow : TestSupport::Named {
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body
};

class KalmodNotConnected : public ::testing::TestWithParam<AbsentRow> {};

TEST_P(KalmodNotConnected, AnOperationIs503) {
    const AbsentRow& row = GetParam();
    Served s({{}, {"--allow-control"}, {}, true});
    const int port = s.port();
    ASSERT_GT(port, 0);
    std::vector<std::string> headers{s.k.bearer(), "Connection: close"};
    std::string body;
    if (row.body != nullptr) {
        body = row.body;
        headers.push_back("Content-Type: application/json");
        headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    const RawHttp::Timed t =
        RawHttp::exchange(port, RawHttp::request(row.method, row.target, port, headers) + body, 5);
    EXPECT_EQ(t.answer.status, 503) << t.answer.body;
    EXPECT_TRUE(jsonOf(t.answer.body).contains("error")) << t.answer.body;
    EXPECT_LE(t.seconds, 2.0);
}

const AbsentRow kAbsentRows[] = {
    {{"PressingAKey"}, "POST", "/api/v1/key", "{\"key\": 0}"},
    {{"SettingTheClock"}, "POST", "/api/v1/clock", "{\"time\": \"now\"}"},
    {{"SwitchingOff"}, "POST", "/api/v1/off", "{}"},
    {{"ChangingTheConfiguration"}, "POST", "/api/v1/config", "{\"save_type\": \"cpm\"}"},
    {{"ReadingTheConfiguration"}, "GET", "/api/v1/config", nullptr},
    {{"ReadingTheHistory"}, "GET", "/api/v1/history?from=0&length=16", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Operations, KalmodNotConnected, ::testing::ValuesIn(kAbsentRows),
                         TestSupport::RowName());

}  // namespace
