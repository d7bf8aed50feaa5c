// kalmo against the virtual instrument: the simulator in its serving form (it prints the device
// path and serves until SIGTERM), runs of the real kalmo with a wall-clock bound, signals to
// either, and a real python3 to parse what kalmo writes.
#ifndef KALMOTESK_TESTS_KALMO_RUNS_H
#define KALMOTESK_TESTS_KALMO_RUNS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_runner.h"

namespace KalmoRuns {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
    bool killed = false;
    double seconds = 0;
};

// Where a program's standard output and error go: pipes, or one of them to a raw pseudo-terminal
// (so that the program sees a terminal and the test still reads its bytes unchanged).
enum class Output { Pipe, Terminal, ErrorTerminal };

// One program: its own session, standard input from `input`, output collected apart, killed
// (with everything it started) when it outlives its bound.
class Program {
public:
    Program(const std::vector<std::string>& argv, std::chrono::seconds bound,
            const std::vector<std::pair<std::string, std::string>>& env = {},
            const std::string& input = "", Output output = Output::Pipe)
        : started(Clock::now()), deadline(started + bound) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 ||
            !(output == Output::Terminal ? rawTerminal(out) : ::pipe2(out, O_CLOEXEC) == 0) ||
            !(output == Output::ErrorTerminal ? rawTerminal(err) : ::pipe2(err, O_CLOEXEC) == 0)) {
            ADD_FAILURE() << "pipe2 or pseudo-terminal: " << std::strerror(errno);
            return;
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            for (const auto& [name, value] : env) {
                if (value.empty())
                    ::unsetenv(name.c_str());
                else
                    ::setenv(name.c_str(), value.c_str(), 1);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
        ::close(in[1]);
        reader = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
    }
    ~Program() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (reader.joinable())
            reader.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void signal(int sig) {
        if (pid > 0 && !reaped)
            ::kill(pid, sig);
    }
    pid_t id() const { return pid; }

    // Waits until standard output holds `count` newlines; false when the timeout came first.
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return lines() >= count || ended; }) &&
               lines() >= count;
    }
    std::string outputSoFar() const {
        std::lock_guard<std::mutex> lock(mu);
        return out;
    }

    Outcome finish() {
        Outcome r;
        if (pid > 0) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait_until(lock, deadline, [this] { return ended; });
            }
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (done == 0) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                r.killed = true;
            }
            reaped = true;
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (reader.joinable())
            reader.join();
        r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::lock_guard<std::mutex> lock(mu);
        r.out = out;
        r.err = err;
        return r;
    }

private:
    // ends[0] the master, ends[1] the slave, both close-on-exec; the slave raw, so "\n" stays
    // "\n".
    static bool rawTerminal(int (&ends)[2]) {
        ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ends[0] < 0 || ::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0)
            return false;
        ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (ends[1] < 0 || ::tcgetattr(ends[1], &raw) != 0)
            return false;
        ::cfmakeraw(&raw);
        return ::tcsetattr(ends[1], TCSANOW, &raw) == 0;
    }
    std::size_t lines() const {
        std::size_t n = 0;
        for (char c : out)
            n += c == '\n';
        return n;
    }
    void collect(int outFd, int errFd) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) < 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mu);
                    (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                    cv.notify_all();
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        for (pollfd& f : fds)
            if (f.fd >= 0)
                ::close(f.fd);
        std::lock_guard<std::mutex> lock(mu);
        ended = true;
        cv.notify_all();
    }

    Clock::time_point started;
    Clock::time_point deadline;
    pid_t pid = -1;
    bool reaped = false;
    std::thread reader;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    bool ended = false;
};

// kalmotesk-sim FAULTS --log FILE, serving until stopped; its device path from its first line.
class ServedSim {
public:
    explicit ServedSim(const std::vector<std::string>& faults = {},
                       std::chrono::seconds bound = 120s)
        : logFile(dir.file("frames.log")), sim(command(faults), bound) {
        if (!sim.waitForLines(1, 5000ms)) {
            ADD_FAILURE() << "kalmotesk-sim printed no device path";
            return;
        }
        const std::string first = sim.outputSoFar();
        devicePath = first.substr(0, first.find('\n'));
    }
    ~ServedSim() { stop(); }

    const std::string& path() const { return devicePath; }
    // Every command the instrument received, one line each.
    std::vector<std::string> frames() const {
        std::vector<std::string> lines;
        std::string all = E2e::readFile(logFile), line;
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    // SIGTERM: the simulator closes the line, which the program on it sees as a hang-up.
    void stop() {
        if (!stopped) {
            sim.signal(SIGTERM);
            sim.finish();
            stopped = true;
        }
    }
    void signal(int sig) { sim.signal(sig); }
    std::string file(const std::string& name) const { return dir.file(name); }

private:
    std::vector<std::string> command(const std::vector<std::string>& faults) {
        std::vector<std::string> argv{KALMOTESK_SIM_BIN};
        argv.insert(argv.end(), faults.begin(), faults.end());
        argv.insert(argv.end(), {"--log", logFile});
        return argv;
    }
    E2e::TempDir dir;
    std::string logFile;
    Program sim;
    std::string devicePath;
    bool stopped = false;
};

// `kalmo ARGS` with a bound; KALMOTESK_DEVICE is cleared unless env sets it.
inline Outcome kalmo(const std::vector<std::string>& args, std::chrono::seconds bound = 30s,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{KALMO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    bool deviceSet = false;
    for (const auto& e : env)
        deviceSet = deviceSet || e.first == "KALMOTESK_DEVICE";
    if (!deviceSet)
        env.emplace_back("KALMOTESK_DEVICE", "");
    Program p(argv, bound, env);
    return p.finish();
}

// Runs a python3 program with `input` on its standard input; its standard output. A missing
// python3 fails the test: the parsers are the point.
inline std::string python(const std::string& program, const std::string& input) {
    Program p({KALMO_PYTHON3, "-c", program}, 30s, {}, input);
    const Outcome o = p.finish();
    EXPECT_EQ(o.status, 0) << "python3 (" << KALMO_PYTHON3 << ") failed:\n" << o.err;
    return o.out;
}

inline std::size_t countOf(const std::vector<std::string>& frames, const std::string& frame) {
    std::size_t n = 0;
    for (const std::string& f : frames)
        n += f == frame;
    return n;
}

}  // namespace KalmoRuns

#endif
