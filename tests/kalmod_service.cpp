// kalmod's service with its real instrument loop on the simulator's line, in this process, and
// a real store in a temporary directory: operations queued, cancelled and answered, and the
// configuration the service keeps after changing it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "service.h"
#include "sim_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Kalmod::CounterDelta;
using Kalmod::Operation;
using Kalmod::Record;
using Kalmod::Reply;
using TestSupport::Clock;

constexpr std::chrono::milliseconds kPeriod{100};

// The real service, whose loop can be held inside record(): there its thread is sure to be away
// from the queue, so that an operation stays queued for as long as the test needs.
class HeldService : public Kalmod::Service {
public:
    using Service::Service;

    void record(const Record& record, const CounterDelta& delta) override {
        {
            std::unique_lock<std::mutex> lock(gate);
            if (holding) {
                heldMs = record.timeMs;
                held = true;
                moved.notify_all();
                moved.wait_for(lock, 10s, [this] { return !holding; });
                held = false;
            }
        }
        Service::record(record, delta);
    }

    // The loop stops in its next record until release(); true once it is there.
    bool hold() {
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        return moved.wait_for(lock, 5s, [this] { return held; });
    }
    // The time of the record the loop was last held in.
    std::int64_t heldAt() {
        std::lock_guard<std::mutex> lock(gate);
        return heldMs;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(gate);
            holding = false;
        }
        moved.notify_all();
    }

private:
    std::mutex gate;
    std::condition_variable moved;
    bool holding = false;
    bool held = false;
    std::int64_t heldMs = 0;
};

// Every reply a completion was called with.
class Answers {
public:
    Kalmod::Completion completion() {
        return [this](Reply reply) {
            std::lock_guard<std::mutex> lock(mu);
            replies.push_back(std::move(reply));
            came.notify_all();
        };
    }
    std::vector<Reply> within(std::chrono::milliseconds bound, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mu);
        came.wait_for(lock, bound, [&] { return replies.size() >= count; });
        return replies;
    }

private:
    std::mutex mu;
    std::condition_variable came;
    std::vector<Reply> replies;
};

bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const Clock::time_point until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class KalmodService : public ::testing::Test {
protected:
    explicit KalmodService(std::chrono::milliseconds period = kPeriod)
        : period(period),
          sim({"--heartbeat-period", std::to_string(period.count()), "--log",
               simDir.file("frames.log")}) {}

    void SetUp() override {
        device = sim.nextLine();
        ASSERT_FALSE(device.empty()) << "kalmotesk-sim printed no device path";
        std::string error;
        std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(data.path(), error);
        ASSERT_NE(writer, nullptr) << error;
        service = std::make_unique<HeldService>(device, period, std::move(writer), data.path());
        loop = std::thread([this] { service->loop().run(); });
        ASSERT_TRUE(within(10s, [this] { return service->status()["connected"] == true; }))
            << service->status().dump();
    }

    void TearDown() override { stopLoop(); }

    void stopLoop() {
        if (loop.joinable()) {
            service->loop().stop();
            loop.join();
        }
    }

    std::size_t framesStartingWith(const std::string& start) const {
        std::size_t n = 0;
        const std::string all = TestSupport::readFile(simDir.file("frames.log"));
        for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
            n += all.compare(at, start.size(), start) == 0;
        }
        return n;
    }

    std::vector<Kalmod::Entry> rowsAfter(std::int64_t id) {
        return service->readers().take()->since(id, 1000);
    }

    static Operation pressKey() {
        Operation op;
        op.kind = Operation::Kind::PressKey;
        op.key = 1;
        return op;
    }

    std::chrono::milliseconds period;
    TestSupport::TempDir simDir;
    TestSupport::TempDir data;
    SimProcess::Served sim;
    // A fault that hangs a wait costs this bound: the unplugged line ends every exchange at once.
    TestSupport::Watchdog bound{30, [this] { sim.signal(SIGUSR1); }};
    std::string device;
    std::unique_ptr<HeldService> service;
    std::thread loop;
};

TEST_F(KalmodService, ACancelledQueuedOperationNeverRunsAndPausesNothing) {
    ASSERT_TRUE(service->hold());
    const std::int64_t before = service->readers().take()->lastId();
    const std::size_t heartbeatOffs = framesStartingWith("<HEARTBEAT0>>");
    Answers answers;
    const std::shared_ptr<Kalmod::Pending> pending =
        service->operate(pressKey(), answers.completion());
    EXPECT_TRUE(pending->cancel());
    service->release();
    // Ten periods on, every record since is a plain one.
    ASSERT_TRUE(within(5s, [&] { return rowsAfter(before).size() >= 10; }));
    for (const Kalmod::Entry& row : rowsAfter(before)) {
        ASSERT_TRUE(std::holds_alternative<Record>(row));
        EXPECT_NE(std::get<Record>(row).gap, Kalmod::Gap::Paused);
    }
    EXPECT_EQ(framesStartingWith("<KEY"), 0u);
    EXPECT_EQ(framesStartingWith("<HEARTBEAT0>>"), heartbeatOffs);
    EXPECT_TRUE(answers.within(0ms).empty());
    stopLoop();
    EXPECT_TRUE(answers.within(0ms).empty());
}

