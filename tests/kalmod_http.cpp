// The routes on 127.0.0.1 with a test backend over a real store, spoken to by the real curl and
// read back by python3's json, csv and prometheus_client parsers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_runner.h"
#include "http.h"
#include "json.h"
#include "routes.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Kalmod::Entry;
using Kalmod::Gap;
using Kalmod::Record;
using TestSupport::TempDir;

// The whole suite counts its times from this instant. The clock handed to the server in serve()
// stands one hour later, so the default range of the records route begins here.
constexpr std::int64_t kStart_Ms = 1797760800000;  // 2026-12-20T10:00:00Z
// serve() gives this to the server unless a test's options carry a token of their own. The
// WrongToken row of the control table differs from it in the last character only.
const char* const kToken = "0123456789abcdef0123456789abcdef";

// Operations served on a thread of their own, as the instrument loop serves them: after `delay`,
// or not before release() while stalled.
class TestLoop {
public:
    // The handle a caller gets for a submitted operation. Both the caller's cancel() and the
    // worker in run() try to move `state` away from 0 by compare and exchange, so one of them wins
    // and the other sees that it lost.
    struct Job : Kalmod::Pending {
        Kalmod::Operation op;
        Kalmod::Completion done;
        std::atomic<int> state{0};  // 0 queued, 1 running, 2 cancelled
        // True only while the job is still queued. After a true answer run() skips the job and its
        // completion is never called; after false the job has started, or was cancelled before,
        // and this call changes nothing.
        bool cancel() override {
            int queued = 0;
            return state.compare_exchange_strong(queued, 2);
        }
    };
    TestLoop() : worker([this] { run(); }) {}
    // Stopping does not drop the queue: run() leaves only once `jobs` is empty, so jobs still
    // waiting are run, each after `delay`, and their completions called before join() returns.
    ~TestLoop() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
            stalled = false;
        }
        wake.notify_all();
        worker.join();
    }
    // Queues the operation and returns at once; `done` is called later on the worker's thread. The
    // job is shared between the queue and the caller, so either may let go of it first.
    std::shared_ptr<Job> submit(const Kalmod::Operation& op, Kalmod::Completion done) {
        auto job = std::make_shared<Job>();
        job->op = op;
        job->done = std::move(done);
        {
            std::lock_guard<std::mutex> lock(mu);
            jobs.push_back(job);
        }
        wake.notify_all();
        return job;
    }
    // Holds back jobs that are not yet taken, which keeps them in state 0 and so still
    // cancellable. A job the worker has already taken runs to its end.
    void stall() {
        std::lock_guard<std::mutex> lock(mu);
        stalled = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stalled = false;
        }
        wake.notify_all();
    }
    // A copy taken under the lock, of the operations that were carried out, in the order they
    // finished. Cancelled ones never appear. An operation is added before its completion is
    // called, so a client that has its answer can count on finding it here.
    std::vector<Kalmod::Operation> ran() {
        std::lock_guard<std::mutex> lock(mu);
        return done;
    }

    std::chrono::milliseconds delay{20};

private:
    void run() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // While stalled the worker sleeps even with jobs queued, but stopping overrides the
            // stall, so the destructor cannot hang on a test that never called release().
            wake.wait(lock, [this] { return stopping || (!stalled && !jobs.empty()); });
            // The wait can end with an empty queue only when stopping is set, so this is the one
            // way out of the loop.
            if (jobs.empty()) {
                return;
            }
            std::shared_ptr<Job> job = jobs.front();
            jobs.pop_front();
            int queued = 0;
            // Claims the job by moving it from 0 to 1. If cancel() got there first the state is 2,
            // the exchange fails, and the job is dropped without a reply. The lock is still held,
            // as the next wait requires.
            if (!job->state.compare_exchange_strong(queued, 1)) {
                continue;  // cancelled
            }
            // The lock is released for the delay, so submit(), stall() and ran() do not wait for a
            // running job.
            lock.unlock();
            std::this_thread::sleep_for(delay);
            Kalmod::Reply r;
            if (job->op.kind == Kalmod::Operation::Kind::ReadHistory) {
                // As many bytes of 0x55 as the operation asks for, or 16 when it gives no length:
                // length=64 on the history route comes back as 64 of them.
                r.bytes = std::string(job->op.historyLength.value_or(16), '\x55');
            } else {
                r.result = {{"done", true}};
            }
            lock.lock();
            // Recorded before the completion runs. The other way round, a test could have its HTTP
            // answer in hand and still find ran() one short.
            done.push_back(job->op);
            // The completion is called without the lock: it is the server's code, and a call from
            // it back into submit() or ran() would deadlock on this mutex.
            lock.unlock();
            job->done(r);
            lock.lock();
        }
    }

    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> jobs;
    std::vector<Kalmod::Operation> done;
    bool stalled = false;
    bool stopping = false;
    // Declared last because members are built in order of declaration: the thread starts at once
    // in run() and uses the mutex, the condition, the queue and the flags above it.
    std::thread worker;
};

// Stands in for the instrument behind the server. Rows go into a real store through `writer` and
// out through the feed, while the server reads the same directory through its own pool of readers.
// Operations go to the TestLoop, and clearing `connected` makes configuration() and operate()
// answer Unavailable.
class TestBackend : public Kalmod::Backend {
public:
    // The reader pool is built in the initialiser list, before the body opens the store in the
    // same directory. A failure to open is recorded with EXPECT, as gtest's ASSERT macros cannot
    // be used in a constructor.
    explicit TestBackend(const TempDir& dir) : pool(dir.path(), 4) {
        std::string error;
        writer = Kalmod::Store::open(dir.path(), error);
        EXPECT_NE(writer, nullptr) << error;
    }

    nlohmann::json status() override { return {{"connected", true}, {"serial", "0A1B2C"}}; }
    // Mixes fixed values with live ones: the counters and the last record are read from the store
    // at each call, so the metrics follow what record() and event() have appended.
    Kalmod::Gauges gauges() override {
        return {true, "0A1B2C", 3.91, writer->counters(), writer->lastRecord()};
    }
    Kalmod::Reply configuration() override {
        Kalmod::Reply r;
        r.result = {{"save_type", "cpm"}, {"data_save_address", 16}, {"image", "00"}};
        // The outcome decides here, not the result: `result` is filled in either way, and the
        // route must still answer 503 once the outcome is Unavailable.
        if (!connected) {
            r.outcome = Kalmod::Reply::Outcome::Unavailable;
            r.error = "the instrument is not connected";
        }
        return r;
    }
    Kalmod::ReaderPool& readers() override { return pool; }
    Kalmod::Feed& feed() override { return live; }
    std::shared_ptr<Kalmod::Pending> operate(const Kalmod::Operation& op,
                                             Kalmod::Completion done) override {
        // When not connected the completion is called on the caller's own thread, before operate()
        // returns, so the server has to cope with an answer that arrives ahead of the handle. The
        // job returned was never queued; it is there so that the caller gets a handle and not
        // null.
        if (!connected) {
            Kalmod::Reply r;
            r.outcome = Kalmod::Reply::Outcome::Unavailable;
            r.error = "the instrument is not connected";
            done(r);
            return std::make_shared<TestLoop::Job>();
        }
        return loop.submit(op, std::move(done));
    }

    // As the instrument loop does it: store, then publish with the id.
    std::int64_t record(std::int64_t timeMs, std::optional<std::int64_t> cps) {
        // No cps means a missed record: the gap is set, and the counters appended with the row go
        // up by one record and one missed. Appending first gives the row its id, and a stream that
        // starts between the two steps can find the row in its replay.
        Record r;
        r.timeMs = timeMs;
        r.cps = cps;
        r.gap = cps ? Gap::None : Gap::Missed;
        r.id = writer->appendRecord(r, {1, cps ? 0u : 1u, 0, 0});
        live.publish(r);
        return r.id;
    }
    std::int64_t event(std::int64_t timeMs, Kalmod::EventKind kind, const std::string& detail) {
        Kalmod::Event e;
        e.timeMs = timeMs;
        e.kind = kind;
        e.detail = detail;
        e.serial = "0A1B2C";
        e.version = "KT-2.17";
        // Events draw their ids from the same sequence as records: an event followed by four
        // records gives ids 1 to 5. Only a Connected event adds to the reconnect counter.
        e.id = writer->appendEvent(e, {0, 0, 0, kind == Kalmod::EventKind::Connected ? 1u : 0u});
        live.publish(e);
        return e.id;
    }
    Kalmod::Store& store() { return *writer; }

