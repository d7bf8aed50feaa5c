/*
 * Speaks for the virtual instrument: replies, heartbeats and noise pass through the line faults
 * into one queue ordered by time. heard() appends the chunks of each reply, due() adds unasked
 * bytes when the queue is empty and then sends what has come due, and nextDue() says when due() is
 * wanted again. The mutex guards the instrument and the command count, which withState() and
 * instrumentNow() may reach from other threads; the queue and the timers are used without it.
 */
#include "serve_loop.h"

#include <algorithm>

namespace KalmoSim {

namespace {

const std::string kStray(1, static_cast<char>(kStray_Byte));

}  // namespace

ServeLoop::ServeLoop(Line& l, InstrumentState state, LineFaults f, InstrumentFaults own)
    : line(l), faults(std::move(f)), instrument(std::move(state), own) {}

ServeLoop::ServeLoop(Line& l, Instrument i, LineFaults f)
    : line(l), faults(std::move(f)), instrument(std::move(i)) {}

Instrument ServeLoop::instrumentNow() {
    std::lock_guard<std::mutex> lock(mu);
    return instrument;
}

// f runs with the mutex held, so it must not call withState() or instrumentNow(). The lock is
// released before the wake, so the roused thread can take it at once.
void ServeLoop::withState(const std::function<void(InstrumentState&)>& f) {
    {
        std::lock_guard<std::mutex> lock(mu);
        f(instrument.state());
    }
    line.wake();  // a heartbeat switched on here starts now
}

// Call with `mu` held: it reads guarded state and cannot lock again, since the mutex is not
// recursive.
bool ServeLoop::silentNow() {
    return silent(faults, commands) || instrument.state().poweredOff;
}

void ServeLoop::begin(Clock::time_point now) {
    noiseNext = now + faults.noisePeriod;
    lineFree = now;
}

void ServeLoop::queueReply(const std::vector<Chunk>& chunks, Clock::time_point now) {
    // When paced, a reply waits until the line has finished what went before: with lineFree at 120
    // and now at 100 it counts from 120.
    Clock::time_point at = faults.pace ? std::max(now, lineFree) : now;
    // Starting no earlier than the last entry keeps the queue in time order, so flush() and
    // nextDue() need to look only at its front.
    if (!queue.empty()) {
        at = std::max(at, queue.back().at);
    }
    for (const Chunk& chunk : chunks) {
        // Delays add up: from 100, chunks with delays of 10 and 5 go out at 110 and 115.
        at += std::chrono::duration_cast<Clock::duration>(chunk.delay);
        queue.push_back({at, Outgoing::Kind::Reply, chunk.bytes});
        if (faults.pace) {
            lineFree = at;
        }
    }
}

void ServeLoop::queueUnasked(const std::string& bytes, Clock::time_point now) {
    const Chunk chunk = unaskedChunk(bytes, faults);
    Clock::time_point at = now;
    if (faults.pace) {
        at = std::max(now, lineFree) + std::chrono::duration_cast<Clock::duration>(chunk.delay);
        lineFree = at;
    }
    queue.push_back({at, Outgoing::Kind::Unasked, chunk.bytes});
}

void ServeLoop::heard(const std::string&, const std::vector<Command>& received,
                      Clock::time_point at) {
    for (const Command& cmd : received) {
        std::string reply;
        bool speaks = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            ++commands;
            if (hangsUp(faults, commands)) {
                // The hang-up takes its place behind replies already queued, so those go out
                // first. The command that triggers it is counted but never reaches the instrument.
                const Clock::time_point when = queue.empty() ? at : queue.back().at;
                queue.push_back({when, Outgoing::Kind::HangUp, ""});
                continue;
            }
            // The instrument handles the command even if the reply is then withheld, and silence
            // is judged afterwards, on the state this command left behind.
            reply = instrument.answer(cmd, at);
            speaks = !silentNow();
        }
        if (speaks) {
            queueReply(replyChunks(reply, cmd.name, faults, strays), Clock::now());
        }
    }
}

std::optional<Clock::time_point> ServeLoop::nextDue(Clock::time_point now) {
    // While anything is queued its front alone sets the time, because due() adds no heartbeat or
    // noise until the queue is empty.
    if (!queue.empty()) {
        return queue.front().at;
    }
    std::optional<Clock::time_point> next;
    {
        std::lock_guard<std::mutex> lock(mu);
        next = instrument.nextHeartbeat(now);
    }
    if (!next) {
        heartbeatStrays.clear();  // they belong to a timetable that has stopped
    }
    if (faults.noisy && (!next || noiseNext < *next)) {
        next = noiseNext;
    }
    if (!heartbeatStrays.empty() && (!next || heartbeatStrays.front() < *next)) {
        next = heartbeatStrays.front();
    }
    return next;
}

void ServeLoop::queueSpontaneous(Clock::time_point now) {
    if (faults.noisy && now >= noiseNext) {
        noiseNext = nextNoise(noiseNext, now, faults.noisePeriod);
        queueUnasked(kStray, now);
    }
    // Takes every heartbeat that is due, so a late call catches up. In a silent spell they are
    // taken and dropped, not saved for later.
    for (;;) {
        std::optional<long> n;
        std::optional<Clock::time_point> recordDue;
        bool speaks = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Read before the heartbeat is taken, so a stray is timed from when this record was
            // due and not from a late `now`.
            recordDue = instrument.nextHeartbeat(now);
            n = instrument.takeHeartbeat(now);
            speaks = !silentNow();
        }
        if (!n) {
            break;
        }
        if (!speaks) {
            continue;
        }
        const std::vector<std::uint8_t> record = heartbeatRecord(*n);
        const std::string bytes =
            heartbeatBytes(faults, *n, std::string(record.begin(), record.end()));
        if (!bytes.empty()) {
            queueUnasked(bytes, now);
        }
        if (auto strayAt = heartbeatStrayAt(faults, *n, *recordDue)) {
            heartbeatStrays.push_back(*strayAt);
        }
    }
    while (!heartbeatStrays.empty() && heartbeatStrays.front() <= now) {
        heartbeatStrays.pop_front();
        bool speaks = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The same rule as for the record itself, taken when the stray falls due.
            speaks = instrument.nextHeartbeat(now) && !silentNow();
        }
        if (speaks) {
            queueUnasked(kStray, now);
        }
    }
}

void ServeLoop::flush(Clock::time_point now) {
    while (!queue.empty() && queue.front().at <= now) {
        // Moved out before the switch, because two of its cases clear the queue while handling
        // this entry.
        const Outgoing out = std::move(queue.front());
        queue.pop_front();
        switch (out.kind) {
            case Outgoing::Kind::Reply:
                if (!line.send(out.bytes)) {
                    queue.clear();  // the line stopped or hung up: nothing more gets through
                }
                break;
            case Outgoing::Kind::Unasked:
                line.sendUnasked(out.bytes);
                break;
            case Outgoing::Kind::HangUp:
                // Emptied so that nothing follows the hang-up; this also ends the loop.
                queue.clear();
                line.hangUp();
                break;
        }
    }
}

// Unasked bytes do not cut into a queued reply: with chunks due at 110 and 115, a heartbeat due at
// 112 waits for a call that finds the queue empty.
void ServeLoop::due(Clock::time_point now) {
    if (queue.empty()) {
        queueSpontaneous(now);
    }
    flush(now);
}

}  // namespace KalmoSim
