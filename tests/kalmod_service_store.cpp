// kalmod's service when its store takes no rows: a second real SQLite connection holds the write
// lock past the busy timeout while the real instrument loop runs on the simulator's line. The
// rows wait in memory, status and gauges say so, and once the lock goes every row is stored, in
// order, with ids that go on strictly increasing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "metrics.h"
#include "service.h"
#include "sim_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::Clock;

constexpr std::chrono::milliseconds kPeriod{100};

// The real service, counting the rows its loop handed it.
class CountedService : public Kalmod::Service {
public:
    using Service::Service;
    void record(const Kalmod::Record& record, const Kalmod::CounterDelta& delta) override {
        ++handed;
        Service::record(record, delta);
    }
    void event(const Kalmod::Event& event, const Kalmod::CounterDelta& delta) override {
        ++handed;
        Service::event(event, delta);
    }
    std::atomic<std::int64_t> handed{0};
};

bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const Clock::time_point until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Another program's connection, holding the write lock from construction to release().
class LockHolder {
public:
    explicit LockHolder(const std::string& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot lock " << file << ": " << sqlite3_errmsg(db);
        }
    }
    ~LockHolder() { release(); }
    void release() {
        if (db != nullptr) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            db = nullptr;
        }
    }

private:
    sqlite3* db = nullptr;
};

TEST(KalmodServiceStore, RowsWaitWhileTheStoreIsLockedAndAreStoredInOrderAfter) {
    TestSupport::TempDir simDir;
    TestSupport::TempDir data;
    SimProcess::Served sim({"--heartbeat-period", std::to_string(kPeriod.count())});
    TestSupport::Watchdog bound{40, [&sim] { sim.signal(SIGUSR1); }};
    const std::string device = sim.nextLine();
    ASSERT_FALSE(device.empty()) << "kalmotesk-sim printed no device path";
    std::string error;
    std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(data.path(), error);
    ASSERT_NE(writer, nullptr) << error;
    const std::string file = writer->path();
    CountedService service(device, kPeriod, std::move(writer), data.path());
    std::thread loop([&service] { service.loop().run(); });
    struct Join {
        Kalmod::Service& s;
        std::thread& t;
        ~Join() {
            if (t.joinable()) {
                s.loop().stop();
                t.join();
            }
        }
    } join{service, loop};
    ASSERT_TRUE(within(10s, [&] { return service.status()["records_total"] >= 3; }));

    // Every row as the stream carries it, to compare with the store's.
    auto stream = service.feed().attach(std::nullopt, nullptr, [] {});

    const std::int64_t before = service.readers().take()->lastId();
    LockHolder lock(file);
    // Past the first append's busy timeout, rows wait.
    ASSERT_TRUE(within(8s, [&] { return service.status()["store_ok"] == false; }))
        << service.status().dump();
    ASSERT_TRUE(within(3s, [&] { return service.status()["store_pending_rows"] >= 5; }))
        << service.status().dump();
    const nlohmann::json troubled = service.status();
    EXPECT_NE(troubled["store_error"].get<std::string>().find("database is locked"),
              std::string::npos)
        << troubled.dump();
    EXPECT_NE(troubled["store_error"].get<std::string>().find("another program holds a write lock"),
              std::string::npos)
        << troubled.dump();
    const Kalmod::Gauges g = service.gauges();
    EXPECT_FALSE(g.storeOk);
    EXPECT_GE(g.storeErrors, 1);
    EXPECT_GE(g.storePending, 5);
    const std::string metrics = Kalmod::metricsText(g);
    EXPECT_NE(metrics.find("kalmotesk_store_pending_rows{serial=\"4b54201905a73c\"} " +
                           std::to_string(g.storePending)),
              std::string::npos)
        << metrics;
    // Nothing was stored, nor published, meanwhile.
    EXPECT_EQ(service.readers().take()->lastId(), before);

    lock.release();
    ASSERT_TRUE(within(5s, [&] {
        const nlohmann::json s = service.status();
        return s["store_ok"] == true && s["store_pending_rows"] == 0;
    })) << service.status().dump();
    const nlohmann::json after = service.status();
    EXPECT_EQ(after["store_lost_rows"], 0);
    EXPECT_TRUE(after["store_error"].is_null());

    // Every row handed to the service since start is in the store, ids strictly increasing and
    // the records in the order they came.
    service.loop().stop();
    loop.join();
    const auto reader = service.readers().take();
    const std::vector<Kalmod::Entry> rows = reader->since(0, 100000);
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), service.handed.load());
    std::int64_t lastTime = 0;
    std::int64_t lastId = 0;
    std::size_t waited = 0;
    for (const Kalmod::Entry& row : rows) {
        EXPECT_GT(Kalmod::idOf(row), lastId);
        lastId = Kalmod::idOf(row);
        if (const auto* r = std::get_if<Kalmod::Record>(&row)) {
            EXPECT_GE(r->timeMs, lastTime);
            lastTime = r->timeMs;
            waited += r->id > before;
        }
    }
    EXPECT_GE(waited, 5u);
    EXPECT_EQ(reader->counters().records, service.status()["records_total"]);

    // The stream carried the stored rows with the store's ids, each once, none before it had one.
    std::string text(1 << 20, '\0');
    const Kalmod::Feed::Taken taken = stream->take(text.data(), text.size(), [] {});
    text.resize(taken.bytes);
    std::vector<std::int64_t> streamed;
    for (std::size_t at = 0; (at = text.find("id: ", at)) != std::string::npos; at += 4) {
        if (at == 0 || text[at - 1] == '\n') {
            streamed.push_back(std::stoll(text.substr(at + 4)));
        }
    }
    std::vector<std::int64_t> stored;
    for (const Kalmod::Entry& row : rows) {
        if (!streamed.empty() && Kalmod::idOf(row) >= streamed.front()) {
            stored.push_back(Kalmod::idOf(row));
        }
    }
    EXPECT_EQ(streamed, stored);
    ASSERT_FALSE(streamed.empty());
    EXPECT_LE(streamed.front(), before + 1);
}