    // Atomic because the test's thread clears it while the server's threads read it.
    std::atomic<bool> connected{true};
    TestLoop loop;

private:
    std::unique_ptr<Kalmod::Store> writer;
    Kalmod::ReaderPool pool;
    Kalmod::Feed live;
};

struct Answer {
    int status = 0;
    std::string body;
    std::string headers;
};

// Runs the server in the test's own process and talks to it over real sockets. Tests call serve()
// first, since url() and curl() need the port the server took. The server is declared after the
// backend and so is destroyed before it, which keeps the backend alive for as long as the server
// refers to it.
class KalmodHttp : public ::testing::Test {
protected:
    // Host, port and clock are overwritten whatever the caller set; the token is filled in only
    // when empty. Port 0 lets the kernel pick a free port. A failed ASSERT here leaves serve() but
    // not the test that called it.
    void serve(Kalmod::HttpOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        options.nowMs = [] { return kStart_Ms + 3600000; };
        if (options.token.empty()) {
            options.token = kToken;
        }
        server = std::make_unique<Kalmod::HttpServer>(backend, options);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    // A Host header from a table: "{port}" is the port the server took.
    std::string hostHeader(const std::string& host) const {
        std::string h = host;
        if (const std::size_t at = h.find("{port}"); at != std::string::npos) {
            // The 6 is the length of "{port}". With the server on port 40123, "kalmod.lan:{port}"
            // becomes "Host: kalmod.lan:40123"; a name without the mark goes out as written.
            h.replace(at, 6, std::to_string(server->port()));
        }
        return "Host: " + h;
    }
    // curl ARGS... URL: the status, the body and the headers.
    Answer curl(const std::string& path, std::vector<std::string> args = {}) {
        // Body and headers go to files whose names are the same for each call, so two calls must
        // not overlap; tests that need requests side by side start their own processes. The
        // caller's arguments go before the URL.
        std::vector<std::string> argv{
            "/usr/bin/curl",  "-sS", "--max-time",        "10", "-o",
            dir.file("body"), "-D",  dir.file("headers"), "-w", "%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url(path));
        E2e::Process p(argv);
        // The wait is longer than curl's own limit of 10 s, so a server that hangs shows up as an
        // error from curl. Without --fail curl exits with 0 for a 404 or 503 too: a non-zero exit
        // here means the transfer itself failed.
        const E2e::Outcome o = p.finish(20s);
        EXPECT_EQ(o.status, 0) << o.err;
        Answer a;
        a.status = std::atoi(o.out.c_str());
        a.body = TestSupport::readFile(dir.file("body"));
        a.headers = TestSupport::readFile(dir.file("headers"));
        return a;
    }
    // Runs `program` with `input` on its standard input and returns what it printed. An exception
    // in the script, such as a missing key or text that does not parse, gives a non-zero exit and
    // fails the test with the traceback.
    std::string python(const std::string& program, const std::string& input) {
        E2e::Process p({KALMOD_PYTHON3, "-c", program});
        p.write(input);
        const E2e::Outcome o = p.finish(30s);
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    }
    // Two minutes of records, one a second. Each tenth is a miss, so there are 12 of them, at
    // indexes 9, 19 up to 119; the other 108 carry cps 0 to 3 in turn.
    void fill() {
        for (int i = 0; i < 120; ++i) {
            backend.record(kStart_Ms + i * 1000,
                           i % 10 == 9 ? std::nullopt : std::optional<std::int64_t>(i % 4));
        }
    }

    TempDir dir;
    TestBackend backend{dir};
    std::unique_ptr<Kalmod::HttpServer> server;
};

TEST_F(KalmodHttp, StatusIsTheBackendsObject) {
    serve();
    const Answer a = curl("/api/v1/status");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body), backend.status());
    EXPECT_NE(a.headers.find("application/json"), std::string::npos);
    // Without an Access-Control header a browser does not let a page of another origin read the
    // answer.
    EXPECT_EQ(a.headers.find("Access-Control"), std::string::npos);
}

TEST_F(KalmodHttp, RecordsAsJsonAndCsvOneARecordOrOneABucket) {
    serve();
    fill();
    // One end is given as ISO time and the other as Unix seconds, to cover both forms. The range
    // is 120 s long and so takes in all that fill() writes.
    const std::string range = "/api/v1/records?from=2026-12-20T10:00:00Z&to=1797760920";
    const char* const kSummary = R"(
import json,sys
r=json.load(sys.stdin)["records"]
print(len(r), sum(1 for x in r if "gap" in x), r[0]["time"], r[1]["cps"], r[9]["gap"],
      r[9]["cps"], sorted(r[0].keys()))
)";
    // In JSON an ordinary row has no gap key at all, and a missed one has a null cps. The CSV
    // below must keep its gap column in each row and leave the cps field empty for a miss.
    EXPECT_EQ(python(kSummary, curl(range).body),
              "120 12 2026-12-20T10:00:00.000Z 1 missed None ['cpm', 'cps', 'time']\n");
    EXPECT_EQ(python(R"(
import csv,sys
r=list(csv.DictReader(sys.stdin))
print(len(r), list(r[0].keys()), r[9]["gap"], r[9]["cps"] == "")
)",
                     curl(range + "&format=csv").body),
              "120 ['time', 'cps', 'cpm', 'gap'] missed True\n");
    // The first bucket holds i = 0 to 59: six misses leave 54 records. The values i % 4 add up to
    // 90 over all sixty, less 12 for those that fell on a miss, which makes 78 counts. The rate is
    // 78 / 54 * 60 = 86.667, so misses do not pull it down.
    EXPECT_EQ(
        python(R"(
import json,sys
r=json.load(sys.stdin)["records"]
print(len(r), r[0]["time"], r[0]["records"], r[0]["counts"], r[0]["cpm"], sorted(r[0].keys()))
)",
               curl(range + "&step=60").body),
        "2 2026-12-20T10:00:00.000Z 54 78 86.667 ['counts', 'cpm', 'disconnected', 'records', "
        "'time']\n");
    EXPECT_EQ(python("import csv,sys; r=list(csv.DictReader(sys.stdin)); print(len(r), list(r[0]))",
                     curl(range + "&step=60&format=csv").body),
              "2 ['time', 'records', 'counts', 'cpm', 'disconnected']\n");
    // The last hour by default: the backend's clock says 11:00, so all 120 are in it.
    EXPECT_EQ(python("import json,sys; print(len(json.load(sys.stdin)['records']))",
                     curl("/api/v1/records").body),
              "120\n");
}

