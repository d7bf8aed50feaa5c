// kalmotesk-bench: measures kalmotesk against the virtual instrument and prints one table.
// Exit status 0 when every target is met and every run was healthy, 1 otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure.h"

namespace {

constexpr int kTimeoutSamples = 5;
constexpr int kSequenceSleeps = 16;  // five after the CPS samples, one plus ten for the heartbeat
constexpr double kBytesPerSecond = 57600.0 / 10;  // a start bit, eight data bits, a stop bit
// The progress line takes this value, but the table row and the last check spell out 4096, so a
// change here must be made there too.
constexpr std::uint32_t kHistoryLength = 4096;
// The target texts in the table repeat 1.01, 1.02 and the 16 s of sleeps as literals; keep them in
// step with these constants.
constexpr double kExerciseRatioTarget = 1.01;
constexpr double kCpuTargetSeconds = 0.05;
constexpr double kRssTargetMiB = 5;
constexpr double kHistoryRatioTarget = 1.02;

// Works on its own copy, so the caller's samples keep the order they were taken in. An even count
// gives the mean of the two middle values. The vector must not be empty, or n / 2 - 1 wraps
// around; main checks the sample count first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One table line, already formatted as text. The verdict is kept apart so that the exit status
// does not depend on rounded figures.
struct Row {
    std::string measure, value, target, ratio;
    bool met;
};

void printTable(const std::vector<Row>& rows) {
    std::printf("%-44s %-12s %-52s %-7s %s\n", "measure", "value", "floor / target", "ratio",
                "met");
    for (const Row& r : rows)
        std::printf("%-44s %-12s %-52s %-7s %s\n", r.measure.c_str(), r.value.c_str(),
                    r.target.c_str(), r.ratio.c_str(), r.met ? "yes" : "no");
}

// The pattern must take exactly one double. Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Commands whose operation drains the line first (communicate), plus the drain after HEARTBEAT0:
// the protocol's own count, set beside the counted one.
long drainsInCommandLog(const std::vector<std::string>& frames) {
    // For example, <HEARTBEAT1>>, <HEARTBEAT0>>, <GETVOLT>>, any <KEY command and <POWEROFF>>
    // together give 2: only the second and third count.
    long drains = 0;
    for (const std::string& f : frames)
        if (f != "<HEARTBEAT1>>" && f != "<POWEROFF>>" && f.rfind("<KEY", 0) != 0)
            ++drains;
    return drains;
}

// Falls to false at the first failed check and never rises again.
bool allChecksPassed = true;

// Prints and records a verdict without stopping, so one run shows every failed check.
void check(bool ok, const std::string& what) {
    std::printf("  [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
    allChecksPassed = allChecksPassed && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The build supplies both default paths; the options below replace them.
    std::string exerciser = KALMOTESK_BENCH_EXERCISER;
    std::string readCounter = KALMOTESK_BENCH_READ_COUNTER;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its path, fails this test and ends in the usage message
        // with status 2.
        if (arg == "--exerciser" && i + 1 < argc) {
            exerciser = argv[++i];
        } else if (arg == "--read-counter" && i + 1 < argc) {
            readCounter = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: kalmotesk-bench [--exerciser PATH] [--read-counter PATH]\n"
                         "  defaults: %s, %s\n",
                         KALMOTESK_BENCH_EXERCISER, KALMOTESK_BENCH_READ_COUNTER);
            return 2;
        }
    }

    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char workDir[] = "/tmp/kalmotesk-bench.XXXXXX";
    if (::mkdtemp(workDir) == nullptr) {
        std::perror("kalmotesk-bench: mkdtemp");
        return 1;
    }

    std::printf("measuring the line's read timeout (%d idle reads)...\n", kTimeoutSamples);
    // Without the flush, output sent to a pipe or file would show this line only after the wait it
    // announces.
    std::fflush(stdout);
    const std::vector<double> samples = KalmoBench::idleReadTimeouts(kTimeoutSamples);
    // idleReadTimeouts stops at the first read it cannot time, so a short list means failure. This
    // also guarantees median a non-empty vector.
    if (samples.size() != static_cast<std::size_t>(kTimeoutSamples)) {
        std::fprintf(stderr, "kalmotesk-bench: could not time an idle read on a pseudo-terminal\n");
        return 1;
    }
    // Both time floors are built on this measured figure rather than on a nominal half second, so
    // the kernel's own timer delay is not charged to the driver.
    const double timeout = median(samples);

