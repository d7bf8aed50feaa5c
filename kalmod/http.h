// kalmod's HTTP routes: the store's rows and the instrument's state as JSON, CSV, Server-Sent
// Events and Prometheus text; the instrument's operations handed to the instrument loop. No
// line and no SQL here: everything comes through a Backend.
//
//   GET  /api/v1/status                         Backend::status()
//   GET  /api/v1/records?from=T&to=T[&step=S][&format=csv]
//                                               T: ISO 8601 UTC or Unix seconds; the last hour
//                                               by default; one entry a record, or with step
//                                               (seconds) one a bucket, with the disconnected
//                                               gaps in it counted
//   GET  /api/v1/stream                         SSE: `record` and `status` events, id: the row
//                                               id; Last-Event-ID replays from the store first
//   GET  /metrics                               Prometheus text, labelled with the serial number
//   GET  /api/v1/history?from=A&length=N|all    the instrument's memory, application/octet-stream
//   GET  /api/v1/config                         {"save_type", "data_save_address", "image"}: the
//                                               configuration memory read between records, the
//                                               256 bytes as hex
//   POST /api/v1/clock|config|key|off           only with control allowed and the bearer token
//
// Every error is JSON {"error": "..."} with a 4xx or 5xx status. A request whose Host is not
// this server's address, localhost or 127.0.0.1 (with or without the port) is refused: always
// for control, and for every request while listening on a loopback address, so that a web page
// cannot reach kalmod through a name that it rebinds to this host (DNS rebinding).
#ifndef KALMOD_HTTP_H
#define KALMOD_HTTP_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "feed.h"
#include "store.h"

namespace Kalmod {

// The instrument's gauges for /metrics that the store does not hold.
struct Gauges {
    bool up = false;     // connected, and its records arrive
    std::string serial;  // the label; "" before the first connection
    std::optional<double> batteryVolts;
};

// One instrument operation, checked for form by the routes, served by the instrument loop
// between records.
struct Operation {
    enum class Kind { SetClock, SetConfig, PressKey, PowerOff, ReadHistory, ReadConfig };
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
    // ReadHistory: from this address, so many bytes (none: to the end of the memory).
    std::uint32_t historyFrom = 0;
    std::optional<std::uint32_t> historyLength;
};

struct Reply {
    enum class Outcome {
        Done,         // 200 with result (or bytes, for history)
        Refused,      // 400: the instrument cannot do that
        Unavailable,  // 503: not connected, or the queue is full
        Failed,       // 502: the instrument did not answer as it should
    };
    Outcome outcome = Outcome::Done;
    std::string error;
    nlohmann::json result = nlohmann::json::object();
    std::string bytes;
};

// What the routes need; the instrument loop and the store stand behind it. Called from the
// server's threads, several at once.
class Backend {
public:
    virtual ~Backend() = default;
    virtual nlohmann::json status() = 0;  // the /api/v1/status object
    virtual Gauges gauges() = 0;
    virtual Store& reader() = 0;  // a reader connection: records, buckets, since, counters
    virtual Feed& feed() = 0;     // every row as it is stored
    virtual Reply operate(const Operation& operation) = 0;  // blocks until served
};

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (port() says which)
    bool allowControl = false;
    std::string token;  // the bearer token control needs (controlToken)
    std::size_t streamLimit = 64;
    std::chrono::seconds readTimeout{10};  // a client that sends nothing is dropped after it
    std::function<std::int64_t()> nowMs;   // the host clock (the default range); system's if empty
};

// DIR/control.token: read, or made when absent (32 bytes from /dev/urandom as hex, mode 0600).
// "" and the reason in error when it can be neither.
std::string controlToken(const std::string& dir, std::string& error);

class HttpServer {
public:
    HttpServer(Backend& backend, HttpOptions options);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves on a thread of its own; false and the reason in error.
    bool start(std::string& error);
    int port() const;
    // Ends the streams, stops serving and waits for the server's thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Kalmod

#endif
