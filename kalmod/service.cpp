#include "service.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include "QuickKalmoTesk.h"
#include "clock_set.h"
#include "device.h"
#include "json.h"
#include "output.h"
#include "times.h"

namespace Kalmod {

using KalmoLab::QuickKalmoTesk;

namespace {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* const kSave_Types[] = {"off", "cps", "cpm", "cph"};

nlohmann::json saveTypeJson(int type) {
    if (type >= 0 && type <= 3) {
        return kSave_Types[type];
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
    if (op.historyFrom < end &&
        (!op.historyLength || op.historyFrom + std::uint64_t{*op.historyLength} <= end)) {
        return "";
    }
    return "the history memory is " + std::to_string(end) + " bytes: reading from " +
           std::to_string(op.historyFrom) +
           (op.historyLength ? " for " + std::to_string(*op.historyLength) + " bytes" : "") +
           " runs past its end";
}

constexpr std::chrono::milliseconds kBusy_Timeout{5000};
// While in trouble a try fails fast, so that the loop keeps its period.
constexpr std::chrono::milliseconds kTrouble_Busy_Timeout{100};
// Rows a transaction when the queue is written.
constexpr std::size_t kChunk = 500;
constexpr std::size_t kMost_Waiting = 100000;

}  // namespace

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
    counters = this->writer->counters();
    lastRecord = this->writer->lastRecord();
    lastSeen = lastRecord;
    current.sinceMs = nowMs();
    current.reason = "not connected yet";
}

void Service::countLocked(const CounterDelta& d) {
    counters.records += d.records;
    counters.missedRecords += d.missedRecords;
    counters.lineErrors += d.lineErrors;
    counters.reconnects += d.reconnects;
}

Service::~Service() {
    {
        std::lock_guard<std::mutex> lock(retentionMu);
        ending = true;
    }
    retentionWake.notify_all();
    if (retention.joinable()) {
        retention.join();
    }
    if (waiting.empty()) {
        return;
    }
    writer->busyTimeout(kBusy_Timeout);
    flush();
    if (!waiting.empty()) {
        std::cerr << "kalmod: " << waiting.size() << " rows that waited for the store "
                  << writer->path() << " were not stored: " << storeError << std::endl;
    }
}

void Service::record(const Record& record, const CounterDelta& delta) {
    {
        std::lock_guard<std::mutex> lock(mu);
        lastSeen = record;
    }
    keep(record, delta);
}

void Service::event(const Event& event, const CounterDelta& delta) {
    keep(event, delta);
}

void Service::keep(Entry entry, const CounterDelta& delta) {
    waiting.push_back(Row{std::move(entry), delta});
    {
        std::lock_guard<std::mutex> lock(mu);
        countLocked(delta);
        if (waiting.size() > waitLimit) {
            // The oldest goes; its counts ride on the next, so the store's counters stay whole.
            const CounterDelta dropped = waiting.front().delta;
            waiting.pop_front();
            CounterDelta& next = waiting.front().delta;
            next.records += dropped.records;
            next.missedRecords += dropped.missedRecords;
            next.lineErrors += dropped.lineErrors;
            next.reconnects += dropped.reconnects;
            ++lostRows;
        }
        pendingRows = static_cast<std::int64_t>(waiting.size());
        if (!storeOk && std::chrono::steady_clock::now() < nextTry) {
            return;
        }
    }
    flush();
}

void Service::flush() {
    while (!waiting.empty()) {
        const std::size_t n = std::min(waiting.size(), kChunk);
        const std::vector<Row> rows(waiting.begin(), waiting.begin() + static_cast<long>(n));
        std::vector<std::int64_t> ids;
        try {
            ids = writer->appendRows(rows);
        } catch (const StoreError& e) {
            storeFailed(e);
            return;
        }
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(n));
        {
            std::lock_guard<std::mutex> lock(mu);
            pendingRows = static_cast<std::int64_t>(waiting.size());
        }
        for (std::size_t i = 0; i < n; ++i) {
            Entry stored = rows[i].entry;
            std::visit([&](auto& e) { e.id = ids[i]; }, stored);
            if (const Record* r = std::get_if<Record>(&stored)) {
                std::lock_guard<std::mutex> lock(mu);
                lastRecord = *r;
            }
            live.publish(stored);
            if (observer.stored) {
                observer.stored(stored);
            }
        }
    }
    storeRecovered();
}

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
            lostAtTrouble = lostRows;
        }
    }
    if (began) {
        writer->busyTimeout(kTrouble_Busy_Timeout);
        std::cerr << "kalmod: the store takes no rows: " << error.what() << "; "
                  << remedy(error, writer->path()) << ". Records and events wait in memory (at "
                  << "most " << waitLimit << ", " << pending << " now) and are stored, in order, "
                  << "once it takes rows again" << std::endl;
    }
}