TEST_F(KalmodHttp, RecordsPageByPageThroughTheCursorEachOnceInOrderAndCsvAsJson) {
    serve();
    // Three records a second for a while, so that pages end among records of one time; cps
    // and cpm differ in every row, so that a column mixed up shows.
    std::vector<Record> rows;
    for (int i = 0; i < 2500; ++i) {
        Record r;
        // Integer division gives three rows to each second. With pages of 700 the first ends
        // between rows 699 and 700, both at second 233, so a cursor that remembered only the time
        // would repeat or lose rows there.
        r.timeMs = kStart_Ms + (i / 3) * 1000;
        r.cps = i % 50;
        r.cpm = 1000 + i;
        // Now and then a row with neither value, so that empty fields are compared between the
        // formats as well.
        if (i % 97 == 0) {
            r.cps.reset();
            r.cpm.reset();
            r.gap = Gap::Noise;
        }
        rows.push_back(r);
    }
    backend.store().appendRecords(rows);
    const std::string range = "/api/v1/records?from=2026-12-20T10:00:00Z&to=2026-12-20T11:00:00Z";
    std::string cursor;
    std::vector<std::string> json, csv;
    int pages = 0;
    // Ten rounds are a bound that keeps a cursor which never runs out from looping for ever; four
    // pages are enough.
    for (; pages < 10; ++pages) {
        const std::string page = range + "&limit=700" + (cursor.empty() ? "" : "&cursor=" + cursor);
        const Answer a = curl(page);
        ASSERT_EQ(a.status, 200) << a.body;
        const nlohmann::json body = nlohmann::json::parse(a.body);
        // Each JSON row is rebuilt as a CSV line, null and a missing gap both as an empty field,
        // so that the two formats can be compared as plain strings.
        for (const nlohmann::json& r : body["records"]) {
            json.push_back(r["time"].get<std::string>() + "," +
                           (r["cps"].is_null() ? "" : std::to_string(r["cps"].get<int>())) + "," +
                           (r["cpm"].is_null() ? "" : std::to_string(r["cpm"].get<int>())) + "," +
                           r.value("gap", ""));
        }
        const std::string text = curl(page + "&format=csv").body;
        // Starts after the header line, which comes again at the top of each page.
        std::size_t at = text.find('\n') + 1;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            csv.push_back(text.substr(at, end - at));
        }
        // The last page has neither a next in its body nor a Link header, and a client may rely on
        // either to know that it is done.
        if (!body.contains("next")) {
            EXPECT_EQ(a.headers.find("Link:"), std::string::npos);
            break;
        }
        cursor = body["next"].get<std::string>();
        // The Link header must carry the same cursor as the body, or clients following one and the
        // other would part ways.
        EXPECT_NE(a.headers.find("&cursor=" + cursor), std::string::npos) << a.headers;
        EXPECT_NE(a.headers.find("rel=\"next\""), std::string::npos) << a.headers;
    }
    // The break skips the increment, so this counts the pages that had a next: 700, 700 and 700
    // rows, then a last page of 400.
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(json.size(), rows.size());
    EXPECT_EQ(csv, json);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string expected = Kalmod::recordCsv(rows[i]);
        ASSERT_EQ(json[i] + "\n", expected) << "record " << i;
    }
}

TEST_F(KalmodHttp, RangeOverTheMostRecordsAnAnswerIs400UnlessALimitIsGiven) {
    serve();
    // One row more than an answer may hold. At 10 ms apart the 100,001 rows span 1000 s, well
    // inside the hour that is asked for.
    std::vector<Record> rows(Kalmod::kRecords_Limit + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].timeMs = kStart_Ms + static_cast<std::int64_t>(i) * 10;
        rows[i].cps = 1;
    }
    backend.store().appendRecords(rows);
    const std::string range = "/api/v1/records?from=2026-12-20T10:00:00Z&to=2026-12-20T11:00:00Z";
    const Answer over = curl(range);
    EXPECT_EQ(over.status, 400);
    EXPECT_NE(over.body.find("100000"), std::string::npos) << over.body;
    const Answer limited = curl(range + "&limit=100000&format=csv");
    EXPECT_EQ(limited.status, 200);
    // 100,000 rows and the header line. Giving a limit turns the refusal into a first page, and
    // the next link leads to the one row left.
    EXPECT_EQ(std::count(limited.body.begin(), limited.body.end(), '\n'), 100001);
    EXPECT_NE(limited.headers.find("rel=\"next\""), std::string::npos);
    // One record fewer in the range: all of it, no next.
    const Answer all =
        curl("/api/v1/records?from=2026-12-20T10:00:00.010Z&to=2026-12-20T11:00:00Z");
    // Starting 10 ms later leaves out row 0, so the range holds exactly the most records allowed:
    // the bound itself is still answered in full, without a limit.
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(
        python("import json,sys; b=json.load(sys.stdin); print(len(b['records']), 'next' in b)",
               all.body),
        "100000 False\n");
}

TEST_F(KalmodHttp, StreamReplaysAfterLastEventIdFromTheStoreThenGoesLive) {
    serve();
    backend.event(kStart_Ms, Kalmod::EventKind::Connected, "");
    for (int i = 0; i < 4; ++i) {
        backend.record(kStart_Ms + 1000 + i * 1000, i);
    }
    // The -N keeps curl from holding back output, which waitForOutput depends on. The event took
    // id 1 and the records 2 to 5, so the replay owes this client ids 3, 4 and 5.
    E2e::Process stream({"/usr/bin/curl", "-sSN", "--max-time", "20", "-H", "Last-Event-ID: 2",
                         url("/api/v1/stream")});
    // Once id 5 is out the stream is attached and the stored rows are through, so the two rows
    // added next have to arrive by the live path.
    ASSERT_TRUE(stream.waitForOutput("id: 5\n", 10000ms)) << stream.outputSoFar();
    const std::int64_t live = backend.event(kStart_Ms + 6000, Kalmod::EventKind::Config, "cpm");
    const std::int64_t next = backend.record(kStart_Ms + 7000, 9);
    ASSERT_TRUE(stream.waitForOutput("id: " + std::to_string(next) + "\n", 10000ms))
        << stream.outputSoFar();
    // A stream does not end by itself, so curl is ended by a signal. Its exit status is not looked
    // at, only the text it had printed by then.
    stream.signal(SIGTERM);
    const std::string text = stream.finish(10s).out;
    // Parsed as an EventSource does: fields up to a blank line make an event.
    EXPECT_EQ(python(R"(
import json,sys
events=[]; e={}
for line in sys.stdin.read().split("\n"):
    if line == "":
        if "data" in e: events.append(e)
        e={}
    elif not line.startswith(":"):
        k,_,v=line.partition(": "); e[k]=v
for e in events:
    d=json.loads(e["data"]); print(e["id"], e["event"], d.get("cps", d.get("what")))
)",
                     text),
              "3 record 1\n4 record 2\n5 record 3\n" + std::to_string(live) + " status cpm\n" +
                  std::to_string(next) + " record 9\n");
}

// A Last-Event-ID ahead of the store (a wiped data directory, another kalmod) gets a reset whose
// id is the store's last, then the rows after it; one at the store's last id gets no reset.
TEST_F(KalmodHttp, StreamAheadOfTheStoreGetsAResetThenGoesOnFromTheStoresLastId) {
    serve();
    backend.event(kStart_Ms, Kalmod::EventKind::Connected, "");
    backend.record(kStart_Ms + 1000, 1);
    const std::int64_t last = backend.record(kStart_Ms + 2000, 2);
    // Opens a stream as a client that reconnects after having seen `id`. The stored ids are 1 to
    // 3, so last + 50 is 53, an id this store has never given out.
    auto open = [&](std::int64_t id) {
        return std::make_unique<E2e::Process>(std::vector<std::string>{
            "/usr/bin/curl", "-sSN", "--max-time", "20", "-H",
            "Last-Event-ID: " + std::to_string(id), url("/api/v1/stream")});
    };
    const auto ahead = open(last + 50);
    const auto even = open(last);
    ASSERT_TRUE(ahead->waitForOutput("event: reset\n", 10000ms)) << ahead->outputSoFar();
    // The opening comment shows that the stream is attached. Without this wait the next row might
    // be stored before the client is there, and then it would not test the live path.
    ASSERT_TRUE(even->waitForOutput(": kalmod\n", 10000ms)) << even->outputSoFar();
    const std::int64_t next = backend.record(kStart_Ms + 3000, 9);
    const std::string want = "id: " + std::to_string(next) + "\n";
    ASSERT_TRUE(ahead->waitForOutput(want, 10000ms)) << ahead->outputSoFar();
    ASSERT_TRUE(even->waitForOutput(want, 10000ms)) << even->outputSoFar();
    const char* const parse = R"(
import json,sys
events=[]; e={}
for line in sys.stdin.read().split("\n"):
    if line == "":
        if "data" in e: events.append(e)
        e={}
    elif not line.startswith(":"):
        k,_,v=line.partition(": "); e[k]=v
for e in events:
    d=json.loads(e["data"])
    print(e["id"], e["event"], d.get("cps", d.get("last_event_id")), d.get("last_id", ""))
    if e["event"] == "reset": print(d["reason"])
)";
    ahead->signal(SIGTERM);
    even->signal(SIGTERM);
    const std::string l = std::to_string(last);
    // With three rows stored the first line reads "3 reset 53 3": the reset event carries the
    // store's own last id, so a client that reconnects afterwards sends an id this store knows.
    // Record lines end in a space because they have no last_id to print.
    EXPECT_EQ(python(parse, ahead->finish(10s).out),
              l + " reset " + std::to_string(last + 50) + " " + l + "\nLast-Event-ID " +
                  std::to_string(last + 50) + " is ahead of this store, whose last id is " + l +
                  ": it came from another store or another kalmod; fetch the records again, the "
                  "stream goes on from here\n" +
                  std::to_string(next) + " record 9 \n");
    EXPECT_EQ(python(parse, even->finish(10s).out), std::to_string(next) + " record 9 \n");
}

