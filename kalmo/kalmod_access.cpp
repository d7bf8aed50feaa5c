// Access through kalmod: the kalmod that holds the device, named by its runtime file, spoken to
// over its HTTP API on this host. Built into kalmo's module, not into kalmo (kalmod_module.h).
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "access.h"
#include "files.h"
#include "kalmod_module.h"
#include "output.h"
#include "runtime_file.h"

namespace Kalmo {

namespace {

using namespace std::chrono_literals;

// A kalmod on this host answers its status at once; a file whose kalmod is gone must not slow
// every busy run down.
constexpr std::chrono::milliseconds kProbe_Bound{2000};
// Above kalmod's own bound for an operation between records (the whole history, with retries).
constexpr std::chrono::seconds kOperation_Bound{150};
// kalmod writes a comment into a quiet stream every 15 s; this long without a byte, it is gone.
constexpr std::chrono::seconds kStream_Silence{60};
// read waits for the next record kalmod stores; a few periods of the heartbeat at most.
constexpr std::chrono::seconds kRecord_Bound{10};

// A path that cannot be resolved, such as that of an unplugged device, is returned unchanged, so
// two such paths can still be compared as text.
std::string realPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? real : path;
}

// 2026-12-20T10:00:00.123Z, as kalmod writes its times.
std::optional<std::chrono::system_clock::time_point> parseIso(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    // All seven numbers must be found; a text that stops earlier gives no time at all rather than
    // a partly filled one.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm then
    // reads the fields as UTC, whatever the host's time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Accepts a name or a number, since the status may hold either; anything else, including null for
// a missing field, becomes -1.
int saveTypeOf(const nlohmann::json& v) {
    if (v.is_string()) {
        return saveTypeNamed(v.get<std::string>());
    }
    return v.is_number_integer() ? v.get<int>() : -1;
}

// One record event of the stream as a line of watch; nothing for anything else.
std::optional<Beat> beatOf(const std::string& event, const std::string& data) {
    if (event != "record") {
        return std::nullopt;
    }
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, and that value fails the is_object test below.
    const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j["time"].is_string()) {
        return std::nullopt;
    }
    const auto at = parseIso(j["time"].get<std::string>());
    if (!at) {
        return std::nullopt;
    }
    Beat b;
    b.at = *at;
    // An event with a count is a record and keeps the kind a Beat starts with. The cpm stays unset
    // when it is missing or null, which countsPerMinute later tests for.
    if (j.contains("cps") && j["cps"].is_number_unsigned()) {
        b.cps = j["cps"].get<unsigned>();
        if (j.contains("cpm") && j["cpm"].is_number_unsigned()) {
            b.cpm = j["cpm"].get<unsigned>();
        }
        return b;
    }
    const std::string gap = j.value("gap", "");
    // Without a count the event stands for a gap. A reason not listed here, or none, counts as
    // Missed.
    b.kind = gap == "noise"          ? Beat::Kind::Noise
             : gap == "paused"       ? Beat::Kind::Paused
             : gap == "disconnected" ? Beat::Kind::Disconnected
                                     : Beat::Kind::Missed;
    return b;
}

// GET /api/v1/stream on a thread of its own, its bytes through a pipe, so that the wait for them
// is a ppoll with the caller's signal mask like the wait on the line.
class StreamHeartbeat : public Heartbeat {
public:
    // The thread starts last, once the pipe exists and the timeouts are set, because read() uses
    // both at once. If the pipe cannot be made, no thread is left behind.
    StreamHeartbeat(const std::string& host, int port) : client(host, port) {
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw Failure{kExit_Failed, std::string("cannot make a pipe for kalmod's stream: ") +
                                            std::strerror(errno)};
        }
        client.set_connection_timeout(kProbe_Bound);
        client.set_read_timeout(kStream_Silence);
        reader = std::thread([this] { read(); });
    }
    // The thread must be joined before its std::thread is destroyed, or the program would be
    // terminated.
    ~StreamHeartbeat() override { end(); }
    StreamHeartbeat(const StreamHeartbeat&) = delete;
    StreamHeartbeat& operator=(const StreamHeartbeat&) = delete;

