/*
 * Stands between the instrument loop and the store, and answers the routes. The loop's records and
 * events are queued in memory by keep(); a writer thread appends them to the store in batches, and
 * only then, with their row ids, do they reach the live feed and the observer. A second thread,
 * once started, prunes old rows every hour. Operations go the other way: operate() hands them to
 * the loop, where serve() runs them against the driver. The mutex mu guards the queue, the
 * counters and the last known state, and is released before store writes, logging and observer
 * calls so that none of them holds up the loop.
 */
#include "service.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "QuickKalmoTesk.h"
#include "clock_set.h"
#include "device.h"
#include "json.h"
#include "log.h"
#include "output.h"
#include "times.h"

namespace Kalmod {

using KalmoLab::QuickKalmoTesk;

namespace {

std::int64_t nowMs() {
    using namespace std::chrono;
    // Wall-clock time, so a step of the host's clock shows in these stamps; the retry deadline of
    // the store uses steady_clock instead.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// By name where the type has one, else the number as the instrument holds it.
nlohmann::json saveTypeJson(int type) {
    // The name is used only when the reverse lookup accepts it; whatever text saveTypeName() gives
    // for a type that has no name is thus never passed off as one.
    const std::string name = Kalmo::saveTypeName(type);
    if (Kalmo::saveTypeNamed(name) >= 0) {
        return name;
    }
    return type;
}

Reply answer(Reply::Outcome outcome, std::string error) {
    Reply r;
    r.outcome = outcome;
    r.error = std::move(error);
    return r;
}

Reply notConnected() {
    return answer(Reply::Outcome::Unavailable, "the instrument is not connected");
}

// An operation answered before it was queued: nothing left to cancel.
class Answered : public Pending {
public:
    bool cancel() override { return false; }
};

// Shares ownership of the task with whoever else holds it, so cancel() has a valid object however
// late the caller asks.
class Queued : public Pending {
public:
    explicit Queued(std::shared_ptr<LoopTask> task) : task(std::move(task)) {}
    bool cancel() override { return task->cancel(); }

private:
    std::shared_ptr<LoopTask> task;
};

// Why a history read would go past the end of the memory; "" when it stays within.
std::string pastTheMemory(const Operation& op) {
    const std::uint64_t end = KalmoLab::kHistory_Addr_Maxsize;
    // The sum is made in 64 bits so that it cannot wrap: in 32 bits, 4294967295 + 2 would come out
    // as 1 and pass. A start equal to the end is refused even for a length of 0; without a length
    // only the start is checked, since the read then stops at the end by itself.
    if (op.historyFrom < end &&
        (!op.historyLength || op.historyFrom + std::uint64_t{*op.historyLength} <= end)) {
        return "";
    }
    return "the history memory is " + std::to_string(end) + " bytes: reading from " +
           std::to_string(op.historyFrom) +
           (op.historyLength ? " for " + std::to_string(*op.historyLength) + " bytes" : "") +
           " runs past its end";
}

// The instrument's own text in a log line: what is not printable ASCII shows as '?', so that it
// can neither end the line nor spoil the journal's text.
std::string shown(std::string text) {
    // Works byte by byte, so a two-byte UTF-8 character comes out as two question marks.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            c = '?';
        }
    }
    return text;
}

constexpr std::chrono::milliseconds kBusy_Timeout{5000};
// While in trouble a try fails fast, so that a stopping kalmod is not kept waiting for it.
constexpr std::chrono::milliseconds kTrouble_Busy_Timeout{100};
// Rows a transaction when the queue is written.
constexpr std::size_t kChunk = 500;
constexpr std::size_t kMost_Waiting = 100000;
// Free space kept beyond what a rewrite of the store writes.
constexpr std::int64_t kRewrite_Room = 16 << 20;
// A store that keeps its free pages is rewritten once they are a quarter of it.
constexpr std::int64_t kRewrite_When_Free = 4;

}  // namespace

// About an hour of records at the given period, within 60 and kMost_Waiting: a period of 1000 ms
// gives 3600, 300000 ms gives 12 and is raised to 60, 10 ms gives 360000 and is lowered to 100000.
// The max() keeps a period of 0 from dividing by zero.
std::size_t Service::waitingLimit(std::chrono::milliseconds period) {
    const auto hour = static_cast<std::size_t>(3600000 / std::max<std::int64_t>(1, period.count()));
    return std::clamp<std::size_t>(hour, 60, kMost_Waiting);
}