void expectOneUnavailable(const std::vector<Reply>& replies) {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].outcome, Reply::Outcome::Unavailable);
    EXPECT_EQ(replies[0].error, "the instrument is not connected");
}

TEST_F(KalmodService, AnOperationForAnUnpluggedInstrumentIsAnsweredUnavailableOnce) {
    sim.signal(SIGUSR1);
    ASSERT_TRUE(within(5s, [this] { return service->status()["connected"] == false; }));
    EXPECT_EQ(service->configuration().outcome, Reply::Outcome::Unavailable);
    Answers answers;
    const std::shared_ptr<Kalmod::Pending> pending =
        service->operate(pressKey(), answers.completion());
    EXPECT_FALSE(pending->cancel());
    stopLoop();
    expectOneUnavailable(answers.within(0ms));
}

TEST_F(KalmodService, AnOperationQueuedWhenTheLoopStopsIsAnsweredUnavailableOnce) {
    ASSERT_TRUE(service->hold());
    Answers answers;
    const std::shared_ptr<Kalmod::Pending> pending =
        service->operate(pressKey(), answers.completion());
    service->loop().stop();
    service->release();
    stopLoop();
    expectOneUnavailable(answers.within(0ms));
    EXPECT_FALSE(pending->cancel());
    EXPECT_EQ(framesStartingWith("<KEY"), 0u);
}

TEST_F(KalmodService, ConfigurationAfterAChangeHoldsWhatWasReadBack) {
    const Reply atConnect = service->configuration();
    ASSERT_EQ(atConnect.outcome, Reply::Outcome::Done) << atConnect.error;
    EXPECT_EQ(atConnect.result["save_type"], "cps");
    Operation change;
    change.kind = Operation::Kind::SetConfig;
    change.saveType = 2;
    change.dataSaveAddress = 0x1234;
    Answers answers;
    service->operate(change, answers.completion());
    const std::vector<Reply> replies = answers.within(30s);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].outcome, Reply::Outcome::Done) << replies[0].error;
    const Reply after = service->configuration();
    ASSERT_EQ(after.outcome, Reply::Outcome::Done) << after.error;
    EXPECT_EQ(after.result["save_type"], "cpm");
    EXPECT_EQ(after.result["data_save_address"], 0x1234);
    const std::string image = after.result["image"];
    ASSERT_EQ(image.size(), 512u);
    EXPECT_EQ(image.substr(2 * 32, 2), "02");
    EXPECT_EQ(image.substr(2 * 38, 6), "001234");
    EXPECT_EQ(service->status()["save_type"], "cpm");
}

TEST_F(KalmodService, AHistoryReadPastTheMemoryIsRefusedAndPausesNothing) {
    const std::size_t heartbeatOffs = framesStartingWith("<HEARTBEAT0>>");
    for (const auto& [from, length] :
         {std::pair<std::uint32_t, std::optional<std::uint32_t>>{0xF000, 0x1001},
          {0x10000, std::nullopt}}) {
        Operation read;
        read.kind = Operation::Kind::ReadHistory;
        read.historyFrom = from;
        read.historyLength = length;
        Answers answers;
        service->operate(read, answers.completion());
        const std::vector<Reply> replies = answers.within(5s);
        ASSERT_EQ(replies.size(), 1u) << from;
        EXPECT_EQ(replies[0].outcome, Reply::Outcome::Refused) << replies[0].error;
        EXPECT_TRUE(replies[0].bytes.empty());
    }
    EXPECT_EQ(framesStartingWith("<HEARTBEAT0>>"), heartbeatOffs);
}

// What the loop stored, run-length coded: C and D the connect and disconnect events; r a record
// whose cpm is not known yet, R one with its cpm; m, n, p and d the gaps (missed, noise, paused,
// disconnected). "C1 r3 m5" is the connect, three records, five missed.
std::string shape(const std::vector<Kalmod::Entry>& rows) {
    std::string coded;
    char last = 0;
    std::size_t run = 0;
    const auto close = [&] {
        if (run > 0) {
            coded += (coded.empty() ? "" : " ") + std::string(1, last) + std::to_string(run);
        }
    };
    for (const Kalmod::Entry& row : rows) {
        char c = '?';
        if (const auto* r = std::get_if<Record>(&row)) {
            c = r->cps ? (r->cpm ? 'R' : 'r') : "-mnpd"[static_cast<int>(r->gap)];
        } else if (const auto* e = std::get_if<Kalmod::Event>(&row)) {
            c = e->kind == Kalmod::EventKind::Connected      ? 'C'
                : e->kind == Kalmod::EventKind::Disconnected ? 'D'
                                                             : 'E';
        }
        if (c != last) {
            close();
            last = c;
            run = 0;
        }
        ++run;
    }
    close();
    return coded;
}

