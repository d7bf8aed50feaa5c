#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "log.h"
#include "requests.h"
#include "routes.h"

namespace Kalmod {

namespace {

using Clock = std::chrono::steady_clock;

// What the server asks of an answer's producer at a time.
constexpr std::size_t kProduce_Block = 16 * 1024;
constexpr int kLive_Send_Buffer = 256 * 1024;
// How often the server's clock looks at the heads' and the operations' deadlines.
constexpr std::chrono::milliseconds kTick{250};
// How long a stop waits for the streams' and the operations' last answers to go out.
constexpr std::chrono::milliseconds kStop_Grace{2000};

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

bool loopbackAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            return a.s6_addr[12] == 127;
        }
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// A refusal of a client over one of the limits; a log line a minute at most for each kind.
enum class Refusal {
    Connections,
    PerAddress,
    HeadSize,
    BodySize,
    HeadTime,
    LineTime,
    Token,
    Forbidden
};
constexpr std::size_t kRefusal_Kinds = 8;
constexpr std::chrono::minutes kRefusal_Line_Every{1};

// The line for `count` refusals of a kind, the last of `from`; `first`: the first of its kind.
std::string refusalText(Refusal kind, std::uint64_t count, const std::string& from, bool first,
                        const HttpOptions& o) {
    const std::string n = std::to_string(count);
    const std::string tail =
        first ? "; more of these are told of once a minute at most" : " since the last such line";
    if (kind == Refusal::Connections) {
        return "reached the limit of " + std::to_string(kConnection_Limit) + " open connections (" +
               n + (count == 1 ? " time" : " times") + ", the last with one from " + from +
               "): new connections wait unserved until others close" + tail;
    }
    const char* verb = "refused";
    const char* noun = "request";
    std::string why;
    switch (kind) {
        case Refusal::PerAddress:
            noun = "connection";
            why = "over the limit of " + std::to_string(kAddress_Limit) +
                  " open from one address (loopback excepted)";
            break;
        case Refusal::HeadSize:
            why = "whose head did not fit in " + std::to_string(kConnection_Memory / 1024) +
                  " KiB (431)";
            break;
        case Refusal::BodySize:
            why = "with a body over " + std::to_string(kBody_Limit / 1024) + " KiB (413)";
            break;
        case Refusal::Token:
            why = "without the control token, or with a wrong one (401)";
            break;
        case Refusal::Forbidden:
            why = "for a Host kalmod does not serve, or for control kalmod does not allow (403)";
            break;
        case Refusal::HeadTime:
            verb = "closed";
            noun = "connection";
            why = "whose request head had not ended " + std::to_string(o.headTimeout.count()) +
                  " s after its request line";
            break;
        case Refusal::LineTime:
        case Refusal::Connections:
            verb = "closed";
            noun = "connection";
            why = "that sent no request line within " + std::to_string(o.idleTimeout.count()) +
                  " s of opening";
            break;
    }
    return std::string(verb) + " " + n + " " + noun + (count == 1 ? " " : "s ") + why +
           (count == 1 ? ", from " : ", the last from ") + from + tail;
}

// Says the operations as the log names them.
std::string operationText(const Operation& op) {
    switch (op.kind) {
        case Operation::Kind::SetClock:
            return op.clockNow ? "clock set to the host's time" : "clock set";
        case Operation::Kind::SetConfig:
            return "configuration set";
        case Operation::Kind::PressKey:
            return "key " + std::to_string(op.key) + " pressed";
        case Operation::Kind::PowerOff:
            return "power off";
        case Operation::Kind::ReadHistory:
            break;
    }
    return "history read" +
           (op.historyLength ? " of " + std::to_string(*op.historyLength) + " bytes" : "") +
           " from " + std::to_string(op.historyFrom) + (op.historyLength ? "" : " to the end");
}

// A connection as the server's clock sees it, from its opening to its closing.
struct Track {
    int socket = -1;
    std::string client;              // its address, as the log names it
    std::string address;             // not loopback: what counts towards the limit for one address
    Clock::time_point waitingSince;  // for a request line
    std::optional<Clock::time_point> lineAt;  // a request line came; its head has not ended
    bool inRequest = false;                   // its head has ended; until the answer is sent
    bool shut = false;
    bool served = false;  // a request of it has been answered: a wait after it is keep-alive
};

// An operation a request waits for, shared by the request, the instrument loop's completion and
// the server's clock.
struct OperationWait {
    std::mutex mu;
    MHD_Connection* connection = nullptr;  // none once the request is over
    Operation::Kind kind = Operation::Kind::SetClock;
    std::string what;  // the operation and who asked, for the log
    std::string client;
    std::shared_ptr<Pending> pending;
    std::optional<Reply> reply;
    bool suspended = false;
    bool answered = false;  // the client has its answer (or is gone): a late completion is dropped
    bool ended = false;     // the routes were told that the operation has ended
    bool cancelling = false;
    Clock::time_point deadline;
};

struct RequestState {
    bool started = false;
    // What the head asked for, given once the whole request is in: an answer queued earlier
    // than that closes the connection, so only a refusal is sent so early.
    std::optional<std::variant<Answer, Waiting>> next;
    std::size_t ignored = 0;  // body bytes of a request that takes none
    std::string body;
    std::string method;  // for the log's debug lines
    std::string uri;
    std::shared_ptr<OperationWait> wait;
};

struct Produced {
    std::unique_ptr<Producer> producer;
    MHD_Connection* connection = nullptr;
};

}  // namespace