// The ids of the events in an SSE text, in order.
std::vector<std::int64_t> eventIds(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
    while ((at = text.find("\nid: ", at)) != std::string::npos) {
        at += 5;
        ids.push_back(std::stoll(text.substr(at, text.find('\n', at) - at)));
    }
    return ids;
}

TEST_F(KalmodHttp, ReplayOfManyBatchesMeetsTheLiveRowsWithNoneMissedOrTwice) {
    serve();
    for (int i = 0; i < 2500; ++i) {
        backend.record(kStart_Ms + i * 1000, i % 5);
    }
    E2e::Process stream({"/usr/bin/curl", "-sSN", "--max-time", "30", "-H", "Last-Event-ID: 100",
                         url("/api/v1/stream")});
    // More rows come while the stream starts: from the store or live, each exactly once.
    std::int64_t last = 0;
    for (int i = 0; i < 60; ++i) {
        last = backend.record(kStart_Ms + (2500 + i) * 1000, 1);
        // The pauses spread the 60 rows over at least 120 ms, so that they fall before, during and
        // after the replay's reads of the store.
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(stream.waitForOutput("id: " + std::to_string(last) + "\n", 20000ms))
        << stream.outputSoFar().substr(0, 2000);
    stream.signal(SIGTERM);
    const std::vector<std::int64_t> ids = eventIds("\n" + stream.finish(10s).out);
    std::vector<std::int64_t> expected;
    // The client said it had seen id 100. Comparing the whole list from 101 to 2560 shows a lost
    // row, a doubled one and one out of order alike.
    for (std::int64_t id = 101; id <= last; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
}

TEST_F(KalmodHttp, ClientThatStopsReadingIsEndedAndHoldsUpNoOne) {
    serve();
    E2e::Process reading({"/usr/bin/curl", "-sSN", "--max-time", "60", url("/api/v1/stream")});
    // The reading client is known to be attached before the stuck one connects, so the later count
    // of two clients means both.
    ASSERT_TRUE(reading.waitForOutput(": kalmod", 10000ms));
    // A client that asks for the stream and then reads nothing, with a small window.
    const int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stuck, 0);
    // The receive buffer has to be set before connect(), as the window offered to the server is
    // settled when the connection is made.
    const int small = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string ask = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(stuck, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    const auto attached = TestSupport::Clock::now();
    // Only rows published after a client is attached are queued for it, so the test waits until
    // the feed counts both.
    while (backend.feed().clients() < 2 && TestSupport::secondsSince(attached) < 10) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(backend.feed().clients(), 2u);
    // Far more than the socket buffers and the backlog hold, in rounds that the reading client
    // keeps up with.
    constexpr std::int64_t kRows = 40000;
    for (std::int64_t id = 1; id <= kRows; ++id) {
        Record r;
        r.id = id;
        r.timeMs = kStart_Ms + id * 1000;
        r.cps = id % 7;
        // Published straight to the feed with ids made here and not stored. Neither client sent a
        // Last-Event-ID, so nothing has to be replayed from the store.
        backend.feed().publish(r);
        // Waiting after each thousand rows keeps the reading client well within its backlog;
        // published in one go, the rows could get it ended as well.
        if (id % 1000 == 0) {
            ASSERT_TRUE(reading.waitForOutput("id: " + std::to_string(id) + "\n", 10000ms))
                << "the reading client did not get row " << id;
        }
    }
    EXPECT_EQ(backend.feed().clients(), 1u) << "the stuck client still has its stream";
    // Its connection is closed: what it was sent, then the end.
    const auto draining = TestSupport::Clock::now();
    char buffer[65536];
    ssize_t n = 1;
    while (n > 0 && TestSupport::secondsSince(draining) < 10) {
        pollfd p{stuck, POLLIN, 0};
        // A poll that times out leaves n at 1, so the loop tries again until 10 s are over. Only a
        // read of 0, an orderly close by the server, passes the check below; a reset gives -1 and
        // fails it.
        n = ::poll(&p, 1, 1000) == 1 ? ::read(stuck, buffer, sizeof buffer) : 1;
    }
    EXPECT_EQ(n, 0) << "the stuck client's connection is still open";
    ::close(stuck);
    reading.signal(SIGTERM);
    // The reading client got all 40,000 rows, so ending the other one cost it nothing.
    EXPECT_EQ(eventIds("\n" + reading.finish(10s).out).size(), static_cast<std::size_t>(kRows));
}

TEST_F(KalmodHttp, GoneStreamsFreeTheirPlaceAndStopEndsTheRestCleanly) {
    Kalmod::HttpOptions options;
    options.streamLimit = 2;
    serve(options);
    auto first = std::make_unique<E2e::Process>(std::vector<std::string>{
        "/usr/bin/curl", "-sSN", "--max-time", "30", url("/api/v1/stream")});
    E2e::Process second({"/usr/bin/curl", "-sSN", "--max-time", "30", url("/api/v1/stream")});
    ASSERT_TRUE(first->waitForOutput(": kalmod", 10000ms));
    ASSERT_TRUE(second.waitForOutput(": kalmod", 10000ms));
    // Both places are taken, so a third stream is refused at once instead of waiting for one to
    // come free.
    EXPECT_EQ(curl("/api/v1/stream").status, 503);
    // Gone without a word: the next row finds it gone, and its place is free again.
    first->signal(SIGKILL);
    first->finish(10s);
    first.reset();
    const auto gone = TestSupport::Clock::now();
    int rows = 0;
    // The server learns of the dead client only by writing to it. The first write after the close
    // can still succeed, as it is the peer's reset that makes a later one fail; hence a few rows,
    // 100 ms apart, and the bound of 3 below.
    while (backend.feed().clients() > 1 && TestSupport::secondsSince(gone) < 10) {
        backend.record(kStart_Ms - 10000 + rows++, 1);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(rows, 3) << "rows it took to find the client gone";
    E2e::Process third({"/usr/bin/curl", "-sSN", "--max-time", "30", url("/api/v1/stream")});
    ASSERT_TRUE(third.waitForOutput(": kalmod", 10000ms)) << third.outputSoFar();
    const std::int64_t id = backend.record(kStart_Ms, 4);
    ASSERT_TRUE(third.waitForOutput("id: " + std::to_string(id) + "\n", 10000ms));
    // Stopping ends each response as chunked encoding ends one: curl sees a whole transfer.
    server->stop();
    // curl reports an error when a chunked response breaks off without its final chunk, so status
    // 0 shows that stop() finished the response and did not just close the socket.
    const E2e::Outcome a = second.finish(10s);
    const E2e::Outcome b = third.finish(10s);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.out.find("id: " + std::to_string(id) + "\n"), std::string::npos);
}

// The feed with a client that takes from it as the server does: what there is, then it waits
// for its wake.
class KalmodFeed : public ::testing::Test {
protected:
    Record row(std::int64_t id) {
        Record r;
        r.id = id;
        r.timeMs = kStart_Ms + id * 1000;
        r.cps = id % 3;
        return r;
    }
    // The callback runs on whatever thread publishes or closes. It checks the feed's side of the
    // bargain: a wake comes only after take() has told the client to wait, and once for each such
    // wait.
    Kalmod::Feed::Wake wake() {
        return [this] {
            std::lock_guard<std::mutex> lock(mu);
            EXPECT_TRUE(suspended) << "woken while not waiting";
            suspended = false;
            ++wakes;
            woken.notify_all();
        };
    }
    // Takes until `count` events came or the stream ended, 10 s at most; what came.
    std::string receive(std::size_t count, std::chrono::milliseconds within = 10000ms) {
        std::string text;
        const auto until = TestSupport::Clock::now() + within;
        bool took = false;
        while ((!took || eventIds("\n" + text).size() < count) &&
               TestSupport::Clock::now() < until) {
            {
                std::unique_lock<std::mutex> lock(mu);
                if (!woken.wait_until(lock, until, [this] { return !suspended; })) {
                    break;
                }
            }
            char buffer[4096];
            // Called without holding `mu`, because the callback given here locks it. An event may
            // be split between two buffers, so events are counted over the joined text and not for
            // each take.
            const Kalmod::Feed::Taken t = stream->take(buffer, sizeof buffer, [this] {
                std::lock_guard<std::mutex> lock(mu);
                suspended = true;
            });
            took = true;
            text.append(buffer, t.bytes);
            end = t.end;
            // An ended stream may still have bytes to hand out, so it is finished only when a take
            // brings none.
            if (t.bytes == 0 && t.end != Kalmod::Feed::End::Open) {
                break;
            }
        }
        return text;
    }

    Kalmod::Feed feed;
    std::shared_ptr<Kalmod::Feed::Stream> stream;
    Kalmod::Feed::End end = Kalmod::Feed::End::Open;
    std::mutex mu;
    std::condition_variable woken;
    bool suspended = false;
    int wakes = 0;
};

TEST_F(KalmodFeed, RowsPublishedWhileTheReplayReadsComeOnceAndInOrder) {
    std::vector<Entry> stored;
    for (std::int64_t id = 1; id <= 2100; ++id) {
        stored.push_back(row(id));
    }
    // Counts the calls of the replay function, to show at the end that the rows came in several
    // batches.
    std::atomic<int> reads{0};
    // As the store and the instrument loop race the replay's last read: one row is stored and
    // published before the read looks (the read has it too), one stored and published after
    // the read took its snapshot (only the live part has it).
    const auto replay = [&](std::int64_t after, std::size_t limit) {
        ++reads;
        const bool last = after >= 2000;
        if (last) {
            stored.push_back(row(2101));
            // Row 2101 reaches the stream twice, by the read and by the feed, and has to come out
            // once. Publishing from inside the read also means that the feed must call it without
            // holding a lock that publish() needs.
            feed.publish(row(2101));
        }
        std::vector<Entry> out;
        for (const Entry& e : stored) {
            if (Kalmod::idOf(e) > after && out.size() < limit) {
                out.push_back(e);
            }
        }
        if (last) {
            stored.push_back(row(2102));
            // Stored after `out` was filled, so this read does not return it. The stream has to
            // keep what is published during a replay, or row 2102 would be lost.
            feed.publish(row(2102));
        }
        return out;
    };
    stream = feed.attach(5, replay, wake());
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 6; id <= 2102; ++id) {
        expected.push_back(id);
    }
    std::string text = receive(expected.size());
    // A search from the back that may start only at position 0: it asks whether the text begins
    // with the opening comment.
    EXPECT_EQ(text.rfind(": kalmod\n\n", 0), 0u);
    EXPECT_EQ(eventIds("\n" + text), expected);
    // Then live.
    feed.publish(row(2103));
    expected.push_back(2103);
    EXPECT_EQ(eventIds("\n" + text + receive(1)), expected);
    EXPECT_GE(reads, 3) << "a replay of three batches";
}

TEST_F(KalmodFeed, WaitingClientIsWokenOnceARowComesAndCloseEndsItAfterWhatWasQueued) {
    stream = feed.attach(std::nullopt, nullptr, wake());
    // The opening comment is there before any row, so a client knows at once that its stream is
    // up.
    EXPECT_EQ(receive(0), ": kalmod\n\n");
    // Nothing more: it waits, and nothing wakes it.
    EXPECT_EQ(receive(1, 300ms), "");
    // With nothing left to give, the take has asked the client to wait, and 300 ms without a row
    // have brought no wake.
    EXPECT_TRUE(suspended);
    EXPECT_EQ(wakes, 0);
    feed.publish(row(1));
    EXPECT_EQ(eventIds("\n" + receive(1)), std::vector<std::int64_t>{1});
    EXPECT_EQ(wakes, 1);
    // The last take gave bytes and did not suspend the client, so these two rows and the close
    // must not wake it: the callback would fail the test if they did.
    feed.publish(row(2));
    feed.publish(row(3));
    feed.close();
    // Three are asked for and two can come, so receive() goes on until the stream reports its end.
    // Rows queued before the close are still handed out first.
    EXPECT_EQ(eventIds("\n" + receive(3)), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(end, Kalmod::Feed::End::Closed);
    EXPECT_EQ(feed.clients(), 0u);
}

TEST_F(KalmodFeed, ClientThatTakesNothingIsEndedPastTheBacklogLimit) {
    stream = feed.attach(std::nullopt, nullptr, wake());
    std::int64_t id = 0;
    std::size_t published = 0;
    // The feed drops the client by itself during one of the publishes. The bound on ids only stops
    // the loop if that never happens.
    while (feed.clients() == 1 && id < 100000) {
        feed.publish(row(++id));
        published += Kalmod::sseEvent(row(id)).size();
    }
    EXPECT_EQ(feed.clients(), 0u);
    // Between them the two checks say that the limit is on bytes and takes effect with the first
    // row that passes it: not before, and less than 1000 bytes after.
    EXPECT_GT(published, Kalmod::Feed::kBacklog_Limit);
    EXPECT_LT(published, Kalmod::Feed::kBacklog_Limit + 1000);
    receive(1);
    EXPECT_EQ(end, Kalmod::Feed::End::Behind);
}

TEST_F(KalmodHttp, MetricsParseAsPrometheusText) {
    serve();
    backend.event(kStart_Ms, Kalmod::EventKind::Connected, "");
    fill();
    backend.record(kStart_Ms + 200000, 7);
    const Answer a = curl("/metrics");
    EXPECT_EQ(a.status, 200);
    // 121 records are the 120 of fill() and the one after them, 12 of them missed. The last one
    // gives cps 7 and the time 1797760800 + 200 = 1797761000, in seconds as Prometheus expects.
    // The one Connected event counts as a reconnect. Reading labels["serial"] fails for a sample
    // without that label.
    EXPECT_EQ(python(R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        print(s.name, s.labels["serial"], s.value)
)",
                     a.body),
              "kalmotesk_up 0A1B2C 1.0\n"
              "kalmotesk_battery_volts 0A1B2C 3.91\n"
              "kalmotesk_cps 0A1B2C 7.0\n"
              "kalmotesk_last_record_timestamp_seconds 0A1B2C 1797761000.0\n"
              "kalmotesk_records_total 0A1B2C 121.0\n"
              "kalmotesk_missed_records_total 0A1B2C 12.0\n"
              "kalmotesk_line_errors_total 0A1B2C 0.0\n"
              "kalmotesk_reconnects_total 0A1B2C 1.0\n"
              "kalmotesk_store_errors_total 0A1B2C 0.0\n"
              "kalmotesk_store_pending_rows 0A1B2C 0.0\n"
              "kalmotesk_store_lost_rows_total 0A1B2C 0.0\n");
}

// The server in the control and error tables also answers to this name (--allow-host).
const char* const kAllowed_Host = "kalmod.lan";

struct ControlCase : TestSupport::Named {
    bool allow;
    const char* token;  // "" for no Authorization header
    const char* host;   // "" for curl's own; "{port}" is the server's port
    const char* path;
    const char* body;
    int status;
};

// KalmodHttp already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KalmodHttpControl : public KalmodHttp, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(KalmodHttpControl, AnswersWithTheStatus) {
    const ControlCase& c = GetParam();
    Kalmod::HttpOptions options;
    options.allowControl = c.allow;
    options.allowedHosts = {kAllowed_Host};
    serve(options);
    std::vector<std::string> args{
        "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", c.body};
    if (*c.token != '\0') {
        args.insert(args.end(), {"-H", std::string("Authorization: Bearer ") + c.token});
    }
    if (*c.host != '\0') {
        args.insert(args.end(), {"-H", hostHeader(c.host)});
    }
    const Answer a = curl(c.path, args);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
    // fails the next check and shows the body, where a throw would end the test.
    const nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << a.body;
    EXPECT_EQ(body.contains("error"), c.status != 200) << a.body;
    // A refused request must leave no trace at the instrument: one operation for a 200, none for
    // anything else.
    EXPECT_EQ(backend.loop.ran().size(), c.status == 200 ? 1u : 0u);
}

