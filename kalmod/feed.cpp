#include "feed.h"

namespace Kalmod {

Feed::Subscription::~Subscription() {
    std::lock_guard<std::mutex> lock(feed.mu);
    feed.subscribers.erase(this);
}

std::optional<Entry> Feed::Subscription::next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(feed.mu);
    feed.cv.wait_for(lock, wait, [this] { return !queue.empty() || overflowed || feed.closed; });
    if (queue.empty() || overflowed || feed.closed) {
        return std::nullopt;
    }
    Entry e = std::move(queue.front());
    queue.pop_front();
    return e;
}

bool Feed::Subscription::ended() const {
    std::lock_guard<std::mutex> lock(feed.mu);
    return overflowed || feed.closed;
}

std::unique_ptr<Feed::Subscription> Feed::subscribe() {
    auto s = std::make_unique<Subscription>(*this);
    std::lock_guard<std::mutex> lock(mu);
    subscribers.insert(s.get());
    return s;
}

void Feed::publish(const Entry& entry) {
    {
        std::lock_guard<std::mutex> lock(mu);
        for (Subscription* s : subscribers) {
            if (s->queue.size() >= kQueue_Limit) {
                s->overflowed = true;
                s->queue.clear();
            } else if (!s->overflowed) {
                s->queue.push_back(entry);
            }
        }
    }
    cv.notify_all();
}

void Feed::close() {
    {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
    }
    cv.notify_all();
}

}  // namespace Kalmod