struct HttpServer::Impl {
    Impl(Backend& backend, HttpOptions options)
        : backend(backend), options(std::move(options)), routes(backend, this->options) {}

    Backend& backend;
    HttpOptions options;
    Routes routes;
    MHD_Daemon* daemon = nullptr;
    int listenSocket = -1;
    int boundPort = -1;

    std::mutex mu;  // tracks, perAddress, waits, stopping
    std::condition_variable tick;
    std::set<Track*> tracks;
    std::map<std::string, std::size_t> perAddress;
    std::set<std::shared_ptr<OperationWait>> waits;
    bool stopping = false;
    std::thread clock;
    std::array<Log::Throttle, kRefusal_Kinds> refusals{
        Log::Throttle(kRefusal_Line_Every), Log::Throttle(kRefusal_Line_Every),
        Log::Throttle(kRefusal_Line_Every), Log::Throttle(kRefusal_Line_Every),
        Log::Throttle(kRefusal_Line_Every), Log::Throttle(kRefusal_Line_Every),
        Log::Throttle(kRefusal_Line_Every), Log::Throttle(kRefusal_Line_Every)};
    std::array<std::string, kRefusal_Kinds> refusedLast;  // the address refused last
    std::array<bool, kRefusal_Kinds> refusalTold{};

    // With mu held: one more refused, and the line it is worth now ("" while it waits).
    std::string refusedLocked(Refusal kind, const std::string& from);
    // With mu held: the lines of the refusals that waited and are due now.
    std::vector<std::string> refusalsDueLocked();
    std::string refusalLine(Refusal kind, std::uint64_t count);
    void refused(Refusal kind, const std::string& from);

    bool listen(std::string& error);
    void runClock();
    void endOperation(OperationWait& w);
    // The operation's outcome as the log tells it, with who asked.
    static void logOutcome(const OperationWait& w, const Reply& reply);
    MHD_Result act(MHD_Connection* c, RequestState& r, std::variant<Answer, Waiting> what);
    MHD_Result queue(MHD_Connection* c, Answer answer);
    MHD_Result start(MHD_Connection* c, RequestState& r, const Operation& operation);
    Request request(MHD_Connection* c, const char* url, const char* method);

