#include "socket.h"

#include <fcntl.h>
#include <stdlib.h>

#include <utility>
#include <vector>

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
    // A replugged adapter comes back under another name: the number the last line had is held
    // by a placeholder while the new line opens (a program that held the old line may have let
    // it go by now, which would make it the lowest free one again).
    std::vector<int> held;
    for (int tries = 0; !first && !lastPath.empty() && tries < 8; ++tries) {
        const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        char name[128];
        const bool same = ::ptsname_r(fd, name, sizeof name) == 0 && lastPath == name;
        held.push_back(fd);
        if (!same) {
            break;
        }
    }
    if (!held.empty() && !first) {
        // The last one opened is not the old number: give it back for the new line to take.
        int last = held.back();
        char name[128];
        if (::ptsname_r(last, name, sizeof name) == 0 && lastPath != name) {
            held.pop_back();
            closeFd(last);
        }
    }
    const bool opened = openLine(first);
    for (int& fd : held) {
        closeFd(fd);
    }
    return opened;
}

bool Socket::openLine(bool first) {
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
    lastPath = next->path();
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
