#include "feed.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

#include "json.h"

namespace Kalmod {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplay_Batch = 1000;
// A replay reads the store again only once the socket has taken most of what it was given.
constexpr std::size_t kReplay_Backlog = 256 * 1024;
constexpr std::uint64_t kWake_Key = 0;
constexpr int kSend_Buffer = 256 * 1024;

// One chunk of the response's chunked transfer encoding.
std::string chunk(const std::string& text) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + text + "\r\n";
}

}  // namespace

std::string sseEvent(const Entry& entry) {
    const bool record = std::holds_alternative<Record>(entry);
    const nlohmann::json data =
        record ? recordJson(std::get<Record>(entry)) : eventJson(std::get<Event>(entry));
    return std::string("id: ") + std::to_string(idOf(entry)) +
           "\nevent: " + (record ? "record" : "status") + "\ndata: " + jsonText(data) + "\n\n";
}

struct Feed::Client {
    std::uint64_t key = 0;
    int socket = -1;
    std::shared_ptr<Stream> stream;
    std::string out;               // not yet taken by the socket
    std::int64_t lastQueued = -1;  // the last row id put in `out` (or sent)
    bool writeWatched = false;     // the feed's thread waits for the socket to drain
    Clock::time_point lastWrite;
    // Resuming: rows come from the replay until it has caught up; what is published meanwhile
    // waits here, in id order, and goes out after it, less what the replay already sent.
    bool replaying = false;
    Replay replay;
    std::vector<std::pair<std::int64_t, Text>> held;
    std::size_t heldBytes = 0;
};

Feed::End Feed::Stream::wait() {
    std::unique_lock<std::mutex> lock(feed.mu);
    feed.ended.wait(lock, [this] { return end != End::Open; });
    return end;
}

Feed::Feed() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wakeFd < 0) {
        throw std::runtime_error(std::string("cannot make the stream feed's event loop: ") +
                                 std::strerror(errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake_Key;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &ev);
    thread = std::thread([this] { run(); });
}

Feed::~Feed() {
    close();
    if (thread.joinable()) {
        thread.join();
    }
    ::close(wakeFd);
    ::close(epoll);
}

std::shared_ptr<Feed::Stream> Feed::attach(int socket, std::optional<std::int64_t> resumeAfter,
                                           Replay replay) {
    std::shared_ptr<Stream> stream(new Stream(*this));
    {
        std::lock_guard<std::mutex> lock(mu);
        if (closed) {
            ::close(socket);
            stream->end = End::Closed;
            return stream;
        }
        // A bounded send buffer: what a client does not read waits in its backlog, where
        // kBacklog_Limit applies, instead of in up to megabytes of the kernel's memory.
        const int sendBuffer = kSend_Buffer;
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto c = std::make_unique<Client>();
        c->key = nextKey++;
        c->socket = socket;
        c->stream = stream;
        c->lastWrite = Clock::now();
        c->replaying = resumeAfter.has_value();
        c->lastQueued = resumeAfter.value_or(-1);
        c->replay = std::move(replay);
        epoll_event ev{};
        ev.events = EPOLLRDHUP;
        ev.data.u64 = c->key;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &ev) != 0) {
            ::close(socket);
            stream->end = End::Gone;
            return stream;
        }
        streams.emplace(c->key, std::move(c));
    }
    wakeThread();
    return stream;
}

void Feed::publish(const Entry& entry) {
    const std::int64_t id = idOf(entry);
    const Text text = std::make_shared<const std::string>(chunk(sseEvent(entry)));
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [key, c] : streams) {
        if (c->stream->end != End::Open) {
            continue;
        }
        if (c->replaying) {
            c->held.emplace_back(id, text);
            c->heldBytes += text->size();
            if (c->heldBytes > kBacklog_Limit) {
                finishLocked(*c, End::Behind);
            }
        } else if (id > c->lastQueued) {
            c->lastQueued = id;
            queueLocked(*c, *text);
        }
    }
}

void Feed::close() {
    {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
        for (auto& [key, c] : streams) {
            finishLocked(*c, End::Closed);
        }
    }
    wakeThread();
}

std::size_t Feed::clients() const {
    std::lock_guard<std::mutex> lock(mu);
    std::size_t n = 0;
    for (const auto& [key, c] : streams) {
        n += c->stream->end == End::Open ? 1 : 0;
    }
    return n;
}

void Feed::queueLocked(Client& c, const std::string& text) {
    if (c.stream->end != End::Open) {
        return;
    }
    c.out += text;
    if (c.out.size() > kBacklog_Limit) {
        finishLocked(c, End::Behind);
        return;
    }
    flushLocked(c);
}