    static Track* trackOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Track*>(info->socket_context) : nullptr;
    }

    static MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t);
    static void onConnection(void* cls, MHD_Connection* c, void** context,
                             MHD_ConnectionNotificationCode code);
    static void* onRequestLine(void* cls, const char* uri, MHD_Connection* c);
    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* upload, std::size_t* uploadSize,
                                void** context);
    static void onCompleted(void* cls, MHD_Connection* c, void** context,
                            MHD_RequestTerminationCode code);
    static ssize_t onProduce(void* cls, std::uint64_t pos, char* buffer, std::size_t max);
    static void onProducedFree(void* cls);
};

std::string HttpServer::Impl::refusalLine(Refusal kind, std::uint64_t count) {
    const auto k = static_cast<std::size_t>(kind);
    const std::string from = refusedLast[k].empty() ? "an unknown address" : refusedLast[k];
    const bool first = !std::exchange(refusalTold[k], true);
    return refusalText(kind, count, from, first, options);
}

std::string HttpServer::Impl::refusedLocked(Refusal kind, const std::string& from) {
    const auto k = static_cast<std::size_t>(kind);
    refusedLast[k] = from;
    const std::uint64_t count = refusals[k].add(Clock::now());
    return count != 0 ? refusalLine(kind, count) : "";
}

std::vector<std::string> HttpServer::Impl::refusalsDueLocked() {
    std::vector<std::string> lines;
    const Clock::time_point now = Clock::now();
    for (std::size_t k = 0; k < kRefusal_Kinds; ++k) {
        if (const std::uint64_t count = refusals[k].due(now); count != 0) {
            lines.push_back(refusalLine(static_cast<Refusal>(k), count));
        }
    }
    return lines;
}

void HttpServer::Impl::refused(Refusal kind, const std::string& from) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mu);
        line = refusedLocked(kind, from);
    }
    if (!line.empty()) {
        Log::warning(line);
    }
}

bool HttpServer::Impl::listen(std::string& error) {
    const std::string where = urlHost(options.host) + ":" + std::to_string(options.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int resolved = ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(),
                                       port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = "cannot listen on " + where + ": " + ::gai_strerror(resolved);
        return false;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int saved = errno;
    // SO_REUSEADDR only: a restarted kalmod binds past the old connections' TIME_WAIT, and a
    // second one cannot share a port in use (that would be SO_REUSEPORT).
    const int on = 1;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
            ::listen(fd, kListen_Backlog) != 0) {
            saved = errno;
            ::close(fd);
            fd = -1;
        }
    }
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + where + ": " + std::strerror(saved);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenSocket = fd;
    return true;
}

MHD_Result HttpServer::Impl::onAccept(void* cls, const sockaddr* address, socklen_t) {
    Impl& s = *static_cast<Impl*>(cls);
    if (loopbackAddress(address)) {
        return MHD_YES;
    }
    const std::string from = addressText(address);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        const auto n = s.perAddress.find(from);
        if (n == s.perAddress.end() || n->second < kAddress_Limit) {
            return MHD_YES;
        }
        line = s.refusedLocked(Refusal::PerAddress, from);
    }
    if (!line.empty()) {
        Log::warning(line);
    }
    return MHD_NO;
}

void HttpServer::Impl::onConnection(void* cls, MHD_Connection* c, void** context,
                                    MHD_ConnectionNotificationCode code) {
    Impl& s = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* t = new Track;
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* from =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        t->socket = fd != nullptr ? fd->connect_fd : -1;
        t->client = from != nullptr ? addressText(from->client_addr) : "";
        t->address = from != nullptr && !loopbackAddress(from->client_addr) ? t->client : "";
        t->waitingSince = Clock::now();
        std::string line;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.tracks.insert(t);
            s.tick.notify_all();
            if (!t->address.empty()) {
                ++s.perAddress[t->address];
            }
            // At the limit the library takes no connection until one closes: the next ones
            // wait in the listening socket's backlog, unserved, and are never seen here.
            if (s.tracks.size() >= kConnection_Limit) {
                line = s.refusedLocked(Refusal::Connections, t->client);
            }
        }
        *context = t;
        if (!line.empty()) {
            Log::warning(line);
        }
        return;
    }
    auto* t = static_cast<Track*>(*context);
    if (t == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.tracks.erase(t);
        if (!t->address.empty() && --s.perAddress[t->address] == 0) {
            s.perAddress.erase(t->address);
        }
    }
    delete t;
    *context = nullptr;
}

