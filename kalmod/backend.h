// What kalmod's HTTP side asks of the rest of it: the instrument's state and gauges, the store's
// readers, the live feed, and operations for the instrument loop. Every call returns at once: the
// server's few threads serve every connection, so nothing here may wait for the line or a lock a
// query holds.
#ifndef KALMOD_BACKEND_H
#define KALMOD_BACKEND_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "feed.h"
#include "readers.h"
#include "store.h"

namespace Kalmod {

// The MQTT client's state (mqtt.h), for /api/v1/status and /metrics.
struct MqttStatus {
    bool connected = false;         // to the broker
    std::int64_t published = 0;     // rows the broker acknowledged since kalmod started
    std::int64_t backlogRows = 0;   // rows stored after the highest one acknowledged
    std::int64_t prunedUnsent = 0;  // rows removed by retention before they could be sent
    std::string lastError;          // "" when none since the last connect
};

// The values /metrics writes, kept in memory as the writer commits them.
struct Gauges {
    bool up = false;     // connected, and its records arrive
    std::string serial;  // the label; "" before the first connection
    std::optional<double> batteryVolts;
    Counters counters;
    std::optional<Record> lastRecord;  // the last record received, a gap included
    bool storeOk = true;               // the last append succeeded
    std::int64_t storeErrors = 0;      // appends that failed
    std::int64_t storePending = 0;     // rows waiting in memory for the store
    std::int64_t storeLost = 0;        // rows dropped from that queue when it was full
    std::optional<MqttStatus> mqtt{};  // with --mqtt
};

// One instrument operation, checked for form by the routes, served by the instrument loop
// between records.
struct Operation {
    enum class Kind { SetClock, SetConfig, PressKey, PowerOff, ReadHistory };
    Kind kind = Kind::SetClock;
    // SetClock: the host's time now, or date MMDDYY and time HHMMSS; utc: the host clock's UTC
    // rather than its local time (with now), or the given time is UTC.
    bool clockNow = false;
    std::string date;
    std::string time;
    bool utc = true;
    // SetConfig: what to change (at least one).
    std::optional<int> saveType;  // 0 off, 1 cps, 2 cpm, 3 cph
    std::optional<std::uint32_t> dataSaveAddress;
    // PressKey: 0-3.
    int key = 0;
    // ReadHistory: from this address, so many bytes (none: to the end of the memory); the
    // routes check that the range lies within the memory.
    std::uint32_t historyFrom = 0;
    std::optional<std::uint32_t> historyLength;
};

struct Reply {
    enum class Outcome {
        Done,         // 200 with result (or bytes, for history)
        Refused,      // 400: the instrument cannot do that
        Unavailable,  // 503: not connected, or kalmod stops
        Failed,       // 502: the instrument did not answer as it should
        TimedOut,     // 504: the operation did not finish in the time its client was given
    };
    Outcome outcome = Outcome::Done;
    std::string error;
    nlohmann::json result = nlohmann::json::object();
    std::string bytes;
};

// An operation handed to the instrument loop.
class Pending {
public:
    virtual ~Pending() = default;
    // When the client's time runs out. True: it had not started, it never will, and its
    // completion is never called. False: it has started (or finished), and its completion comes.
    virtual bool cancel() = 0;
};

using Completion = std::function<void(Reply)>;

class Backend {
public:
    virtual ~Backend() = default;
    // The /api/v1/status object, from memory.
    virtual nlohmann::json status() = 0;
    // What /metrics writes, from memory.
    virtual Gauges gauges() = 0;
    // The configuration memory as kalmod last read it (at connect and after each change it
    // made): Done with {"save_type", "data_save_address", "image"}, or Unavailable while the
    // instrument is not connected.
    virtual Reply configuration() = 0;
    // The store's readers, one a read.
    virtual ReaderPool& readers() = 0;
    // Every row as it is stored.
    virtual Feed& feed() = 0;
    // Queues `operation` for the instrument loop. `done` is called exactly once (unless
    // cancel() returned true): on the loop's thread when it ran, or on any thread with
    // Unavailable when it cannot run (not connected, the connection lost before its turn, the
    // loop stopping). Never blocks.
    virtual std::shared_ptr<Pending> operate(const Operation& operation, Completion done) = 0;
};

}  // namespace Kalmod

#endif
