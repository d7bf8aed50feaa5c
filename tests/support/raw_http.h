// HTTP/1.1 spoken on a plain socket to 127.0.0.1, byte for byte as the test writes it: a head
// dribbled a byte at a time, a body that never ends, requests pipelined in one write; answers
// read back (Content-Length, chunked, or to the close) with a bound on every wait, so that a
// server that never answers costs the bound and not the suite.
#ifndef KALMOTESK_TESTS_RAW_HTTP_H
#define KALMOTESK_TESTS_RAW_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RawHttp {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

struct Answer {
    int status = 0;  // 0: no whole answer came
    std::string head;
    std::string body;     // without the chunked framing
    bool closed = false;  // the server closed or reset the connection

    // The first header of that name (any case), trimmed; nullopt when there is none.
    std::optional<std::string> header(const std::string& name) const {
        const std::string want = lower(name) + ":";
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            if (lower(line.substr(0, want.size())) == want) {
                std::string value = line.substr(want.size());
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t") + 1);
                return value;
            }
            at = end;
        }
        return std::nullopt;
    }
};

// Takes one whole answer off the front of `bytes`, or nothing while it is incomplete. An answer
// with neither length nor chunks is whole only once the server has closed.
inline std::optional<Answer> takeAnswer(std::string& bytes, bool closed) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::nullopt;
    }
    Answer a;
    a.head = bytes.substr(0, headEnd + 2);
    if (a.head.compare(0, 5, "HTTP/") != 0 || a.head.size() < 12) {
        return std::nullopt;
    }
    a.status = std::atoi(a.head.c_str() + 9);
    std::size_t at = headEnd + 4;
    const std::optional<std::string> length = a.header("Content-Length");
    const std::optional<std::string> coding = a.header("Transfer-Encoding");
    if (coding && lower(*coding).find("chunked") != std::string::npos) {
        // The chunks are found first and copied once all have come: a long answer is looked at
        // again each time more of it arrives.
        std::vector<std::pair<std::size_t, std::size_t>> chunks;
        for (;;) {
            const std::size_t lineEnd = bytes.find("\r\n", at);
            if (lineEnd == std::string::npos) {
                return std::nullopt;
            }
            const std::size_t size = std::strtoul(bytes.c_str() + at, nullptr, 16);
            at = lineEnd + 2;
            if (size == 0) {
                // Trailer lines, if any, then an empty line.
                for (;;) {
                    const std::size_t end = bytes.find("\r\n", at);
                    if (end == std::string::npos) {
                        return std::nullopt;
                    }
                    const bool empty = end == at;
                    at = end + 2;
                    if (empty) {
                        break;
                    }
                }
                break;
            }
            if (bytes.size() < at + size + 2) {
                return std::nullopt;
            }
            chunks.emplace_back(at, size);
            at += size + 2;
        }
        for (const auto& [start, size] : chunks) {
            a.body.append(bytes, start, size);
        }
    } else if (length) {
        const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
        if (bytes.size() < at + size) {
            return std::nullopt;
        }
        a.body = bytes.substr(at, size);
        at += size;
    } else if (a.status == 204 || a.status == 304 || a.status / 100 == 1) {
        // No body by definition.
    } else {
        if (!closed) {
            return std::nullopt;
        }
        a.body = bytes.substr(at);
        at = bytes.size();
    }
    bytes.erase(0, at);
    return a;
}