    // Waits for one batch of bytes and returns the beats completed by it. An empty result is
    // normal: time is up, a signal came, or an event is still incomplete; the caller has to look
    // at its own conditions and call again. Not to be called after end(), since ppoll ignores a
    // descriptor of -1 and would only wait.
    std::vector<Beat> next(Steady::time_point until, const sigset_t* waiting) override {
        pollfd p{ends[0], POLLIN, 0};
        timespec wait{};
        // The largest time point means no deadline. It is singled out so that ppoll gets a null
        // timeout instead of a huge difference.
        const bool forever = until == Steady::time_point::max();
        if (!forever) {
            // A deadline already past becomes 0, which polls once without waiting; ppoll would
            // reject a negative time. With 2.5 s left the fields are 2 and 500000000.
            const auto left =
                std::max(std::chrono::ceil<std::chrono::nanoseconds>(until - Steady::now()),
                         std::chrono::nanoseconds(0));
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        // The signal mask is put in place for the wait alone and as one step with it, so a signal
        // blocked until now interrupts the wait instead of slipping in just before it.
        const int ready = ::ppoll(&p, 1, forever ? nullptr : &wait, waiting);
        if (ready <= 0) {
            return {};
        }
        char bytes[4096];
        const ssize_t n = ::read(ends[0], bytes, sizeof bytes);
        if (n < 0) {
            return {};
        }
        // Zero bytes mean the reader has closed its end of the pipe. end() joins the thread first,
        // so reading its reason afterwards does not race with it. The reason is empty when the
        // stream finished normally with status 200.
        if (n == 0) {
            end();
            throw HeartbeatLost{ended.empty() ? "kalmod ended the stream (it stopped?)" : ended};
        }
        // One read may bring half an event or several, so the bytes are collected across calls and
        // only complete events are taken out.
        text.append(bytes, static_cast<std::size_t>(n));
        std::vector<Beat> beats;
        // Events end with an empty line; each line is "field: value".
        for (std::size_t blank; (blank = text.find("\n\n")) != std::string::npos;) {
            // The block keeps its last newline, so that the line loop also finds the final line.
            // For "event: record", "data: {}" and an empty line, blank is 22: the block is 23
            // characters and 24 are removed.
            const std::string block = text.substr(0, blank + 1);
            text.erase(0, blank + 2);
            std::string event;
            std::string data;
            for (std::size_t at = 0, nl; (nl = block.find('\n', at)) != std::string::npos;
                 at = nl + 1) {
                const std::string line = block.substr(at, nl - at);
                // The offsets 7 and 6 are the lengths of the two prefixes. A comment line matches
                // neither, so a block holding only a comment leaves the event name empty and
                // beatOf returns nothing.
                if (line.rfind("event: ", 0) == 0) {
                    event = line.substr(7);
                } else if (line.rfind("data: ", 0) == 0) {
                    data += line.substr(6);
                }
            }
            if (const auto b = beatOf(event, data)) {
                beats.push_back(*b);
            }
        }
        return beats;
    }

    // May be called repeatedly: after the first join the thread is no longer joinable and nothing
    // happens. The order matters: the flag first, so the reader does not record a deliberate stop
    // as a loss, then the connection and the pipe, to free it from either wait, and the join last.
    std::string end() override {
        if (reader.joinable()) {
            stopping = true;
            client.stop();
            // A reader blocked on a full pipe gets EPIPE rather than waiting forever.
            ::close(ends[0]);
            ends[0] = -1;
            reader.join();
        }
        return "";
    }

private:
    // Runs on the reader thread. Closing the write end is its last act, which both wakes next()
    // and tells it that the reason is complete.
    void read() {
        int status = 0;
        std::string refused;
        const httplib::Result res = client.Get(
            "/api/v1/stream",
            [&status](const httplib::Response& r) {
                // The status arrives before the body, so the receiver below already knows whether
                // the bytes are events or an error text.
                status = r.status;
                return true;
            },
            [this, &status, &refused](const char* data, std::size_t size) {
                // The body of a refusal is gathered apart from the pipe, so it is never parsed as
                // events. The limit keeps a long one from filling memory.
                if (status != 200) {
                    refused.append(data, size);
                    return refused.size() < 65536;
                }
                // Returning false makes the client give up the request, here when a stop was asked
                // for or the pipe takes no more bytes.
                return !stopping && writeAll(ends[1], data, size) == 0;
            });
        // After a stop from this side the broken connection is expected and leaves no reason.
        if (!stopping) {
            if (!res) {
                // A kalmod that stops closes its connections: the client sees a failed read.
                ended = res.error() == httplib::Error::Read
                            ? "kalmod's stream ended (kalmod stopped, or the connection to it "
                              "broke)"
                            : "kalmod's stream broke off: " + httplib::to_string(res.error());
            } else if (status != 200) {
                const nlohmann::json j = nlohmann::json::parse(refused, nullptr, false);
                ended = "kalmod refused the stream: " +
                        (j.is_object() && j.contains("error") && j["error"].is_string()
                             ? j["error"].get<std::string>()
                             : "HTTP status " + std::to_string(status));
            }
        }
        ::close(ends[1]);
    }

    httplib::Client client;
    // Read end, then write end. Each side closes its own: end() the first, the reader thread the
    // second.
    int ends[2] = {-1, -1};
    std::thread reader;
    // Atomic because the caller's thread sets it while the reader thread tests it.
    std::atomic<bool> stopping{false};
    std::string ended;  // why the stream ended, set by the reader before it closes the pipe
    std::string text;   // bytes of an event not complete yet
};

class KalmodAccess : public Access {
public:
    KalmodAccess(std::string device, std::string host, int port, RuntimeEntry entry,
                 nlohmann::json status)
        : device(std::move(device)),
          host(std::move(host)),
          port(port),
          entry(std::move(entry)),
          state(std::move(status)),
          client(this->host, port) {
        // Connecting should be quick on the same host, but an answer may have to wait for the
        // instrument, hence the much longer read bound.
        client.set_connection_timeout(kProbe_Bound);
        client.set_read_timeout(kOperation_Bound);
    }

