// watch: the heartbeat stream, stopped by count, time, signal or hang-up; a line per record or gap.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <numeric>
#include <optional>

#include "commands.h"
#include "device.h"
#include "output.h"
#include "prometheus.h"
#include "records.h"
#include "watch_lines.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

using std::chrono::milliseconds;

// The instrument sends a record every second, the first half a second after switch-on.
constexpr milliseconds kPeriod{1000};
constexpr milliseconds kFirst_Record{500};
constexpr std::size_t kMinute = 60;

volatile sig_atomic_t stopSignal = 0;

void noteStop(int sig) {
    stopSignal = sig;
}

struct WatchArgs {
    long count = -1;
    double seconds = -1;
    LineForm form = LineForm::Text;
    std::string prometheus;
};

WatchArgs parseWatch(const Invocation& inv) {
    WatchArgs w;
    if (inv.given("count")) {
        w.count = static_cast<long>(parseNumber(inv.value("count"), "-n", 100000000));
        if (w.count == 0) {
            throw Refused{"-n must be at least 1"};
        }
    }
    if (inv.given("time")) {
        const std::string v = inv.value("time");
        char* end = nullptr;
        w.seconds = std::strtod(v.c_str(), &end);
        if (v.empty() || *end != '\0' || !(w.seconds > 0) || w.seconds > 1e9) {
            throw Refused{"-t needs a number of seconds above 0, not '" + v + "'"};
        }
    }
    const bool csv = inv.given("csv");
    if (inv.given("prometheus")) {
        w.prometheus = inv.value("prometheus");
        if (w.prometheus.empty()) {
            throw Refused{"--prometheus needs a file name"};
        }
    }
    if (csv && inv.json) {
        throw Refused{"choose --csv or --json, not both"};
    }
    w.form = csv ? LineForm::Csv : (inv.json ? LineForm::Json : LineForm::Text);
    return w;
}

// Sends the switch-off when a watch ends in any way but a hang-up, so an output that failed
// or a file that could not be replaced does not leave the instrument chattering.
class HeartbeatOn {
public:
    explicit HeartbeatOn(QuickKalmoTesk& t) : t(t) { t.turnOnCPS(); }
    ~HeartbeatOn() {
        if (on) {
            t.turnOffCPS();
        }
    }
    HeartbeatOn(const HeartbeatOn&) = delete;
    HeartbeatOn& operator=(const HeartbeatOn&) = delete;
    // Switches it off now; false when the drain after the switch-off failed.
    bool off() {
        on = false;
        t.turnOffCPS();
        return t.getErrorCode() == eNo_Problem;
    }
    // The line is gone: nothing can be switched off.
    void lost() { on = false; }

private:
    QuickKalmoTesk& t;
    bool on = true;
};

