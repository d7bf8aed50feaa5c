/*
 * Times idle reads on a bare pseudo-terminal, a whole exerciser process, and one history read made
 * by the driver inside this process. The last two start a virtual instrument first and talk to it
 * through the path it gives. The exerciser's figures come from several places: wait4 for its
 * resources, /proc for the machine, a counts file for its reads and the instrument for its
 * commands. Most of these can be collected only once the child has been reaped. A run that could
 * not be made returns early with its problem text set, and its other fields are then not to be
 * used.
 */
#include "measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "KalmoTesk.h"
#include "QuickKalmoTesk.h"
#include "pty_host.h"

// The process environment, which runExercise copies and edits for the child.
extern char** environ;

namespace KalmoBench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Call it straight after the failing call, before anything else can change errno.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// found turns true once at least one "key=value" line was read. A key that is absent reads as 0,
// because looking it up inserts an empty value; only the peak memory is tested for presence and
// falls back to -1.
ReadCounts parseCounts(const std::string& file) {
    ReadCounts c;
    std::ifstream in(file);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values.empty())
        return c;
    auto whole = [&values](const char* key) { return std::atol(values[key].c_str()); };
    auto real = [&values](const char* key) { return std::atof(values[key].c_str()); };
    c.found = true;
    c.reads = whole("reads");
    c.timeouts = whole("timeouts");
    c.terminalTimeouts = whole("terminal_timeouts");
    c.timeoutSeconds = real("timeout_seconds");
    c.shortestTimeout = real("shortest_timeout");
    c.longestTimeout = real("longest_timeout");
    c.quickZeros = whole("quick_zeros");
    c.errors = whole("errors");
    c.slowBytes = whole("slow_bytes");
    c.peakResidentKiB = values.count("peak_resident_kib") ? whole("peak_resident_kib") : -1;
    return c;
}

// Running totals since boot, so only the difference between two readings says anything about a
// run.
struct CpuTicks {
    double total = 0, idle = 0, steal = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal ...
CpuTicks machineTicks() {
    CpuTicks t;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    // Only the first eight columns are summed: the guest times that follow are already contained
    // in user and nice. If the file cannot be read, all stay 0.
    double v[8] = {};
    for (double& x : v)
        stat >> x;
    for (double x : v)
        t.total += x;
    // Waiting for I/O is counted as idle, so machineBusy covers only time the processors were in
    // use.
    t.idle = v[3] + v[4];
    t.steal = v[7];
    return t;
}

// The "RssAnon" line of /proc/self/status in KiB, or -1.
long anonymousResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = -1;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> kib;
            break;
        }
        // Skips the rest of the line, so the next word read is again a key.
        status.ignore(4096, '\n');
    }
    return kib;
}

// The driver as it is; only the time its drain takes is noted.
class TimedDrain : public KalmoLab::KalmoTesk {
public:
    // Takes the place of the driver's drain wherever the driver calls it virtually. The base call
    // must be qualified, or this method would call itself forever. Time and count add up until the
    // caller resets them.
    void clearUSB() override {
        const Clock::time_point start = Clock::now();
        KalmoLab::KalmoTesk::clearUSB();
        drainSeconds += secondsSince(start);
        ++drains;
    }
    double drainSeconds = 0;
    int drains = 0;
};

}  // namespace

std::vector<double> idleReadTimeouts(int samples) {
    std::vector<double> result;
    // The master stays open and silent throughout: closing it would hang up the slave, whose reads
    // would then return at once instead of timing out.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0)
            ::close(master);
        return result;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        // The same record the driver builds for its port.
        termios t{};
        // All other flags stay zero, so there is no echo, line editing or character translation.
        // CREAD enables receiving and CLOCAL ignores modem lines.
        t.c_cflag = CS8 | CREAD | CLOCAL;
        // VTIME counts tenths of a second. With VMIN 0, a read that gets no byte returns 0 after
        // about 0.5 s.
        t.c_cc[VTIME] = 5;
        t.c_cc[VMIN] = 0;
        ::cfsetispeed(&t, B57600);
        ::cfsetospeed(&t, B57600);
        if (::tcsetattr(slave, TCSANOW, &t) == 0) {
            for (int i = 0; i < samples; ++i) {
                char byte;
                const Clock::time_point start = Clock::now();
                const ssize_t n = ::read(slave, &byte, 1);
                const double took = secondsSince(start);
                // A failed read (-1) ends the loop too. The caller sees either case as fewer
                // samples than it asked for.
                if (n != 0)
                    break;  // a byte on an idle line: no timeout was measured
                result.push_back(took);
            }
        }
        ::close(slave);
    }
    ::close(master);
    return result;
}