    // Missing fields fall back to defaults: firmware taken as current, an address of 0, empty
    // texts. The battery is the exception: without a reading batteryVolts throws, and the whole
    // identity fails with it.
    Identity identity() override {
        Identity id;
        id.version = text("version");
        id.firmwareCurrent = state.value("firmware_current", true);
        id.serial = text("serial");
        id.batteryVolts = batteryVolts();
        id.saveType = saveTypeOf(state.value("save_type", nlohmann::json()));
        id.dataSaveAddress = state.value("data_save_address", 0u);
        return id;
    }

    std::string serial() override { return text("serial"); }

    unsigned countsPerMinute() override {
        const Beat& r = nextRecord();
        // A record can carry a count per second without one per minute, so this can fail where
        // countsPerSecond succeeds on the same record.
        if (!r.cpm) {
            throw Failure{kExit_Failed,
                          "the counts per minute are not known yet: kalmod, which holds " + device +
                              ", has not had 60 records in a row since it connected or last "
                              "paused for a request; try again in a minute"};
        }
        return *r.cpm;
    }

    unsigned countsPerSecond() override { return nextRecord().cps; }

    double batteryVolts() override {
        // A missing field and an explicit null are treated alike, as no reading yet.
        const nlohmann::json v = state.value("battery_volts", nlohmann::json());
        if (!v.is_number()) {
            throw Failure{kExit_Failed, "kalmod, which holds " + device +
                                            ", has not read the battery voltage yet"};
        }
        return v.get<double>();
    }

