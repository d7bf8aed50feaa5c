/*
 * Answers HTTP requests for records, metrics, settings, the live stream and the dashboard, and
 * passes control requests on to the instrument. Each request first meets the Host check; its
 * handler then turns parameters or body into numbers or an Operation, asks the Backend and writes
 * the answer. Bad input is thrown as HttpError at the point where it is found, and one exception
 * handler makes the JSON error of it. A stream request hands a copy of its socket to the backend's
 * feed and waits. Routes are installed on construction, start() binds before it listens, and
 * stop() closes the feed before the server.
 */
#include "http.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "json.h"
#include "times.h"
#include "web_assets.h"

namespace Kalmod {

namespace {

// The error handler's text for status 413 names this size, so change the two together.
constexpr std::size_t kBody_Limit = 64 * 1024;
constexpr std::int64_t kHour_Ms = 3600000;
// A range of single records longer than this would build hundreds of megabytes of text.
constexpr std::int64_t kRecords_Span_Limit_Ms = 32LL * 86400000;
constexpr std::int64_t kBucket_Limit = 1000000;
// Random bytes, not characters: written in hex, a new token is 64 characters long.
constexpr std::size_t kToken_Bytes = 32;
// Above the stream limit, so that full streams leave threads for the rest of the API.
constexpr std::size_t kSpare_Threads = 16;

// The dashboard runs only this origin's files: no inline script or style, nothing from elsewhere.
constexpr const char* kContent_Security_Policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Thrown by the handlers and their helpers to end a request with this status and message. It does
// not derive from std::exception, so the exception handler has a catch of its own for it.
struct HttpError {
    int status;
    std::string message;
};

// The body it sets is never empty, which is how the server's error handler knows that an answer
// has already been written and leaves it alone.
void sendError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(jsonText(nlohmann::json{{"error", message}}) + "\n", "application/json");
}

void sendJson(httplib::Response& res, const nlohmann::json& body) {
    res.set_content(jsonText(body) + "\n", "application/json");
}

// Judges by spelling and looks no name up. It is asked about the configured listening address, not
// about the client's.
bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, so the time says nothing about where they differ.
    const std::size_t n = std::max(a.size(), b.size());
    // A difference in length is noted at the start, because the shorter text is read as if filled
    // up with zero bytes: "ab" and "ab" followed by a zero byte would otherwise come out equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// Tells a missing parameter (nullopt) from an empty one (""). So `step=` is refused as a bad
// number and is not taken as a request without a step.
std::optional<std::string> param(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) {
        return std::nullopt;
    }
    return req.get_param_value(name);
}

// `otherwise` stands in only for a parameter that is missing. One that is there but cannot be read
// is an error, so a mistyped time never turns silently into the default range. The result is in
// milliseconds.
std::int64_t timeParam(const httplib::Request& req, const char* name, std::int64_t otherwise) {
    const auto text = param(req, name);
    if (!text) {
        return otherwise;
    }
    const auto ms = parseTime(*text);
    if (!ms) {
        throw HttpError{400, std::string("bad parameter ") + name + ": '" + *text +
                                 "' is neither ISO 8601 UTC (2026-12-20T10:00:00Z) nor Unix "
                                 "seconds"};
    }
    return *ms;
}

// A whole number in [low, high], decimal or 0x hex.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t low,
                                        std::int64_t high) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    // Checked before std::stoll, which would also take a sign or leading spaces and would throw on
    // overflow. Twelve digits fit easily: in hex they are 48 bits. "0x1F" leaves "1F" and gives
    // 31, while "0x" leaves nothing and is refused.
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos) {
        return std::nullopt;
    }
    const std::int64_t v = std::stoll(digits, nullptr, hex ? 16 : 10);
    if (v < low || v > high) {
        return std::nullopt;
    }
    return v;
}

// A JSON member that is a whole number in [low, high], or a string of one.
std::optional<std::int64_t> numberMember(const nlohmann::json& v, std::int64_t low,
                                         std::int64_t high) {
    // A JSON number with a fraction part, even 3.0, is not an integer to the library and ends up
    // refused. A string goes through wholeNumber(), so "0x10" is 16.
    if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        return n >= low && n <= high ? std::optional<std::int64_t>(n) : std::nullopt;
    }
    if (v.is_string()) {
        return wholeNumber(v.get<std::string>(), low, high);
    }
    return std::nullopt;
}