    std::printf(
        "running %s against the virtual instrument, standard input at end of file "
        "(about 2.5 min)...\n",
        exerciser.c_str());
    std::fflush(stdout);
    const KalmoBench::ExerciseRun ex = KalmoBench::runExercise(exerciser, readCounter, workDir);
    if (!ex.problem.empty()) {
        std::fprintf(stderr, "kalmotesk-bench: %s\n", ex.problem.c_str());
        return 1;
    }

    std::printf("reading %u history bytes from an instrument paced at 57600 baud...\n",
                kHistoryLength);
    std::fflush(stdout);
    const KalmoBench::HistoryRun hist = KalmoBench::timeHistoryRead(kHistoryLength);
    if (!hist.problem.empty()) {
        std::fprintf(stderr, "kalmotesk-bench: %s\n", hist.problem.c_str());
        return 1;
    }

    // The drains counted inside the exerciser set the floor, so it follows what really ran. A
    // later check compares them with the command log, since extra drains would otherwise raise the
    // floor unnoticed.
    const long drains = ex.counts.terminalTimeouts;
    // With 10 drains of 0.5 s the floor would be 10 x 0.5 + 16 = 21 s, and the 1.01 target would
    // leave 0.21 s for everything else.
    const double exerciseFloor = static_cast<double>(drains) * timeout + kSequenceSleeps;
    const double exerciseRatio = ex.wallSeconds / exerciseFloor;
    const double rssMiB = static_cast<double>(ex.maxRssKiB) / 1024;
    // One drain, then the bytes at wire speed: 4096 / 5760 is about 0.711 s, so a 0.5 s timeout
    // gives a floor near 1.211 s.
    const double historyFloor = timeout + kHistoryLength / kBytesPerSecond;
    const double historyRatio = hist.seconds / historyFloor;

    std::vector<Row> rows;
    // The target column shows the whole sum, so a reader can redo the floor by hand.
    rows.push_back({"exercise, stdin at EOF: wall time", format("%.3f s", ex.wallSeconds),
                    std::to_string(drains) + " drains x " + format("%.4f s", timeout) +
                        " + 16 s = " + format("%.3f s", exerciseFloor) + "; <= 1.01",
                    format("%.4f", exerciseRatio), exerciseRatio <= kExerciseRatioTarget});
    // This target is strict: exactly 0.05 s fails, while the other rows accept equality.
    rows.push_back({"exercise: CPU time (user + system)", format("%.4f s", ex.cpuSeconds),
                    format("< %.2f s", kCpuTargetSeconds),
                    format("%.3f", ex.cpuSeconds / kCpuTargetSeconds),
                    ex.cpuSeconds < kCpuTargetSeconds});
    rows.push_back({"exercise: peak resident memory", format("%.2f MiB", rssMiB),
                    format("<= %.0f MiB", kRssTargetMiB), format("%.3f", rssMiB / kRssTargetMiB),
                    rssMiB <= kRssTargetMiB});
    rows.push_back({"history read of 4096 bytes, paced", format("%.4f s", hist.seconds),
                    "1 drain " + format("%.4f s", timeout) +
                        " + 4096/5760 s = " + format("%.4f s", historyFloor) + "; <= 1.02",
                    format("%.4f", historyRatio), historyRatio <= kHistoryRatioTarget});
    std::printf("\n");
    printTable(rows);