Service::Service(std::string device, std::chrono::milliseconds period,
                 std::unique_ptr<Store> writer, const std::string& dir)
    : device(device),
      writer(std::move(writer)),
      pool(dir, kReaders),
      instrument(device, period, *this),
      waitLimit(waitingLimit(period)) {
    // The parameter of the same name hides the member and has been moved from, hence this->.
    // Starting from the store's counters makes the totals go on across restarts.
    counters = this->writer->counters();
    lastRecord = this->writer->lastRecord();
    lastSeen = lastRecord;
    current.sinceMs = nowMs();
    current.reason = "not connected yet";
    // Started last: the thread uses the queue, the mutex and the store at once, so the state set
    // above must be in place first.
    rowWriter = std::thread([this] { writeRows(); });
}

// The caller holds mu.
void Service::countLocked(const CounterDelta& d) {
    counters.records += d.records;
    counters.missedRecords += d.missedRecords;
    counters.lineErrors += d.lineErrors;
    counters.reconnects += d.reconnects;
}

// The order matters: the retention thread is stopped first, then the row writer, and only when
// neither can touch the store any more does this thread write what is left.
Service::~Service() {
    {
        // Set under the mutex that pause() waits with; otherwise the flag could change between its
        // test and its sleep, and the wake would be lost for up to an hour.
        std::lock_guard<std::mutex> lock(retentionMu);
        ending = true;
    }
    retentionWake.notify_all();
    if (retention.joinable()) {
        retention.join();
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        writerEnding = true;
    }
    rowsWake.notify_all();
    rowWriter.join();
    if (waiting.empty()) {
        return;
    }
    // The row writer leaves its loop on writerEnding even with rows queued, so a last try is made
    // here. Trouble may have left the short timeout in force; this final attempt gets the long
    // one.
    writer->busyTimeout(kBusy_Timeout);
    flush();
    if (!waiting.empty()) {
        Log::error(std::to_string(waiting.size()) + " rows that waited for the store " +
                   writer->path() + " were not stored: " + storeError);
    }
}

void Service::record(const Record& record, const CounterDelta& delta) {
    {
        // Noted before the row is stored, so gauges() shows the newest reading even while the
        // store takes nothing; lastRecord, which status() shows, moves only in flush().
        std::lock_guard<std::mutex> lock(mu);
        lastSeen = record;
    }
    keep(record, delta);
}

void Service::event(const Event& event, const CounterDelta& delta) {
    keep(event, delta);
}

// Counts and queues in one locked step, so the totals include rows that still wait. It does not
// touch the store, and so returns quickly to the loop.
void Service::keep(Entry entry, const CounterDelta& delta) {
    {
        std::lock_guard<std::mutex> lock(mu);
        countLocked(delta);
        waiting.push_back(Row{std::move(entry), delta});
        // The first `writing` rows are being stored by flush() and must stay where they are. The
        // second condition makes sure that a row follows the one dropped, to take its counts: with
        // a limit of 60 and 60 rows being written, a 61st stays although it is over the limit;
        // when a 62nd comes, the 61st is dropped.
        if (waiting.size() > waitLimit && waiting.size() > writing + 1) {
            // The oldest not being written goes; its counts ride on the next, so the store's
            // counters stay whole.
            const auto oldest = waiting.begin() + static_cast<long>(writing);
            // Copied before erase() destroys the row; erase() then returns the row after it. If
            // both rows counted one record, the survivor carries two.
            const CounterDelta dropped = oldest->delta;
            CounterDelta& next = waiting.erase(oldest)->delta;
            next.records += dropped.records;
            next.missedRecords += dropped.missedRecords;
            next.lineErrors += dropped.lineErrors;
            next.reconnects += dropped.reconnects;
            ++lostRows;
        }
        pendingRows = static_cast<std::int64_t>(waiting.size());
    }
    rowsWake.notify_one();
}

// The waits have no predicate because the loop tests everything again after each wake. A spurious
// wake, or a new row during trouble, just leads back to waiting until nextTry.
void Service::writeRows() {
    std::unique_lock<std::mutex> lock(mu);
    while (!writerEnding) {
        if (waiting.empty()) {
            rowsWake.wait(lock);
        } else if (!storeOk && std::chrono::steady_clock::now() < nextTry) {
            rowsWake.wait_until(lock, nextTry);
        } else {
            // flush() takes mu itself, and keep() must be able to queue rows while the store
            // writes.
            lock.unlock();
            flush();
            lock.lock();
        }
    }
}