// Only strings pass, since a JSON number cannot carry the leading zeros that dates and times need,
// as in "010226".
bool allDigits(const nlohmann::json& v, std::size_t count) {
    if (!v.is_string()) {
        return false;
    }
    const std::string s = v.get<std::string>();
    return s.size() == count && s.find_first_not_of("0123456789") == std::string::npos;
}

// The position in `kNames` is the value itself, so the order matters: "cpm" gives 2, and so does
// the number 2. Anything else gives -1, which configOperation() turns into an error.
int saveTypeNamed(const nlohmann::json& v) {
    static const char* const kNames[] = {"off", "cps", "cpm", "cph"};
    if (v.is_string()) {
        for (int i = 0; i < 4; ++i) {
            if (v.get<std::string>() == kNames[i]) {
                return i;
            }
        }
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 3) {
        return static_cast<int>(v.get<std::int64_t>());
    }
    return -1;
}

// An empty body counts as an empty object, so a request that needs no members, such as power off,
// can be sent without one. The last argument of parse() turns its exceptions off: broken JSON
// gives a discarded value, which is not an object and is refused with the same message as an array
// or a number.
nlohmann::json bodyObject(const httplib::Request& req) {
    const nlohmann::json body =
        nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) {
        throw HttpError{400, "bad body: a JSON object is expected"};
    }
    return body;
}

// Takes either a date with a time or {"time": "now"}; `utc` is read first because it applies to
// both. Nothing is filled in for a missing half.
Operation clockOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::SetClock;
    if (body.contains("utc")) {
        if (!body["utc"].is_boolean()) {
            throw HttpError{400, "bad member utc: true or false"};
        }
        op.utc = body["utc"].get<bool>();
    }
    // "now" together with a date does not match here. It falls through to the checks below, where
    // "now" fails as a time of six digits.
    if (body.contains("time") && body["time"] == "now" && !body.contains("date")) {
        op.clockNow = true;
        return op;
    }
    if (!body.contains("date") || !allDigits(body["date"], 6)) {
        throw HttpError{400, "bad member date: MMDDYY, six digits (or {\"time\": \"now\"})"};
    }
    if (!body.contains("time") || !allDigits(body["time"], 6)) {
        throw HttpError{400, "bad member time: HHMMSS, six digits, or \"now\" without a date"};
    }
    op.date = body["date"].get<std::string>();
    op.time = body["time"].get<std::string>();
    // The digit checks above make these cuts and conversions sure to succeed: "123126" gives month
    // 12 and day 31.
    const int month = std::stoi(op.date.substr(0, 2)), day = std::stoi(op.date.substr(2, 2));
    const int hour = std::stoi(op.time.substr(0, 2)), minute = std::stoi(op.time.substr(2, 2));
    const int second = std::stoi(op.time.substr(4, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        throw HttpError{400, "bad member date: no such month or day in " + op.date};
    }
    if (hour > 23 || minute > 59 || second > 59) {
        throw HttpError{400, "bad member time: no such time of day as " + op.time};
    }
    return op;
}

// Either member may come alone, and the other then stays unset in the Operation. A body with
// neither is refused, as there would be nothing to change.
Operation configOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::SetConfig;
    if (body.contains("save_type")) {
        const int t = saveTypeNamed(body["save_type"]);
        if (t < 0) {
            throw HttpError{400, "bad member save_type: off, cps, cpm, cph (or 0-3)"};
        }
        op.saveType = t;
    }
    if (body.contains("data_save_address")) {
        const auto a = numberMember(body["data_save_address"], 0, 0xffffff);
        if (!a) {
            throw HttpError{400,
                            "bad member data_save_address: 0 to 0xffffff, a number or a string"};
        }
        op.dataSaveAddress = static_cast<std::uint32_t>(*a);
    }
    if (!op.saveType && !op.dataSaveAddress) {
        throw HttpError{400, "missing member: save_type or data_save_address"};
    }
    return op;
}

