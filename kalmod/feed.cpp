/*
 * Fans rows out to stream clients as Server-Sent Events. publish() appends a row's text to the
 * buffer of each open client, and Stream::take() drains that buffer for the connection, suspending
 * it when nothing is left. The thread in run() replays stored rows to resuming clients through
 * replayStep() and queues keep-alive lines. One mutex, mu, guards the clients; functions ending in
 * Locked need it held and only collect wakes, which wakeAll() calls once it is released. A live
 * row is queued only if its id is above lastQueued, so replay and live rows join without
 * duplicates.
 */
#include "feed.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "json.h"

namespace Kalmod {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplay_Batch = 1000;
// A replay reads the store again only once the client has taken most of what it was given.
constexpr std::size_t kReplay_Backlog = 256 * 1024;
const char* const kOpening = ": kalmod\n\n";
const char* const kKeep_Alive_Line = ": keep-alive\n\n";

}  // namespace

std::string sseEvent(const Entry& entry) {
    const bool record = std::holds_alternative<Record>(entry);
    const nlohmann::json data =
        record ? recordJson(std::get<Record>(entry)) : eventJson(std::get<Event>(entry));
    return std::string("id: ") + std::to_string(idOf(entry)) +
           "\nevent: " + (record ? "record" : "status") + "\ndata: " + jsonText(data) + "\n\n";
}

std::string sseReset(std::int64_t sent, std::int64_t lastId) {
    const nlohmann::json data = {
        {"reason", "Last-Event-ID " + std::to_string(sent) +
                       " is ahead of this store, whose last id is " + std::to_string(lastId) +
                       ": it came from another store or another kalmod; fetch the records "
                       "again, the stream goes on from here"},
        {"last_event_id", sent},
        {"last_id", lastId}};
    return "id: " + std::to_string(lastId) + "\nevent: reset\ndata: " + jsonText(data) + "\n\n";
}

// One attached stream, used only with the feed's mu held. end leaves Open once and never goes
// back. take() sets waiting, and whoever collects the wake clears it, so one suspend gets one
// wake.
struct Feed::Client {
    std::uint64_t key = 0;
    Wake wake;
    End end = End::Open;
    std::string out;               // queued; what the client took is out[0, offset)
    std::size_t offset = 0;        // what the client took of out
    std::int64_t lastQueued = -1;  // the last row id queued
    bool waiting = false;          // its connection is suspended until a wake
    Clock::time_point lastQueuedAt;
    // Resuming: rows come from the replay until it has caught up; what is published meanwhile
    // waits here, in id order, and is queued after it, less what the replay already had.
    bool replaying = false;
    bool reading = false;  // the feed's thread reads the store for it now
    Replay replay;
    std::vector<std::pair<std::int64_t, Text>> held;
    std::size_t heldBytes = 0;

    std::size_t backlog() const { return out.size() - offset; }
};

// Bytes come before the end: a closed stream reports its end only when out is empty. 0 bytes with
// End::Open means that the connection was suspended.
Feed::Taken Feed::Stream::take(char* buffer, std::size_t max,
                               const std::function<void()>& suspend) {
    std::lock_guard<std::mutex> lock(feed.mu);
    const auto found = feed.streams.find(key);
    if (found == feed.streams.end()) {
        return {0, End::Closed};
    }
    Client& c = *found->second;
    const std::size_t n = std::min(max, c.backlog());
    if (n > 0) {
        std::memcpy(buffer, c.out.data() + c.offset, n);
        c.offset += n;
        // The taken front is cut off only once it passes half of out, so that not every take moves
        // the rest. Taking 16 KiB at a time from 100 KiB, the cut comes at 64 and leaves 36.
        if (c.offset == c.out.size()) {
            c.out.clear();
            c.offset = 0;
        } else if (c.offset > c.out.size() / 2) {
            c.out.erase(0, c.offset);
            c.offset = 0;
        }
        // run() passes over a client with 256 KiB or more queued; once below that, its next batch
        // can be read.
        if (c.replaying && !c.reading && c.backlog() < kReplay_Backlog) {
            feed.work.notify_one();
        }
        return {n, End::Open};
    }
    if (c.end != End::Open) {
        return {0, c.end};
    }
    c.waiting = true;
    suspend();
    return {0, End::Open};
}

