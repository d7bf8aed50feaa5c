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

int openDevice(const std::string& device, std::string& error) {
    // O_NONBLOCK: a serial line without carrier would otherwise hold open() forever.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        error = "cannot open " + device + ": " + std::strerror(why);
        if (why == EACCES || why == EPERM)
            error +=
                "; give your user read-write access to the device, for example through the "
                "dialout group (sudo usermod -aG dialout $USER), then log in again";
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

Relay::Relay(int deviceFd, SessionLogWriter& log)
    : device_(deviceFd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), log_(log) {}

Relay::~Relay() {
    stop();
    if (wake_ >= 0)
        ::close(wake_);
    if (device_ >= 0)
        ::close(device_);
}

void Relay::attach(PtyHost& host) {
    host_ = &host;
    host.setReceiver([this](const std::string& bytes) { toDevice(bytes); });
}

void Relay::start(std::function<void()> onHangUp) {
    onHangUp_ = std::move(onHangUp);
    thread_ = std::thread([this] { run(); });
}

bool Relay::deviceHungUp() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hungUp_;
}

void Relay::toDevice(const std::string& bytes) {
    // Passed on first, logged after: the log's write must not delay the line.
    // A device that hung up takes nothing: the reading side notices and says so.
    writePatiently(device_, bytes);
    log_.record(EventKind::kHostToDevice, bytes);
}

void Relay::run() {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(device_, buf, sizeof buf);
        if (n > 0) {
            const std::string bytes(buf, static_cast<std::size_t>(n));
            host_->inject(bytes);
            log_.record(EventKind::kDeviceToHost, bytes);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            hungUp_ = true;
        }
        log_.finish(EventKind::kHangUp);
        host_->hangUp();
        if (onHangUp_)
            onHangUp_();
        return;
    }
}

void Relay::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (!deviceHungUp())
        log_.finish(EventKind::kEnd);
}

}  // namespace KalmoSim