    void configurationImage(Image& image) override {
        const nlohmann::json j = json(answer(client.Get("/api/v1/config"),
                                             "reading the "
                                             "configuration"));
        const std::string hex = j.value("image", "");
        // Two hex digits stand for each byte, so the text must be exactly twice the image's size.
        // Checking length and digits first means std::stoi below cannot throw, and a bad answer
        // leaves the caller's image untouched.
        if (hex.size() != 2 * sizeof image ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            throw Failure{kExit_Failed, "kalmod sent no configuration image"};
        }
        for (std::size_t i = 0; i < sizeof image; ++i) {
            // The pair "1f" at position 2 * i becomes 31.
            image[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
    }

    std::string changeConfiguration(std::optional<int> saveType,
                                    std::optional<std::uint32_t> address) override {
        nlohmann::json body = nlohmann::json::object();
        // Only the settings that were given go into the body, so a request for one of them does
        // not mention the other.
        if (saveType) {
            body["save_type"] = *saveType;
        }
        if (address) {
            body["data_save_address"] = *address;
        }
        return control("/api/v1/config", body, "changing the configuration");
    }

    // The utc flag is sent only along with "now"; an explicit date and time are passed on without
    // it.
    std::string setClock(const std::string& date, const std::string& time, bool utc) override {
        // Without a date kalmod reads the host's clock itself, once the instrument is ready.
        const nlohmann::json body = date.empty() ? nlohmann::json{{"time", "now"}, {"utc", utc}}
                                                 : nlohmann::json{{"date", date}, {"time", time}};
        return control("/api/v1/clock", body, "setting the clock");
    }

    // The reply text is dropped here and in powerOff; a failure still reaches the caller as an
    // exception from control.
    void pressKey(int key) override {
        control("/api/v1/key", {{"key", key}}, "pressing key " + std::to_string(key));
    }

    void powerOff() override {
        control("/api/v1/off", nlohmann::json::object(), "switching the instrument off");
    }

    std::string historyBlock(std::uint32_t address, std::uint32_t length,
                             const std::string& step) override {
        const std::string path =
            "/api/v1/history?from=" + std::to_string(address) + "&length=" + std::to_string(length);
        const httplib::Headers& headers = tokenHeaders();
        std::string bytes =
            answer(client.Get(path.c_str(), headers), step, Token{"reading its history", headers});
        if (bytes.size() != length) {
            throw Failure{kExit_Failed, step + " failed: kalmod sent " +
                                            std::to_string(bytes.size()) + " bytes, not " +
                                            std::to_string(length)};
        }
        return bytes;
    }

    // The stream gets a client of its own, so it can stay open while this object's client makes
    // other requests.
    std::unique_ptr<Heartbeat> heartbeat() override {
        return std::make_unique<StreamHeartbeat>(host, port);
    }

private:
    std::string text(const char* key) const {
        const nlohmann::json v = state.value(key, nlohmann::json());
        return v.is_string() ? v.get<std::string>() : "";
    }

    // The first record with a count that kalmod stores from now on: a reading as fresh as the
    // instrument's own answer, and every quantity of one run from the same record.
    const Beat& nextRecord() {
        // Once a record is held, later calls return it without opening the stream again.
        if (!record) {
            StreamHeartbeat stream(host, port);
            // The deadline is fixed before the loop, so gap events and empty returns do not extend
            // the wait.
            const Steady::time_point until = Steady::now() + kRecord_Bound;
            while (!record && Steady::now() < until) {
                try {
                    // One batch may hold several beats. Gaps are skipped and the first real record
                    // is kept; the loop around this goes on while there is none.
                    for (const Beat& b : stream.next(until, nullptr)) {
                        if (!record && b.kind == Beat::Kind::Record) {
                            record = b;
                        }
                    }
                } catch (const HeartbeatLost& lost) {
                    throw Failure{kExit_Failed, "reading through kalmod failed: " + lost.reason};
                }
            }
            if (!record) {
                throw Failure{kExit_Failed,
                              "kalmod, which holds " + device + ", stored no record in " +
                                  std::to_string(kRecord_Bound.count()) + " s; see its status at " +
                                  entry.url + "api/v1/status"};
            }
        }
        return *record;
    }

    // What a request that needs the token asks for ("its control"), and the headers it went
    // with, which hold the token when kalmo had one to send.
    struct Token {
        const char* need;
        const httplib::Headers& headers;
    };

    // The body of a 200 answer; otherwise a Failure that begins with `step` and says what
    // kalmod said.
    std::string answer(const httplib::Result& res, const std::string& step,
                       const std::optional<Token>& token = std::nullopt) const {
        if (!res) {
            throw Failure{kExit_Failed, step + " failed: kalmod at " + entry.url +
                                            " did not answer: " + httplib::to_string(res.error())};
        }
        if (res->status == 200) {
            return res->body;
        }
        const nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
        const std::string said = j.is_object() && j.contains("error") && j["error"].is_string()
                                     ? j["error"].get<std::string>()
                                     : "HTTP status " + std::to_string(res->status);
        switch (res->status) {
            case 502:
                // The instrument's own failure, in the words kalmo uses on the line.
                throw Failure{kExit_Failed, said};
            case 403:
                if (said.rfind("control is not allowed", 0) == 0) {
                    throw Failure{kExit_Failed, "kalmod holds " + device +
                                                    " without --allow-control; restart it with "
                                                    "--allow-control to allow " +
                                                    step +
                                                    " through it, or stop it and run kalmo again"};
                }
                break;
            case 401: {
                const bool sent = token && !token->headers.empty();
                throw Failure{kExit_Failed,
                              "kalmod holds " + device + " and " +
                                  (token ? token->need : "its control") + " needs the token in " +
                                  tokenFile() +
                                  (sent ? ", but refused the one there (replaced since "
                                          "kalmod started?): restart kalmod"
                                        : ", which kalmo could not use: run kalmo as the "
                                          "user kalmod runs as, the file mode 0600")};
            }
            case 409:
                throw Failure{kExit_Failed,
                              "kalmod is reading the history for another client; try again "
                              "shortly"};
            default:
                break;
        }
        throw Failure{kExit_Failed, step + " through kalmod failed: " + said};
    }

    // Anything but an object becomes an empty one, so callers can use value() with a default,
    // which would throw on other types.
    static nlohmann::json json(const std::string& body) {
        nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        return j.is_object() ? j : nlohmann::json::object();
    }

    std::string tokenFile() const { return entry.data + "/control.token"; }

    // Authorization with the token, read once a run (a history read makes a request a
    // block); none, with a note, when the file cannot be used.
    const httplib::Headers& tokenHeaders() {
        if (!authorization) {
            authorization.emplace();
            std::string why;
            if (const std::optional<std::string> token = readPrivateFile(tokenFile(), why)) {
                std::string t = *token;
                while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) {
                    t.pop_back();
                }
                authorization->emplace("Authorization", "Bearer " + t);
            } else {
                std::cerr << "kalmo: note: not using the control token: " << why << std::endl;
            }
        }
        return *authorization;
    }

    // A POST that needs the token; what kalmod says it did.
    std::string control(const std::string& path, const nlohmann::json& body,
                        const std::string& step) {
        const httplib::Headers& headers = tokenHeaders();
        const nlohmann::json reply =
            json(answer(client.Post(path.c_str(), headers, body.dump(), "application/json"), step,
                        Token{"its control", headers}));
        return reply.value("message", "");
    }

    std::string device;
    std::string host;
    int port;
    RuntimeEntry entry;
    nlohmann::json state;  // the status when kalmo found kalmod
    httplib::Client client;
    std::optional<Beat> record;
    std::optional<httplib::Headers> authorization;
};

// http://HOST:PORT/ into its host and port.
bool splitUrl(const std::string& url, std::string& host, int& port) {
    // Both outputs may already be written when this returns false, so they count only after true.
    if (url.rfind("http://", 0) != 0) {
        return false;
    }
    const std::string rest = url.substr(std::string("http://").size());
    const std::size_t slash = rest.find('/');
    // Without a slash find gives npos, and substr then takes all the rest.
    const std::string authority = rest.substr(0, slash);
    // The last colon is the one before the port, as an IPv6 host has colons of its own. The
    // brackets around such a host are removed below because the client wants the bare address.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = authority.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    const long p = std::strtol(authority.c_str() + colon + 1, &end, 10);
    port = static_cast<int>(p);
    // "80x" stops at the x and is refused, an empty port gives 0 and is refused, and 65535 is the
    // highest accepted.
    return *end == '\0' && p > 0 && p <= 65535;
}

}  // namespace

}  // namespace Kalmo