// Drains the queue in batches of at most kChunk, oldest first: 1200 rows go as 500, 500 and 200.
// Rows leave the queue only after their batch is stored, so a failure loses none of them and keeps
// their order. Runs on the row writer's thread, and in the destructor once that thread is joined;
// two at a time would write the same rows twice.
void Service::flush() {
    for (;;) {
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (waiting.empty()) {
                break;
            }
            // Marks the front of the queue as untouchable for keep() while mu is released during
            // the write.
            writing = std::min(waiting.size(), kChunk);
            rows.assign(waiting.begin(), waiting.begin() + static_cast<long>(writing));
        }
        std::vector<std::int64_t> ids;
        try {
            ids = writer->appendRows(rows);
        } catch (const StoreError& e) {
            {
                std::lock_guard<std::mutex> lock(mu);
                // The batch stays queued, and its rows may be dropped again if the queue grows
                // past its limit.
                writing = 0;
            }
            storeFailed(e);
            return;
        }
        // Needs one id for each row, in the order of the rows.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::visit([&](auto& e) { e.id = ids[i]; }, rows[i].entry);
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            // Erasing by count is right because keep() meanwhile only appends, or removes rows
            // behind this batch.
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(rows.size()));
            writing = 0;
            pendingRows = static_cast<std::int64_t>(waiting.size());
            // Batches are in order of arrival, so the last record found is the newest stored.
            for (const Row& row : rows) {
                if (const Record* r = std::get_if<Record>(&row.entry)) {
                    lastRecord = *r;
                }
            }
        }
        // After the store and outside mu: whoever receives an entry has the id under which the
        // store holds it, and a slow observer delays only this thread.
        for (const Row& row : rows) {
            live.publish(row.entry);
            if (observer.stored) {
                observer.stored(row.entry);
            }
        }
    }
    // Reached only with the queue empty, so the store counts as recovered after the whole backlog
    // is written, not after its first batch.
    storeRecovered();
}

// Every failure updates the count, the error text and the time of the next try; the shorter
// timeout and the log line come only with the first of a run of failures, so that retries do not
// fill the journal.
void Service::storeFailed(const StoreError& error) {
    bool began = false;
    std::size_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        ++storeErrors;
        began = storeOk;
        storeOk = false;
        storeError = std::string(error.what()) + "; " + remedy(error, writer->path());
        nextTry = std::chrono::steady_clock::now() + kRetry;
        pending = waiting.size();
        if (began) {
            // The base for the loss reported at recovery: 7 lost before the trouble and 12 after
            // it means 5 lost during it.
            lostAtTrouble = lostRows;
        }
    }
    if (began) {
        writer->busyTimeout(kTrouble_Busy_Timeout);
        Log::error(std::string("the store takes no rows: ") + error.what() + "; " +
                   remedy(error, writer->path()) + ". Records and events wait in memory (at most " +
                   std::to_string(waitLimit) + ", " + std::to_string(pending) +
                   " now) and are stored, in order, once it takes rows again");
    }
}

void Service::storeRecovered() {
    std::int64_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        // The usual case: each successful flush() ends here.
        if (storeOk) {
            return;
        }
        storeOk = true;
        storeError.clear();
        lost = lostRows - lostAtTrouble;
    }
    writer->busyTimeout(kBusy_Timeout);
    Log::info("the store " + writer->path() + " takes rows again; the rows that waited are stored" +
              (lost > 0 ? ", " + std::to_string(lost) + " lost" : ""));
}

void Service::status(const LoopStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mu);
        current = status;
        // A status without info leaves lastInfo as it was, so that serial and version can still be
        // shown while disconnected.
        if (status.info) {
            lastInfo = status.info;
            image.known = true;
            std::memcpy(image.image, status.info->image, sizeof image.image);
        }
    }
    // say() keeps its own memory of what was logged without a lock, so calls of this method must
    // come one at a time.
    say(status);
    if (observer.status) {
        observer.status(status);
    }
}