Feed::Feed() {
    thread = std::thread([this] { run(); });
}

Feed::~Feed() {
    close();
    {
        std::lock_guard<std::mutex> lock(mu);
        threadDone = true;
        work.notify_all();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

std::shared_ptr<Feed::Stream> Feed::attach(std::optional<std::int64_t> resumeAfter, Replay replay,
                                           Wake wake, const std::string& lead) {
    std::shared_ptr<Stream> stream(new Stream(*this));
    std::lock_guard<std::mutex> lock(mu);
    auto c = std::make_unique<Client>();
    c->key = nextKey++;
    c->wake = std::move(wake);
    c->out = kOpening + lead;
    c->lastQueuedAt = Clock::now();
    c->end = closed ? End::Closed : End::Open;
    c->replaying = resumeAfter.has_value() && !closed;
    // Without a resume id, -1 lets the first published row through. Resuming after 100, the replay
    // asks for rows above 100.
    c->lastQueued = resumeAfter.value_or(-1);
    c->replay = std::move(replay);
    stream->key = c->key;
    streams.emplace(c->key, std::move(c));
    if (resumeAfter) {
        work.notify_one();
    }
    return stream;
}

void Feed::detach(const Stream& stream) {
    std::lock_guard<std::mutex> lock(mu);
    streams.erase(stream.key);
}

void Feed::publish(const Entry& entry) {
    {
        // No client, no text to make: the common case, a record a second into nothing.
        std::lock_guard<std::mutex> lock(mu);
        if (streams.empty()) {
            return;
        }
    }
    const std::int64_t id = idOf(entry);
    const Text text = std::make_shared<const std::string>(sseEvent(entry));
    Wakes wakes;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& [key, c] : streams) {
            if (c->end != End::Open) {
                continue;
            }
            // A row is in the store before it is published, so a replay may already have it. While
            // replaying the row is held for replayStep() to sort out; afterwards it is dropped
            // unless its id is above lastQueued.
            if (c->replaying) {
                c->held.emplace_back(id, text);
                c->heldBytes += text->size();
                if (c->heldBytes > kBacklog_Limit) {
                    finishLocked(*c, End::Behind, wakes);
                }
            } else if (id > c->lastQueued) {
                c->lastQueued = id;
                queueLocked(*c, *text, wakes);
            }
        }
    }
    wakeAll(wakes);
}

void Feed::close() {
    Wakes wakes;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Set under the same lock as the walk: a client attached by now is in streams, and a later
        // attach() sees closed.
        closed = true;
        for (auto& [key, c] : streams) {
            finishLocked(*c, End::Closed, wakes);
        }
        work.notify_all();
    }
    wakeAll(wakes);
}

std::size_t Feed::clients() const {
    std::lock_guard<std::mutex> lock(mu);
    std::size_t n = 0;
    for (const auto& [key, c] : streams) {
        n += c->end == End::Open ? 1 : 0;
    }
    return n;
}

// The text is added before the limit is tested. With 1,048,000 bytes waiting, 600 more make
// 1,048,600, over the 1,048,576 allowed: the stream ends as Behind and its whole buffer is
// dropped.
void Feed::queueLocked(Client& c, const std::string& text, Wakes& wakes) {
    if (c.end != End::Open) {
        return;
    }
    c.out += text;
    c.lastQueuedAt = Clock::now();
    if (c.backlog() > kBacklog_Limit) {
        finishLocked(c, End::Behind, wakes);
        return;
    }
    if (c.waiting) {
        c.waiting = false;
        wakes.push_back(c.wake);
    }
}

