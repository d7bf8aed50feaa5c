#include "instrument_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <numeric>
#include <utility>

#include "QuickKalmoTesk.h"
#include "device.h"
#include "identity.h"
#include "records.h"

namespace Kalmod {

using Kalmo::RecordEvent;
using Kalmo::RecordFramer;
using Kalmo::Steady;
using KalmoLab::QuickKalmoTesk;
using std::chrono::milliseconds;

namespace {

// An instrument that sends nothing for this many periods while connected has stopped (a dead
// battery does that without hanging the line up).
constexpr int kDead_After = 5;
constexpr milliseconds kLook_Again{1000};
// The wait doubles from kLook_Again up to this: 1, 2, 4, 8, then 10 s rather than 16.
constexpr milliseconds kBackoff_Longest{10000};
// What the loop may take beyond its waits before it comes round again: a connect, whose
// exchanges each give up after their tries, and an operation (the whole history memory, with
// its retries, takes well under this).
constexpr milliseconds kSlack{10000};
constexpr milliseconds kConnect_Longest{60000};
constexpr milliseconds kOperation_Longest{180000};

// Interrupts the loop's wait for the line; the handler only has to exist.
void wakeUp(int) {}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Converts a steady time to wall time through its age: with the wall clock at 10000 ms, an event
// 250 ms old gets 9750. A time still ahead has a negative age and comes out later than now, which
// pause() relies on for its last row.
std::int64_t wallMs(Steady::time_point at) {
    return nowMs() - std::chrono::duration_cast<milliseconds>(Steady::now() - at).count();
}

CounterDelta plus(CounterDelta a, const CounterDelta& b) {
    a.records += b.records;
    a.missedRecords += b.missedRecords;
    a.lineErrors += b.lineErrors;
    a.reconnects += b.reconnects;
    return a;
}

}  // namespace

// What belongs to a single connection. run() makes a fresh one for each try, so a minute's sum
// cannot span a disconnect.
struct InstrumentLoop::Connection {
    std::unique_ptr<Kalmo::Instrument> session;
    std::deque<std::int64_t> minute;  // the last records in a row, for cpm
    std::size_t perMinute = 60;
    sigset_t waitMask{};
};

InstrumentLoop::InstrumentLoop(std::string device, milliseconds period, LoopSink& sink)
    : device(std::move(device)), period(period), sink(sink) {}

// Callable from other threads. The signal is sent only while running is set, because owner holds
// no valid thread before that.
void InstrumentLoop::wake() {
    if (running.load()) {
        ::pthread_kill(owner, SIGUSR1);
    }
}

// Sets the deadline for keepingUp(). Whatever may block has to be preceded by a bound that covers
// it, or a loop that is merely busy counts as stuck.
void InstrumentLoop::promise(milliseconds bound) {
    dueByNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (Steady::now() + bound).time_since_epoch())
                  .count();
}

bool InstrumentLoop::keepingUp() const {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
            .count();
    return running.load() && now <= dueByNs.load();
}

void InstrumentLoop::stop() {
    stopRequested = true;
    wake();
}

bool LoopTask::leaveQueue(State to) {
    State queued = State::Queued;
    return state.compare_exchange_strong(queued, to);
}

bool LoopTask::cancel() {
    if (!leaveQueue(State::Cancelled)) {
        return false;
    }
    // Neither is called now: what they hold (a client's connection) goes at once, not when the
    // loop comes to drop the task.
    work = nullptr;
    unable = nullptr;
    return true;
}

void LoopTask::run(Kalmo::Instrument& session) {
    try {
        work(session);
    } catch (...) {
        // The work answers its caller itself; what escapes it must not end the line's thread.
    }
    work = nullptr;
    unable = nullptr;
    state = State::Over;
}

void LoopTask::refuse() {
    if (!leaveQueue(State::Over)) {
        return;
    }
    try {
        unable();
    } catch (...) {
        // As for the work: the caller's own failure, not the loop's.
    }
    work = nullptr;
    unable = nullptr;
}

