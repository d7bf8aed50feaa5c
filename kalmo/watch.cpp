// watch: the heartbeat stream, stopped by count, time, signal or hang-up; a line per record or gap.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "access.h"
#include "commands.h"
#include "output.h"
#include "prometheus.h"
#include "watch_lines.h"

namespace Kalmo {

namespace {

// The number of the last stop signal, 0 while none has come. A handler may write only a type like
// this one, and `volatile` makes the loop read it afresh on each test.
volatile sig_atomic_t stopSignal = 0;

// Stores the signal and does nothing more, because few functions may be called inside a handler.
// The loop in runWatch() sees the value through stopped() and does the orderly ending itself.
void noteStop(int sig) {
    stopSignal = sig;
}

// The checked options. The -1 in `count` and `seconds` means "no limit", and runWatch() tells it
// from a real limit by `count >= 0` and `seconds > 0`.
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
        // With a count of 0, stopped() would be true before the first wait and the watch would end
        // without a line.
        if (w.count == 0) {
            throw Refused{"-n must be at least 1"};
        }
    }
    if (inv.given("time")) {
        const std::string v = inv.value("time");
        char* end = nullptr;
        w.seconds = std::strtod(v.c_str(), &end);
        // `*end` refuses text after the number, such as "5s". The test is written `!(x > 0)`
        // because strtod also reads "nan", for which every comparison is false. The upper bound
        // refuses "inf" and keeps the later conversion to clock ticks in range: 1e9 seconds are
        // 1e18 nanoseconds, which still fit in 64 bits.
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

// Gives "1 line", "0 lines" or "2 lines". It only adds an s, so pass words whose plural is made
// that way.
std::string plural(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

namespace {

// Arguments and the Prometheus file are checked before the instrument is reached, and the signals
// are set up before the heartbeat starts. Lost records or a failed file leave by exception; a stop
// by count, time or signal leaves the loop normally, so its status depends on whether the
// heartbeat could be ended.
int runWatch(const Invocation& inv) {
    const WatchArgs w = parseWatch(inv);
    if (!w.prometheus.empty()) {
        preparePrometheus(w.prometheus);
    }

    const std::unique_ptr<Access> a = reach(inv);
    // The serial number is needed only as a label in the Prometheus file, so it is asked for only
    // then, and before the heartbeat is running.
    const std::string serial = w.prometheus.empty() ? "" : a->serial();

    // Only now: until the heartbeat is on there is nothing to undo, so Ctrl-C during a slow open
    // ends kalmo at once. Blocked except while waiting for the records, so a stop is never lost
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
    // `waiting` received the mask from before the block. The three signals are taken out of it so
    // that they get through during a wait even when kalmo was started with them blocked.
    for (const int sig : stopSignals) {
        sigdelset(&waiting, sig);
    }

    WatchLines log(w.form);
    WatchState state;
    long lines = 0;
    log.header();

    const std::unique_ptr<Heartbeat> heartbeat = a->heartbeat();
    const Steady::time_point start = Steady::now();
    const bool timed = w.seconds > 0;
    // The clock starts once heartbeat() has returned, so a slow open does not use up the -t time.
    // Without -t the end is the largest time point.
    const Steady::time_point end = timed ? start + std::chrono::duration_cast<Steady::duration>(
                                                       std::chrono::duration<double>(w.seconds))
                                         : Steady::time_point::max();
    // Asked before each wait and again before each line, since one next() may bring several beats.
    // With -n 5, four lines written and three beats in hand, the first beat gives line five and
    // the second ends the loop.
    auto stopped = [&] {
        return stopSignal != 0 || (w.count >= 0 && lines >= w.count) ||
               (timed && Steady::now() >= end);
    };
    auto stoppedAfter = [&lines](const std::string& why) {
        return Failure{
            kExit_Failed,
            "watch stopped after " + plural(static_cast<std::size_t>(lines), "line") + ": " + why};
    };

    while (!stopped()) {
        std::vector<Beat> beats;
        try {
            beats = heartbeat->next(end, &waiting);
        } catch (const HeartbeatLost& lost) {
            throw stoppedAfter(lost.reason);
        }
        for (const Beat& b : beats) {
            // Stray bytes stand for no second of their own: they count as a line error and are
            // reported, but give no output line and do not count towards -n. Noise goes to
            // standard error so that CSV and JSON output stays readable by programs.
            if (b.kind == Beat::Kind::Stray) {
                ++state.lineErrors;
                std::cerr << "kalmo: noise on the line: " << plural(b.strayBytes, "stray byte")
                          << " between records" << std::endl;
                continue;
            }
            if (stopped()) {
                break;
            }
            std::optional<unsigned> cps;
            GapReason why = GapReason::Missed;
            switch (b.kind) {
                case Beat::Kind::Record:
                    cps = b.cps;
                    ++state.records;
                    state.cps = cps;
                    state.lastRecord = b.at;
                    break;
                case Beat::Kind::Missed:
                    ++state.missed;
                    break;
                case Beat::Kind::Noise:
                    ++state.lineErrors;
                    why = GapReason::Noise;
                    std::cerr << "kalmo: noise on the line: the record due at " << isoUtc(b.at)
                              << " was spoiled by stray bytes" << std::endl;
                    break;
                // A pause or a lost instrument gives a gap line but adds to neither the missed
                // records nor the line errors.
                case Beat::Kind::Paused:
                    why = GapReason::Paused;
                    break;
                case Beat::Kind::Disconnected:
                    why = GapReason::Disconnected;
                    break;
                case Beat::Kind::Stray:
                    break;
            }
            // The sum needs an unbroken row of records, so a gap clears it. `state.cps` and
            // `state.lastRecord` keep the values of the last record that came.
            state.cpm = cps ? b.cpm : std::nullopt;
            log.line(b.at, cps, state.cpm, why);
            ++lines;
            if (!w.prometheus.empty()) {
                const std::string failed = writePrometheus(w.prometheus, serial, state);
                if (!failed.empty()) {
                    // The heartbeat is switched off before the exception leaves. The result of
                    // end() is dropped so that the message names the first failure, the file's.
                    heartbeat->end();
                    throw stoppedAfter(failed);
                }
            }
        }
    }

    // Even after a normal stop, a heartbeat that could not be ended makes the status a failure.
    if (const std::string failed = heartbeat->end(); !failed.empty()) {
        std::cerr << "kalmo: " << failed << std::endl;
        return kExit_Failed;
    }
    return kExit_Done;
}

}  // namespace

// The option names here must match those parseWatch() asks for with given() and value(). JSON is
// not among them: it arrives as `inv.json`.
const CommandDefinition kWatch_Command{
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
