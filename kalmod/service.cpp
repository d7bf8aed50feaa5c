/*
 * Joins two sides that run on different threads: the instrument loop pushes in records, events and
 * its status, and the routes ask for status, gauges and operations. A row goes through the writer
 * first, which gives it its id, and is then published under that id. The mutex guards the last
 * known status, instrument info and record; it covers work in memory, not store calls or
 * publishing. An operation travels the other way: operate packs it into a closure, submits that to
 * the loop and waits a bounded time for the reply.
 */
#include "service.h"

#include <future>

#include "QuickKalmoTesk.h"
#include "clock_set.h"
#include "configuration.h"
#include "device.h"
#include "json.h"
#include "output.h"
#include "times.h"

namespace Kalmod {

using KalmoLab::QuickKalmoTesk;

namespace {

// Long enough for the whole history memory at the wire's speed (about 12 s) with its retries.
constexpr std::chrono::seconds kOperation_Bound{120};

// Wall clock rather than a steady one, since these times are stored and compared again after a
// restart.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Indexed by the save type's number, so the order matters: 2 is "cpm".
const char* const kSave_Types[] = {"off", "cps", "cpm", "cph"};

// A number outside the table is passed on as it is: 2 gives "cpm", 7 gives 7.
nlohmann::json saveTypeJson(int type) {
    if (type >= 0 && type <= 3) {
        return kSave_Types[type];
    }
    return type;
}

}  // namespace

// The loop receives *this before mu and the fields declared after it exist, so it must not call
// the sink until this constructor is done.
Service::Service(std::string device, std::chrono::milliseconds period,
                 std::unique_ptr<Store> writer, std::unique_ptr<Store> readerStore)
    : device(device),
      writer(std::move(writer)),
      readerStore(std::move(readerStore)),
      instrument(device, period, *this) {
    // The member needs this->, because the parameter of the same name was moved from and is now
    // null.
    lastRecord = this->writer->lastRecord();
    current.sinceMs = nowMs();
    current.reason = "not connected yet";
}

// If the append throws, neither lastRecord nor the feed sees the record. lastRecord is set before
// publishing, so a subscriber that asks for the status on receipt finds this record or a later
// one.
void Service::record(const Record& record, const CounterDelta& delta) {
    Record stored = record;
    stored.id = writer->appendRecord(record, delta);
    {
        std::lock_guard<std::mutex> lock(mu);
        lastRecord = stored;
    }
    live.publish(stored);
}

void Service::event(const Event& event, const CounterDelta& delta) {
    Event stored = event;
    stored.id = writer->appendEvent(event, delta);
    live.publish(stored);
}

void Service::status(const LoopStatus& status) {
    std::lock_guard<std::mutex> lock(mu);
    current = status;
    // A status without info, as on a disconnect, leaves the last known instrument in place.
    if (status.info) {
        lastInfo = status.info;
    }
}

void Service::prune(int days) {
    // Widened before multiplying: 25 days are already 2,160,000,000 ms, more than a 32-bit int
    // holds.
    writer->prune(nowMs() - static_cast<std::int64_t>(days) * 86400 * 1000);
}

nlohmann::json Service::status() {
    // Read before taking mu, so that a wait for the database does not hold up the loop. A record
    // stored in between can therefore show in last_record and not yet in records_total.
    const Counters c = readerStore->counters();
    std::lock_guard<std::mutex> lock(mu);
    nlohmann::json s;
    s["device"] = device;
    s["connected"] = current.connected;
    s["since"] = isoUtc(current.sinceMs);
    // While disconnected the fields describe the instrument last seen. Without any info they stay
    // in the reply as null, so the set of keys does not depend on it.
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
    s["records_total"] = c.records;
    s["missed_records_total"] = c.missedRecords;
    s["line_errors_total"] = c.lineErrors;
    s["reconnects_total"] = c.reconnects;
    s["last_record"] = lastRecord ? recordJson(*lastRecord) : nlohmann::json();
    return s;
}

void Service::configured(std::optional<int> saveType, std::optional<std::uint32_t> address) {
    std::lock_guard<std::mutex> lock(mu);
    // Both copies change, so the new setting shows now and still after a disconnect. An option
    // that was not given leaves its field alone.
    for (std::optional<InstrumentInfo>* info : {&current.info, &lastInfo}) {
        if (*info && saveType) {
            (*info)->saveType = *saveType;
        }
        if (*info && address) {
            (*info)->dataSaveAddress = *address;
        }
    }
}

Gauges Service::gauges() {
    std::lock_guard<std::mutex> lock(mu);
    Gauges g;
    g.up = current.connected;
    if (lastInfo) {
        g.serial = lastInfo->serial;
        // The serial outlives the connection, but a battery reading from an earlier connection
        // would pass for a present one.
        if (current.connected) {
            g.batteryVolts = lastInfo->batteryVolts;
        }
    }
    return g;
}

Reply Service::operate(const Operation& operation) {
    // Shared with the loop: an operation that outlives its wait must not write into a dead frame.
    auto state = std::make_shared<std::pair<Operation, Reply>>(operation, Reply{});
    // Runs on the loop's thread. It reaches the operation and the reply through state alone, which
    // it keeps alive itself.
    auto work = [this, state](Kalmo::Instrument& s) {
        const Operation& operation = state->first;
        Reply& reply = state->second;
        QuickKalmoTesk& t = s.driver();
        try {
            switch (operation.kind) {
                case Operation::Kind::SetClock: {
                    std::string date = operation.date;
                    std::string time = operation.time;
                    // The host's time is taken here, when the loop gets to the work, so time spent
                    // waiting for the loop does not make the clock late.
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
                case Operation::Kind::SetConfig: {
                    const std::string done = Kalmo::changeConfiguration(s, operation.saveType,
                                                                        operation.dataSaveAddress);
                    reply.result["message"] = done;
                    // Before the event, so that a subscriber who reacts to it finds the status
                    // already changed.
                    configured(operation.saveType, operation.dataSaveAddress);
                    Event e;
                    e.timeMs = nowMs();
                    e.kind = EventKind::Config;
                    e.detail = done;
                    event(e, {});
                    break;
                }
                case Operation::Kind::PressKey:
                    t.sendKey(static_cast<KalmoLab::softkey_t>(operation.key));
                    s.check("pressing key " + std::to_string(operation.key));
                    break;
                case Operation::Kind::PowerOff:
                    t.turnOffPower();
                    s.check("switching the instrument off");
                    break;
                case Operation::Kind::ReadConfig: {
                    Kalmo::Image image;
                    // This call reports by its return value; throwing brings its failure to the
                    // same catch as the others.
                    if (!t.readConfigurationImage(image)) {
                        throw Kalmo::Failure{Kalmo::kExit_Failed,
                                             s.failure("reading the configuration")};
                    }
                    reply.result["save_type"] = saveTypeJson(Kalmo::imageSaveType(image));
                    reply.result["data_save_address"] = Kalmo::imageAddress(image);
                    reply.result["image"] = Kalmo::hexDigits(image, sizeof image);
                    break;
                }
                case Operation::Kind::ReadHistory: {
                    // Without a length the read runs from historyFrom to the end of the memory.
                    // The length is unsigned, so historyFrom must not lie past that end.
                    const std::uint32_t length = operation.historyLength.value_or(
                        KalmoLab::kHistory_Addr_Maxsize - operation.historyFrom);
                    for (std::uint32_t done = 0; done < length;) {
                        const std::uint32_t address = operation.historyFrom + done;
                        // The last block takes what remains: two and a half blocks of length are
                        // read as two full ones and a half.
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
            reply.outcome = Reply::Outcome::Failed;
            reply.error = f.message;
            // Drops the blocks read before the failure, so a partial history is not taken for a
            // whole one.
            reply.bytes.clear();
        }
    };
    std::future<bool> ran = instrument.submit(work);
    // The order matters: get() on a future that is not ready would wait without a bound.
    if (ran.wait_for(kOperation_Bound) != std::future_status::ready || !ran.get()) {
        Reply unavailable;
        unavailable.outcome = Reply::Outcome::Unavailable;
        unavailable.error = "the instrument is not connected";
        return unavailable;
    }
    // Read only once the future is ready, when the loop has finished writing the reply.
    return state->second;
}

}  // namespace Kalmod