Operation keyOperation(const nlohmann::json& body) {
    Operation op;
    op.kind = Operation::Kind::PressKey;
    const auto key = body.contains("key") ? numberMember(body["key"], 0, 3) : std::nullopt;
    // numberMember() would also take the string "2", so the type is tested again to keep the key a
    // JSON number. With no such member `!key` is already true and body["key"] is not evaluated,
    // which matters because looking up a missing member of a const object is undefined.
    if (!key || !body["key"].is_number_integer()) {
        throw HttpError{400, "bad member key: 0, 1, 2 or 3"};
    }
    op.key = static_cast<int>(*key);
    return op;
}

// A refused operation is put down to the request (400). The other two failures lie behind this
// server: 503 when the instrument cannot be used now, 502 when the operation was tried and failed.
// The 500 at the end serves only a value outside the cases.
int statusOf(Reply::Outcome outcome) {
    switch (outcome) {
        case Reply::Outcome::Done:
            return 200;
        case Reply::Outcome::Refused:
            return 400;
        case Reply::Outcome::Unavailable:
            return 503;
        case Reply::Outcome::Failed:
            return 502;
    }
    return 500;
}

// Escapes what would break a label in the Prometheus text format: a quote would end the value
// early and a line break would end the sample. So a"b becomes a\"b.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// `label` comes complete with its braces and is pasted in as it is. The HELP and TYPE lines are
// written even when there is no value.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& label, const std::optional<std::string>& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    // Unknown values are left out rather than written as a number nobody measured.
    if (value) {
        out += std::string(name) + label + " " + *value + "\n";
    }
}

std::string number(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void sendWebFile(httplib::Response& res, const WebFile& file) {
    res.set_header("Content-Security-Policy", kContent_Security_Policy);
    // A new kalmod may serve a new page: the browser asks again rather than keep an old one.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char*>(file.data), file.size, file.type);
}

// The socket a request came on, among this process's descriptors, or -1. The library hands a
// handler no socket; a TCP connection's two addresses name it, and it stays open while the
// handler runs on it.
int connectionSocket(const httplib::Request& req) {
    const auto same = [](const sockaddr_storage& a, socklen_t n, const std::string& host,
                         int port) {
        char name[NI_MAXHOST];
        char service[NI_MAXSERV];
        // Numeric forms only: this needs no name lookup, and the text can be compared with the
        // numeric addresses the library puts in the request.
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), n, name, sizeof name, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            return false;
        }
        return host == name && std::to_string(port) == service;
    };
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor opened here to read the
        // directory.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        const int s = static_cast<int>(fd);
        // Both calls must succeed before anything is compared: files fail the first, and a
        // listening socket, having no peer, fails the second. Both ends must match, because all
        // connections to this server share the local address and port.
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            same(local, localSize, req.local_addr, req.local_port) &&
            same(peer, peerSize, req.remote_addr, req.remote_port)) {
            found = s;
            break;
        }
    }
    ::closedir(dir);
    // The descriptor still belongs to the library. The caller may duplicate it but must not close
    // it.
    return found;
}

}  // namespace

// Returns the token kept in `dir`, making the file when there is none. An empty result means
// failure, and `error` then says why; on success `error` is left alone.
std::string controlToken(const std::string& dir, std::string& error) {
    const std::string file = dir + "/control.token";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[256];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        // A failed read gives an empty token and so ends in the length check below. Line ends and
        // spaces at the end are dropped, since the file is written with a final newline and may be
        // edited by hand.
        std::string token(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) {
            token.pop_back();
        }
        if (token.size() < 16) {
            error = file +
                    " holds no token (fewer than 16 characters): remove it and kalmod "
                    "makes a new one";
            return "";
        }
        return token;
    }
    // Only a file that does not exist leads to a new token. One that is there but cannot be
    // opened, for example for lack of permission, is reported and not replaced.
    if (errno != ENOENT) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return "";
    }
    unsigned char raw[kToken_Bytes];
    const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as a failure too, or part of the token would be made from bytes that
    // were never filled in.
    const bool got = random >= 0 && ::read(random, raw, sizeof raw) == sizeof raw;
    if (random >= 0) {
        ::close(random);
    }
    if (!got) {
        error =
            std::string("cannot read /dev/urandom for a control token: ") + std::strerror(errno);
        return "";
    }
    std::string token;
    for (unsigned char b : raw) {
        static const char kHex[] = "0123456789abcdef";
        // The high half of the byte goes first: 0xA7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    // O_EXCL: two kalmods starting at once must not both write, each believing its own token.
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        // The file appeared after the first open failed, so start again and use the token that is
        // in it.
        if (errno == EEXIST) {
            return controlToken(dir, error);
        }
        error = "cannot make " + file + ": " + std::strerror(errno);
        return "";
    }
    const std::string line = token + "\n";
    const bool written =
        ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close() stands first so that it runs whether or not the write succeeded, and it can itself
    // report a late write error. The incomplete file is then removed, so that the next start makes
    // a new token and does not stumble over the remains.
    if (::close(out) != 0 || !written) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        ::unlink(file.c_str());
        return "";
    }
    return token;
}

