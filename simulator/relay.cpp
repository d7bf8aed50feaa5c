/*
 * Passes bytes between the line and a real serial device and logs both directions. heard() takes
 * the program's bytes to the device, while a thread started by begin() reads the device and
 * injects what it gets into the line. That thread stops when the device hangs up or when end()
 * wakes it through an eventfd; the mutex guards the two flags that record this.
 */
#include "relay.h"

#include "descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace KalmoSim {

// Returns a descriptor set up for raw traffic, or -1 with error filled in and nothing left open. A
// Relay given the descriptor closes it in its destructor.
int openDevice(const std::string& device, std::string& error) {
    // O_NONBLOCK: a serial line without carrier would otherwise hold open() forever.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int why = errno;
        error = "cannot open " + device + ": " + std::strerror(why);
        if (why == EACCES || why == EPERM) {
            error +=
                "; give your user read-write access to the device, for example through the "
                "dialout group (sudo usermod -aG dialout $USER), then log in again";
        }
        return -1;
    }
    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        error = "cannot open " + device +
                ": not a serial device; give the path of the instrument's USB serial adapter, "
                "for example /dev/ttyUSB0";
        return -1;
    }
    // Drops every inherited setting, so echo, line editing, character translation and flow control
    // are all off and bytes pass unchanged.
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B57600);
    ::cfsetospeed(&t, B57600);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set up " + device + " (raw, 57600 baud): " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

Relay::Relay(Line& l, int deviceFd, SessionLogWriter& sessionLog, std::function<void()> whenHungUp)
    : line(l),
      device(deviceFd),
      wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log(sessionLog),
      onHangUp(std::move(whenHungUp)) {}

Relay::~Relay() {
    // The thread must be joined before the descriptors it polls are closed.
    end();
    closeFd(wakeFd);
    closeFd(device);
}

void Relay::begin(Clock::time_point) {
    thread = std::thread([this] { run(); });
}

bool Relay::deviceHungUp() const {
    std::lock_guard<std::mutex> lock(mu);
    return hungUp;
}

void Relay::heard(const std::string& bytes, const std::vector<Command>&, Clock::time_point) {
    // Logged first (one write, microseconds), passed on after: a device that hangs up at these
    // bytes ends the log from the reading side, which must find them already in it. A device
    // that hung up takes nothing: the reading side notices and says so.
    log.record(EventKind::HostToDevice, bytes);
    writePatiently(device, bytes);
}

void Relay::run() {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{device, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Looked at before the device, so steady traffic cannot hold up end().
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        // Read even on POLLHUP, so bytes still waiting are passed on before a result of 0 counts
        // as the hang-up.
        const ssize_t n = ::read(device, buf, sizeof buf);
        if (n > 0) {
            const std::string bytes(buf, static_cast<std::size_t>(n));
            line.inject(bytes);
            log.record(EventKind::DeviceToHost, bytes);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            hungUp = true;
        }
        log.finish(EventKind::HangUp);
        line.hangUp();
        if (onHangUp) {
            // Runs on the relay's own thread with the mutex released, so it may call
            // deviceHungUp() but not end(), which would join the thread from within itself.
            onHangUp();
        }
        return;
    }
}

void Relay::end() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (ended) {
            return;
        }
        ended = true;
    }
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
        thread.join();
    }
    // After the join the flag is final, so the log gets End only if run() has not closed it with
    // HangUp.
    if (!deviceHungUp()) {
        log.finish(EventKind::End);
    }
}

}  // namespace KalmoSim
