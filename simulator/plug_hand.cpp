/*
 * Waits on one thread for whichever comes first: the timetable's next change, a plug signal or a
 * request to stop. start() opens a signalfd and an eventfd before it launches the thread; stop()
 * writes to the eventfd, joins and then closes both. The timetable is a local of run() and is
 * touched by that thread alone, so it needs no lock.
 */
#include "plug_hand.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "descriptor.h"

namespace KalmoSim {

namespace {

sigset_t plugSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

// Threads made later inherit this mask. One that left these signals unblocked could be handed one,
// and their default action ends the process.
void takePlugSignals() {
    const sigset_t set = plugSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PlugHand::PlugHand(Socket& s, PlugPlan p, std::function<void(const std::string&)> r,
                   std::function<void(const std::string&)> done)
    : socket(s), plan(p), report(std::move(r)), replugged(std::move(done)) {}

PlugHand::~PlugHand() {
    stop();
}

bool PlugHand::start(std::string& error) {
    const sigset_t set = plugSignals();
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        error = systemError("signalfd");
        return false;
    }
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        error = systemError("eventfd");
        closeFd(signalFd);
        return false;
    }
    thread = std::thread([this] { run(); });
    return true;
}

// The join comes before the closing, so run() never polls a closed descriptor. Without a started
// thread there is nothing to wake.
void PlugHand::stop() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
        thread.join();
    }
    closeFd(signalFd);
    closeFd(stopFd);
}

void PlugHand::act(PlugAct what, PlugTimetable& table) {
    if (what == PlugAct::Unplug) {
        if (socket.unplug()) {
            table.unplugged(Clock::now());
        }
        return;
    }
    if (socket.replug()) {
        table.replugged(Clock::now());
        replugged(socket.path());
        return;
    }
    // A replug that fails with an empty error counts as nothing to do: no report, and the
    // timetable stays as it was.
    const std::string why = socket.error();
    if (!why.empty()) {
        report("replug failed: " + why);
        table.unplugged(Clock::now());  // tried again after --replug-after-ms, if given
    }
}

void PlugHand::run() {
    PlugTimetable table(plan, Clock::now());
    for (;;) {
        const std::optional<PlugChange> next = table.next();
        if (next && next->at <= Clock::now()) {
            act(next->act, table);
            continue;
        }
        timespec left{};
        if (next) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(next->at - Clock::now())
                    .count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::ppoll(fds, 2, next ? &left : nullptr, nullptr) < 0 && errno != EINTR) {
            report(systemError("poll"));
            return;
        }
        // Looked at before the signals, so a plug signal that arrives together with the stop is
        // not acted on.
        if (fds[1].revents & POLLIN) {
            return;
        }
        signalfd_siginfo info{};
        // The descriptor does not block, so this reads until no signal is left. Equal signals
        // still pending merge into one: two quick SIGUSR1 may unplug once.
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            act(info.ssi_signo == SIGUSR1 ? PlugAct::Unplug : PlugAct::Replug, table);
        }
    }
}

}  // namespace KalmoSim
