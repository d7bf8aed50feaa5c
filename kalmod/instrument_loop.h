// The one thread that owns the line. Connected, it keeps the heartbeat on and frames every record
// by time; between records it serves the requests queued by other threads (heartbeat off, the
// operation, heartbeat on), and the records not taken meanwhile become a paused stretch; one
// cancelled before its turn is dropped and pauses nothing. A hang-up, an unplugged adapter or an
// instrument that stopped sending ends the connection: the loop reports it, closes the line and
// looks for the device again every second, re-resolving its path each time (a /dev/serial/by-id
// link may come back pointing at another ttyUSBn).
#ifndef KALMOD_INSTRUMENT_LOOP_H
#define KALMOD_INSTRUMENT_LOOP_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "identity.h"
#include "records.h"
#include "store.h"

namespace Kalmo {
class Instrument;
}

namespace Kalmod {

// What a connect read from the instrument, with the heartbeat off and the line quiet.
using InstrumentInfo = Kalmo::Identity;

struct LoopStatus {
    bool connected = false;
    std::int64_t sinceMs = 0;  // the last connect or disconnect
    std::optional<InstrumentInfo> info;
    std::string reason;  // while disconnected: why
};

// What the loop hands on, on its own thread, in the order it happened.
class LoopSink {
public:
    virtual ~LoopSink() = default;
    virtual void record(const Record& record, const CounterDelta& delta) = 0;
    virtual void event(const Event& event, const CounterDelta& delta) = 0;
    virtual void status(const LoopStatus& status) = 0;
};

// An operation queued for the loop. Exactly one of its two calls is made, unless cancel() comes
// first: `work` between two records, on the loop's thread, with the heartbeat off; or `unable`
// when it cannot run (not connected at submit, the connection lost before its turn, the loop
// stopping), on the thread that finds so. Neither may throw.
class LoopTask {
public:
    using Work = std::function<void(Kalmo::Instrument&)>;
    using Unable = std::function<void()>;

    LoopTask(Work work, Unable unable) : work(std::move(work)), unable(std::move(unable)) {}
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;

    // From any thread. True: it was still queued, and now neither call is ever made. False: the
    // loop has started it (or it was refused), and its call is made or was.
    bool cancel();

private:
    friend class InstrumentLoop;
    enum class State { Queued, Cancelled, Running, Over };
    // Queued to `to`; false when it had left Queued already.
    bool leaveQueue(State to);
    void run(Kalmo::Instrument& session);
    void refuse();

    std::atomic<State> state{State::Queued};
    Work work;
    Unable unable;
};

class InstrumentLoop {
public:
    // `period`: how often the instrument sends a record (one a second; a test instrument may be
    // faster). The first record is due half a period after the heartbeat is switched on.
    InstrumentLoop(std::string device, std::chrono::milliseconds period, LoopSink& sink);
    InstrumentLoop(const InstrumentLoop&) = delete;
    InstrumentLoop& operator=(const InstrumentLoop&) = delete;

    // Serves until stop(); call on the thread that is to own the line.
    void run();
    // From any thread: run() returns soon after, the heartbeat switched off when connected.
    void stop();
    // From any thread, never waiting for the line: queues an operation (see LoopTask). Not
    // connected, `unable` is called before submit returns.
    std::shared_ptr<LoopTask> submit(LoopTask::Work work, LoopTask::Unable unable);
    // Before run(): `holding` is called on the loop's thread with true each time the loop has
    // the device (opened and locked), and with false once it has let it go.
    void onHolding(std::function<void(bool)> holding) { holdingChanged = std::move(holding); }
    // From any thread: run() is going round as it should, by its own account: it said when it
    // would next come round (after a wait, a connect or an operation), and that time has not
    // passed. What feeds a watchdog, so that a loop stuck for good gets kalmod restarted.
    bool keepingUp() const;

private:
    struct Connection;
    std::string connect(Connection& c);
    std::string serve(Connection& c);
    // What the framer decided, handed on; true when the instrument has stopped sending.
    bool framed(Connection& c, const Kalmo::RecordEvent& e, int& missedInARow);
    void pause(Connection& c, Kalmo::RecordFramer& framer, std::shared_ptr<LoopTask> first);
    // The first task of the queue not cancelled, started; the cancelled ones before it dropped.
    std::shared_ptr<LoopTask> startNext();
    // Disconnected (after a connect): a `disconnected` gap row a period each, from gapDueMs.
    void disconnectedFor(std::chrono::milliseconds wait);
    void disconnectedRow(std::int64_t atMs);
    // Connected again at `connectedMs`: the stretch's last rows, so that no more than a period
    // passes with no row between the last one and the first record.
    void endDisconnected(std::int64_t connectedMs);
    void wake();
    bool stopping() const { return stopRequested.load(); }
    void failQueued();
    // The loop will come round again within `bound`.
    void promise(std::chrono::milliseconds bound);

    std::string device;
    std::chrono::milliseconds period;
    LoopSink& sink;
    std::function<void(bool)> holdingChanged;

    std::mutex mu;
    std::deque<std::shared_ptr<LoopTask>> queue;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> connected{false};
    pthread_t owner{};
    std::atomic<bool> running{false};
    std::atomic<std::int64_t> dueByNs{0};  // steady clock
    bool everConnected = false;
    std::int64_t gapDueMs = 0;  // while disconnected: when the next gap row is due
    CounterDelta pending;       // counts that wait for the next row to carry them
};

}  // namespace Kalmod

#endif