std::shared_ptr<LoopTask> InstrumentLoop::submit(LoopTask::Work work, LoopTask::Unable unable) {
    auto task = std::make_shared<LoopTask>(std::move(work), std::move(unable));
    bool queued = false;
    {
        // Looked at under the queue's lock: the loop marks a connection lost before it fails
        // the queue under that lock, so a task queued is either served or refused.
        std::lock_guard<std::mutex> lock(mu);
        if (connected.load()) {
            queue.push_back(task);
            queued = true;
        }
    }
    if (!queued) {
        task->refuse();
        return task;
    }
    wake();
    return task;
}

void InstrumentLoop::failQueued() {
    std::deque<std::shared_ptr<LoopTask>> refused;
    {
        std::lock_guard<std::mutex> lock(mu);
        refused.swap(queue);
    }
    // Outside the lock: a caller's `unable` may well submit again.
    for (const std::shared_ptr<LoopTask>& task : refused) {
        task->refuse();
    }
}

std::shared_ptr<LoopTask> InstrumentLoop::startNext() {
    std::lock_guard<std::mutex> lock(mu);
    while (!queue.empty()) {
        std::shared_ptr<LoopTask> task = std::move(queue.front());
        queue.pop_front();
        if (task->leaveQueue(LoopTask::State::Running)) {
            return task;
        }
    }
    return nullptr;
}

std::string InstrumentLoop::connect(Connection& c) {
    struct stat st {};
    // stat follows a by-id link to wherever it points now.
    if (::stat(device.c_str(), &st) != 0) {
        return device + " is not there (unplugged?)";
    }
    try {
        c.session = std::make_unique<Kalmo::Instrument>(device, Kalmo::Opening::HeartbeatOffFirst);
        const InstrumentInfo info = Kalmo::readIdentity(*c.session);

        Event connectedEvent;
        connectedEvent.timeMs = nowMs();
        if (everConnected) {
            endDisconnected(connectedEvent.timeMs);
        }
        connectedEvent.kind = EventKind::Connected;
        connectedEvent.version = info.version;
        connectedEvent.serial = info.serial;
        // Before the status says so: an operation asked for once it does is queued, not refused.
        connected = true;
        // The status first: a stream's client asks for it when the event reaches it.
        LoopStatus s;
        s.connected = true;
        s.sinceMs = connectedEvent.timeMs;
        s.info = info;
        sink.status(s);
        CounterDelta delta;
        delta.reconnects = everConnected ? 1 : 0;
        sink.event(connectedEvent, delta);
        everConnected = true;
        // Once the status says connected, so that a kalmo finding the file finds it serving.
        if (holdingChanged) {
            holdingChanged(true);
        }
    } catch (const Kalmo::Failure& f) {
        c.session.reset();
        return f.message;
    } catch (const Kalmo::UsageError& e) {
        c.session.reset();
        return e.message;
    }
    return "";
}

bool InstrumentLoop::framed(Connection& c, const RecordEvent& e, int& missedInARow) {
    if (e.kind == RecordEvent::Kind::Stray) {
        pending.lineErrors += 1;
        return false;
    }
    Record r;
    r.timeMs = wallMs(e.at);
    CounterDelta delta;
    if (e.kind == RecordEvent::Kind::Record) {
        missedInARow = 0;
        r.cps = e.cps;
        c.minute.push_back(e.cps);
        if (c.minute.size() > c.perMinute) {
            c.minute.pop_front();
        }
        if (c.minute.size() == c.perMinute) {
            r.cpm = std::accumulate(c.minute.begin(), c.minute.end(), std::int64_t{0});
        }
        delta.records = 1;
    } else {
        c.minute.clear();
        if (e.kind == RecordEvent::Kind::Missed) {
            r.gap = Gap::Missed;
            delta.missedRecords = 1;
            ++missedInARow;
        } else {
            r.gap = Gap::Noise;
            delta.lineErrors = 1;
        }
    }
    sink.record(r, plus(delta, std::exchange(pending, CounterDelta{})));
    return missedInARow >= kDead_After;
}