void Service::storeRecovered() {
    std::int64_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (storeOk) {
            return;
        }
        storeOk = true;
        storeError.clear();
        lost = lostRows - lostAtTrouble;
    }
    writer->busyTimeout(kBusy_Timeout);
    std::cerr << "kalmod: the store " << writer->path() << " takes rows again; the rows that "
              << "waited are stored" << (lost > 0 ? ", " + std::to_string(lost) + " lost" : "")
              << std::endl;
}

void Service::status(const LoopStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mu);
        current = status;
        if (status.info) {
            lastInfo = status.info;
            image.known = true;
            std::memcpy(image.image, status.info->image, sizeof image.image);
        }
    }
    if (observer.status) {
        observer.status(status);
    }
}

void Service::startRetention(int days) {
    retention = std::thread([this, days] {
        do {
            retain(days);
        } while (pause(std::chrono::hours(1)));
    });
}

bool Service::pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(retentionMu);
    return !retentionWake.wait_for(lock, wait, [this] { return ending; });
}

void Service::retain(int days) {
    const std::int64_t cut = nowMs() - static_cast<std::int64_t>(days) * 86400 * 1000;
    try {
        while (!writer->pruneStep(cut, kPrune_Rows)) {
            if (!pause(kPrune_Pause)) {
                return;
            }
        }
        writer->compact();
    } catch (const StoreError& e) {
        // Tried again in an hour; the rows the loop appends meanwhile are not held up by it.
        std::cerr << "kalmod: removing what is older than " << days << " days failed: " << e.what()
                  << "; " << remedy(e, writer->path()) << std::endl;
    }
}

nlohmann::json Service::status() {
    nlohmann::json s;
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
    if (!held.known) {
        return;
    }
    for (std::optional<InstrumentInfo>* info : {&current.info, &lastInfo}) {
        if (*info) {
            (*info)->saveType = Kalmo::imageSaveType(held.image);
            (*info)->dataSaveAddress = Kalmo::imageAddress(held.image);
            std::memcpy((*info)->image, held.image, sizeof held.image);
        }
    }
}

std::shared_ptr<Pending> Service::operate(const Operation& operation, Completion done) {
    if (operation.kind == Operation::Kind::ReadHistory) {
        if (const std::string past = pastTheMemory(operation); !past.empty()) {
            done(answer(Reply::Outcome::Refused, past));
            return std::make_shared<Answered>();
        }
    }
    // One completion for both ways out, of which the loop takes exactly one.
    auto answerOnce = std::make_shared<Completion>(std::move(done));
    std::shared_ptr<LoopTask> task = instrument.submit(
        [this, operation, answerOnce](Kalmo::Instrument& s) { (*answerOnce)(serve(operation, s)); },
        [answerOnce] { (*answerOnce)(notConnected()); });
    return std::make_shared<Queued>(std::move(task));
}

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
    event(e, {});
    return reply;
}

Reply Service::serve(const Operation& operation, Kalmo::Instrument& s) {
    QuickKalmoTesk& t = s.driver();
    Reply reply;
    try {
        switch (operation.kind) {
            case Operation::Kind::SetClock: {
                std::string date = operation.date;
                std::string time = operation.time;
                if (operation.clockNow) {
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
                const std::uint32_t length = operation.historyLength.value_or(
                    KalmoLab::kHistory_Addr_Maxsize - operation.historyFrom);
                for (std::uint32_t done = 0; done < length;) {
                    const std::uint32_t address = operation.historyFrom + done;
                    const std::uint32_t n =
                        std::min(KalmoLab::kHistory_Data_Maxsize, length - done);
                    const unsigned char* block = t.getHistoryData(address, n);
                    s.check("reading history block at " + std::to_string(address));
                    reply.bytes.append(reinterpret_cast<const char*>(block), n);
                    done += n;
                }
                break;
            }
        }
    } catch (const Kalmo::Failure& f) {
        return answer(Reply::Outcome::Failed, f.message);
    } catch (const std::exception& e) {
        // The store, most likely, after the instrument did what was asked.
        return answer(Reply::Outcome::Failed, e.what());
    }
    return reply;
}

}  // namespace Kalmod
