// Preloaded into kalmotesk by the benchmark: counts the reads that end in the line's timeout, so
// the number of drains on an idle line is counted rather than worked out from the sequence.
// Written to the file named by KALMOTESK_READ_COUNTS when the program ends, one "key=value" a line,
// with the program's own peak resident memory: ru_maxrss also holds what the parent had when it
// forked.

// Our read() must not meet the fortified inline one of the system headers.
#undef _FORTIFY_SOURCE

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A read that returns nothing after at least this long waited for the line's timeout (0.5 s);
// one that returns nothing sooner met an end of file or a hung-up line.
constexpr double kBlockedSeconds = 0.25;

struct Counts {
    long reads = 0;
    long timeouts = 0;          // returned 0 after blocking, any descriptor
    long terminalTimeouts = 0;  // of those, on a terminal (the instrument's line)
    double timeoutSeconds = 0;  // time spent in the terminal timeouts
    double shortestTimeout = 0;
    double longestTimeout = 0;
    long quickZeros = 0;  // returned 0 without blocking
    long errors = 0;      // returned -1
    long slowBytes = 0;   // blocked that long and then returned data
};

Counts counts;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

ssize_t countedRead(int fd, void* buf, size_t count) {
    const double start = now();
    const ssize_t result = syscall(SYS_read, fd, buf, count);
    const double took = now() - start;
    const int savedErrno = errno;
    ++counts.reads;
    if (result < 0) {
        ++counts.errors;
    } else if (took < kBlockedSeconds) {
        counts.quickZeros += result == 0;
    } else if (result > 0) {
        ++counts.slowBytes;
    } else {
        ++counts.timeouts;
        if (isatty(fd)) {
            if (counts.terminalTimeouts == 0 || took < counts.shortestTimeout)
                counts.shortestTimeout = took;
            if (took > counts.longestTimeout)
                counts.longestTimeout = took;
            ++counts.terminalTimeouts;
            counts.timeoutSeconds += took;
        }
    }
    errno = savedErrno;
    return result;
}

// VmHWM of this address space in KiB, or -1.
long peakResidentKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

__attribute__((destructor)) void writeCounts() {
    const char* file = std::getenv("KALMOTESK_READ_COUNTS");
    if (file == nullptr)
        return;
    const long peakKiB = peakResidentKiB();
    char text[512];
    const int n = std::snprintf(
        text, sizeof text,
        "reads=%ld\ntimeouts=%ld\nterminal_timeouts=%ld\ntimeout_seconds=%.6f\n"
        "shortest_timeout=%.6f\nlongest_timeout=%.6f\nquick_zeros=%ld\nerrors=%ld\nslow_bytes=%ld\n"
        "peak_resident_kib=%ld\n",
        counts.reads, counts.timeouts, counts.terminalTimeouts, counts.timeoutSeconds,
        counts.shortestTimeout, counts.longestTimeout, counts.quickZeros, counts.errors,
        counts.slowBytes, peakKiB);
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (n > 0) {
        [[maybe_unused]] const ssize_t written =
            syscall(SYS_write, fd, text, static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    return countedRead(fd, buf, count);
}

// Programs built with fortification call this in place of read().
extern "C" ssize_t __read_chk(int fd, void* buf, size_t count, size_t bufferSize) {
    if (count > bufferSize)
        std::abort();
    return countedRead(fd, buf, count);
}