void Feed::flushLocked(Client& c) {
    std::size_t taken = 0;
    while (taken < c.out.size()) {
        const ssize_t n = ::send(c.socket, c.out.data() + taken, c.out.size() - taken,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            c.lastWrite = Clock::now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            finishLocked(c, End::Gone);
            return;
        }
    }
    c.out.erase(0, taken);
    const bool watch = !c.out.empty();
    if (watch != c.writeWatched) {
        epoll_event ev{};
        ev.events = EPOLLRDHUP | (watch ? EPOLLOUT : 0u);
        ev.data.u64 = c.key;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.socket, &ev);
        c.writeWatched = watch;
    }
}

void Feed::finishLocked(Client& c, End how) {
    if (c.stream->end != End::Open) {
        return;
    }
    // What the socket has not taken may end in the middle of a chunk: then the response cannot
    // be ended cleanly after it.
    if (how == End::Closed && !c.out.empty()) {
        how = End::Gone;
    }
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.socket, nullptr);
    ::close(c.socket);
    c.socket = -1;
    c.out.clear();
    c.held.clear();
    c.stream->end = how;
    ended.notify_all();
    // The feed's thread lets it go.
    wakeThread();
}

void Feed::replayStep(Client& c, std::unique_lock<std::mutex>& lock) {
    // Outside the lock: the store's read must not hold up publish().
    const std::int64_t after = c.lastQueued;
    const Replay replay = c.replay;
    const std::uint64_t key = c.key;
    lock.unlock();
    std::vector<Entry> batch;
    bool failed = false;
    try {
        batch = replay(after, kReplay_Batch);
    } catch (const std::exception&) {
        failed = true;
    }
    lock.lock();
    const auto found = streams.find(key);
    if (found == streams.end() || found->second->stream->end != End::Open) {
        return;
    }
    Client& now = *found->second;
    if (failed) {
        finishLocked(now, End::Gone);
        return;
    }
    std::string text;
    for (const Entry& e : batch) {
        text += sseEvent(e);
        now.lastQueued = idOf(e);
    }
    if (batch.size() < kReplay_Batch) {
        // Caught up: everything published since the read came after it in id order, and what
        // the read already had is left out.
        now.replaying = false;
        std::string live;
        for (const auto& [id, t] : now.held) {
            if (id > now.lastQueued) {
                now.lastQueued = id;
                live += *t;
            }
        }
        now.held.clear();
        now.heldBytes = 0;
        if (!text.empty()) {
            queueLocked(now, chunk(text));
        }
        queueLocked(now, live);
        return;
    }
    queueLocked(now, chunk(text));
}

void Feed::wakeThread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void Feed::run() {
    epoll_event events[64];
    std::unique_lock<std::mutex> lock(mu);
    while (!closed) {
        // Sleep until a socket drains or goes, a replay can go on, or a keep-alive is due.
        int timeoutMs = -1;
        const Clock::time_point now = Clock::now();
        for (const auto& [key, c] : streams) {
            if (c->stream->end != End::Open) {
                continue;
            }
            if (c->replaying && c->out.size() < kReplay_Backlog) {
                timeoutMs = 0;
                break;
            }
            const auto due =
                std::chrono::ceil<std::chrono::milliseconds>(c->lastWrite + kKeep_Alive - now)
                    .count();
            const int ms = static_cast<int>(std::max<long long>(0, due));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        lock.unlock();
        const int n = ::epoll_wait(epoll, events, 64, timeoutMs);
        lock.lock();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWake_Key) {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                continue;
            }
            const auto found = streams.find(events[i].data.u64);
            if (found == streams.end()) {
                continue;
            }
            Client& c = *found->second;
            if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                finishLocked(c, End::Gone);
            } else if (events[i].events & EPOLLOUT) {
                flushLocked(c);
            }
        }
        const Clock::time_point after = Clock::now();
        std::vector<std::uint64_t> replaying;
        for (auto& [key, c] : streams) {
            if (c->stream->end != End::Open) {
                continue;
            }
            if (c->replaying) {
                if (c->out.size() < kReplay_Backlog) {
                    replaying.push_back(key);
                }
            } else if (c->out.empty() && after - c->lastWrite >= kKeep_Alive) {
                queueLocked(*c, chunk(": keep-alive\n\n"));
            }
        }
        for (const std::uint64_t key : replaying) {
            const auto found = streams.find(key);
            if (found != streams.end() && found->second->stream->end == End::Open) {
                replayStep(*found->second, lock);
            }
        }
        // Ended streams leave here only, so that no one holds a Client that is gone.
        for (auto it = streams.begin(); it != streams.end();) {
            it = it->second->stream->end != End::Open ? streams.erase(it) : std::next(it);
        }
    }
}

}  // namespace Kalmod
