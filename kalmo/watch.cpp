// watch: the heartbeat stream, stopped by count, time, signal or hang-up; a line per record or gap.
#include <poll.h>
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
#include "prometheus.h"
#include "watch_lines.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The instrument sends a record every second, the first half a second after switch-on. A record
// later than half a period is counted missing; one that then still comes is logged as it arrives.
constexpr milliseconds kPeriod{1000};
constexpr milliseconds kFirst_Record{500};
constexpr milliseconds kLate{500};
constexpr std::size_t kMinute = 60;
const char* const kHung_Up =
    "the line hung up (the adapter was unplugged, or the instrument went away)";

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
    bool csv = false;
    const std::vector<std::string>& args = inv.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&] { return optionValue(args, i, "watch"); };
        if (a == "-n" || a == "--count") {
            w.count = static_cast<long>(parseNumber(value(), "watch -n", 100000000, "watch"));
            if (w.count == 0) {
                throw UsageError{"watch: -n must be at least 1", "watch"};
            }
        } else if (a == "-t" || a == "--time") {
            const std::string v = value();
            char* end = nullptr;
            w.seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(w.seconds > 0) || w.seconds > 1e9) {
                throw UsageError{"watch: -t needs a number of seconds above 0, not '" + v + "'",
                                 "watch"};
            }
        } else if (a == "--csv") {
            csv = true;
        } else if (a == "--prometheus") {
            w.prometheus = value();
            if (w.prometheus.empty()) {
                throw UsageError{"watch: --prometheus needs a file name", "watch"};
            }
        } else {
            throw UsageError{"watch: unknown argument '" + a + "'", "watch"};
        }
    }
    if (csv && inv.json) {
        throw UsageError{"watch: choose --csv or --json, not both", "watch"};
    }
    w.form = csv ? LineForm::Csv : (inv.json ? LineForm::Json : LineForm::Text);
    return w;
}

// Switches the heartbeat off when the watch ends by a throw (standard output gone or full, the
// Prometheus file not replaced), so the instrument is not left streaming at nobody.
class HeartbeatOff {
public:
    explicit HeartbeatOff(QuickKalmoTesk& t) : t(t) {}
    ~HeartbeatOff() {
        if (armed) {
            t.turnOffCPS();
        }
    }
    HeartbeatOff(const HeartbeatOff&) = delete;
    HeartbeatOff& operator=(const HeartbeatOff&) = delete;
    void disarm() { armed = false; }

private:
    QuickKalmoTesk& t;
    bool armed = true;
};

}  // namespace

int runWatch(const Invocation& inv) {
    const WatchArgs w = parseWatch(inv);
    if (!w.prometheus.empty()) {
        preparePrometheus(w.prometheus);
    }

    Session s(inv);
    QuickKalmoTesk& t = s.driver();
    std::string serial;
    if (!w.prometheus.empty()) {
        serial = t.getSerialNumber();
        s.check("reading the serial number");
    }

    // Only now: until the heartbeat is on there is nothing to undo, so Ctrl-C during a slow open
    // ends kalmo at once. Blocked except inside ppoll, so a stop is never lost between a check
    // and a wait.
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // SIGHUP too: a closed terminal or a dropped ssh session is a stop, not a kill.
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    ::signal(SIGPIPE, SIG_IGN);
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
    bool outputGone = !log.header();
    std::string died;

    t.turnOnCPS();
    HeartbeatOff heartbeatOff(t);
    const Steady::time_point start = Steady::now();
    Steady::time_point due = start + kFirst_Record;
    const bool timed = w.seconds > 0;
    const Steady::time_point end =
        start + std::chrono::duration_cast<Steady::duration>(
                    std::chrono::duration<double>(timed ? w.seconds : 0.0));

    while (!outputGone && stopSignal == 0 && (w.count < 0 || lines < w.count)) {
        const Steady::time_point now = Steady::now();
        if (timed && now >= end) {
            break;
        }
        Steady::time_point until = due + kLate;
        if (timed && end < until) {
            until = end;
        }
        const auto left =
            std::max<long long>(0, std::chrono::ceil<milliseconds>(until - now).count());
        timespec timeout{static_cast<time_t>(left / 1000),
                         static_cast<long>(left % 1000) * 1000000};
        pollfd line = {s.lineDescriptor(), POLLIN, 0};
        const int ready = ::ppoll(&line, 1, &timeout, &waiting);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            died = std::string("waiting for the line failed: ") + std::strerror(errno);
            break;
        }
        const auto wallNow = std::chrono::system_clock::now();
        const bool hungUp = (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        std::optional<unsigned> cps;
        if (ready > 0 && (line.revents & POLLIN)) {
            const unsigned value = t.getAutoCPS();
            if (t.getErrorCode() == eNo_Problem) {
                cps = value;
            } else if (hungUp) {
                died = kHung_Up;
                break;
            } else {
                // Half a record: let the line settle so the next one starts on its first byte.
                t.settle(kQuiet_Window, kPeriod);
            }
            due = Steady::now() + kPeriod;
        } else if (ready > 0) {
            died = kHung_Up;
            break;
        } else if (timed && Steady::now() >= end) {
            break;
        } else {
            due += kPeriod;
        }
        if (cps) {
            minute.push_back(*cps);
            if (minute.size() > kMinute) {
                minute.pop_front();
            }
            ++state.records;
            state.cps = cps;
            state.lastRecord = wallNow;
        } else {
            minute.clear();
            ++state.missed;
        }
        state.cpm = minute.size() == kMinute
                        ? std::optional<unsigned>(std::accumulate(minute.begin(), minute.end(), 0u))
                        : std::nullopt;
        outputGone = !log.line(wallNow, cps, cps ? state.cpm : std::nullopt);
        ++lines;
        if (!w.prometheus.empty()) {
            const std::string failed = writePrometheus(w.prometheus, serial, state);
            if (!failed.empty()) {
                // heartbeatOff switches it off on the way out.
                throw Failure{kExit_Failed,
                              "watch stopped after " + std::to_string(lines) + " lines: " + failed};
            }
        }
    }

    // A line that died takes no more commands; the normal end switches off and checks it.
    heartbeatOff.disarm();
    if (!died.empty()) {
        throw Failure{kExit_Failed,
                      "watch stopped after " + std::to_string(lines) + " lines: " + died};
    }
    t.turnOffCPS();
    if (t.getErrorCode() != eNo_Problem) {
        std::cerr << "kalmo: switching the heartbeat off: " << errorWords(t, t.getErrorCode())
                  << std::endl;
        return kExit_Failed;
    }
    return kExit_Done;
}

}  // namespace Kalmo
