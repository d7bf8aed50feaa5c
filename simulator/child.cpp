/*
 * Runs a command as a child process and takes signals synchronously: they stay blocked and are
 * collected with sigwait. takeSignals comes first, and the setup it returns goes to runChild,
 * which gives it back to the child before exec. Without a child, waitForInterrupt does the waiting
 * and endServing can release it.
 */
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace KalmoSim {

namespace {

constexpr int kCannot_Run_Status = 127;

// SIGCHLD needs a handler of its own: left at its default it is discarded, never pending.
void noteChild(int) {}

sigset_t endingSignals(bool withChild) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (withChild) {
        sigaddset(&set, SIGCHLD);
    }
    return set;
}

}  // namespace

// The SIGCHLD handler is not saved because exec resets caught signals to their default; the mask
// and ignored signals do survive exec, so those are kept for the child.
SignalSetup takeSignals() {
    SignalSetup original;
    struct sigaction sa {};
    sa.sa_handler = noteChild;
    ::sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &sa, &original.interrupt);
    ::sigaction(SIGTERM, &sa, &original.terminate);
    const sigset_t blocked = endingSignals(true);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &original.mask);
    return original;
}

std::vector<std::string> childArguments(const std::vector<std::string>& command,
                                        const std::string& path) {
    // Works on a copy, so the caller's command keeps its {}. Only a whole argument counts:
    // --port={} stays as it is and the path is appended.
    std::vector<std::string> args = command;
    bool placed = false;
    for (std::string& a : args) {
        if (a == "{}") {
            a = path;
            placed = true;
        }
    }
    if (!placed) {
        args.push_back(path);
    }
    return args;
}

int runChild(const std::vector<std::string>& command, const std::string& path,
             const SignalSetup& original) {
    std::vector<std::string> args = childArguments(command, path);
    // Set before the fork: setenv is not safe between fork and exec in a threaded process.
    ::setenv("KALMOTESK_DEVICE", path.c_str(), 1);
    // argv points into the strings of args, so args must stay alive and unchanged until exec.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Puts output already buffered here ahead of whatever the child writes.
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "kalmotesk-sim: cannot start " << command[0] << ": " << std::strerror(errno)
                  << std::endl;
        return kCannot_Run_Status;
    }
    if (child == 0) {
        ::sigaction(SIGINT, &original.interrupt, nullptr);
        ::sigaction(SIGTERM, &original.terminate, nullptr);
        ::sigprocmask(SIG_SETMASK, &original.mask, nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit then ends the copy without running the parent's
        // exit handlers or flushing its inherited buffers.
        const std::string msg = std::string("kalmotesk-sim: cannot run ") + argv[0] + ": " +
                                std::strerror(errno) + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
        ::_exit(kCannot_Run_Status);
    }
    // Each round polls before it waits. A child that ends between the two leaves SIGCHLD pending,
    // so sigwait returns at once and the next poll reaps it.
    const sigset_t waitFor = endingSignals(true);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            if (WIFSIGNALED(status)) {
                // SIGTERM is 15, so a child ended by it gives 143.
                return 128 + WTERMSIG(status);
            }
            continue;
        }
        int sig = 0;
        ::sigwait(&waitFor, &sig);
        // The child has not been reaped at this point, so its process id cannot have passed to
        // another process.
        if (sig == SIGINT || sig == SIGTERM) {
            ::kill(child, sig);  // the child decides how to end
        }
    }
}

void waitForInterrupt() {
    const sigset_t stopOn = endingSignals(false);
    int sig = 0;
    ::sigwait(&stopOn, &sig);
}

// Sent to the whole process, the blocked signal stays pending, so a call made before the main
// thread starts waiting is not lost.
void endServing() {
    ::kill(::getpid(), SIGTERM);
}

std::string commandText(const std::vector<std::string>& command) {
    if (command.empty()) {
        return "(none: the line was served until interrupted)";
    }
    std::string out;
    for (const std::string& a : command) {
        if (!out.empty()) {
            out += ' ';
        }
        // An empty argument is quoted too, or it would vanish from the line.
        if (!a.empty() && a.find_first_of(" \t'\"\\$`*?;&|<>()") == std::string::npos) {
            out += a;
            continue;
        }
        out += '\'';
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and reopens them: it's becomes 'it'\''s'.
        for (char c : a) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        out += '\'';
    }
    return out;
}

}  // namespace KalmoSim