    std::printf("\nread timeout, idle one-byte reads:");
    for (double s : samples)
        std::printf(" %.4f", s);
    std::printf(" s (median %.4f s)\n", timeout);
    // The mean is guarded because a run without terminal timeouts would divide by zero.
    std::printf(
        "reads in the exercise: %ld; returned 0 after blocking: %ld (on the line: %ld, "
        "%.4f to %.4f s, mean %.4f s); returned 0 at once: %ld; failed: %ld; "
        "blocked and then returned data: %ld\n",
        ex.counts.reads, ex.counts.timeouts, ex.counts.terminalTimeouts, ex.counts.shortestTimeout,
        ex.counts.longestTimeout,
        drains ? ex.counts.timeoutSeconds / static_cast<double>(drains) : 0.0, ex.counts.quickZeros,
        ex.counts.errors, ex.counts.slowBytes);
    const long logged = drainsInCommandLog(ex.frames);
    std::printf("commands the instrument received: %zu; drains they imply: %ld\n", ex.frames.size(),
                logged);
    std::printf(
        "CPU time: user %.4f s + system %.4f s; context switches: %ld voluntary, %ld "
        "involuntary; the machine meanwhile %.1f %% busy, %.2f %% stolen by the hypervisor\n",
        ex.userSeconds, ex.systemSeconds, ex.voluntarySwitches, ex.involuntarySwitches,
        100 * ex.machineBusy, 100 * ex.machineSteal);
    // The three figures stand together because ru_maxrss can include memory held by the forking
    // process. Comparing them shows whose peak it is.
    std::printf(
        "peak resident memory: ru_maxrss %ld KiB; the exerciser's own (VmHWM at exit) %ld KiB; "
        "this process's anonymous memory when it forked %ld KiB\n",
        ex.maxRssKiB, ex.counts.peakResidentKiB, ex.forkerAnonKiB);
    std::printf(
        "history read: %d drain(s) %.4f s, then the reply %.4f s against %.4f s of wire time\n",
        hist.drains, hist.drainSeconds, hist.seconds - hist.drainSeconds,
        kHistoryLength / kBytesPerSecond);
    std::printf("exerciser output kept in %s\n", workDir);

    std::printf("\nchecks:\n");
    // If the counter left no report, its counts stay at their defaults and the figures above built
    // on them mean nothing.
    check(ex.counts.found, "the read counter reported from inside the exerciser");
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first. A child that
    // could not set up its files or start the program fails here with 126 or 127.
    check(WIFEXITED(ex.waitStatus) && WEXITSTATUS(ex.waitStatus) == 0,
          "the exerciser ended with status 0");
    // The emptiness test must come first, as back() on an empty vector is undefined.
    check(!ex.frames.empty() && ex.frames.back() == "<POWEROFF>>",
          "the last command was <POWEROFF>>");
    // "ailed" matches both "Failed" and "failed". Anything at all on standard error also fails the
    // check.
    check(ex.output.find("ailed") == std::string::npos && ex.errorOutput.empty(),
          "the exerciser reported no failure");
    check(ex.counts.timeouts == ex.counts.terminalTimeouts && ex.counts.slowBytes == 0 &&
              ex.counts.errors == 0,
          "every timeout was on the line and no reply byte was late");
    check(drains == logged, "counted drains equal the drains the command log implies");
    // The first half rejects a peak that was not read (-1). With a peak of 3000 KiB, ru_maxrss may
    // be at most 3256.
    check(ex.counts.peakResidentKiB > 0 && ex.maxRssKiB <= ex.counts.peakResidentKiB + 256,
          "ru_maxrss is the exerciser's own peak (within 256 KiB of its VmHWM)");
    check(hist.drains == 1, "the history read drained once");
    check(hist.errorCode == 0,
          "the history read succeeded (error code " + std::to_string(hist.errorCode) + ")");
    // firstWrong is printed only when there are wrong bytes; otherwise it is just its initial 0.
    check(hist.wrongBytes == 0, hist.wrongBytes == 0 ? "all 4096 history bytes are the instrument's"
                                                     : std::to_string(hist.wrongBytes) +
                                                           " history bytes wrong, first at " +
                                                           std::to_string(hist.firstWrong));

    // Missed targets and failed checks are kept apart until here; either one makes the exit status
    // 1.
    bool met = true;
    for (const Row& r : rows)
        met = met && r.met;
    return met && allChecksPassed ? 0 : 1;
}