void InstrumentLoop::pause(Connection& c, RecordFramer& framer, std::shared_ptr<LoopTask> first) {
    Kalmo::OpeningTesk& t = c.session->driver();
    const Steady::time_point pausedAt = Steady::now();
    // What was on its way when the switch-off went out (a record the instrument sent before it
    // took effect, or one whose bytes came just before the pause) is framed as ever.
    for (const Kalmo::OpeningTesk::Arrival& a : t.turnOffCPSKeeping()) {
        framer.feed(a.bytes.data(), a.bytes.size(), a.at);
    }
    // The stretch starts at the switch-off, or a period after the last record framed since.
    Steady::time_point pausedFrom = pausedAt;
    int missedInARow = 0;
    for (const RecordEvent& e : framer.take(Steady::now())) {
        if (e.kind == RecordEvent::Kind::Missed && e.at >= pausedAt) {
            continue;  // due once the heartbeat was off: part of the paused stretch
        }
        if (e.kind != RecordEvent::Kind::Stray) {
            pausedFrom = std::max(pausedFrom, e.at + period);
        }
        framed(c, e, missedInARow);
    }
    // Those queued meanwhile are served in the same pause.
    for (std::shared_ptr<LoopTask> task = std::move(first); task; task = startNext()) {
        promise(kOperation_Longest);
        task->run(*c.session);
    }
    // The records that would have come meanwhile, up to the first after the switch-on.
    const Steady::time_point firstAgain = Steady::now() + period / 2;
    for (Steady::time_point due = pausedFrom; due < firstAgain; due += period) {
        Record paused;
        paused.timeMs = wallMs(due);
        paused.gap = Gap::Paused;
        sink.record(paused, std::exchange(pending, CounterDelta{}));
    }
    c.minute.clear();
}

std::string InstrumentLoop::serve(Connection& c) {
    QuickKalmoTesk& t = c.session->driver();
    c.perMinute = static_cast<std::size_t>(std::max<long long>(1, 60000 / period.count()));
    while (!stopping()) {
        t.turnOnCPS();
        connected = true;
        RecordFramer framer(Steady::now(), period, period / 2);
        int missedInARow = 0;
        std::shared_ptr<LoopTask> next;
        char bytes[256];
        while (!stopping()) {
            promise(period + kSlack);
            // Started here, before the heartbeat goes off: from now on it cannot be cancelled,
            // and a task cancelled in time pauses nothing.
            next = startNext();
            if (next) {
                break;
            }
            const auto left =
                std::chrono::ceil<milliseconds>(framer.nextDecision() - Steady::now());
            const QuickKalmoTesk::Wait got =
                t.waitForLine(std::max(left, milliseconds(0)), &c.waitMask);
            if (got == QuickKalmoTesk::Wait::Interrupted) {
                continue;
            }
            if (got == QuickKalmoTesk::Wait::Readable) {
                framer.feed(bytes, t.takeWaiting(bytes, sizeof bytes), Steady::now());
            }
            if (got == QuickKalmoTesk::Wait::HungUp || t.lineHungUp()) {
                connected = false;
                return Kalmo::kHung_Up;
            }
            for (const RecordEvent& e : framer.take(Steady::now())) {
                if (framed(c, e, missedInARow)) {
                    connected = false;
                    t.turnOffCPS();
                    return "no record for " + std::to_string(kDead_After) +
                           " periods: the instrument stopped sending (switched off, or its "
                           "battery is flat)";
                }
            }
        }
        if (next) {
            pause(c, framer, std::move(next));
        }
    }
    connected = false;
    t.turnOffCPS();
    return "";
}

void InstrumentLoop::disconnectedRow(std::int64_t atMs) {
    Record gap;
    gap.timeMs = atMs;
    gap.gap = Gap::Disconnected;
    sink.record(gap, std::exchange(pending, CounterDelta{}));
}