// The simulator with `sim` and the service's loop at its period, until the store holds as many
// rows as `stored` codes: those rows' shape.
struct Recording : TestSupport::Named {
    std::vector<std::string> sim;
    std::chrono::milliseconds period;
    const char* stored;
};

class KalmodServiceRecording : public ::testing::TestWithParam<Recording> {};

TEST_P(KalmodServiceRecording, StoresWhatTheLineGave) {
    const Recording& row = GetParam();
    std::vector<std::string> options{"--heartbeat-period", std::to_string(row.period.count())};
    options.insert(options.end(), row.sim.begin(), row.sim.end());
    SimProcess::Served sim(options);
    TestSupport::Watchdog bound{90, [&sim] { sim.signal(SIGUSR1); }};
    const std::string device = sim.nextLine();
    ASSERT_FALSE(device.empty()) << "kalmotesk-sim printed no device path";
    TestSupport::TempDir data;
    std::string error;
    std::unique_ptr<Kalmod::Store> writer = Kalmod::Store::open(data.path(), error);
    ASSERT_NE(writer, nullptr) << error;
    Kalmod::Service service(device, row.period, std::move(writer), data.path());
    std::thread loop([&service] { service.loop().run(); });
    std::size_t rows = 0;
    for (const char* at = row.stored; *at != '\0'; ++at) {
        if (std::isalpha(static_cast<unsigned char>(*at))) {
            rows += std::strtoul(at + 1, nullptr, 10);
        }
    }
    // A row's bound: its rows' time, and five seconds to connect and spare.
    const auto stored = [&] { return service.readers().take()->since(0, rows); };
    within(row.period * static_cast<long>(rows) + 5s, [&] { return stored().size() >= rows; });
    service.loop().stop();
    loop.join();
    EXPECT_EQ(shape(stored()), row.stored);
}

// The cpm is that of the records in a row: a missed or a spoiled one starts the minute again
// (60 s of records, the long rows). Five periods without a record end the connection, four do
// not.
INSTANTIATE_TEST_SUITE_P(Rows, KalmodServiceRecording,
                         ::testing::Values(Recording{{"AMissedRecordStartsTheMinuteAgain"},
                                                     {"--drop-heartbeat", "2"},
                                                     500ms,
                                                     "C1 r2 m1 r119 R1"},
                                           Recording{{"ASpoiledRecordStartsTheMinuteAgain"},
                                                     {"--stray-heartbeat", "2"},
                                                     500ms,
                                                     "C1 r2 n1 r119 R1"},
                                           Recording{{"FiveMissedInARowEndTheConnection"},
                                                     {"--drop-heartbeat", "3,4,5,6,7"},
                                                     200ms,
                                                     "C1 r3 m5 D1"},
                                           Recording{{"FourMissedInARowDoNot"},
                                                     {"--drop-heartbeat", "3,4,5,6"},
                                                     200ms,
                                                     "C1 r3 m4 r3"}),
                         TestSupport::RowName());

// A slower heartbeat, so that the test can place a record on the line before the switch-off
// with a wide margin on either side of its window.
class KalmodServiceSlow : public KalmodService {
protected:
    KalmodServiceSlow() : KalmodService(400ms) {}
};

// The loop held in a record's row while the next record comes and an operation is queued: that
// record was sent before the switch-off, and is kept as a record, not drained with the line.
TEST_F(KalmodServiceSlow, ARecordSentBeforeTheSwitchOffIsKept) {
    ASSERT_TRUE(service->hold());
    Answers answers;
    service->operate(pressKey(), answers.completion());
    // The next record comes a period after the held one and its window closes half a period
    // later: released between the two, the record waits on the line as the switch-off goes.
    std::this_thread::sleep_for(period + period / 4 - 40ms);
    service->release();
    ASSERT_EQ(answers.within(5s).size(), 1u);
    const std::int64_t heldAt = service->heldAt();
    ASSERT_TRUE(within(5s, [&] {
        std::size_t after = 0;
        for (const Kalmod::Entry& row : rowsAfter(0)) {
            const Record* r = std::get_if<Record>(&row);
            after += r != nullptr && r->timeMs > heldAt && r->cps;
        }
        return after >= 3;
    }));
    std::vector<Record> rows;
    for (const Kalmod::Entry& row : rowsAfter(0)) {
        if (const Record* r = std::get_if<Record>(&row); r != nullptr && r->timeMs >= heldAt) {
            rows.push_back(*r);
        }
    }
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].timeMs, heldAt);
    // The next row is that record, a period on (it was read late, when the loop came back).
    EXPECT_TRUE(rows[1].cps.has_value()) << Kalmod::gapName(rows[1].gap);
    EXPECT_GE(rows[1].timeMs - heldAt, period.count() * 9 / 10);
    EXPECT_LT(rows[1].timeMs - heldAt, period.count() * 3 / 2);
    for (const Record& r : rows) {
        EXPECT_NE(r.gap, Kalmod::Gap::Missed) << r.timeMs - heldAt;
    }
}

}  // namespace