void* HttpServer::Impl::onRequestLine(void* cls, const char* uri, MHD_Connection* c) {
    Impl& s = *static_cast<Impl*>(cls);
    if (Track* t = trackOf(c)) {
        std::lock_guard<std::mutex> lock(s.mu);
        t->lineAt = Clock::now();
    }
    auto* r = new RequestState;
    if (Log::shows(Log::Level::Debug) && uri != nullptr) {
        r->uri = uri;
    }
    return r;
}

void HttpServer::Impl::onCompleted(void* cls, MHD_Connection* c, void** context,
                                   MHD_RequestTerminationCode) {
    Impl& s = *static_cast<Impl*>(cls);
    auto* r = static_cast<RequestState*>(*context);
    *context = nullptr;
    const MHD_ConnectionInfo* answered =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_HTTP_STATUS);
    const unsigned status = answered != nullptr ? answered->http_status : 0;
    const Track* track = trackOf(c);
    const std::string client = track != nullptr ? track->client : "";
    // The library answers a head that does not fit itself, before any route sees it.
    if (status == MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE || status == MHD_HTTP_URI_TOO_LONG ||
        (status == MHD_HTTP_CONTENT_TOO_LARGE && (r == nullptr || !r->started))) {
        s.refused(Refusal::HeadSize, client);
    } else if (status == MHD_HTTP_CONTENT_TOO_LARGE) {
        s.refused(Refusal::BodySize, client);
    } else if (status == MHD_HTTP_UNAUTHORIZED) {
        s.refused(Refusal::Token, client);
    } else if (status == MHD_HTTP_FORBIDDEN) {
        s.refused(Refusal::Forbidden, client);
    }
    if (r != nullptr && Log::shows(Log::Level::Debug)) {
        Log::debug(client + " " + (r->method.empty() ? "-" : r->method) + " " + r->uri + ": " +
                   (status != 0 ? std::to_string(status) : "no answer"));
    }
    std::shared_ptr<OperationWait> w = r != nullptr ? r->wait : nullptr;
    // An operation the request asked for and never started (its client went first).
    if (r != nullptr && r->next && std::holds_alternative<Waiting>(*r->next)) {
        s.routes.operationEnded(std::get<Waiting>(*r->next).operation.kind);
    }
    if (w) {
        std::lock_guard<std::mutex> lock(w->mu);
        w->connection = nullptr;
        w->answered = true;
        // The operation's completion holds the wait: the wait lets the operation go.
        w->pending.reset();
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (w) {
            s.waits.erase(w);
        }
        if (Track* t = trackOf(c)) {
            t->inRequest = false;
            t->lineAt.reset();
            t->waitingSince = Clock::now();
            t->served = true;
        }
    }
    delete r;
}

Request HttpServer::Impl::request(MHD_Connection* c, const char* url, const char* method) {
    Request r;
    r.method = method;
    r.path = url;
    r.query = [c](const char* name) -> std::optional<std::string> {
        const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    };
    r.header = [c](const char* name) -> std::optional<std::string> {
        const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    };
    return r;
}

