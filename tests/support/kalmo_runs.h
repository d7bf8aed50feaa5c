// kalmo against the virtual instrument: the simulator in its serving form (it prints the device
// path and serves until SIGTERM), runs of the real kalmo with a wall-clock bound, signals to
// either, and a real python3 to parse what kalmo writes.
#ifndef KALMOTESK_TESTS_KALMO_RUNS_H
#define KALMOTESK_TESTS_KALMO_RUNS_H

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e_runner.h"

namespace KalmoRuns {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using E2e::Outcome;
using E2e::Output;

// One program with its bound: standard input is `input` and then end of file, and finish()
// kills the run (with everything it started) when it outlives the bound.
class Program : public E2e::Process {
public:
    Program(const std::vector<std::string>& argv, std::chrono::seconds bound,
            const E2e::Environment& env = {}, const std::string& input = "",
            Output output = Output::Pipe)
        : E2e::Process(argv, env, output), bound(bound) {
        write(input);
        closeInput();
    }

    Outcome finish() { return E2e::Process::finish(bound); }

private:
    std::chrono::seconds bound;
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

// The simulator's history memory: byte a holds (a & 0xff) ^ (a >> 8).
inline std::string expectedHistory(std::size_t from, std::size_t length) {
    std::string bytes;
    for (std::size_t a = from; a < from + length; ++a)
        bytes += static_cast<char>((a & 0xFF) ^ (a >> 8));
    return bytes;
}

inline std::size_t countOf(const std::vector<std::string>& frames, const std::string& frame) {
    std::size_t n = 0;
    for (const std::string& f : frames)
        n += f == frame;
    return n;
}

#ifdef KALMOD_BIN
// kalmod on any free port of 127.0.0.1, its standard error on its standard output, where the
// served address shows.
inline std::vector<std::string> kalmodCommand(const std::string& device, const std::string& data,
                                              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/bin/sh",  "-c",          "exec \"$0\" \"$@\" 2>&1",
                                  KALMOD_BIN, "-d",          device,
                                  "--listen", "127.0.0.1:0", "--data",
                                  data};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}
#endif

// The port in kalmod's "serving DEVICE at http://127.0.0.1:PORT/" line; 0 before that line.
inline int servedPort(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("at http://127\\.0\\.0\\.1:(\\d+)/\n"))) {
        return std::stoi(m[1]);
    }
    return 0;
}

}  // namespace KalmoRuns

#endif