void InstrumentLoop::endDisconnected(std::int64_t connectedMs) {
    // The rows due by the connect; the first record comes half a period after the heartbeat
    // goes on, so a last row more than half a period before the connect would leave more than
    // a period with no row: one more, at the connect, closes the stretch.
    std::int64_t last = gapDueMs - period.count();
    for (; gapDueMs <= connectedMs; gapDueMs += period.count()) {
        disconnectedRow(gapDueMs);
        last = gapDueMs;
    }
    if (connectedMs - last > period.count() / 2) {
        disconnectedRow(connectedMs);
    }
}

void InstrumentLoop::disconnectedFor(milliseconds wait) {
    const Steady::time_point end = Steady::now() + wait;
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGUSR1);
    while (!stopping() && Steady::now() < end) {
        promise(std::max(period, kBackoff_Longest) + kSlack);
        // Nothing comes while disconnected; the store shows it as a gap a period long each.
        if (everConnected && nowMs() >= gapDueMs) {
            disconnectedRow(gapDueMs);
            gapDueMs += period.count();
            continue;
        }
        auto until = end;
        if (everConnected) {
            until = std::min(until, Steady::now() + milliseconds(gapDueMs - nowMs()));
        }
        const long long ms =
            std::max<long long>(0, std::chrono::ceil<milliseconds>(until - Steady::now()).count());
        const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        ::ppoll(nullptr, 0, &ts, &mask);
    }
}

void InstrumentLoop::run() {
    static std::once_flag handler;
    std::call_once(handler, [] {
        struct sigaction sa {};
        sa.sa_handler = wakeUp;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, nullptr);
    });
    // Blocked except while waiting, so a wake-up sent between a look at the queue and the wait
    // is not lost: it ends the wait at once.
    sigset_t wakeSignal;
    sigemptyset(&wakeSignal);
    sigaddset(&wakeSignal, SIGUSR1);
    sigset_t waitMask;
    ::pthread_sigmask(SIG_BLOCK, &wakeSignal, &waitMask);
    sigdelset(&waitMask, SIGUSR1);
    owner = ::pthread_self();
    promise(kConnect_Longest);
    running = true;

    milliseconds backoff = kLook_Again;
    gapDueMs = nowMs();
    std::string lastReason;
    bool afterDisconnect = false;
    while (!stopping()) {
        Connection c;
        c.waitMask = waitMask;
        promise(kConnect_Longest);
        const std::string failed = connect(c);
        if (!failed.empty()) {
            // After a disconnect its reason stands until the instrument is back: that the path
            // is gone too is no news.
            if (failed != lastReason && !afterDisconnect) {
                LoopStatus s;
                s.sinceMs = nowMs();
                s.reason = failed;
                sink.status(s);
                lastReason = failed;
            }
            struct stat st {};
            const bool present = ::stat(device.c_str(), &st) == 0;
            // Only a device that is there but does not answer is given longer each time.
            disconnectedFor(present ? backoff : kLook_Again);
            backoff = present ? std::min(backoff * 2, kBackoff_Longest) : kLook_Again;
            continue;
        }
        backoff = kLook_Again;
        lastReason.clear();
        afterDisconnect = false;
        const std::string why = serve(c);
        c.session.reset();
        if (holdingChanged) {
            holdingChanged(false);
        }
        if (why.empty()) {
            break;
        }
        failQueued();
        Event gone;
        gone.timeMs = nowMs();
        gone.kind = EventKind::Disconnected;
        gone.detail = why;
        LoopStatus s;
        s.sinceMs = gone.timeMs;
        s.reason = why;
        sink.status(s);
        sink.event(gone, std::exchange(pending, CounterDelta{}));
        lastReason = why;
        afterDisconnect = true;
        gapDueMs = gone.timeMs;
    }
    running = false;
    failQueued();
}

}  // namespace Kalmod