// Logs changes, not each status. A first connect reads "connected to", a drop "disconnected from",
// failed tries after it are silent while the reason stays the same, and the next connect reads
// "reconnected to" with the length of the gap.
void Service::say(const LoopStatus& status) {
    if (status.connected) {
        std::string line = (disconnectedAtMs ? "reconnected to " : "connected to ") + device;
        if (disconnectedAtMs) {
            line +=
                " after " +
                Log::durationText(std::chrono::milliseconds(status.sinceMs - *disconnectedAtMs)) +
                " disconnected";
        }
        if (status.info) {
            line += ": firmware " + shown(status.info->version) +
                    (status.info->firmwareCurrent ? "" : " (older than 2.23)") + ", serial " +
                    status.info->serial;
        }
        // An older firmware's results are to be read with care: worth a warning.
        Log::write(
            status.info && !status.info->firmwareCurrent ? Log::Level::Warning : Log::Level::Info,
            line);
        saidReason.clear();
        wasConnected = true;
        disconnectedAtMs.reset();
        return;
    }
    if (wasConnected) {
        Log::warning("disconnected from " + device + ": " + status.reason);
        wasConnected = false;
        // Set at the drop and not moved by the failed tries that follow, so the duration logged at
        // reconnection covers the whole gap.
        disconnectedAtMs = status.sinceMs;
        saidReason = status.reason;
        return;
    }
    // Before the first connect the loop tries every second or so: a line when the reason changes.
    if (status.reason != saidReason) {
        Log::warning("not connected to " + device + ": " + status.reason);
        saidReason = status.reason;
    }
}

// Prunes at once, then an hour after each run ends. To be called at most once: assigning to a
// std::thread that is still joinable terminates the process.
void Service::startRetention(int days) {
    retention = std::thread([this, days] {
        do {
            retain(days);
        } while (pause(std::chrono::hours(1)));
    });
}

// True when the full time has passed, false when the service is ending. The predicate is tested
// before sleeping, so a call made after the end has begun returns immediately.
bool Service::pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(retentionMu);
    return !retentionWake.wait_for(lock, wait, [this] { return ending; });
}

void Service::retain(int days) {
    // Computed in 64 bits: 30 days are 2592000000 ms, more than a 32-bit int holds.
    const std::int64_t cut = nowMs() - static_cast<std::int64_t>(days) * 86400 * 1000;
    try {
        // Removes a limited number of rows a step, with a pause between steps in which the row
        // writer can get at the store. When the service ends, the rest is left for a later run.
        while (!writer->pruneStep(cut, kPrune_Rows)) {
            if (!pause(kPrune_Pause)) {
                return;
            }
        }
        giveBackPages();
        writer->compact();
    } catch (const StoreError& e) {
        // Tried again in an hour; the rows the loop appends meanwhile are not held up by it.
        Log::warning("removing what is older than " + std::to_string(days) +
                     " days failed: " + e.what() + "; " + remedy(e, writer->path()));
    }
}

void Service::giveBackPages() {
    // switchTried is set only once a rewrite is worth doing, so a store with few free pages is
    // looked at again each hour, while a rewrite that failed or lacked room is not tried again by
    // this process.
    if (switchTried || writer->givesPagesBack()) {
        return;
    }
    // Only when it gives something back: until then the store reuses its free pages itself, and
    // a rewrite of a year's records on an SD card would cost minutes and wear for nothing.
    const Store::Pages pages = writer->pages();
    // With 300 MiB used and 100 MiB free, the limit is 400 / 4 = 100 and the rewrite goes ahead;
    // with 99 MiB free it does not.
    if (pages.free < (pages.used + pages.free) / kRewrite_When_Free) {
        return;
    }
    switchTried = true;
    const std::string& file = writer->path();
    // For 300 MiB in use this asks for 616 MiB.
    const std::int64_t needed = 2 * pages.used + kRewrite_Room;
    struct statvfs fs {};
    // f_bavail counts what an unprivileged process may use. The casts keep the product in 64 bits
    // where the fields are narrower, and a failed statvfs() is handled like too little room.
    if (::statvfs(file.c_str(), &fs) != 0 ||
        static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) < needed) {
        Log::warning(file + " keeps " + std::to_string(pages.free / 1048576) +
                     " MiB of free pages (a store of an earlier kalmod): giving them back "
                     "rewrites it, which needs " +
                     std::to_string(needed / 1048576) +
                     " MiB free; or stop kalmod and run sqlite3 " + file +
                     " \"PRAGMA auto_vacuum = INCREMENTAL\" VACUUM");
        return;
    }
    Log::info("rewriting " + file + " once (" + std::to_string(pages.used / 1048576) +
              " MiB in use) so that it gives back its " + std::to_string(pages.free / 1048576) +
              " MiB of free pages, now and after each prune; records wait in memory meanwhile");
    try {
        writer->switchToIncremental();
    } catch (const StoreError& e) {
        // Caught here rather than in retain(), so that compact() still runs.
        Log::error("rewriting " + file + " failed, it stays as it was: " + e.what() + "; " +
                   remedy(e, file));
        return;
    }
    Log::info(file + " gives freed pages back now");
}

