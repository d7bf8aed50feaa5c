// Reader connections to the store, one a read: a query holds one only while it reads a page, so
// that WAL lets readers go side by side with each other and with the writer, and no request waits
// behind another's query on one shared connection.
#ifndef KALMOD_READERS_H
#define KALMOD_READERS_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace Kalmod {

class ReaderPool {
public:
    // Readers of the store in `dir` (made by the writer), opened as they are first needed, at
    // most `most` at once.
    ReaderPool(std::string dir, std::size_t most);
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();  // back to the pool
        Store& operator*() const { return *store; }
        Store* operator->() const { return store.get(); }

    private:
        friend class ReaderPool;
        Lease(ReaderPool& pool, std::unique_ptr<Store> store);
        ReaderPool* pool;
        std::unique_ptr<Store> store;
    };

    // A reader for one read; waits while `most` are out. Throws StoreError when none can be
    // opened.
    Lease take();

private:
    void give(std::unique_ptr<Store> store);

    std::string dir;
    std::size_t most;
    std::mutex mu;
    std::condition_variable returned;
    std::vector<std::unique_ptr<Store>> idle;
    std::size_t out = 0;
};

}  // namespace Kalmod

#endif
