// Small helpers every test area needs once: case names for tables, a temporary directory, whole
// files, repeated text and bytes, elapsed time and a bound on a wait, this process's descriptors
// a pseudo-terminal's path, links and a free port.
#ifndef KALMOTESK_TESTS_TEST_SUPPORT_H
#define KALMOTESK_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace TestSupport {

// A table row derives from Named so that ctest and a failure show the row's name, not its bytes:
// gtest prints a value through operator<<, found here through the base class.
struct Named {
    const char* name;
};

inline std::ostream& operator<<(std::ostream& os, const Named& row) {
    return os << row.name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over rows derived from Named.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string repeat(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A directory of the test's own under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/kalmotesk-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Bounds a wait that the code under test could make endless. When the bound passes before the
// watchdog is destroyed, the running test fails and `expire` runs; expire must end the wait (a
// test hangs up its line, so every read returns at once), and a fault then costs the bound, not
// thousands of read timeouts.
class Watchdog {
public:
    Watchdog(double seconds, std::function<void()> expire, std::string what = "the test")
        : thread_([this, seconds, expire = std::move(expire), what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mu_);
              if (done_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return disarmed_; }))
                  return;
              expired_ = true;
              lock.unlock();
              ADD_FAILURE() << what << " still ran after its bound of " << seconds
                            << " s and was cut short";
              expire();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            disarmed_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool expired() const { return expired_; }

private:
    std::mutex mu_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::atomic<bool> expired_{false};
    std::thread thread_;  // last: it starts once the members it uses exist
};

// Bytes given as numbers, so a zero byte is part of the string.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The descriptors this process holds open (a leaked or a wrongly closed one shows here).
inline std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// How many of this process's descriptors refer to path.
inline int descriptorsOn(const std::string& path) {
    int count = 0;
    for (int fd : openDescriptors()) {
        char target[512];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            ++count;
    }
    return count;
}

// A path the kernel gives a pseudo-terminal's slave: /dev/pts/ and a number.
inline bool isPseudoTerminalPath(const std::string& path) {
    const std::string prefix = "/dev/pts/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
        return false;
    return path.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Where a symbolic link points, or "" when `path` is no link.
inline std::string linkTarget(const std::string& path) {
    char buf[512];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Something stands at `path` (a dangling link too).
inline bool standsThere(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A port of 127.0.0.1 that was free a moment ago, or -1.
inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(s);
    return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepting(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) {
        ::close(s);
    }
    return ok;
}

}  // namespace TestSupport

#endif
