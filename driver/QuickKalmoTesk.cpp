#include "QuickKalmoTesk.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace KalmoLab {

namespace {

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

void QuickKalmoTesk::openUSB(std::string port) {
    NullBuffer discard;
    std::streambuf* const original = std::cout.rdbuf(&discard);
    KalmoTesk::openUSB(port);
    std::cout.rdbuf(original);
}

void QuickKalmoTesk::clearUSB() {
    if (!settle(kQuiet_Window, kDrain_Bound)) {
        // The base drain gives a chattering line the verdict it always had.
        KalmoTesk::clearUSB();
    }
}

bool QuickKalmoTesk::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const int fd = lineDescriptor();
    if (fd < 0) {
        return true;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    char discard[256];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // Never past the bound: a window that starts late is cut at the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const auto wait = std::min(quiet, left);
        pollfd line = {fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (ready == 0) {
            if (wait == quiet) {
                return true;
            }
            continue;
        }
        if (line.revents & POLLIN) {
            // VMIN 0: returns at once with what is waiting, never waits out VTIME here.
            if (::read(fd, discard, sizeof discard) > 0) {
                continue;
            }
        }
        // Hung up or failed: nothing more will arrive, and the next read says so itself.
        return true;
    }
}

bool QuickKalmoTesk::readConfigurationImage(unsigned char (&image)[256]) {
    static const std::string get_cfg_cmd = "<GETCFG>>";
    unsigned char reply[256] = {};
    clearUSB();
    sendCmd(get_cfg_cmd);
    const int fd = lineDescriptor();
    std::size_t got = 0;
    // The base class's rule: one attempt per byte, each waiting out the line's timeout.
    for (std::size_t attempt = 0; attempt < sizeof reply && got < sizeof reply; ++attempt) {
        if (::read(fd, reply + got, 1) == 1) {
            ++got;
        }
    }
    if (got < sizeof reply) {
        return false;
    }
    std::memcpy(image, reply, sizeof reply);
    // Into the driver's image a byte at a time: one byte has no host order to undo.
    for (std::size_t i = 0; i < sizeof reply; ++i) {
        writeConfigurationData(static_cast<cfg_param_t>(i), static_cast<cfg_bytecnt_t>(1),
                               reply + i);
    }
    return true;
}

}  // namespace KalmoLab