// Dates are month, day and year in two digits each: 132026 has a month 13, 022928 is 29 February
// 2028 and exists, 022927 does not. Keys go up to 3. In the last rows an allowed host passes bare
// or with the server's own port, but not with another port, nor as the beginning of a longer name.
INSTANTIATE_TEST_SUITE_P(
    Requests, KalmodHttpControl,
    ::testing::Values(
        ControlCase{{"ClockNow"}, true, kToken, "", "/api/v1/clock", R"({"time":"now"})", 200},
        ControlCase{{"ClockGiven"},
                    true,
                    kToken,
                    "",
                    "/api/v1/clock",
                    R"({"date":"122026","time":"100000","utc":true})",
                    200},
        ControlCase{{"ClockBadDate"},
                    true,
                    kToken,
                    "",
                    "/api/v1/clock",
                    R"({"date":"132026","time":"100000"})",
                    400},
        ControlCase{{"ClockThirtyFirstOfFebruary"},
                    true,
                    kToken,
                    "",
                    "/api/v1/clock",
                    R"({"date":"023126","time":"100000"})",
                    400},
        ControlCase{{"ClockTwentyNinthOfFebruaryInALeapYear"},
                    true,
                    kToken,
                    "",
                    "/api/v1/clock",
                    R"({"date":"022928","time":"235959"})",
                    200},
        ControlCase{{"ClockTwentyNinthOfFebruaryInAnotherYear"},
                    true,
                    kToken,
                    "",
                    "/api/v1/clock",
                    R"({"date":"022927","time":"100000"})",
                    400},
        ControlCase{{"Config"},
                    true,
                    kToken,
                    "",
                    "/api/v1/config",
                    R"({"save_type":"cpm","data_save_address":"0x10"})",
                    200},
        ControlCase{{"ConfigEmpty"}, true, kToken, "", "/api/v1/config", "{}", 400},
        ControlCase{{"Key"}, true, kToken, "", "/api/v1/key", R"({"key":3})", 200},
        ControlCase{{"KeyOutOfRange"}, true, kToken, "", "/api/v1/key", R"({"key":4})", 400},
        ControlCase{{"Off"}, true, kToken, "", "/api/v1/off", "{}", 200},
        ControlCase{{"NotJson"}, true, kToken, "", "/api/v1/off", "off!", 400},
        ControlCase{{"NotAllowed"}, false, kToken, "", "/api/v1/off", "{}", 403},
        ControlCase{{"NoToken"}, true, "", "", "/api/v1/off", "{}", 401},
        ControlCase{
            {"WrongToken"}, true, "0123456789abcdef0123456789abcdee", "", "/api/v1/off", "{}", 401},
        ControlCase{{"ShortToken"}, true, "0123", "", "/api/v1/off", "{}", 401},
        ControlCase{{"ForeignHost"}, true, kToken, "kalmod.example:80", "/api/v1/off", "{}", 403},
        ControlCase{{"LocalhostHost"}, true, kToken, "localhost", "/api/v1/off", "{}", 200},
        ControlCase{{"AllowedHost"}, true, kToken, "kalmod.lan", "/api/v1/off", "{}", 200},
        ControlCase{
            {"AllowedHostWithPort"}, true, kToken, "kalmod.lan:{port}", "/api/v1/off", "{}", 200},
        ControlCase{
            {"AllowedHostWithAnotherPort"}, true, kToken, "kalmod.lan:1", "/api/v1/off", "{}", 403},
        ControlCase{{"HostThatStartsWithAnAllowedOne"},
                    true,
                    kToken,
                    "kalmod.lan.example",
                    "/api/v1/off",
                    "{}",
                    403}),
    TestSupport::RowName());