ExerciseRun runExercise(const std::string& exerciser, const std::string& readCounter,
                        const std::string& workDir) {
    ExerciseRun run;
    // Any old file of this name is removed before the run, so counts left by an earlier one cannot
    // be taken for this one's.
    const std::string countsFile = workDir + "/read-counts";
    const std::string outFile = workDir + "/stdout";
    const std::string errFile = workDir + "/stderr";
    ::unlink(countsFile.c_str());

    KalmoSim::PtyHost host;
    if (!host.start()) {
        run.problem = "the virtual instrument did not start: " + host.error();
        return run;
    }

    // Everything the child needs is built before fork: between fork and exec only system calls.
    std::vector<std::string> env;
    // Existing entries for the two variables are dropped, so the ones added below are the only
    // ones and no lookup can find an older value first.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("KALMOTESK_READ_COUNTS=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + readCounter);
    env.push_back("KALMOTESK_READ_COUNTS=" + countsFile);
    // These pointers lead into the strings of env, so env must not change from here until the
    // exec: growing it could move them.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = exerciser;
    std::string path = host.path();
    char* argv[] = {program.data(), path.data(), nullptr};

    // Read just before the fork, because the child's ru_maxrss may start from the memory this
    // process holds.
    run.forkerAnonKiB = anonymousResidentKiB();
    const CpuTicks before = machineTicks();
    // The clock starts before the fork, so process creation and program loading count towards the
    // wall time.
    const Clock::time_point start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        run.problem = systemError("fork");
        return run;
    }
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 126 means the standard streams could not be set up, 127 that the program could
        // not be started. _exit leaves the parent's copied output buffers unflushed, so nothing is
        // printed twice.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    rusage usage{};
    pid_t reaped;
    // A signal can interrupt the wait without the child having ended, so it is repeated. wait4
    // reports the usage of this child rather than of all children together.
    do {
        reaped = ::wait4(child, &run.waitStatus, 0, &usage);
    } while (reaped < 0 && errno == EINTR);
    run.wallSeconds = secondsSince(start);
    const CpuTicks after = machineTicks();
    // Without this test, counters that did not move or could not be read would lead to a division
    // by zero. If the total grew by 1000 ticks, idle by 900 and steal by 10, busy is 0.1 and steal
    // 0.01.
    if (after.total > before.total) {
        run.machineBusy = 1 - (after.idle - before.idle) / (after.total - before.total);
        run.machineSteal = (after.steal - before.steal) / (after.total - before.total);
    }
    if (reaped != child) {
        run.problem = systemError("wait4");
        return run;
    }
    // The instrument is stopped before its frames are collected, so the list is final.
    host.stop();

    run.userSeconds = seconds(usage.ru_utime);
    run.systemSeconds = seconds(usage.ru_stime);
    run.cpuSeconds = run.userSeconds + run.systemSeconds;
    // Linux gives ru_maxrss in KiB, so it needs no conversion.
    run.maxRssKiB = usage.ru_maxrss;
    run.voluntarySwitches = usage.ru_nvcsw;
    run.involuntarySwitches = usage.ru_nivcsw;
    // The counter writes this file as the exerciser exits, so it is complete only after the
    // reaping above.
    run.counts = parseCounts(countsFile);
    run.frames = host.frames();
    run.output = slurp(outFile);
    run.errorOutput = slurp(errFile);
    return run;
}

HistoryRun timeHistoryRead(std::uint32_t length) {
    HistoryRun run;
    KalmoSim::LineFaults faults;
    faults.pace = true;
    // Kept here as well as given to the host, because its history is the reference for the byte
    // comparison below.
    const KalmoSim::InstrumentState state;
    KalmoSim::PtyHost host(state, faults);
    if (!host.start()) {
        run.problem = "the virtual instrument did not start: " + host.error();
        return run;
    }

    TimedDrain driver;
    {
        // The inner braces end quiet as soon as the port is open.
        const KalmoLab::QuietStdout quiet;
        driver.openUSB(host.path());
    }
    if (driver.getErrorCode() != KalmoLab::eNo_Problem) {
        run.problem =
            "the driver did not open the instrument: " + driver.getErrorText(driver.getErrorCode());
        driver.closeUSB();
        return run;
    }

    // Opening the port may already have drained the line, so both tallies start again and cover
    // the history read alone.
    driver.drainSeconds = 0;
    driver.drains = 0;
    const Clock::time_point start = Clock::now();
    const unsigned char* data = driver.getHistoryData(0, length);
    // Taken before anything else, so that the comparison of the bytes is not timed.
    run.seconds = secondsSince(start);
    run.drainSeconds = driver.drainSeconds;
    run.drains = driver.drains;
    run.errorCode = driver.getErrorCode();
    // Differences at bytes 10 and 20 would give wrongBytes 2 and firstWrong 10. The comparison
    // runs before closeUSB because data points to memory this function does not own.
    for (std::uint32_t i = 0; i < length; ++i) {
        if (data[i] != state.history.at(i)) {
            if (run.wrongBytes == 0)
                run.firstWrong = i;
            ++run.wrongBytes;
        }
    }
    driver.closeUSB();
    host.stop();
    return run;
}

}  // namespace KalmoBench
