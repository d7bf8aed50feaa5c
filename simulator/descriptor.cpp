#include "descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KalmoSim {

namespace {

// Twenty waits of a tenth of a second: two seconds for a reader to make room.
constexpr int kWrite_Waits = 20;
constexpr int kWrite_Wait_Ms = 100;

}  // namespace

std::string systemError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

std::size_t writePatiently(int fd, const std::string& bytes) {
    std::size_t done = 0;
    int waits = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && waits++ < kWrite_Waits) {
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, kWrite_Wait_Ms);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    return done;
}

}  // namespace KalmoSim
