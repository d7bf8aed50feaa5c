#include "readers.h"

#include <algorithm>
#include <utility>

namespace Kalmod {

// A pool of none would make every take() wait for ever.
ReaderPool::ReaderPool(std::string dir, std::size_t most)
    : dir(std::move(dir)), most(std::max<std::size_t>(most, 1)) {}

ReaderPool::Lease::Lease(ReaderPool& pool, std::unique_ptr<Store> store)
    : pool(&pool), store(std::move(store)) {}

ReaderPool::Lease::Lease(Lease&& other) noexcept
    : pool(other.pool), store(std::move(other.store)) {}

ReaderPool::Lease::~Lease() {
    if (store) {
        pool->give(std::move(store));
    }
}

ReaderPool::Lease ReaderPool::take() {
    std::unique_lock<std::mutex> lock(mu);
    returned.wait(lock, [this] { return out < most; });
    ++out;
    if (!idle.empty()) {
        std::unique_ptr<Store> store = std::move(idle.back());
        idle.pop_back();
        return Lease(*this, std::move(store));
    }
    // Opened without the lock, so that the others' takes and gives do not wait on the file.
    lock.unlock();
    std::string error;
    std::unique_ptr<Store> store = Store::openReader(dir, error);
    if (!store) {
        lock.lock();
        --out;
        lock.unlock();
        returned.notify_one();
        throw StoreError(error);
    }
    return Lease(*this, std::move(store));
}

void ReaderPool::give(std::unique_ptr<Store> store) {
    {
        std::lock_guard<std::mutex> lock(mu);
        idle.push_back(std::move(store));
        --out;
    }
    returned.notify_one();
}

}  // namespace Kalmod