// A non-blocking TCP connection to 127.0.0.1; every wait on it is bounded.
class Connection {
public:
    Connection() = default;
    // Starts connecting; finishConnect (or connect for both) waits for it.
    explicit Connection(int port) {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            isConnected = true;
        } else if (errno != EINPROGRESS) {
            closeNow();
        }
    }
    ~Connection() { closeNow(); }
    Connection(Connection&& other) noexcept { *this = std::move(other); }
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            closeNow();
            descriptor = std::exchange(other.descriptor, -1);
            isConnected = other.isConnected;
            isClosed = other.isClosed;
            pending = std::move(other.pending);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static Connection connect(int port, double bound) {
        Connection c(port);
        c.finishConnect(bound);
        return c;
    }

    // True once connected; false when refused or still not connected after bound.
    bool finishConnect(double bound) {
        if (isConnected || descriptor < 0) {
            return isConnected;
        }
        pollfd p{descriptor, POLLOUT, 0};
        if (bound <= 0 || ::poll(&p, 1, static_cast<int>(bound * 1000) + 1) != 1) {
            return false;
        }
        return checkConnected();
    }
    // After poll said POLLOUT for a connection still in progress.
    bool checkConnected() {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            closeNow();
            return false;
        }
        isConnected = true;
        return true;
    }

    int fd() const { return descriptor; }
    bool connected() const { return isConnected && descriptor >= 0; }
    // The server closed or reset the connection (seen by a read).
    bool closed() const { return isClosed; }
    void closeNow() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        descriptor = -1;
    }

    // Writes what the socket takes now: the bytes written, 0 when it is full, -1 when the
    // connection is gone.
    long sendSome(const char* data, std::size_t size) {
        const ssize_t n = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }

    // Writes all of text within bound; false when the connection went or the bound passed.
    bool send(const std::string& text, double bound) {
        const Clock::time_point start = Clock::now();
        std::size_t done = 0;
        while (done < text.size()) {
            const long n = sendSome(text.data() + done, text.size() - done);
            if (n < 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
            if (done == text.size()) {
                break;
            }
            const double left = bound - secondsSince(start);
            pollfd p{descriptor, POLLOUT, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) {
                return false;
            }
        }
        return true;
    }

    // Reads what has come, without waiting; false once the server has closed.
    bool pump() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, 0);
            if (n > 0) {
                pending.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            isClosed = true;
            return false;
        }
    }

    // The next whole answer, when one has come (read with pump).
    std::optional<Answer> next() {
        std::optional<Answer> a = takeAnswer(pending, isClosed);
        if (a) {
            a->closed = isClosed && pending.empty();
        }
        return a;
    }

    // The next answer within bound; status 0 when none came (closed tells whether it ended).
    Answer answer(double bound) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            if (descriptor >= 0 && !isClosed) {
                pump();
            }
            if (std::optional<Answer> a = next()) {
                return *a;
            }
            const double left = bound - secondsSince(start);
            if (isClosed || descriptor < 0 || left <= 0) {
                Answer none;
                none.closed = isClosed;
                return none;
            }
            pollfd p{descriptor, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        }
    }

    // Waits until the server closes: the seconds waited, or -1 when the bound passed first.
    double waitClosed(double bound) {
        const Clock::time_point start = Clock::now();
        while (!isClosed && descriptor >= 0) {
            const double left = bound - secondsSince(start);
            pollfd p{descriptor, POLLIN, 0};
            if (left <= 0) {
                return -1;
            }
            if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) == 1) {
                pump();
            }
        }
        return secondsSince(start);
    }

    // What came and is not yet taken as an answer.
    const std::string& unread() const { return pending; }

private:
    int descriptor = -1;
    bool isConnected = false;
    bool isClosed = false;
    std::string pending;
};

// A request head: METHOD TARGET HTTP/1.1, Host 127.0.0.1:PORT, the given header lines.
inline std::string request(const std::string& method, const std::string& target, int port,
                           const std::vector<std::string>& headers = {}) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& h : headers) {
        text += h + "\r\n";
    }
    return text + "\r\n";
}

// One request on a new connection, answered (or not) within bound; seconds: how long it took.
struct Timed {
    Answer answer;
    double seconds = 0;
};

inline Timed exchange(int port, const std::string& text, double bound) {
    const Clock::time_point start = Clock::now();
    Timed t;
    Connection c(port);
    if (!c.finishConnect(bound) || !c.send(text, bound - secondsSince(start))) {
        t.seconds = secondsSince(start);
        return t;
    }
    t.answer = c.answer(bound - secondsSince(start));
    t.seconds = secondsSince(start);
    return t;
}

inline Timed get(int port, const std::string& target, double bound,
                 std::vector<std::string> headers = {}) {
    headers.push_back("Connection: close");
    return exchange(port, request("GET", target, port, headers), bound);
}

}  // namespace RawHttp

#endif
