// What stands behind the routes: the store, written by the instrument loop and read by the
// routes; the live feed, published to right after each row is stored; the loop's status; and the
// operations, handed to the loop and waited for.
#ifndef KALMOD_SERVICE_H
#define KALMOD_SERVICE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "feed.h"
#include "http.h"
#include "instrument_loop.h"
#include "store.h"

namespace Kalmod {

class Service : public Backend, public LoopSink {
public:
    // `writer` and `readerStore` are two connections to one store.
    Service(std::string device, std::chrono::milliseconds period, std::unique_ptr<Store> writer,
            std::unique_ptr<Store> readerStore);

    InstrumentLoop& loop() { return instrument; }

    // Backend, on the server's threads.
    nlohmann::json status() override;
    Gauges gauges() override;
    Store& reader() override { return *readerStore; }
    Feed& feed() override { return live; }
    Reply operate(const Operation& operation) override;

    // LoopSink, on the loop's thread.
    void record(const Record& record, const CounterDelta& delta) override;
    void event(const Event& event, const CounterDelta& delta) override;
    void status(const LoopStatus& status) override;

    // Removes what is older than `days` days.
    void prune(int days);

private:
    // A change that was read back and compared: the status says what the instrument now holds.
    void configured(std::optional<int> saveType, std::optional<std::uint32_t> address);

    std::string device;
    std::unique_ptr<Store> writer;
    std::unique_ptr<Store> readerStore;
    Feed live;
    InstrumentLoop instrument;

    std::mutex mu;
    LoopStatus current;
    std::optional<InstrumentInfo> lastInfo;  // kept while disconnected: the serial labels metrics
    std::optional<Record> lastRecord;
};

}  // namespace Kalmod

#endif
