// kalmod's HTTP server: libmicrohttpd's event loop on one thread owns every connection, each
// with a memory and a time limit; what the routes answer (routes.h) it sends, a long answer piece
// by piece as the client takes it, and a request that waits (an operation on the instrument, the
// stream between two rows) holds its connection suspended, not a thread.
//
// Limits, each what a client over it gets:
//   connections      kConnection_Limit at once, and kAddress_Limit from one address that is not
//                    loopback: further ones are closed as they come
//   request head     its request line within kIdle_Timeout of the connection's opening (or the end
//                    of its previous answer), its header fields within kHead_Timeout after that,
//                    however slowly they come: else closed, unanswered
//   idle             kIdle_Timeout without a byte either way while a body or an answer goes:
//                    closed
//   head size        what fits in kConnection_Memory with the rest of the connection: 431
//   body             kBody_Limit: 413 when Content-Length says so; a chunked body that passes it
//                    has its connection closed; control without the token: 401 before any body is
//                    read
// The listening socket is our own: no SO_REUSEPORT, so a second kalmod on the port fails to start
// instead of sharing the port's connections with the first.
#ifndef KALMOD_HTTP_H
#define KALMOD_HTTP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "control_token.h"

namespace Kalmod {

constexpr std::size_t kConnection_Limit = 2048;
constexpr std::size_t kAddress_Limit = 64;
constexpr std::size_t kConnection_Memory = 16 * 1024;
constexpr std::size_t kBody_Limit = 64 * 1024;
constexpr std::chrono::seconds kIdle_Timeout{10};
constexpr std::chrono::seconds kHead_Timeout{5};
constexpr int kListen_Backlog = 1024;
// One: a pool would wake each of its threads for every row of a stream spread over them.
constexpr unsigned kServer_Threads = 1;

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (port() says which)
    bool allowControl = false;
    // Host names the server answers to besides localhost, 127.0.0.1 and `host` (--allow-host).
    std::vector<std::string> allowedHosts;
    std::string token;  // the bearer token control and history need (controlToken)
    std::size_t streamLimit = 64;
    std::chrono::seconds idleTimeout = kIdle_Timeout;
    std::chrono::seconds headTimeout = kHead_Timeout;
    // How long an operation's client waits for the instrument before 504.
    std::chrono::milliseconds operationBound{120000};
    std::function<std::int64_t()> nowMs;  // the host clock (the default range); system's if empty
};

class HttpServer {
public:
    HttpServer(Backend& backend, HttpOptions options);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves; false and the reason in error ("cannot listen on ADDRESS:PORT: ...").
    bool start(std::string& error);
    int port() const;
    // Ends the streams and the operations' waits, stops serving and waits for the threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Kalmod

#endif