struct ErrorCase : TestSupport::Named {
    const char* path;
    const char* host;  // "" for curl's own
    int status;
    const char* message;  // a part of the error
};

class KalmodHttpErrors : public KalmodHttp, public ::testing::WithParamInterface<ErrorCase> {};

// Each row expects a piece of the message as well as the status, so a request refused for some
// other reason that happens to share the status does not pass.
TEST_P(KalmodHttpErrors, AreJsonNamingWhatWasWrong) {
    Kalmod::HttpOptions options;
    options.allowedHosts = {kAllowed_Host};
    serve(options);
    std::vector<std::string> args;
    if (*GetParam().host != '\0') {
        args = {"-H", hostHeader(GetParam().host)};
    }
    const Answer a = curl(GetParam().path, args);
    EXPECT_EQ(a.status, GetParam().status) << a.body;
    const nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << a.body;
    EXPECT_NE(body["error"].get<std::string>().find(GetParam().message), std::string::npos)
        << a.body;
}

// A `to` equal to `from` is refused like an earlier one, and 100001 is one over the largest limit.
// The host rows check the advice in the message: the name to allow is given without its port, so
// "127.0.0.1.example:8080" suggests 127.0.0.1.example, while an IPv6 address keeps its brackets.
INSTANTIATE_TEST_SUITE_P(
    Requests, KalmodHttpErrors,
    ::testing::Values(
        ErrorCase{{"UnknownPath"}, "/api/v1/nothing", "", 404, "no such path"},
        ErrorCase{{"BadFrom"}, "/api/v1/records?from=yesterday", "", 400, "parameter from"},
        ErrorCase{{"BadTo"}, "/api/v1/records?to=2026-13-01T00:00:00Z", "", 400, "parameter to"},
        ErrorCase{{"ToBeforeFrom"},
                  "/api/v1/records?from=1797760800&to=1797760000",
                  "",
                  400,
                  "parameter to"},
        ErrorCase{{"ZeroStep"}, "/api/v1/records?step=0", "", 400, "parameter step"},
        ErrorCase{{"BadFormat"}, "/api/v1/records?format=xml", "", 400, "parameter format"},
        ErrorCase{{"ToEqualToFrom"},
                  "/api/v1/records?from=1797760800&to=1797760800",
                  "",
                  400,
                  "parameter to"},
        ErrorCase{{"LimitZero"}, "/api/v1/records?limit=0", "", 400, "parameter limit"},
        ErrorCase{{"LimitOverTheMost"}, "/api/v1/records?limit=100001", "", 400, "100000"},
        ErrorCase{{"CursorNotOne"}, "/api/v1/records?cursor=12x", "", 400, "parameter cursor"},
        ErrorCase{{"HistoryWithoutToken"}, "/api/v1/history?from=0", "", 401, "token"},
        ErrorCase{{"HostThatStartsWithLocalhost"},
                  "/api/v1/status",
                  "localhost.example",
                  403,
                  "start kalmod with --allow-host localhost.example"},
        ErrorCase{{"HostThatStartsWithTheLoopbackAddress"},
                  "/api/v1/status",
                  "127.0.0.1.example:8080",
                  403,
                  "--allow-host 127.0.0.1.example"},
        ErrorCase{{"ForeignHostOnLoopback"},
                  "/api/v1/status",
                  "rebound.example:8080",
                  403,
                  "Host 'rebound.example:8080' is not one of this server's names"},
        ErrorCase{{"HostThatStartsWithAnAllowedOne"},
                  "/api/v1/status",
                  "kalmod.lan.example:{port}",
                  403,
                  "--allow-host kalmod.lan.example"},
        ErrorCase{{"AllowedHostWithAnotherPort"},
                  "/api/v1/status",
                  "kalmod.lan:1",
                  403,
                  "Host 'kalmod.lan:1' is not"},
        ErrorCase{{"IPv6HostWithAPort"},
                  "/api/v1/status",
                  "[fe80::1]:8080",
                  403,
                  "--allow-host [fe80::1]"}),
    TestSupport::RowName());

