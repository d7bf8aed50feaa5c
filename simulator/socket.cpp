#include "socket.h"

#include <fcntl.h>
#include <stdlib.h>

#include <utility>

#include "descriptor.h"

namespace KalmoSim {

Socket::Socket(Instrument i, LineFaults f, std::string log, std::string linkPath)
    : instrument(std::move(i)), faults(std::move(f)), logFile(std::move(log)) {
    if (!linkPath.empty()) {
        link = std::make_unique<DeviceLink>(std::move(linkPath));
    }
}

Socket::~Socket() {
    stop();
}

bool Socket::start() {
    std::lock_guard<std::mutex> lock(mu);
    if (link) {
        std::string why;
        if (!link->check(why)) {
            problem = "cannot make the link: " + why;
            return false;
        }
    }
    return plugIn(true);
}

bool Socket::plugIn(bool first) {
    auto next = std::make_unique<Line>();
    if (!logFile.empty()) {
        next->setLogFile(logFile, !first);
        if (!next->error().empty()) {
            problem = "cannot write the log " + next->error();
            return false;
        }
    }
    auto speaker = std::make_unique<ServeLoop>(*next, instrument, faults);
    if (!next->start(*speaker)) {
        problem = "cannot open a pseudo-terminal: " + next->error() +
                  " (is /dev/pts mounted and /dev/ptmx writable?)";
        return false;
    }
    if (link) {
        std::string why;
        if (!link->point(next->path(), why)) {
            problem = why;
            next->stop();
            return false;
        }
    }
    line = std::move(next);
    serve = std::move(speaker);
    closeFd(vacated);
    problem.clear();
    return true;
}

void Socket::pullOut() {
    // The link goes first: whoever sees the line hang up finds the path gone.
    if (link) {
        link->remove();
    }
    line->stop();
    closeFd(vacated);
    vacated = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    instrument = serve->instrumentNow();
    serve.reset();
    line.reset();
}

void Socket::stop() {
    std::lock_guard<std::mutex> lock(mu);
    if (line) {
        pullOut();
    }
    closeFd(vacated);
}

bool Socket::unplug() {
    std::lock_guard<std::mutex> lock(mu);
    if (!line) {
        return false;
    }
    pullOut();
    return true;
}

bool Socket::replug() {
    std::lock_guard<std::mutex> lock(mu);
    if (line) {
        return false;
    }
    instrument.state().heartbeatOn = false;  // as in an instrument just plugged in
    return plugIn(false);
}

std::string Socket::path() const {
    std::lock_guard<std::mutex> lock(mu);
    if (link) {
        return link->path();
    }
    return line ? line->path() : "";
}

std::string Socket::error() const {
    std::lock_guard<std::mutex> lock(mu);
    return problem;
}

}  // namespace KalmoSim
