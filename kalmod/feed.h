// The live part of the stream: every row, right after the store gave it its id, written to every
// stream client's socket as a Server-Sent Event in a chunk of the response's chunked encoding.
//
// One row costs one serialisation and one non-blocking send a client, made by the thread that
// publishes it; no thread a client wakes up. What a socket does not take at once waits in that
// client's backlog and goes out from the feed's own thread when the socket drains. The same
// thread replays the store to a client that resumes with Last-Event-ID, notices clients that
// went away, and writes a comment line to a stream that has been quiet for a while.
//
// A client whose backlog grows past kBacklog_Limit has its stream ended; it resumes from the
// store with Last-Event-ID, so a slow client costs a reconnect, never the others' memory.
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

class Feed {
public:
    static constexpr std::size_t kBacklog_Limit = 1 << 20;
    // A comment line this often keeps proxies from closing a quiet stream.
    static constexpr std::chrono::seconds kKeep_Alive{15};

    // The rows after an id, in id order, at most so many: the store's, for a replay.
    using Replay = std::function<std::vector<Entry>(std::int64_t after, std::size_t limit)>;

    enum class End {
        Open,    // still streaming
        Closed,  // the feed closed (kalmod stops) between two events: the response may end
        Gone,    // the client went away, or its socket failed
        Behind,  // the client's backlog overflowed
    };

    class Stream {
    public:
        // Blocks until the stream ended; how.
        End wait();

    private:
        friend class Feed;
        explicit Stream(Feed& feed) : feed(feed) {}
        Feed& feed;
        End end = End::Open;
    };

    Feed();
    ~Feed();  // close()
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Takes over `socket` (the feed closes it) of a response whose head and chunked encoding
    // have begun, and streams every row published from now on; with `resumeAfter`, first every
    // row the replay has after that id. A feed that is closed ends the stream at once.
    std::shared_ptr<Stream> attach(int socket, std::optional<std::int64_t> resumeAfter,
                                   Replay replay);
    // Called by the instrument loop after each append, with the id the store gave.
    void publish(const Entry& entry);
    // Ends every stream (kalmod stops); later attaches end at once.
    void close();
    // Streams attached and not yet ended.
    std::size_t clients() const;

private:
    struct Client;
    using Text = std::shared_ptr<const std::string>;

    void run();
    void queueLocked(Client& c, const std::string& chunk);
    void flushLocked(Client& c);
    void finishLocked(Client& c, End how);
    void replayStep(Client& c, std::unique_lock<std::mutex>& lock);
    void wakeThread();

    mutable std::mutex mu;
    std::condition_variable ended;
    std::map<std::uint64_t, std::unique_ptr<Client>> streams;
    std::uint64_t nextKey = 1;
    bool closed = false;
    int epoll = -1;
    int wakeFd = -1;
    std::thread thread;
};

}  // namespace Kalmod

#endif
