// kalmod's routes: the store's rows and the instrument's state as JSON, CSV, Server-Sent Events
// and Prometheus text; the instrument's operations handed to the instrument loop. No socket and
// no SQL here: requests come from the server (http.h), everything else through a Backend.
//
//   GET  /api/v1/status                         Backend::status()
//   GET  /api/v1/records?from=T&to=T[&step=S][&format=csv][&limit=N][&cursor=C]
//                                               T: ISO 8601 UTC or Unix seconds; the last hour
//                                               by default; one entry a record, or with step
//                                               (seconds) one a bucket, with the disconnected
//                                               gaps in it counted. At most kRecords_Limit
//                                               records an answer: a range holding more is 400
//                                               unless limit is given; with limit, an answer
//                                               that leaves records out names where the next
//                                               one starts (next, and a Link header)
//   GET  /api/v1/stream                         SSE: `record` and `status` events, id: the row
//                                               id; Last-Event-ID replays from the store first
//   GET  /metrics                               Prometheus text, labelled with the serial number
//   GET  /api/v1/history?from=A&length=N|all    the instrument's memory, application/octet-stream;
//                                               with the token, one at a time
//   GET  /api/v1/config                         {"save_type", "data_save_address", "image"}: the
//                                               configuration memory as kalmod last read it
//   POST /api/v1/clock|config|key|off           only with control allowed and the bearer token
//
// Every error is JSON {"error": "..."} with a 4xx or 5xx status. A request whose Host is not
// this server's address, localhost, 127.0.0.1 or a name of --allow-host (with or without the
// port) is refused: always
// for control, and for every request while listening on a loopback address, so that a web page
// cannot reach kalmod through a name that it rebinds to this host (DNS rebinding).
#ifndef KALMOD_ROUTES_H
#define KALMOD_ROUTES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend.h"
#include "http.h"

namespace Kalmod {

constexpr std::size_t kRecords_Limit = 100000;

struct Request {
    std::string method;
    std::string path;
    // A query parameter or a header, as the client sent it (decoded), or none.
    std::function<std::optional<std::string>(const char* name)> query;
    std::function<std::optional<std::string>(const char* name)> header;
    std::string body;
};

// An answer's body made piece by piece as the client takes it.
class Producer {
public:
    static constexpr long kEnd = -1;
    static constexpr long kFailed = -2;  // the connection is dropped: the client sees it cut
    virtual ~Producer() = default;
    // Up to `max` bytes into `buffer`: how many; kEnd; kFailed; or 0 having called `suspend`:
    // nothing now, and the producer's wake comes when there is.
    virtual long produce(char* buffer, std::size_t max, const std::function<void()>& suspend) = 0;
};

struct Answer {
    int status = 200;
    std::string type;  // Content-Type
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const unsigned char* staticBody = nullptr;  // a page file, served as it is, with its size
    std::size_t staticSize = 0;
    // A live answer: its socket's send buffer is bounded, so that a client that stops reading
    // leaves what it did not take in the feed's backlog, where its limit applies, instead of in
    // megabytes of the kernel's memory.
    bool live = false;
    // Instead of a body: made with the wake of the answer's connection.
    std::function<std::unique_ptr<Producer>(std::function<void()> wake)> producer;
};

// An operation the answer waits for.
struct Waiting {
    Operation operation;
};

class Routes {
public:
    Routes(Backend& backend, const HttpOptions& options);

    // The port the server listens on, for the Host check.
    void listening(int port) { boundPort = port; }

    // On the request's head alone: the answer or the operation it waits for (an error, or what
    // a GET asks), or none when its body is to be read first.
    std::optional<std::variant<Answer, Waiting>> head(const Request& request);
    // A request with its body: the answer, or the operation it waits for.
    std::variant<Answer, Waiting> body(const Request& request);
    // An operation's answer.
    Answer operationAnswer(Operation::Kind kind, const Reply& reply);
    // An operation started by head() or body() has ended for good: finished, or cancelled
    // before it started.
    void operationEnded(Operation::Kind kind);
    // Stream answers not yet over.
    std::size_t streaming() const { return streams->load(); }

private:
    std::variant<Answer, Waiting> route(const Request& request);
    Answer records(const Request& request);
    Answer stream(const Request& request);
    std::optional<Answer> refusedHead(const Request& request, const char* allowed);
    bool tokenMatches(const Request& request) const;
    std::int64_t nowMs() const;

    Backend& backend;
    HttpOptions options;
    int boundPort = 0;
    std::atomic<bool> historyBusy{false};
    std::shared_ptr<std::atomic<std::size_t>> streams;
};

// An error answer: {"error": message}.
Answer errorAnswer(int status, const std::string& message);

}  // namespace Kalmod

#endif