struct MethodCase : TestSupport::Named {
    const char* method;
    const char* path;
    const char* allow;
};

class KalmodHttpMethods : public KalmodHttp, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(KalmodHttpMethods, AnotherMethodOnAKnownPathIs405WithAllowAtOnce) {
    Kalmod::HttpOptions options;
    // Control is on and the token is sent, so neither a 403 nor a 401 can come in place of the
    // 405.
    options.allowControl = true;
    serve(options);
    const auto started = TestSupport::Clock::now();
    // PUT and PATCH with no body at all: the answer does not wait for one.
    const Answer a = curl(GetParam().path, {"-X", GetParam().method, "-H",
                                            std::string("Authorization: Bearer ") + kToken});
    EXPECT_EQ(a.status, 405) << a.body;
    // The line end is part of the search, so "GET, HEAD" does not pass for a path that answers
    // with "GET, HEAD, POST".
    EXPECT_NE(a.headers.find(std::string("Allow: ") + GetParam().allow + "\r\n"), std::string::npos)
        << a.headers;
    EXPECT_TRUE(nlohmann::json::parse(a.body, nullptr, false).contains("error")) << a.body;
    EXPECT_LT(TestSupport::secondsSince(started), 2.0);
    EXPECT_TRUE(backend.loop.ran().empty());
}

// The Allow list belongs to the path: the configuration can be read and set, while the clock and
// off take POST alone, so even a GET is refused there.
INSTANTIATE_TEST_SUITE_P(
    Requests, KalmodHttpMethods,
    ::testing::Values(MethodCase{{"DeleteStatus"}, "DELETE", "/api/v1/status", "GET, HEAD"},
                      MethodCase{{"OptionsRecords"}, "OPTIONS", "/api/v1/records", "GET, HEAD"},
                      MethodCase{{"PutConfig"}, "PUT", "/api/v1/config", "GET, HEAD, POST"},
                      MethodCase{{"PatchClock"}, "PATCH", "/api/v1/clock", "POST"},
                      MethodCase{{"GetOff"}, "GET", "/api/v1/off", "POST"},
                      MethodCase{{"PostMetrics"}, "POST", "/metrics", "GET, HEAD"},
                      MethodCase{{"DeletePage"}, "DELETE", "/", "GET, HEAD"}),
    TestSupport::RowName());

TEST_F(KalmodHttp, HistoryIsTheBackendsBytesForTheTokensHolder) {
    serve();
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    const Answer a = curl("/api/v1/history?from=0x100&length=64", {"-H", bearer});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(64, '\x55'));
    EXPECT_NE(a.headers.find("application/octet-stream"), std::string::npos);
    ASSERT_EQ(backend.loop.ran().size(), 1u);
    EXPECT_EQ(backend.loop.ran()[0].historyFrom, 0x100u);
    // Without the token, and past the end of the memory: refused before anything is asked.
    EXPECT_EQ(curl("/api/v1/history?length=64").status, 401);
    // 0xff00 + 0x200 is 0x10100, past 0x10000, though each value alone would fit. The length 65537
    // on the next line is too long by one even from address 0.
    EXPECT_EQ(curl("/api/v1/history?from=0xff00&length=0x200", {"-H", bearer}).status, 400);
    EXPECT_EQ(curl("/api/v1/history?length=65537", {"-H", bearer}).status, 400);
    // Still the one read from above: the three refusals never reached the loop.
    EXPECT_EQ(backend.loop.ran().size(), 1u);
}

TEST_F(KalmodHttp, SecondHistoryReadWhileOneRunsIs409WithRetryAfter) {
    serve();
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    // Stalled, the loop keeps the first read waiting and its place taken until release(), however
    // slowly the second request gets there.
    backend.loop.stall();
    E2e::Process first({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                        "%{http_code}", "-H", bearer, url("/api/v1/history?length=all")});
    // The first has its place once the second is refused; it gets its answer on release.
    Answer second;
    const auto started = TestSupport::Clock::now();
    do {
        std::this_thread::sleep_for(50ms);
        second = curl("/api/v1/history?length=16", {"-H", bearer});
    } while (second.status == 200 && TestSupport::secondsSince(started) < 5);
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.headers.find("Retry-After: "), std::string::npos) << second.headers;
    // Has to come before finish(), as the first request gets no answer while the loop is stalled.
    // Its 200 shows that the refusal of the second did not disturb it, and the read after it shows
    // that the place is free again.
    backend.loop.release();
    EXPECT_EQ(first.finish(20s).out, "200");
    EXPECT_EQ(curl("/api/v1/history?length=16", {"-H", bearer}).status, 200);
}

TEST_F(KalmodHttp, OperationThatOutlivesItsBoundIs504AndNeverRunsWhenNotStarted) {
    Kalmod::HttpOptions options;
    options.allowControl = true;
    // Short, to keep the test quick, and well under the 10 s that curl allows, so the 504 comes
    // from the server and not from a timeout of the client.
    options.operationBound = 1500ms;
    serve(options);
    backend.loop.stall();
    const auto started = TestSupport::Clock::now();
    const Answer a =
        curl("/api/v1/key", {"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken,
                             "--data-binary", R"({"key":1})"});
    EXPECT_EQ(a.status, 504) << a.body;
    EXPECT_NE(a.body.find("timed out"), std::string::npos) << a.body;
    EXPECT_LT(TestSupport::secondsSince(started), 5.0);
    // Meanwhile the server answered others: its threads did not wait for the operation.
    backend.loop.release();
    // Ten times the loop's delay of 20 ms: had the job not been cancelled, it would have run and
    // shown up in ran() by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend.loop.ran().empty()) << "a cancelled operation ran after its 504";
}

TEST_F(KalmodHttp, OperationsWaitWithoutHoldingTheServer) {
    Kalmod::HttpOptions options;
    options.allowControl = true;
    serve(options);
    backend.loop.stall();
    std::vector<std::unique_ptr<E2e::Process>> waiting;
    for (int i = 0; i < 12; ++i) {
        waiting.push_back(std::make_unique<E2e::Process>(std::vector<std::string>{
            "/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
            "-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken, "--data-binary",
            R"({"key":2})", url("/api/v1/key")}));
    }
    // Gives the twelve requests time to arrive and settle into their wait before the status is
    // asked for.
    std::this_thread::sleep_for(300ms);
    const auto asked = TestSupport::Clock::now();
    EXPECT_EQ(curl("/api/v1/status").status, 200);
    EXPECT_LT(TestSupport::secondsSince(asked), 1.0);
    backend.loop.release();
    for (auto& p : waiting) {
        EXPECT_EQ(p->finish(20s).out, "200");
    }
    // None of the twelve was dropped or timed out while waiting: each got its 200 and ran once.
    EXPECT_EQ(backend.loop.ran().size(), 12u);
}

TEST_F(KalmodHttp, NotConnectedIs503ForOperationsAndTheConfiguration) {
    Kalmod::HttpOptions options;
    options.allowControl = true;
    serve(options);
    // Asked first while connected, so the 503 below comes from the lost connection and not from
    // the route.
    EXPECT_EQ(curl("/api/v1/config").status, 200);
    backend.connected = false;
    const Answer config = curl("/api/v1/config");
    EXPECT_EQ(config.status, 503) << config.body;
    const Answer key =
        curl("/api/v1/key", {"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken,
                             "--data-binary", R"({"key":0})"});
    EXPECT_EQ(key.status, 503) << key.body;
    EXPECT_NE(key.body.find("not connected"), std::string::npos) << key.body;
}