nlohmann::json Service::status() {
    nlohmann::json s;
    // Asked before mu is taken, so that the observer's code never runs under it. Without an
    // observer the "mqtt" key is absent.
    if (observer.state) {
        const MqttStatus m = observer.state();
        s["mqtt"] = {{"connected", m.connected},
                     {"published_total", m.published},
                     {"backlog_rows", m.backlogRows},
                     {"pruned_unsent_rows", m.prunedUnsent},
                     {"last_error",
                      m.lastError.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.lastError)}};
    }
    std::lock_guard<std::mutex> lock(mu);
    s["device"] = device;
    s["connected"] = current.connected;
    s["since"] = isoUtc(current.sinceMs);
    // While disconnected, the values last read from the instrument are shown; before a first
    // connection there are none. A default-made json is null, so the keys below are present either
    // way.
    const std::optional<InstrumentInfo>& info = current.connected ? current.info : lastInfo;
    s["version"] = info ? nlohmann::json(info->version) : nlohmann::json();
    s["firmware_current"] = info ? nlohmann::json(info->firmwareCurrent) : nlohmann::json();
    s["serial"] = info ? nlohmann::json(info->serial) : nlohmann::json();
    s["battery_volts"] = info ? nlohmann::json(info->batteryVolts) : nlohmann::json();
    s["save_type"] = info ? saveTypeJson(info->saveType) : nlohmann::json();
    s["data_save_address"] = info ? nlohmann::json(info->dataSaveAddress) : nlohmann::json();
    if (!current.connected) {
        s["reason"] = current.reason;
    }
    s["records_total"] = counters.records;
    s["missed_records_total"] = counters.missedRecords;
    s["line_errors_total"] = counters.lineErrors;
    s["reconnects_total"] = counters.reconnects;
    s["last_record"] = lastRecord ? recordJson(*lastRecord) : nlohmann::json();
    s["store_ok"] = storeOk;
    s["store_error"] = storeOk ? nlohmann::json() : nlohmann::json(storeError);
    s["store_errors_total"] = storeErrors;
    s["store_pending_rows"] = pendingRows;
    s["store_lost_rows"] = lostRows;
    return s;
}

Gauges Service::gauges() {
    Gauges g;
    if (observer.state) {
        g.mqtt = observer.state();
    }
    std::lock_guard<std::mutex> lock(mu);
    g.up = current.connected;
    // The serial number outlives the connection, so the metrics keep their label; the battery
    // voltage is given only while connected, since an old one would pass for current.
    if (lastInfo) {
        g.serial = lastInfo->serial;
        if (current.connected) {
            g.batteryVolts = lastInfo->batteryVolts;
        }
    }
    g.counters = counters;
    g.lastRecord = lastSeen;
    g.storeOk = storeOk;
    g.storeErrors = storeErrors;
    g.storePending = pendingRows;
    g.storeLost = lostRows;
    return g;
}

Reply Service::configuration() {
    std::lock_guard<std::mutex> lock(mu);
    if (!current.connected) {
        return notConnected();
    }
    if (!image.known) {
        return answer(Reply::Outcome::Failed,
                      "kalmod does not know what the configuration memory holds: a change of it "
                      "failed and it could not be read back; set the configuration again");
    }
    Reply r;
    r.result["save_type"] = saveTypeJson(Kalmo::imageSaveType(image.image));
    r.result["data_save_address"] = Kalmo::imageAddress(image.image);
    r.result["image"] = Kalmo::hexDigits(image.image, sizeof image.image);
    return r;
}

void Service::configured(const Kalmo::HeldImage& held) {
    std::lock_guard<std::mutex> lock(mu);
    image = held;
    // The image is marked unknown, but the save type and address in the two infos keep their last
    // known values.
    if (!held.known) {
        return;
    }
    // Both copies are updated because status() reads one while connected and the other afterwards.
    for (std::optional<InstrumentInfo>* info : {&current.info, &lastInfo}) {
        if (*info) {
            (*info)->saveType = Kalmo::imageSaveType(held.image);
            (*info)->dataSaveAddress = Kalmo::imageAddress(held.image);
            std::memcpy((*info)->image, held.image, sizeof held.image);
        }
    }
}

