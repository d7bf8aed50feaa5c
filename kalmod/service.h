// What stands behind the routes: the store, written by the instrument loop and read through a
// pool of readers; the live feed, published to right after each row is stored; the instrument's
// state, counters and configuration, kept in memory as the loop reports them; and the operations,
// queued for the loop and answered through their completions.
#ifndef KALMOD_SERVICE_H
#define KALMOD_SERVICE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend.h"
#include "configuration.h"
#include "feed.h"
#include "instrument_loop.h"
#include "readers.h"
#include "store.h"

namespace Kalmod {

class Service : public Backend, public LoopSink {
public:
    // Readers of the store taken out at once, at most.
    static constexpr std::size_t kReaders = 8;

    // `writer` is the store in `dir`, which the readers read too.
    Service(std::string device, std::chrono::milliseconds period, std::unique_ptr<Store> writer,
            const std::string& dir);

    InstrumentLoop& loop() { return instrument; }

    // Backend, on the server's threads.
    nlohmann::json status() override;
    Gauges gauges() override;
    Reply configuration() override;
    ReaderPool& readers() override { return pool; }
    Feed& feed() override { return live; }
    std::shared_ptr<Pending> operate(const Operation& operation, Completion done) override;

    // LoopSink, on the loop's thread.
    void record(const Record& record, const CounterDelta& delta) override;
    void event(const Event& event, const CounterDelta& delta) override;
    void status(const LoopStatus& status) override;

    // Removes what is older than `days` days.
    void prune(int days);

private:
    // On the loop's thread, the heartbeat off: what the operation did.
    Reply serve(const Operation& operation, Kalmo::Instrument& session);
    Reply changeConfiguration(const Operation& operation, Kalmo::Instrument& session);
    // What a change of the configuration (failed or not) left the instrument holding.
    void configured(const Kalmo::HeldImage& held);
    void countLocked(const CounterDelta& delta);

    std::string device;
    std::unique_ptr<Store> writer;
    ReaderPool pool;
    Feed live;
    InstrumentLoop instrument;

    std::mutex mu;
    LoopStatus current;
    std::optional<InstrumentInfo> lastInfo;  // kept while disconnected: the serial labels metrics
    // What the instrument's configuration memory holds, as the connect and the changes read it.
    Kalmo::HeldImage image;
    Counters counters;  // as committed
    std::optional<Record> lastRecord;
};

}  // namespace Kalmod

#endif
