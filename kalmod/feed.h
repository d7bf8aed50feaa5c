// The live part of the stream: every row, right after the store gave it its id, queued as a
// Server-Sent Event for every stream client, and taken from there by the server as each client's
// connection takes it.
//
// One row costs one serialisation and one append a client. A client that has taken all there was
// waits, its connection suspended in the server, until the next row wakes it. The feed's own
// thread replays the store to a client that resumes with Last-Event-ID, and queues a comment line
// for a stream that has been quiet for a while.
//
// A client whose backlog grows past kBacklog_Limit has its stream ended; it resumes from the store
// with Last-Event-ID, so a slow client costs a reconnect, never the others' memory.
#ifndef KALMOD_FEED_H
#define KALMOD_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace Kalmod {

// One SSE event: a record ("record") or an event row ("status"), the row id as its id.
std::string sseEvent(const Entry& entry);
// The event for a client whose Last-Event-ID `sent` is ahead of the store ("reset"): why, and
// the store's last id as its id, so that the client's next resume starts from there.
std::string sseReset(std::int64_t sent, std::int64_t lastId);

class Feed {
public:
    static constexpr std::size_t kBacklog_Limit = 1 << 20;
    // A comment line this often keeps proxies from closing a quiet stream.
    static constexpr std::chrono::seconds kKeep_Alive{15};

    // The rows after an id, in id order, at most so many: the store's, for a replay.
    using Replay = std::function<std::vector<Entry>(std::int64_t after, std::size_t limit)>;
    // Lets a client's connection go on after it waited; called from any thread, never under the
    // feed's lock.
    using Wake = std::function<void()>;

    enum class End {
        Open,    // still streaming
        Closed,  // the feed closed (kalmod stops): the response ends after what was queued
        Behind,  // the client's backlog overflowed
        Failed,  // the replay could not read the store
    };

    struct Taken {
        std::size_t bytes = 0;
        End end = End::Open;
    };

    class Stream {
    public:
        // Copies up to `max` queued bytes into `buffer`. With nothing queued and the stream
        // open, calls `suspend` before returning (under the feed's lock, so that no wake can
        // come before it) and the stream's wake once there is more or the stream ended.
        Taken take(char* buffer, std::size_t max, const std::function<void()>& suspend);

    private:
        friend class Feed;
        explicit Stream(Feed& feed) : feed(feed) {}
        Feed& feed;
        std::uint64_t key = 0;
    };

    Feed();
    ~Feed();  // close()
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // A new client: every row published from now on, after a comment line that opens the
    // stream and then `lead` (whole events, or nothing); with `resumeAfter`, first every row the
    // replay has after that id. A feed that is closed gives a stream that has ended.
    std::shared_ptr<Stream> attach(std::optional<std::int64_t> resumeAfter, Replay replay,
                                   Wake wake, const std::string& lead = {});
    // The client went away (its connection closed): it is let go.
    void detach(const Stream& stream);
    // Called by the instrument loop after each append, with the id the store gave.
    void publish(const Entry& entry);
    // Ends every stream (kalmod stops); later attaches end at once.
    void close();
    // Streams attached and not yet ended or detached.
    std::size_t clients() const;

private:
    struct Client;
    using Text = std::shared_ptr<const std::string>;
    using Wakes = std::vector<Wake>;

    void run();
    void queueLocked(Client& c, const std::string& text, Wakes& wakes);
    void finishLocked(Client& c, End how, Wakes& wakes);
    void replayStep(std::uint64_t key, std::unique_lock<std::mutex>& lock, Wakes& wakes);
    static void wakeAll(const Wakes& wakes);

    mutable std::mutex mu;
    std::condition_variable work;  // the feed's thread: a replay can go on, or closing
    std::map<std::uint64_t, std::unique_ptr<Client>> streams;
    std::uint64_t nextKey = 1;
    bool closed = false;
    bool threadDone = false;
    std::thread thread;
};

}  // namespace Kalmod

#endif