using namespace Kalmo;

Access* kalmoThroughKalmod(const char* kalmoVersion, const char* device, const char* url,
                           const char* data) {
    if (std::strcmp(kalmoVersion, KALMO_VERSION) != 0) {
        throw Failure{kExit_Failed, std::string("kalmo ") + kalmoVersion +
                                        " found the module of kalmo " KALMO_VERSION
                                        " for going through kalmod: reinstall kalmotesk"};
    }
    std::string host;
    int port = 0;
    if (!splitUrl(url, host, port)) {
        return nullptr;
    }
    httplib::Client probe(host, port);
    probe.set_connection_timeout(kProbe_Bound);
    probe.set_read_timeout(kProbe_Bound);
    const httplib::Result res = probe.Get("/api/v1/status");
    if (!res || res->status != 200) {
        return nullptr;
    }
    nlohmann::json status = nlohmann::json::parse(res->body, nullptr, false);
    // A kalmod for another device on a reused port, or one that waits for the device while
    // something else holds it, is not the holder.
    if (!status.is_object() || !status.contains("device") || !status["device"].is_string() ||
        realPath(status["device"].get<std::string>()) != realPath(device) ||
        status.value("connected", false) != true) {
        return nullptr;
    }
    return new KalmodAccess(device, host, port, RuntimeEntry{url, data, {}, 0}, std::move(status));
}
