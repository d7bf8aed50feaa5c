/*
 * Gives the control token of a data directory, reading control.token there and making the file
 * when it does not exist. If opening it fails for another reason, that is an error, so an
 * unreadable token is never replaced. A new token comes from /dev/urandom and is stored as hex
 * with a newline. Each failure returns "" with the reason in error.
 */
#include "control_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kalmod {

namespace {

constexpr std::size_t kToken_Bytes = 32;

}  // namespace

std::string controlToken(const std::string& dir, std::string& error) {
    const std::string file = dir + "/control.token";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[256];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        std::string token(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) {
            token.pop_back();
        }
        if (token.size() < 16) {
            error = file +
                    " holds no token (fewer than 16 characters): remove it and kalmod "
                    "makes a new one";
            return "";
        }
        return token;
    }
    if (errno != ENOENT) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return "";
    }
    unsigned char raw[kToken_Bytes];
    const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool got = random >= 0 && ::read(random, raw, sizeof raw) == sizeof raw;
    if (random >= 0) {
        ::close(random);
    }
    if (!got) {
        error =
            std::string("cannot read /dev/urandom for a control token: ") + std::strerror(errno);
        return "";
    }
    std::string token;
    for (unsigned char b : raw) {
        // Two digits a byte, high half first: 0xa7 gives a (10), then 7, so 32 bytes make 64
        // characters.
        static const char kHex[] = "0123456789abcdef";
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    // O_EXCL: two kalmods starting at once must not both write, each believing its own token.
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        if (errno == EEXIST) {
            // Another process made the file since the first open: that file is read, and the token
            // drawn here is dropped.
            return controlToken(dir, error);
        }
        error = "cannot make " + file + ": " + std::strerror(errno);
        return "";
    }
    const std::string line = token + "\n";
    const bool written =
        ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // A file written in part is removed, since a later call would take what it holds for the
    // token.
    if (::close(out) != 0 || !written) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        ::unlink(file.c_str());
        return "";
    }
    return token;
}

}  // namespace Kalmod