// A minute's period: at most 60 rows wait. Handed 100 records while the store is locked, the
// service drops the oldest of those not being written, counts them as lost, carries their counts,
// and stores each of the others once, in order.
TEST(KalmodServiceStore, AFullQueueDropsItsOldestCountsThemAndStoresTheRestOnce) {
    TestSupport::TempDir data;
    std::string error;
    std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(data.path(), error);
    ASSERT_NE(writer, nullptr) << error;
    const std::string file = writer->path();
    writer->busyTimeout(100ms);
    LockHolder lock(file);
    Kalmod::Service service("/dev/kalmotesk-absent", 60000ms, std::move(writer), data.path());
    ASSERT_EQ(Kalmod::Service::waitingLimit(60000ms), 60u);
    constexpr std::int64_t kFirst_Ms = 1797760800000;
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i) {
        Kalmod::Record r;
        r.timeMs = kFirst_Ms + i * 60000;
        r.cps = i;
        service.record(r, {1, 0, 0, 0});
        if (i == 0) {
            // The store's thread takes the first one and waits out the busy timeout with it.
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(within(3s, [&] { return service.status()["store_ok"] == false; }));
    const nlohmann::json full = service.status();
    EXPECT_EQ(full["records_total"], kSent);
    const std::int64_t lost = full["store_lost_rows"];
    EXPECT_EQ(lost, kSent - 60);
    EXPECT_EQ(full["store_pending_rows"], kSent - lost);

    lock.release();
    ASSERT_TRUE(within(5s, [&] { return service.status()["store_pending_rows"] == 0; }))
        << service.status().dump();
    const auto reader = service.readers().take();
    const std::vector<Kalmod::Entry> rows = reader->since(0, 1000);
    ASSERT_EQ(static_cast<std::int64_t>(rows.size()), kSent - lost);
    // What is kept is what was sent, each once, in order: the first one (being written when the
    // queue filled) and the last 59.
    std::vector<std::int64_t> kept;
    std::int64_t lastId = 0;
    for (const Kalmod::Entry& row : rows) {
        const auto& r = std::get<Kalmod::Record>(row);
        ASSERT_TRUE(r.cps);
        EXPECT_EQ(r.timeMs, kFirst_Ms + *r.cps * 60000);
        EXPECT_GT(r.id, lastId);
        lastId = r.id;
        kept.push_back(*r.cps);
    }
    std::vector<std::int64_t> expected{0};
    for (std::int64_t i = kSent - 59; i < kSent; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(kept, expected);
    // The lost ones' counts rode on those kept.
    EXPECT_EQ(reader->counters().records, kSent);
}

TEST(KalmodServiceStore, RowsWaitingAreAnHoursWorthBounded) {
    EXPECT_EQ(Kalmod::Service::waitingLimit(1000ms), 3600u);
    EXPECT_EQ(Kalmod::Service::waitingLimit(100ms), 36000u);
    EXPECT_EQ(Kalmod::Service::waitingLimit(60000ms), 60u);
    EXPECT_EQ(Kalmod::Service::waitingLimit(10ms), 100000u);
}

// --retention DAYS counts days: of records a day, three days and a week old, three days keeps
// the one a day old. No loop runs: the service's retention thread alone touches the store.
TEST(KalmodServiceStore, RetentionRemovesWhatIsOlderThanItsDays) {
    TestSupport::TempDir data;
    std::string error;
    std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(data.path(), error);
    ASSERT_NE(writer, nullptr) << error;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    constexpr std::int64_t kDay_Ms = 86400000;
    std::vector<Kalmod::Record> records;
    for (const std::int64_t age : {7 * kDay_Ms, 3 * kDay_Ms + 60000, kDay_Ms}) {
        Kalmod::Record r;
        r.timeMs = now - age;
        r.cps = age / kDay_Ms;
        records.push_back(r);
    }
    writer->appendRecords(records);
    Kalmod::Service service("/nonexistent/ttyUSB0", kPeriod, std::move(writer), data.path());
    const auto kept = [&service] {
        std::vector<std::int64_t> days;
        for (const Kalmod::Entry& row : service.readers().take()->since(0, 10)) {
            days.push_back(*std::get<Kalmod::Record>(row).cps);
        }
        return days;
    };
    ASSERT_EQ(kept(), (std::vector<std::int64_t>{7, 3, 1}));
    service.startRetention(3);
    EXPECT_TRUE(within(5s, [&] { return kept().size() < 3; }));
    EXPECT_EQ(kept(), (std::vector<std::int64_t>{1}));
}

}  // namespace