std::string plural(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

namespace {

int runWatch(const Invocation& inv) {
    const WatchArgs w = parseWatch(inv);
    if (!w.prometheus.empty()) {
        preparePrometheus(w.prometheus);
    }

    Instrument s(chooseDevice(inv.device, inv.command));
    QuickKalmoTesk& t = s.driver();
    std::string serial;
    if (!w.prometheus.empty()) {
        serial = t.getSerialNumber();
        s.check("reading the serial number");
    }

    // Only now: until the heartbeat is on there is nothing to undo, so Ctrl-C during a slow open
    // ends kalmo at once. Blocked except while waiting for the line, so a stop is never lost
    // between a check and a wait.
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // SIGHUP too: a closed terminal or a dropped ssh session is a stop, not a kill.
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t stops;
    sigset_t waiting;
    sigemptyset(&stops);
    for (const int sig : stopSignals) {
        ::sigaction(sig, &sa, nullptr);
        sigaddset(&stops, sig);
    }
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (const int sig : stopSignals) {
        sigdelset(&waiting, sig);
    }

    WatchLines log(w.form);
    WatchState state;
    std::deque<unsigned> minute;
    long lines = 0;
    log.header();

    HeartbeatOn heartbeat(t);
    const Steady::time_point start = Steady::now();
    RecordFramer framer(start, kPeriod, kFirst_Record);
    const bool timed = w.seconds > 0;
    const Steady::time_point end =
        start + std::chrono::duration_cast<Steady::duration>(
                    std::chrono::duration<double>(timed ? w.seconds : 0.0));
    // Steady time of a record as the host's clock had it.
    auto wallTime = [](Steady::time_point at) {
        return std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(Steady::now() - at);
    };
    auto stopped = [&] {
        return stopSignal != 0 || (w.count >= 0 && lines >= w.count) ||
               (timed && Steady::now() >= end);
    };

    char bytes[256];
    while (!stopped()) {
        Steady::time_point until = framer.nextDecision();
        if (timed && end < until) {
            until = end;
        }
        const auto left = std::chrono::ceil<milliseconds>(until - Steady::now());
        const QuickKalmoTesk::Wait got = t.waitForLine(std::max(left, milliseconds(0)), &waiting);
        if (got == QuickKalmoTesk::Wait::Interrupted) {
            continue;
        }
        if (got == QuickKalmoTesk::Wait::Readable) {
            framer.feed(bytes, t.takeWaiting(bytes, sizeof bytes), Steady::now());
        }
        if (got == QuickKalmoTesk::Wait::HungUp || t.lineHungUp()) {
            heartbeat.lost();
            throw Failure{kExit_Failed, "watch stopped after " +
                                            plural(static_cast<std::size_t>(lines), "line") + ": " +
                                            kHung_Up};
        }
        for (const RecordEvent& e : framer.take(Steady::now())) {
            if (e.kind == RecordEvent::Kind::Stray) {
                ++state.lineErrors;
                std::cerr << "kalmo: noise on the line: " << plural(e.bytes, "stray byte")
                          << " between records" << std::endl;
                continue;
            }
            if (stopped()) {
                break;
            }
            std::optional<unsigned> cps;
            if (e.kind == RecordEvent::Kind::Record) {
                cps = e.cps;
                minute.push_back(e.cps);
                if (minute.size() > kMinute) {
                    minute.pop_front();
                }
                ++state.records;
                state.cps = cps;
                state.lastRecord = wallTime(e.at);
            } else {
                // A record that did not come, or came spoiled, breaks the minute in a row.
                minute.clear();
                if (e.kind == RecordEvent::Kind::Missed) {
                    ++state.missed;
                } else {
                    ++state.lineErrors;
                    std::cerr << "kalmo: noise on the line: the record due at "
                              << isoUtc(wallTime(e.at)) << " was spoiled by stray bytes"
                              << std::endl;
                }
            }
            state.cpm =
                minute.size() == kMinute
                    ? std::optional<unsigned>(std::accumulate(minute.begin(), minute.end(), 0u))
                    : std::nullopt;
            log.line(wallTime(e.at), cps, cps ? state.cpm : std::nullopt,
                     e.kind == RecordEvent::Kind::Spoiled);
            ++lines;
            if (!w.prometheus.empty()) {
                const std::string failed = writePrometheus(w.prometheus, serial, state);
                if (!failed.empty()) {
                    heartbeat.off();
                    throw Failure{kExit_Failed,
                                  "watch stopped after " +
                                      plural(static_cast<std::size_t>(lines), "line") + ": " +
                                      failed};
                }
            }
        }
    }

    if (!heartbeat.off()) {
        std::cerr << "kalmo: " << s.failure("switching the heartbeat off") << std::endl;
        return kExit_Failed;
    }
    return kExit_Done;
}

}  // namespace

const CommandSpec kWatch_Command{
    "watch",
    "",
    "one line per heartbeat record, until stopped",
    "Switches the heartbeat on and writes one line per second as records arrive: the host's\n"
    "time (UTC), counts per second, and counts per minute once 60 records in a row are in.\n"
    "A record that does not come gives a gap line. Ctrl-C, SIGTERM or SIGHUP stop it.\n",
    R"(Switches the heartbeat on and writes one flushed line per record: the host's time (UTC, ISO 8601,
milliseconds), counts per second, and once 60 records in a row are in, their sum as counts per
minute. A record that does not come is a gap line, never a zero.
SIGINT, SIGTERM and SIGHUP stop it too. Every way of stopping switches the heartbeat off and
is status 0; a line that hangs up is status 1.
.B \-\-prometheus
keeps FILE for node_exporter's textfile collector (gauges kalmotesk_cps, kalmotesk_cpm,
kalmotesk_last_record_timestamp_seconds, counters kalmotesk_records_total,
kalmotesk_missed_records_total, kalmotesk_line_errors_total, labelled with the serial number),
replaced after each record by renaming a new file made beside it, so a link planted there is never
followed. A FILE that is a symbolic link, a directory or a device is refused with status 2, a
directory that is missing or takes no new file with status 1, before anything is sent; a
replacement that fails stops the watch with status 1. On a terminal each line has a small bar.
)",
    {
        {"count", 'n', "COUNT", "stop after COUNT lines (records and gaps)", nullptr},
        {"time", 't', "SECONDS", "stop after SECONDS seconds", nullptr},
        {"csv", 0, nullptr, "CSV with the header time,cps,cpm; unknown fields empty", nullptr},
        {"prometheus", 0, "FILE",
         "also keep FILE as a Prometheus text-format file, replaced after every record", "<files>"},
    },
    {},
    true,
    true,
    runWatch,
    {},
};

}  // namespace Kalmo
