// The benchmark's measurements, each against the virtual instrument. Each returns what it saw;
// turning figures into floors, ratios and verdicts is main's business.
#ifndef KALMOTESK_BENCH_MEASURE_H
#define KALMOTESK_BENCH_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KalmoBench {

// The line's real read timeout: idle one-byte reads on a pseudo-terminal slave set up as the
// driver sets up its port (raw, VMIN 0, VTIME 5), in seconds, one entry per sample.
std::vector<double> idleReadTimeouts(int samples);

// What the read counter preloaded into the exerciser wrote when it ended.
struct ReadCounts {
    bool found = false;
    long reads = 0;
    long timeouts = 0;
    long terminalTimeouts = 0;
    double timeoutSeconds = 0;
    double shortestTimeout = 0;
    double longestTimeout = 0;
    long quickZeros = 0;
    long errors = 0;
    long slowBytes = 0;
    long peakResidentKiB = -1;  // VmHWM at exit: the exerciser's own address space only
};

struct ExerciseRun {
    std::string problem;     // why the run could not be made; empty when it was
    double wallSeconds = 0;  // from starting the exerciser to reaping it
    double cpuSeconds = 0;   // user + system of the exerciser alone
    double userSeconds = 0;
    double systemSeconds = 0;
    long maxRssKiB = 0;
    long forkerAnonKiB = -1;  // this process's anonymous memory when it forked the exerciser
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    // The whole machine over the run, fractions of all CPU time: busy (not idle) and stolen by
    // the hypervisor. A busy machine makes the same work cost more CPU time.
    double machineBusy = 0;
    double machineSteal = 0;
    int waitStatus = 0;
    ReadCounts counts;
    std::vector<std::string> frames;  // every command the instrument received
    std::string output;               // the exerciser's standard output
    std::string errorOutput;          // and its standard error
};

// Runs the exerciser once, standard input at end of file, against an idle, faultless instrument,
// with the read counter preloaded. Scratch files go to workDir.
ExerciseRun runExercise(const std::string& exerciser, const std::string& readCounter,
                        const std::string& workDir);

struct HistoryRun {
    std::string problem;
    double seconds = 0;       // the getHistoryData call alone
    double drainSeconds = 0;  // of which in the drain
    int drains = 0;
    int errorCode = 0;
    std::size_t wrongBytes = 0;  // bytes that differ from the instrument's memory
    std::size_t firstWrong = 0;
};

// The real driver, its real drain timed on the way, reading `length` history bytes from address 0
// off an instrument that sends at the wire speed.
HistoryRun timeHistoryRead(std::uint32_t length);

}  // namespace KalmoBench

#endif