MHD_Result HttpServer::Impl::onRequest(void* cls, MHD_Connection* c, const char* url,
                                       const char* method, const char*, const char* upload,
                                       std::size_t* uploadSize, void** context) {
    Impl& s = *static_cast<Impl*>(cls);
    auto* r = static_cast<RequestState*>(*context);
    if (r == nullptr) {
        r = new RequestState;
        *context = r;
    }
    if (!r->started) {
        r->started = true;
        if (Log::shows(Log::Level::Debug)) {
            r->method = method;
        }
        if (Track* t = trackOf(c)) {
            std::lock_guard<std::mutex> lock(s.mu);
            t->inRequest = true;
            t->lineAt.reset();
        }
        const Request head = s.request(c, url, method);
        r->next = s.routes.head(head);
        // A refusal of a request with a body goes at once, and its body is never read.
        if (r->next && std::holds_alternative<Answer>(*r->next) &&
            std::get<Answer>(*r->next).status >= 400 &&
            (head.header("Content-Length").value_or("0") != "0" ||
             head.header("Transfer-Encoding"))) {
            std::variant<Answer, Waiting> now = std::move(*r->next);
            r->next.reset();
            return s.act(c, *r, std::move(now));
        }
        return MHD_YES;
    }
    if (r->wait) {
        // Resumed: the operation has its reply.
        std::optional<Reply> reply;
        {
            std::lock_guard<std::mutex> lock(r->wait->mu);
            reply = r->wait->reply;
            r->wait->answered = true;
        }
        if (!reply) {
            return MHD_NO;
        }
        return s.queue(c, s.routes.operationAnswer(r->wait->kind, *reply));
    }
    if (*uploadSize > 0) {
        // A chunked body says nothing of its size beforehand: past the limit its connection
        // goes, since an answer cannot be sent in the middle of a body.
        const std::size_t had = r->next ? r->ignored : r->body.size();
        if (had + *uploadSize > kBody_Limit) {
            const Track* t = trackOf(c);
            s.refused(Refusal::BodySize, t != nullptr ? t->client : "");
            return MHD_NO;
        }
        if (r->next) {
            r->ignored += *uploadSize;
        } else {
            r->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (r->next) {
        std::variant<Answer, Waiting> now = std::move(*r->next);
        r->next.reset();
        return s.act(c, *r, std::move(now));
    }
    Request whole = s.request(c, url, method);
    whole.body = std::move(r->body);
    return s.act(c, *r, s.routes.body(whole));
}

MHD_Result HttpServer::Impl::act(MHD_Connection* c, RequestState& r,
                                 std::variant<Answer, Waiting> what) {
    if (std::holds_alternative<Waiting>(what)) {
        return start(c, r, std::get<Waiting>(what).operation);
    }
    return queue(c, std::get<Answer>(std::move(what)));
}

MHD_Result HttpServer::Impl::start(MHD_Connection* c, RequestState& r, const Operation& operation) {
    auto w = std::make_shared<OperationWait>();
    w->connection = c;
    w->kind = operation.kind;
    w->what = operationText(operation);
    if (const Track* t = trackOf(c)) {
        w->client = t->client;
    }
    w->deadline = Clock::now() + options.operationBound;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) {
            routes.operationEnded(operation.kind);
            return queue(c, errorAnswer(503, "kalmod is stopping"));
        }
        waits.insert(w);
    }
    r.wait = w;
    std::shared_ptr<Pending> pending = backend.operate(operation, [this, w](Reply reply) {
        std::lock_guard<std::mutex> lock(w->mu);
        logOutcome(*w, reply);
        endOperation(*w);
        if (w->answered || w->reply) {
            return;
        }
        w->reply = std::move(reply);
        if (w->suspended && w->connection != nullptr) {
            w->suspended = false;
            MHD_resume_connection(w->connection);
        }
    });
    std::unique_lock<std::mutex> lock(w->mu);
    w->pending = std::move(pending);
    if (w->reply) {
        // Answered before it was queued (not connected): at once.
        const Reply reply = *w->reply;
        w->answered = true;
        lock.unlock();
        return queue(c, routes.operationAnswer(w->kind, reply));
    }
    // The connection waits for the completion, holding no thread.
    w->suspended = true;
    MHD_suspend_connection(c);
    return MHD_YES;
}