// `backend` is held by reference and must outlive the server. The handlers capture `this`, so an
// Impl must stay at its address while the server runs.
struct HttpServer::Impl {
    Impl(Backend& backend, HttpOptions options) : backend(backend), options(std::move(options)) {}

    Backend& backend;
    HttpOptions options;
    httplib::Server server;
    std::thread thread;
    // Stays -1 until start() has bound. It is set before the listening thread begins, so a handler
    // that compares Host with it sees the real port.
    int boundPort = -1;
    // Places taken by stream requests. It is atomic because requests on different server threads
    // take and return places at the same time.
    std::atomic<std::size_t> streams{0};

    std::int64_t nowMs() const {
        if (options.nowMs) {
            return options.nowMs();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    bool hostAllowed(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string port = std::to_string(boundPort);
        const std::string listen =
            options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
        for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1")}) {
            if (host == name || host == name + ":" + port) {
                return true;
            }
        }
        return host == listen + ":" + port;
    }

    // The method alone decides, so a route that changes something must be a POST to get the Host
    // check on each listening address.
    static bool isControl(const httplib::Request& req) { return req.method == "POST"; }

    void install() {
        // A stream keeps its thread until it ends, so the pool grows with the stream limit: a
        // limit of 8 gives 24 threads. The library takes ownership of the pool.
        server.new_task_queue = [n = options.streamLimit + kSpare_Threads] {
            return new httplib::ThreadPool(n);
        };
        server.set_read_timeout(options.readTimeout);
        // The wait for a request, the first one included, is the keep-alive timeout's.
        server.set_keep_alive_timeout(options.readTimeout.count());
        server.set_payload_max_length(kBody_Limit);
        // A small answer on a kept-alive connection would otherwise wait for the client's
        // delayed acknowledgement of the last one (Nagle): tens of milliseconds a scrape.
        server.set_tcp_nodelay(true);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Control requests are checked wherever kalmod listens. Reads are checked only when it
            // listens on loopback; on another address they may come under whatever name the
            // network gives the machine.
            if ((isControl(req) || isLoopback(options.host)) && !hostAllowed(req)) {
                sendError(res, 403,
                          "Host '" + req.get_header_value("Host") +
                              "' is not this server's address: use localhost or 127.0.0.1");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            // The library also calls this for errors that a handler or the Host check has already
            // described. Only an empty body, such as that of an unknown path, gets a general text.
            if (res.body.empty()) {
                const char* reason = res.status == 404   ? "no such path"
                                     : res.status == 413 ? "the body is over 64 KiB"
                                     : res.status == 400 ? "a malformed request"
                                                         : "the request failed";
                sendError(res, res.status, reason);
            }
        });
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const HttpError& e) {
                    sendError(res, e.status, e.message);
                } catch (const std::exception& e) {
                    sendError(res, 500, e.what());
                } catch (...) {
                    sendError(res, 500, "an unknown failure");
                }
            });
        // No response is to be read as another type than it says, a JSON body as a script least.
        server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            // The result is used without a test for null, so "index.html" must be among the
            // built-in files.
            sendWebFile(res, *webFile("index.html"));
        });
        server.Get(R"(/static/([A-Za-z0-9._-]+))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       const WebFile* file = webFile(req.matches[1]);
                       // The pattern lets no slash through, so a name cannot lead into a
                       // directory. The page itself is refused here, which leaves "/" as its one
                       // address.
                       if (file == nullptr || std::string(file->name) == "index.html") {
                           throw HttpError{404, "no such file"};
                       }
                       sendWebFile(res, *file);
                   });
        server.Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& res) {
            sendJson(res, backend.status());
        });
        server.Get("/api/v1/records", [this](const httplib::Request& req, httplib::Response& res) {
            records(req, res);
        });
        server.Get("/api/v1/stream", [this](const httplib::Request& req, httplib::Response& res) {
            stream(req, res);
        });
        server.Get("/metrics",
                   [this](const httplib::Request&, httplib::Response& res) { metrics(res); });
        server.Get("/api/v1/history", [this](const httplib::Request& req, httplib::Response& res) {
            history(req, res);
        });
        server.Get("/api/v1/config", [this](const httplib::Request&, httplib::Response& res) {
            Operation op;
            op.kind = Operation::Kind::ReadConfig;
            const Reply reply = backend.operate(op);
            if (reply.outcome != Reply::Outcome::Done) {
                throw HttpError{statusOf(reply.outcome), reply.error};
            }
            sendJson(res, reply.result);
        });
        server.Post("/api/v1/clock", [this](const httplib::Request& req, httplib::Response& res) {
            control(req, res, [](const nlohmann::json& b) { return clockOperation(b); });
        });
        server.Post("/api/v1/config", [this](const httplib::Request& req, httplib::Response& res) {
            control(req, res, [](const nlohmann::json& b) { return configOperation(b); });
        });
        server.Post("/api/v1/key", [this](const httplib::Request& req, httplib::Response& res) {
            control(req, res, [](const nlohmann::json& b) { return keyOperation(b); });
        });
        server.Post("/api/v1/off", [this](const httplib::Request& req, httplib::Response& res) {
            control(req, res, [](const nlohmann::json&) {
                Operation op;
                op.kind = Operation::Kind::PowerOff;
                return op;
            });
        });
    }

    void records(const httplib::Request& req, httplib::Response& res) {
        const std::int64_t to = timeParam(req, "to", nowMs());
        // The default start depends on the end just read, so `to` has to come first: with only
        // to=10:00 the range is 09:00 to 10:00. With neither, it is the last hour.
        const std::int64_t from = timeParam(req, "from", to - kHour_Ms);
        if (to <= from) {
            throw HttpError{400, "bad parameter to: it must come after from"};
        }
        const std::string format = param(req, "format").value_or("json");
        if (format != "json" && format != "csv") {
            throw HttpError{400, "bad parameter format: json or csv"};
        }
        const bool csv = format == "csv";
        std::string body;
        if (const auto stepText = param(req, "step")) {
            // The upper bound keeps the multiplication by 1000 below far from overflow.
            const auto step = wholeNumber(*stepText, 1, 100LL * 365 * 86400);
            if (!step) {
                throw HttpError{400, "bad parameter step: whole seconds, at least 1"};
            }
            // Checked before the store is read, as the whole answer is built in memory. With a
            // step of 1 second, a range of 1,000,000 seconds passes, while 12 days, 1,036,800
            // seconds, are refused.
            if ((to - from) / (*step * 1000) > kBucket_Limit) {
                throw HttpError{400,
                                "bad parameter step: more than a million buckets; take a "
                                "longer step or a shorter range"};
            }
            const std::vector<Bucket> all = backend.reader().buckets(from, to, *step);
            body = csv ? kBucket_Csv_Header : "{\"records\":[";
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (csv) {
                    body += bucketCsv(all[i]);
                } else {
                    // The comma goes before each item but the first, so none is left at the end,
                    // and an empty range gives a valid {"records":[]}.
                    body += i == 0 ? "" : ",";
                    appendBucketJson(body, all[i]);
                }
            }
        } else {
            if (to - from > kRecords_Span_Limit_Ms) {
                throw HttpError{400,
                                "bad parameter from: at most 32 days of single records; "
                                "ask for buckets with step"};
            }
            const std::vector<Record> all = backend.reader().records(from, to);
            body = csv ? kRecord_Csv_Header : "{\"records\":[";
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (csv) {
                    body += recordCsv(all[i]);
                } else {
                    body += i == 0 ? "" : ",";
                    appendRecordJson(body, all[i]);
                }
            }
        }
        if (!csv) {
            body += "]}\n";
        }
        res.set_content(body, csv ? "text/csv" : "application/json");
    }

    void stream(const httplib::Request& req, httplib::Response& res) {
        std::optional<std::int64_t> resume;
        if (req.has_header("Last-Event-ID")) {
            resume = wholeNumber(req.get_header_value("Last-Event-ID"), 0, INT64_MAX / 2);
            if (!resume) {
                throw HttpError{400, "bad header Last-Event-ID: a row id, a whole number"};
            }
        }
        // Takes the place first and looks at the count from before, so two requests at once cannot
        // both get the last one. With a limit of 8, an earlier count of 7 gets in; 8 does not and
        // gives its place back.
        if (streams.fetch_add(1) >= options.streamLimit) {
            streams.fetch_sub(1);
            throw HttpError{503, "too many stream clients (" + std::to_string(options.streamLimit) +
                                     "): try again later"};
        }
        // From here the feed writes the stream's events itself, on a descriptor of its own, so
        // that a record costs one send a client and wakes none of the server's threads; this
        // thread only keeps the connection until the stream ends.
        const int socket = connectionSocket(req);
        // The place is returned by hand because the callback that does it later is not registered
        // yet. Code added between here and set_chunked_content_provider() has to do the same if it
        // throws.
        if (socket < 0) {
            streams.fetch_sub(1);
            throw HttpError{500, "cannot find this request's connection"};
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, socket, resume](std::size_t, httplib::DataSink& sink) {
                // A line that begins with a colon is a comment to an event stream client. It has
                // to go out before attach(), because from then on the feed writes to the same
                // connection and two writers would mix their bytes.
                const std::string opening = ": kalmod\n\n";
                if (!sink.write(opening.data(), opening.size())) {
                    return false;
                }
                // attach() takes over the descriptor it is given and closes it, while the library
                // goes on using and closing its own. The duplicate gives each side one to close.
                const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
                if (own < 0) {
                    return false;
                }
                const auto stream = backend.feed().attach(
                    own, resume, [this](std::int64_t after, std::size_t limit) {
                        return backend.reader().since(after, limit);
                    });
                // Ended between two events, the response ends as it should; otherwise the
                // connection is closed and the client resumes with Last-Event-ID.
                if (stream->wait() == Feed::End::Closed) {
                    sink.done();
                    return true;
                }
                return false;
            },
            [this](bool) { streams.fetch_sub(1); });
    }

    // Builds the whole text anew for each request, from the backend's current gauges and the
    // store's counters and last record. Every sample carries the serial number as its one label.
    void metrics(httplib::Response& res) {
        const Gauges g = backend.gauges();
        Store& store = backend.reader();
        const Counters c = store.counters();
        const std::optional<Record> last = store.lastRecord();
        // The last stored record may hold no count. The count, the sum and the time of the last
        // record are then all left out.
        const bool counted = last && last->cps;
        const std::string label = "{serial=\"" + labelValue(g.serial) + "\"}";
        std::string out;
        metric(out, "kalmotesk_up", "gauge",
               "1 while the instrument is connected and its heartbeat records arrive, else 0.",
               label, std::string(g.up ? "1" : "0"));
        metric(out, "kalmotesk_cps", "gauge", "Counts per second in the last heartbeat record.",
               label,
               counted ? std::optional<std::string>(std::to_string(*last->cps)) : std::nullopt);
        metric(out, "kalmotesk_cpm", "gauge",
               "Counts per minute: the sum of the last 60 heartbeat records in a row.", label,
               counted && last->cpm ? std::optional<std::string>(std::to_string(*last->cpm))
                                    : std::nullopt);
        metric(
            out, "kalmotesk_battery_volts", "gauge",
            "Battery voltage the instrument last reported.", label,
            g.batteryVolts ? std::optional<std::string>(number(*g.batteryVolts, 2)) : std::nullopt);
        metric(out, "kalmotesk_last_record_timestamp_seconds", "gauge",
               "Host time (Unix seconds) when the last heartbeat record arrived.", label,
               counted
                   ? std::optional<std::string>(number(static_cast<double>(last->timeMs) / 1000, 3))
                   : std::nullopt);
        metric(out, "kalmotesk_records_total", "counter", "Heartbeat records received.", label,
               std::to_string(c.records));
        metric(out, "kalmotesk_missed_records_total", "counter",
               "Heartbeat records that did not arrive when due.", label,
               std::to_string(c.missedRecords));
        metric(out, "kalmotesk_line_errors_total", "counter",
               "Noise on the line: stray bytes between heartbeat records and records spoiled by "
               "them.",
               label, std::to_string(c.lineErrors));
        metric(out, "kalmotesk_reconnects_total", "counter",
               "Times the instrument was connected again after the line was lost.", label,
               std::to_string(c.reconnects));
        res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
    }

    // `length` has to be given, so that nobody starts a read of the whole memory by leaving it
    // out; that takes an explicit "all". The Operation's own defaults stand for a missing `from`
    // and for "all".
    void history(const httplib::Request& req, httplib::Response& res) {
        Operation op;
        op.kind = Operation::Kind::ReadHistory;
        if (const auto from = param(req, "from")) {
            const auto a = wholeNumber(*from, 0, 0xffffff);
            if (!a) {
                throw HttpError{400, "bad parameter from: an address, 0 to 0xffffff"};
            }
            op.historyFrom = static_cast<std::uint32_t>(*a);
        }
        const auto length = param(req, "length");
        if (!length) {
            throw HttpError{400, "missing parameter length: a number of bytes, or all"};
        }
        if (*length != "all") {
            const auto n = wholeNumber(*length, 1, 0x1000000);
            if (!n) {
                throw HttpError{400, "bad parameter length: 1 to 16777216 bytes, or all"};
            }
            op.historyLength = static_cast<std::uint32_t>(*n);
        }
        const Reply reply = backend.operate(op);
        if (reply.outcome != Reply::Outcome::Done) {
            throw HttpError{statusOf(reply.outcome), reply.error};
        }
        res.set_content(reply.bytes, "application/octet-stream");
    }

    // The order is deliberate: first whether control is allowed, then the token, and only then the
    // body. A caller without the token gets no answer about the body's contents, and `make` throws
    // on a bad body before anything reaches the instrument.
    void control(const httplib::Request& req, httplib::Response& res,
                 const std::function<Operation(const nlohmann::json&)>& make) {
        if (!options.allowControl) {
            throw HttpError{403, "control is not allowed: start kalmod with control allowed"};
        }
        const std::string auth = req.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        // An empty configured token matches nothing. Without that test, "Bearer " with nothing
        // after it would equal it.
        if (auth.rfind(scheme, 0) != 0 || options.token.empty() ||
            !equalInConstantTime(auth.substr(scheme.size()), options.token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            throw HttpError{401,
                            "control needs Authorization: Bearer and the token in "
                            "control.token in kalmod's directory"};
        }
        const Reply reply = backend.operate(make(bodyObject(req)));
        if (reply.outcome != Reply::Outcome::Done) {
            throw HttpError{statusOf(reply.outcome), reply.error};
        }
        sendJson(res, reply.result);
    }
};

