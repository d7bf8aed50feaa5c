// The live part of the stream: the instrument loop publishes every row right after the store
// gave it its id; each stream client reads its own bounded queue. No I/O here.
#ifndef KALMOD_FEED_H
#define KALMOD_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "store.h"

namespace Kalmod {

class Feed {
public:
    // A client this far behind has its stream ended; it resumes from the store with
    // Last-Event-ID, so a slow client costs a reconnect, never the others' memory.
    static constexpr std::size_t kQueue_Limit = 1024;

    class Subscription {
    public:
        explicit Subscription(Feed& feed) : feed(feed) {}
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        // The next entry published after subscribe(), or nothing once `wait` passed, the feed
        // closed, or this subscriber fell behind.
        std::optional<Entry> next(std::chrono::milliseconds wait);
        // The queue overflowed (entries were lost) or the feed closed: end the stream.
        bool ended() const;

    private:
        friend class Feed;
        Feed& feed;
        std::deque<Entry> queue;
        bool overflowed = false;
    };

    std::unique_ptr<Subscription> subscribe();
    // Called by the instrument loop after each append, with the id the store gave.
    void publish(const Entry& entry);
    // Ends every subscription's waits (kalmod stops).
    void close();

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    std::set<Subscription*> subscribers;
    bool closed = false;
};

}  // namespace Kalmod

#endif