void HttpServer::Impl::logOutcome(const OperationWait& w, const Reply& reply) {
    const std::string asked = w.what + ", asked by " + (w.client.empty() ? "a client" : w.client);
    if (reply.outcome != Reply::Outcome::Done) {
        Log::warning(asked + " failed: " + reply.error);
        return;
    }
    std::string done = "done";
    if (const auto m = reply.result.find("message");
        m != reply.result.end() && m->is_string() && !m->get<std::string>().empty()) {
        done = m->get<std::string>();
    } else if (w.kind == Operation::Kind::ReadHistory) {
        done = "done, " + std::to_string(reply.bytes.size()) + " bytes";
    }
    Log::info(asked + ": " + done);
}

// With the wait's lock held.
void HttpServer::Impl::endOperation(OperationWait& w) {
    if (!w.ended) {
        w.ended = true;
        routes.operationEnded(w.kind);
    }
}

MHD_Result HttpServer::Impl::queue(MHD_Connection* c, Answer answer) {
    MHD_Response* response = nullptr;
    if (answer.live) {
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (fd != nullptr) {
            ::setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &kLive_Send_Buffer,
                         sizeof kLive_Send_Buffer);
        }
    }
    if (answer.producer) {
        auto* produced = new Produced;
        produced->connection = c;
        // The feed wakes a stream only while its connection is suspended.
        produced->producer = answer.producer([c] { MHD_resume_connection(c); });
        response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kProduce_Block, &Impl::onProduce, produced, &Impl::onProducedFree);
        if (response == nullptr) {
            delete produced;
        }
    } else if (answer.staticBody != nullptr) {
        response = MHD_create_response_from_buffer(answer.staticSize,
                                                   const_cast<unsigned char*>(answer.staticBody),
                                                   MHD_RESPMEM_PERSISTENT);
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) {
        return MHD_NO;
    }
    if (!answer.type.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
    }
    // No answer is to be read as another type than it says, a JSON body as a script least.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

ssize_t HttpServer::Impl::onProduce(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto* p = static_cast<Produced*>(cls);
    MHD_Connection* c = p->connection;
    const long n = p->producer->produce(buffer, max, [c] { MHD_suspend_connection(c); });
    if (n == Producer::kEnd) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (n < 0) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return static_cast<ssize_t>(n);
}

void HttpServer::Impl::onProducedFree(void* cls) {
    delete static_cast<Produced*>(cls);
}