// The routes and limits are in place before start() can be called, so the first request already
// finds them.
HttpServer::HttpServer(Backend& backend, HttpOptions options)
    : impl(new Impl(backend, std::move(options))) {
    impl->install();
}

// The listening thread uses the Impl, so it must have ended before the members go. Calling stop()
// earlier as well does no harm, as a thread already joined is passed over.
HttpServer::~HttpServer() {
    stop();
}

// With port 0 the system picks a free port, which port() then returns. On failure no thread is
// started, and `error` names the address and port that were asked for.
bool HttpServer::start(std::string& error) {
    if (impl->options.port == 0) {
        impl->boundPort = impl->server.bind_to_any_port(impl->options.host);
    } else if (impl->server.bind_to_port(impl->options.host, impl->options.port)) {
        impl->boundPort = impl->options.port;
    }
    // Covers both ways: a failed choice of a port gives a negative number, and a failed fixed port
    // leaves the -1 from construction.
    if (impl->boundPort <= 0) {
        error = "cannot listen on " + impl->options.host + " port " +
                std::to_string(impl->options.port) + ": " + std::strerror(errno) +
                "; is another program using it?";
        return false;
    }
    // The port is bound before the thread starts, so a failure to bind is known to the caller at
    // once and connections can already queue when start() returns.
    impl->thread = std::thread([this] { impl->server.listen_after_bind(); });
    return true;
}

int HttpServer::port() const {
    return impl->boundPort;
}

void HttpServer::stop() {
    // Ends every stream, which lets their threads go.
    impl->backend.feed().close();
    // Comes after the feed is closed: stream handlers sit in wait() until their stream ends, and
    // the join below would otherwise wait for them. The thread is not joinable when start() failed
    // or was never called.
    impl->server.stop();
    if (impl->thread.joinable()) {
        impl->thread.join();
    }
}

}  // namespace Kalmod