// The first ending stands: close() does not turn Behind into Closed. A suspended client is woken,
// since only its next take() can report the end.
void Feed::finishLocked(Client& c, End how, Wakes& wakes) {
    if (c.end != End::Open) {
        return;
    }
    c.end = how;
    // Closed: what is queued is whole events, and goes out before the response ends. Otherwise
    // the connection is dropped, and the client resumes from the store.
    if (how != End::Closed) {
        c.out.clear();
        c.offset = 0;
    }
    c.replaying = false;
    c.held.clear();
    c.heldBytes = 0;
    if (c.waiting) {
        c.waiting = false;
        wakes.push_back(c.wake);
    }
}

// Called and left with the lock held, but released during the read. The client may be detached
// meanwhile, so replay is copied, c is not used after the unlock, and the key is looked up again.
void Feed::replayStep(std::uint64_t key, std::unique_lock<std::mutex>& lock, Wakes& wakes) {
    Client& c = *streams.at(key);
    // Outside the lock: the store's read must not hold up publish() or the clients' takes.
    const std::int64_t after = c.lastQueued;
    const Replay replay = c.replay;
    c.reading = true;
    lock.unlock();
    std::vector<Entry> batch;
    bool failed = false;
    try {
        batch = replay(after, kReplay_Batch);
    } catch (const std::exception&) {
        failed = true;
    }
    std::string text;
    for (const Entry& e : batch) {
        text += sseEvent(e);
    }
    lock.lock();
    const auto found = streams.find(key);
    if (found == streams.end()) {
        return;
    }
    Client& now = *found->second;
    now.reading = false;
    if (now.end != End::Open) {
        return;
    }
    if (failed) {
        finishLocked(now, End::Failed, wakes);
        return;
    }
    if (!batch.empty()) {
        now.lastQueued = idOf(batch.back());
    }
    // With 2500 rows to send, the batches hold 1000, 1000 and 500, and the third ends the replay;
    // with exactly 2000 the third is empty and ends it.
    if (batch.size() < kReplay_Batch) {
        // Caught up: everything published since the read came after it in id order, and what
        // the read already had is left out.
        now.replaying = false;
        // After a batch ending at row 57, held rows 56 and 57 are left out and 58 is added.
        for (const auto& [id, t] : now.held) {
            if (id > now.lastQueued) {
                now.lastQueued = id;
                text += *t;
            }
        }
        now.held.clear();
        now.heldBytes = 0;
    }
    if (!text.empty()) {
        queueLocked(now, text, wakes);
    }
}

void Feed::wakeAll(const Wakes& wakes) {
    for (const Wake& w : wakes) {
        if (w) {
            w();
        }
    }
}

void Feed::run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!threadDone) {
        Wakes wakes;
        // Keys, not pointers: replayStep() gives up the lock, and a client may be detached
        // meanwhile.
        std::vector<std::uint64_t> replaying;
        Clock::time_point due = Clock::now() + kKeep_Alive;
        const Clock::time_point now = Clock::now();
        for (auto& [key, c] : streams) {
            if (c->end != End::Open) {
                continue;
            }
            if (c->replaying) {
                if (!c->reading && c->backlog() < kReplay_Backlog) {
                    replaying.push_back(key);
                }
            } else if (now - c->lastQueuedAt >= kKeep_Alive) {
                queueLocked(*c, kKeep_Alive_Line, wakes);
            } else {
                // Streams last written to 4 s and 9 s ago are due in 11 s and 6 s, so the thread
                // sleeps 6 s at most.
                due = std::min(due, c->lastQueuedAt + kKeep_Alive);
            }
        }
        for (const std::uint64_t key : replaying) {
            const auto found = streams.find(key);
            if (found != streams.end() && found->second->end == End::Open &&
                found->second->replaying) {
                replayStep(key, lock, wakes);
            }
        }
        if (!wakes.empty()) {
            lock.unlock();
            wakeAll(wakes);
            lock.lock();
            continue;
        }
        // After the lock was released the loop starts over instead of waiting: a notify may have
        // come while the thread was not waiting for it.
        if (!replaying.empty()) {
            continue;
        }
        // publish() does not notify, nor does an attach() without a resume id: a new row or stream
        // only brings a later keep-alive deadline, and waking early just works out due again.
        work.wait_until(lock, due);
    }
}

}  // namespace Kalmod
