// kalmotesk-sim serving in the background, as a service's test holds it: started with its options,
// the path it prints read within a bound, signals sent to it, and ended within a bound.
#ifndef KALMOTESK_TESTS_SIM_PROCESS_H
#define KALMOTESK_TESTS_SIM_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace SimProcess {

class Served {
public:
    // Starts KALMOTESK_SIM_BIN with the options, standard output on a pipe, standard error on
    // the test's own.
    explicit Served(const std::vector<std::string>& options) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        std::vector<std::string> args = {KALMOTESK_SIM_BIN};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
    }
    ~Served() {
        stop();
        if (output >= 0) {
            ::close(output);
        }
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // The next line the simulator prints, without its newline; "" when none comes in time.
    std::string nextLine(std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::size_t cut = pending.find('\n');
            if (cut != std::string::npos) {
                const std::string line = pending.substr(0, cut);
                pending.erase(0, cut + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p = {output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char buf[256];
            const ssize_t n = ::read(output, buf, sizeof buf);
            if (n <= 0) {
                return "";
            }
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    void signal(int sig) const {
        if (pid > 0) {
            ::kill(pid, sig);
        }
    }

    // Ends it with SIGTERM (SIGKILL when it does not end in time) and returns its exit status;
    // -1 when it had to be killed or was not running.
    int stop() {
        if (pid <= 0) {
            return status;
        }
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "kalmotesk-sim did not end within 5 s of SIGTERM";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return status;
    }

private:
    pid_t pid = -1;
    int output = -1;
    int status = -1;
    std::string pending;
};

// The line as a program holds it: opened by its path, read with a bound.
class Held {
public:
    explicit Held(const std::string& path)
        : descriptor(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Held() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool isOpen() const { return descriptor >= 0; }
    bool send(const std::string& s) {
        return ::write(descriptor, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    // Reads until n bytes came, the line hung up, or the bound passed.
    std::string read(std::size_t n,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p = {descriptor, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buf[512];
            const ssize_t got = ::read(descriptor, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Whether the line hangs up within the bound, as a removed adapter does: poll says POLLHUP and
    // a read fails with EIO (or ends).
    bool hangsUp(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p = {descriptor, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[512];
            if (p.revents & POLLHUP) {
                const ssize_t got = ::read(descriptor, buf, sizeof buf);
                return got == 0 || (got < 0 && errno == EIO);
            }
            if (::read(descriptor, buf, sizeof buf) <= 0) {
                return true;
            }
        }
    }

private:
    int descriptor;
};

}  // namespace SimProcess

#endif