void HttpServer::Impl::runClock() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        if (tracks.empty() && waits.empty()) {
            // No connection to time: asleep until one comes, not woken four times a second
            // for nothing beside the records.
            tick.wait(lock, [this] { return stopping || !tracks.empty() || !waits.empty(); });
        } else {
            tick.wait_for(lock, kTick);
        }
        const Clock::time_point now = Clock::now();
        std::vector<std::string> lines;
        // A head that has not ended in time, however slowly it comes: the connection is ended
        // as its client would end it; the library sees it closed and lets it go.
        for (Track* t : tracks) {
            if (t->inRequest || t->shut || t->socket < 0) {
                continue;
            }
            const bool late = t->lineAt ? now - *t->lineAt > options.headTimeout
                                        : now - t->waitingSince > options.idleTimeout;
            if (late) {
                ::shutdown(t->socket, SHUT_RDWR);
                t->shut = true;
                // An idle keep-alive connection is ended as any server ends one: no refusal.
                if (t->lineAt || !t->served) {
                    lines.push_back(refusedLocked(t->lineAt ? Refusal::HeadTime : Refusal::LineTime,
                                                  t->client));
                }
            }
        }
        for (std::string& line : refusalsDueLocked()) {
            lines.push_back(std::move(line));
        }
        std::vector<std::pair<std::shared_ptr<OperationWait>, std::shared_ptr<Pending>>> due;
        for (const std::shared_ptr<OperationWait>& w : waits) {
            std::lock_guard<std::mutex> wl(w->mu);
            if (w->suspended && !w->reply && !w->cancelling && now >= w->deadline) {
                w->cancelling = true;
                due.emplace_back(w, w->pending);
            }
        }
        lock.unlock();
        for (const std::string& line : lines) {
            if (!line.empty()) {
                Log::warning(line);
            }
        }
        for (const auto& [w, pending] : due) {
            // Outside the wait's lock: cancelling takes the instrument loop's.
            const bool cancelled = pending && pending->cancel();
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(options.operationBound).count();
            std::lock_guard<std::mutex> wl(w->mu);
            if (cancelled) {
                endOperation(*w);
                Log::warning(w->what + ", asked by " + w->client +
                             ", timed out: the instrument did not come to it within " +
                             std::to_string(seconds) + " s; it was not sent");
            }
            if (w->reply) {
                continue;  // completed meanwhile
            }
            Reply late;
            late.outcome = Reply::Outcome::TimedOut;
            late.error = cancelled
                             ? "timed out: the instrument did not come to this operation within " +
                                   std::to_string(seconds) + " s; it was not sent and will not be"
                             : "timed out after " + std::to_string(seconds) +
                                   " s: the operation is still running on the instrument";
            w->reply = late;
            if (w->suspended && w->connection != nullptr) {
                w->suspended = false;
                MHD_resume_connection(w->connection);
            }
        }
        lock.lock();
    }
}

HttpServer::HttpServer(Backend& backend, HttpOptions options)
    : impl(new Impl(backend, std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
    if (impl->listenSocket >= 0) {
        ::close(impl->listenSocket);
    }
}

bool HttpServer::start(std::string& error) {
    if (!impl->listen(error)) {
        return false;
    }
    impl->routes.listening(impl->boundPort);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (impl->options.host.find(':') != std::string::npos) {
        flags |= MHD_USE_IPv6;
    }
    impl->daemon = MHD_start_daemon(
        flags, 0, &Impl::onAccept, impl.get(), &Impl::onRequest, impl.get(),
        MHD_OPTION_LISTEN_SOCKET, impl->listenSocket, MHD_OPTION_THREAD_POOL_SIZE, kServer_Threads,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kConnection_Limit),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnection_Memory, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(impl->options.idleTimeout.count()), MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::onCompleted, impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection,
        impl.get(), MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, impl.get(), MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        error = "cannot serve on port " + std::to_string(impl->boundPort) +
                ": the HTTP library would not start";
        return false;
    }
    impl->clock = std::thread([this] { impl->runClock(); });
    return true;
}

int HttpServer::port() const {
    return impl->boundPort;
}

void HttpServer::stop() {
    if (impl->daemon == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl->mu);
        impl->stopping = true;
        impl->tick.notify_all();
        // No connection may stay suspended when the library stops.
        for (const std::shared_ptr<OperationWait>& w : impl->waits) {
            std::lock_guard<std::mutex> wl(w->mu);
            if (!w->reply) {
                Reply stops;
                stops.outcome = Reply::Outcome::Unavailable;
                stops.error = "kalmod is stopping";
                w->reply = stops;
            }
            if (w->suspended && w->connection != nullptr) {
                w->suspended = false;
                MHD_resume_connection(w->connection);
            }
        }
    }
    if (impl->clock.joinable()) {
        impl->clock.join();
    }
    // No new connection from here; every stream ends after what was queued for it, and the
    // answers that end them go out before the library closes what is left.
    MHD_quiesce_daemon(impl->daemon);
    impl->backend.feed().close();
    const Clock::time_point until = Clock::now() + kStop_Grace;
    while (Clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(impl->mu);
            if (impl->waits.empty() && impl->routes.streaming() == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MHD_stop_daemon(impl->daemon);
    impl->daemon = nullptr;
}

}  // namespace Kalmod
