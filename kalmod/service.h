// What stands behind the routes: the store, written by the instrument loop and read through a
// pool of readers; the live feed, published to right after each row is stored; the instrument's
// state, counters and configuration, kept in memory as the loop reports them; and the operations,
// queued for the loop and answered through their completions.
#ifndef KALMOD_SERVICE_H
#define KALMOD_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend.h"
#include "configuration.h"
#include "feed.h"
#include "instrument_loop.h"
#include "readers.h"
#include "store.h"

namespace Kalmod {

class Service : public Backend, public LoopSink {
public:
    // Readers of the store taken out at once, at most.
    static constexpr std::size_t kReaders = 8;

    // `writer` is the store in `dir`, which the readers read too.
    Service(std::string device, std::chrono::milliseconds period, std::unique_ptr<Store> writer,
            const std::string& dir);
    // One last try to store the rows still waiting; says on stderr how many it could not.
    ~Service() override;

    // Rows kept in memory while the store takes none: an hour's worth at `period`, bounded.
    static std::size_t waitingLimit(std::chrono::milliseconds period);
    // While the store takes no rows, it is tried again this often.
    static constexpr std::chrono::seconds kRetry{2};

    InstrumentLoop& loop() { return instrument; }

    // A second reader of what the loop does (the MQTT client), set before the loop runs and
    // before the server answers, since neither takes a lock to read it: each row right after it
    // is stored with its id (on the row writer's thread), each status (on the loop's), and its
    // own state, for the status and the metrics.
    struct Observer {
        std::function<void(const Entry&)> stored;
        std::function<void(const LoopStatus&)> status;
        std::function<MqttStatus()> state;
    };
    void observe(Observer o) { observer = std::move(o); }

    // Backend, on the server's threads.
    nlohmann::json status() override;
    Gauges gauges() override;
    Reply configuration() override;
    ReaderPool& readers() override { return pool; }
    Feed& feed() override { return live; }
    std::shared_ptr<Pending> operate(const Operation& operation, Completion done) override;

    // LoopSink, on the loop's thread.
    void record(const Record& record, const CounterDelta& delta) override;
    void event(const Event& event, const CounterDelta& delta) override;
    void status(const LoopStatus& status) override;

    // Removes what is older than `days` days on a thread of its own: now, then hourly, a few
    // thousand records a transaction with a pause between, so that no record or request waits.
    void startRetention(int days);
    // Records a retention step removes at most, and the pause after it.
    static constexpr std::size_t kPrune_Rows = 2000;
    static constexpr std::chrono::milliseconds kPrune_Pause{50};

private:
    // On the loop's thread, the heartbeat off: what the operation did.
    Reply serve(const Operation& operation, Kalmo::Instrument& session);
    Reply changeConfiguration(const Operation& operation, Kalmo::Instrument& session);
    // What a change of the configuration (failed or not) left the instrument holding.
    void configured(const Kalmo::HeldImage& held);
    void countLocked(const CounterDelta& delta);
    // On the loop's thread: the row waits behind those before it for the store's thread, so
    // that no lock, full disk or slow card holds the loop up while records keep coming.
    void keep(Entry entry, const CounterDelta& delta);
    // The store's thread: writes what waits, and while the store takes no rows tries again
    // every kRetry.
    void writeRows();
    // Writes the waiting rows in order, publishing each with its id, until one fails.
    void flush();
    void storeFailed(const StoreError& error);
    void storeRecovered();
    // On the loop's thread: the log line a change of the connection is worth.
    void say(const LoopStatus& status);
    void retain(int days);
    // Once a run, after the first prune: a store that keeps its freed pages is switched to one
    // that gives them back, when the file system has room for the rewrite.
    void giveBackPages();
    bool switchTried = false;  // the retention thread's
    // Waits so long unless the service ends first; false when it ends.
    bool pause(std::chrono::milliseconds wait);

    std::string device;
    std::unique_ptr<Store> writer;
    ReaderPool pool;
    Feed live;
    InstrumentLoop instrument;

    std::mutex mu;
    LoopStatus current;
    std::optional<InstrumentInfo> lastInfo;  // kept while disconnected: the serial labels metrics
    // What the instrument's configuration memory holds, as the connect and the changes read it.
    Kalmo::HeldImage image;
    Counters counters;                 // as received: the waiting rows' counts included
    std::optional<Record> lastRecord;  // the last record stored, with its id
    std::optional<Record> lastSeen;    // the last record received, stored or not

    // The rows not yet stored and the store's health, under mu. The first `writing` rows of
    // `waiting` are in the store's hands: a full queue drops the oldest of the others.
    std::deque<Row> waiting;
    std::size_t writing = 0;
    std::size_t waitLimit;
    std::chrono::steady_clock::time_point nextTry;
    bool storeOk = true;
    std::string storeError;
    std::int64_t storeErrors = 0;    // appends that failed
    std::int64_t pendingRows = 0;    // waiting.size()
    std::int64_t lostRows = 0;       // dropped from a full queue, since kalmod started
    std::int64_t lostAtTrouble = 0;  // lostRows when the trouble began

    // The loop's alone: what the log has said of the connection.
    bool wasConnected = false;
    std::optional<std::int64_t> disconnectedAtMs;
    std::string saidReason;

    std::condition_variable rowsWake;  // under mu: rows to write, or the end
    bool writerEnding = false;
    std::thread rowWriter;

    Observer observer;

    std::mutex retentionMu;
    std::condition_variable retentionWake;
    bool ending = false;
    std::thread retention;
};

}  // namespace Kalmod

#endif