// `done` is called once for each operation: here, before this returns, when a history range is
// refused; otherwise by the task, with the result of serve(), or with "not connected" if the loop
// gives it up.
std::shared_ptr<Pending> Service::operate(const Operation& operation, Completion done) {
    if (operation.kind == Operation::Kind::ReadHistory) {
        if (const std::string past = pastTheMemory(operation); !past.empty()) {
            done(answer(Reply::Outcome::Refused, past));
            return std::make_shared<Answered>();
        }
    }
    // One completion for both ways out, of which the loop takes exactly one.
    auto answerOnce = std::make_shared<Completion>(std::move(done));
    // The operation is captured by value, as the task may run after the caller's object is gone.
    std::shared_ptr<LoopTask> task = instrument.submit(
        [this, operation, answerOnce](Kalmo::Instrument& s) { (*answerOnce)(serve(operation, s)); },
        [answerOnce] { (*answerOnce)(notConnected()); });
    return std::make_shared<Queued>(std::move(task));
}

// Works on a copy of the image so that mu is not held during the exchange with the instrument. The
// copy is put back on failure too, because the instrument's memory may have changed or become
// unknown by then; the failure then goes on to serve().
Reply Service::changeConfiguration(const Operation& operation, Kalmo::Instrument& s) {
    Kalmo::HeldImage held;
    {
        std::lock_guard<std::mutex> lock(mu);
        held = image;
    }
    std::string done;
    try {
        done = Kalmo::changeConfiguration(s, operation.saveType, operation.dataSaveAddress, &held);
    } catch (const Kalmo::Failure&) {
        configured(held);
        throw;
    }
    configured(held);
    Reply reply;
    reply.result["message"] = done;
    Event e;
    e.timeMs = nowMs();
    e.kind = EventKind::Config;
    e.detail = done;
    // An empty delta: the event is stored and streamed but changes no counter.
    event(e, {});
    return reply;
}

// Runs as a task of the instrument loop, which lends it the instrument. Failures become a Failed
// reply here instead of leaving the task as exceptions.
Reply Service::serve(const Operation& operation, Kalmo::Instrument& s) {
    QuickKalmoTesk& t = s.driver();
    Reply reply;
    try {
        switch (operation.kind) {
            case Operation::Kind::SetClock: {
                std::string date = operation.date;
                std::string time = operation.time;
                if (operation.clockNow) {
                    // Read now, when the task runs, not when the request came, so time spent in
                    // the queue does not make the clock late.
                    Kalmo::hostTime(operation.utc, date, time);
                }
                const std::string done = Kalmo::setClock(s, date, time);
                reply.result["message"] = done;
                Event e;
                e.timeMs = nowMs();
                e.kind = EventKind::Clock;
                e.detail = done;
                event(e, {});
                break;
            }
            case Operation::Kind::SetConfig:
                reply = changeConfiguration(operation, s);
                break;
            case Operation::Kind::PressKey:
                t.sendKey(static_cast<KalmoLab::softkey_t>(operation.key));
                s.check("pressing key " + std::to_string(operation.key));
                break;
            case Operation::Kind::PowerOff:
                t.turnOffPower();
                s.check("switching the instrument off");
                break;
            case Operation::Kind::ReadHistory: {
                // Without a length, reads to the end of the memory. The subtraction cannot go
                // below zero because operate() has refused any start at or past the end.
                const std::uint32_t length = operation.historyLength.value_or(
                    KalmoLab::kHistory_Addr_Maxsize - operation.historyFrom);
                // One read a block: two and a half blocks take three reads, the last one half as
                // long. A length of 0 reads nothing and gives an empty body.
                for (std::uint32_t done = 0; done < length;) {
                    const std::uint32_t address = operation.historyFrom + done;
                    const std::uint32_t n =
                        std::min(KalmoLab::kHistory_Data_Maxsize, length - done);
                    const unsigned char* block = t.getHistoryData(address, n);
                    // Must come before the block is used: after a failed read there may be nothing
                    // valid behind the pointer.
                    s.check("reading history block at " + std::to_string(address));
                    reply.bytes.append(reinterpret_cast<const char*>(block), n);
                    done += n;
                }
                break;
            }
        }
    } catch (const Kalmo::Failure& f) {
        // A new reply, so the blocks read before a failure are discarded: a history read gives all
        // its bytes or none.
        return answer(Reply::Outcome::Failed, f.message);
    } catch (const std::exception& e) {
        // The store, most likely, after the instrument did what was asked.
        return answer(Reply::Outcome::Failed, e.what());
    }
    return reply;
}

}  // namespace Kalmod
