// Runs the built programs as a user would: standard input from the test, standard output and
// standard error captured apart, the exit status, and a wall-clock bound that kills a hung run.
// The programs run in a session of their own, so a kill reaches the simulator and the program it
// started, and no terminal of the person running the tests is ever involved.
#ifndef KALMOTESK_TESTS_E2E_RUNNER_H
#define KALMOTESK_TESTS_E2E_RUNNER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace E2e {

using TestSupport::Clock;

// Long enough for the slowest walk (the working one, about 160 s), short enough that a hang ends.
constexpr std::chrono::seconds kRunBound{300};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;      // exit status, or 128 + signal
    bool killed = false;  // the bound ran out and the run was killed
    double seconds = 0.0;
};

// Changes to the environment a program starts with: NAME and its value, or an empty value to
// remove NAME.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Where a program's standard output and error go: pipes, or one of them to a raw pseudo-terminal
// (so that the program sees a terminal and the test still reads its bytes unchanged).
enum class Output { Pipe, Terminal, ErrorTerminal };

class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const Environment& changes = {},
                     Output output = Output::Pipe)
        : started(Clock::now()) {
        // A program that ends before reading its input must not take the test down with SIGPIPE.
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
        // Built before the fork: the child may only make async-signal-safe calls.
        std::vector<std::string> environment = environmentWith(changes);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(args[0], args.data(), envp.data());
            // Only async-signal-safe calls between fork and exec.
            static const char kCannotRun[] = "cannot run ";
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kCannotRun, sizeof kCannotRun - 1);
            n = ::write(STDERR_FILENO, args[0], std::strlen(args[0]));
            n = ::write(STDERR_FILENO, "\n", 1);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input = in[1];
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        reader = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
    }

    ~Process() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        closeInput();
        if (reader.joinable())
            reader.join();
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(const std::string& text) {
        std::size_t done = 0;
        while (input >= 0 && done < text.size()) {
            const ssize_t n = ::write(input, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }

    // The program's standard input reaches end of file.
    void closeInput() {
        if (input >= 0)
            ::close(input);
        input = -1;
    }

    // Sends sig to the program alone (not to what it started), while it runs.
    void signal(int sig) {
        if (pid > 0 && !reaped)
            ::kill(pid, sig);
    }
    pid_t id() const { return pid; }

    // Waits until standard output holds count lines; false when the timeout passed first.
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        const auto enough = [&] {
            return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        };
        return cv.wait_for(lock, timeout, [&] { return enough() || ended; }) && enough();
    }

    // Waits until standard output holds text; false when the timeout passed first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            return out.find(text) != std::string::npos || ended;
        }) && out.find(text) != std::string::npos;
    }

    std::string outputSoFar() const {
        std::lock_guard<std::mutex> lock(mu);
        return out;
    }

    // Standard input reaches end of file; then waits for the end, killing the run at the bound.
    Outcome finish(std::chrono::seconds bound = kRunBound) {
        closeInput();
        Outcome result;
        const Clock::time_point deadline = started + bound;
        if (pid > 0) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait_until(lock, deadline, [this] { return ended; });
            }
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done == 0) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                result.killed = true;
            }
            reaped = true;
            if (WIFEXITED(status))
                result.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                result.status = 128 + WTERMSIG(status);
        }
        if (reader.joinable())
            reader.join();
        result.seconds = TestSupport::secondsSince(started);
        std::lock_guard<std::mutex> lock(mu);
        result.out = out;
        result.err = err;
        return result;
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

    static std::vector<std::string> environmentWith(const Environment& changes) {
        std::vector<std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& change : changes)
                changed = changed || change.first == name;
            if (!changed)
                all.push_back(entry);
        }
        for (const auto& [name, value] : changes)
            if (!value.empty())
                all.push_back(name + "=" + value);
        return all;
    }

    void collect(int outFd, int errFd) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mu);
                    (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                    cv.notify_all();
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        std::lock_guard<std::mutex> lock(mu);
        ended = true;
        cv.notify_all();
    }

    const Clock::time_point started;
    pid_t pid = -1;
    bool reaped = false;
    int input = -1;
    std::thread reader;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::string err;
    bool ended = false;
};

// One run to its end, with the given text as the whole of standard input.
inline Outcome run(const std::vector<std::string>& argv, const std::string& input = "") {
    Process p(argv);
    p.write(input);
    return p.finish();
}

using TestSupport::readFile;
using TestSupport::TempDir;

// `kalmotesk-sim FAULTS --log FILE -- kalmotesk`: the simulator hands the program its device path.
class SimulatedWalk {
public:
    explicit SimulatedWalk(const std::vector<std::string>& faults)
        : logFile(dir.file("frames.log")) {
        argv.push_back(KALMOTESK_SIM_BIN);
        argv.insert(argv.end(), faults.begin(), faults.end());
        argv.insert(argv.end(), {"--log", logFile, "--", KALMOTESK_BIN});
    }

    const std::vector<std::string>& command() const { return argv; }
    // The frames the instrument received, one describeFrame line each.
    std::string frameLog() const { return readFile(logFile); }
    Outcome run(const std::string& input = "") const { return E2e::run(argv, input); }

private:
    TempDir dir;
    std::string logFile;
    std::vector<std::string> argv;
};

// The first line of standard output: the device path the driver echoes when it opens.
inline std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

using TestSupport::isPseudoTerminalPath;

// The first line of standard output is the device path, which differs from run to run; the rest
// of a walk's transcript is compared with its golden file.
inline std::string afterFirstLine(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

// Expected output lives in files under tests/golden/, beside the scenarios that produce it. With
// KALMOTESK_UPDATE_GOLDEN=1 in the environment a test writes what it saw instead and passes, so a
// deliberate change shows as a diff of those files.
inline bool updatingGolden() {
    const char* update = std::getenv("KALMOTESK_UPDATE_GOLDEN");
    return update != nullptr && std::string(update) == "1";
}

inline std::string goldenPath(const std::string& name) {
    return std::string(KALMOTESK_GOLDEN_DIR) + "/" + name;
}

inline std::string golden(const std::string& name) {
    const std::string path = goldenPath(name);
    if (!std::filesystem::is_regular_file(path)) {
        ADD_FAILURE() << "no golden file " << path;
        return "";
    }
    return readFile(path);
}

// Cases that share a golden file may write it at the same time: each writes a file of its own and
// renames it into place, so the file is always one whole version.
inline void writeGolden(const std::string& name, const std::string& text) {
    const std::string path = goldenPath(name);
    const std::string partial = path + ".partial." + std::to_string(::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            ADD_FAILURE() << "cannot write " << partial;
            return;
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "cannot rename " << partial << " to " << path << ": "
                      << std::strerror(errno);
}

inline void expectGolden(const std::string& name, const std::string& seen) {
    if (updatingGolden()) {
        writeGolden(name, seen);
        return;
    }
    EXPECT_EQ(seen, golden(name)) << "golden file " << goldenPath(name)
                                  << " (after a deliberate change: KALMOTESK_UPDATE_GOLDEN=1)";
}

}  // namespace E2e

#endif