TEST_F(KalmodHttp, BodyOver64KiBIsRefused) {
    Kalmod::HttpOptions options;
    options.allowControl = true;
    serve(options);
    const std::string big = dir.file("big.json");
    {
        std::ofstream out(big);
        // Well-formed JSON of a little over 70 KiB, so its size is the only thing about the text
        // to object to.
        out << "{\"pad\":\"" << std::string(70 * 1024, 'x') << "\"}";
    }
    const Answer a =
        curl("/api/v1/off", {"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken,
                             "--data-binary", "@" + big});
    EXPECT_EQ(a.status, 413) << a.body;
    EXPECT_TRUE(nlohmann::json::parse(a.body, nullptr, false).contains("error")) << a.body;
    EXPECT_TRUE(backend.loop.ran().empty());
}

TEST_F(KalmodHttp, StreamsOverTheLimitGet503AndTheApiStillAnswers) {
    Kalmod::HttpOptions options;
    options.streamLimit = 3;
    serve(options);
    std::vector<std::unique_ptr<E2e::Process>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<E2e::Process>(std::vector<std::string>{
            "/usr/bin/curl", "-sSN", "--max-time", "20", url("/api/v1/stream")}));
        // Each stream is known to be open before the next one starts, so all three places are
        // surely taken when the fourth is tried.
        ASSERT_TRUE(streams.back()->waitForOutput(": kalmod", 10000ms));
    }
    const Answer over = curl("/api/v1/stream");
    EXPECT_EQ(over.status, 503) << over.body;
    EXPECT_NE(over.body.find("too many stream clients"), std::string::npos);
    EXPECT_EQ(curl("/api/v1/status").status, 200);
    EXPECT_EQ(curl("/metrics").status, 200);
}

// A connection to the server, and what it reads within a bound.
class RawClient {
public:
    explicit RawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot report failure by a return value, so the outcome is kept in
        // `connected` for the test to check.
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { ::close(fd); }
    bool send(const std::string& text) {
        // MSG_NOSIGNAL makes a write to a connection the server has closed return an error;
        // otherwise SIGPIPE would end the whole test process. A send that took only part of the
        // text counts as false too.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Everything until the server closes, or until `within` has passed (closed false).
    std::string readAll(std::chrono::milliseconds within, bool& closed) {
        std::string text;
        const auto until = TestSupport::Clock::now() + within;
        closed = false;
        while (TestSupport::Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Polling in steps of 50 ms keeps the overrun past `within` small when nothing
            // arrives.
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // An orderly end and a reset both count as closed here: a server that drops a
            // connection with unread input may well cause a reset.
            if (n <= 0) {
                closed = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    int fd = -1;
    bool connected = false;
};

TEST_F(KalmodHttp, ConnectionsThatSendNothingOrDribbleTheirHeadAreClosed) {
    Kalmod::HttpOptions options;
    options.idleTimeout = 2s;
    options.headTimeout = 1s;
    serve(options);
    RawClient silent(server->port());
    RawClient dribbling(server->port());
    ASSERT_TRUE(silent.connected && dribbling.connected);
    const auto started = TestSupport::Clock::now();
    // One byte every 200 ms never lets the connection go idle, but its head never ends.
    const std::string head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_TRUE(dribbling.send(head));
    bool dribbleClosed = false;
    double dribbleSeconds = 0;
    while (TestSupport::secondsSince(started) < 8 && !dribbleClosed) {
        dribbling.send("a");
        // The 200 ms spent listening are also the pause between two bytes. The result of the send
        // is ignored, as it fails once the server has closed, and the read notices that.
        bool closed = false;
        const std::string got = dribbling.readAll(200ms, closed);
        EXPECT_EQ(got, "") << "the dribbling client was answered";
        dribbleClosed = closed;
        dribbleSeconds = TestSupport::secondsSince(started);
    }
    EXPECT_TRUE(dribbleClosed) << "a head dribbled for 8 s is still open";
    // Far less than the 8 s of dribbling, so it was the head's limit of 1 s that ended the
    // connection while bytes were still coming in.
    EXPECT_LT(dribbleSeconds, 3.5);
    bool silentClosed = false;
    EXPECT_EQ(silent.readAll(6000ms, silentClosed), "");
    EXPECT_TRUE(silentClosed) << "a connection that sends nothing is still open";
    // Both connections were opened just before `started`, so this bounds the silent one's whole
    // life, including the time spent on the other.
    EXPECT_LT(TestSupport::secondsSince(started), 6.0);
}

TEST_F(KalmodHttp, HeadsAndBodiesOverTheLimitsAreRefusedWithoutReadingThem) {
    Kalmod::HttpOptions options;
    options.allowControl = true;
    serve(options);
    {
        // 100,000 header lines: 431 once the head passes the connection's memory.
        RawClient c(server->port());
        ASSERT_TRUE(c.connected);
        std::string head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 100000; ++i) {
            head += "X-" + std::to_string(i) + ": y\r\n";
        }
        // About 1.2 MB of head. Whether all of it was sent is not checked, because the server may
        // refuse and close while it is still on its way.
        c.send(head);
        bool closed = false;
        const std::string text = c.readAll(5000ms, closed);
        EXPECT_EQ(text.rfind("HTTP/1.1 431", 0), 0u) << text.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    {
        // Control without the token, a chunked body of 128 MiB announced: 401 at once.
        RawClient c(server->port());
        const auto started = TestSupport::Clock::now();
        // The chunk size is hexadecimal: 8000000 is 134,217,728 bytes. Only 64 KiB of it are sent,
        // so an answer within 2 s must have been decided from the head.
        c.send(
            "POST /api/v1/off HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
            "\r\n8000000\r\n" +
            std::string(65536, 'x'));
        bool closed = false;
        const std::string text = c.readAll(5000ms, closed);
        EXPECT_EQ(text.rfind("HTTP/1.1 401", 0), 0u) << text.substr(0, 200);
        EXPECT_TRUE(closed);
        EXPECT_LT(TestSupport::secondsSince(started), 2.0);
    }
    {
        // With the token, a chunked body past 64 KiB: its connection goes, nothing is done.
        RawClient c(server->port());
        std::string body;
        // Chunks of 0x800 = 2048 bytes, forty of them, make 80 KiB, and no final empty chunk
        // follows. With chunked encoding no length is announced, so the server has to count as the
        // body comes in.
        for (int i = 0; i < 40; ++i) {
            body += "800\r\n" + std::string(2048, ' ') + "\r\n";
        }
        c.send(std::string("POST /api/v1/off HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
               "Authorization: Bearer " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
        bool closed = false;
        const std::string text = c.readAll(5000ms, closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(text.find("HTTP/1.1 200"), std::string::npos) << text;
    }
    // After all three the server still answers newcomers, and none of the requests became an
    // operation.
    EXPECT_EQ(curl("/api/v1/status").status, 200);
    EXPECT_TRUE(backend.loop.ran().empty());
}

TEST_F(KalmodHttp, PipelinedRequestsAreAllAnsweredInOrder) {
    serve();
    RawClient c(server->port());
    ASSERT_TRUE(c.connected);
    const std::string one = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string two = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The last request asks for the connection to be closed, which lets readAll() return as soon
    // as the answers are in instead of waiting out its 5 s.
    const std::string three =
        "GET /api/v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(c.send(one + two + three));
    bool closed = false;
    const std::string text = c.readAll(5000ms, closed);
    EXPECT_TRUE(closed) << text;
    // Each answer is found by something of its own: the first 200, a metric name that only the
    // second body holds, and the 404. Their positions then give the order.
    const std::size_t a = text.find("HTTP/1.1 200"), b = text.find("kalmotesk_up"),
                      d = text.find("HTTP/1.1 404");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(d, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, d);
}

TEST(KalmodHttpToken, MadeOnceWithMode0600AndReadAfterwards) {
    TempDir dir;
    std::string error;
    const std::string token = Kalmod::controlToken(dir.path(), error);
    ASSERT_EQ(token.size(), 64u) << error;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("control.token").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: reading and writing for the
    // owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Kalmod::controlToken(dir.path(), error), token);
    // The temporary directory lives until the end of the full expression, so it is there during
    // the call. A token of its own for each directory shows that the value is not a constant.
    EXPECT_NE(Kalmod::controlToken(TempDir().path(), error), token);
}

}  // namespace
