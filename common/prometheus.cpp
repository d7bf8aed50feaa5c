/*
 * Turns a watch state into Prometheus text and puts it in place of the old file in one step.
 * preparePrometheus belongs before the first command, since it throws while giving up still costs
 * nothing; writePrometheus then takes one state per call and reports trouble as a returned string.
 * It builds the whole text in memory first, so the file work is a write, a close and a rename
 * whose first error decides the result.
 */
#include "prometheus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "outcome.h"
#include "output.h"

namespace Kalmo {

namespace {

// The two header lines go out even without a value. `label` comes with its braces: kalmotesk_cps
// with {serial="1a"} and "12" gives the sample line `kalmotesk_cps{serial="1a"} 12`.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& label, const std::optional<std::string>& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    // Unknown values are left out rather than written as a number nobody measured.
    if (value) {
        out += std::string(name) + label + " " + *value + "\n";
    }
}

// Keeps unknown apart from zero: 0 becomes "0" and is written, an empty optional stays empty and
// metric() drops the sample.
std::optional<std::string> text(const std::optional<unsigned>& v) {
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

}  // namespace

void preparePrometheus(const std::string& file) {
    const Entry e = lookAt(file);
    if (e.exists && !e.regular) {
        throw Failure{kExit_Usage, "watch: " + file + " is " + e.kind +
                                       ", not a regular file; --prometheus replaces only a "
                                       "regular file: remove it or choose another FILE"};
    }
    // The probe runs only when the lookup itself met no error, so the earlier reason is the one
    // reported.
    const int error = e.error != 0 ? e.error : probeBeside(file);
    if (error != 0) {
        throw Failure{kExit_Failed,
                      "cannot write " + file + ": " + std::strerror(error) + "; nothing was sent"};
    }
}

std::string writePrometheus(const std::string& file, const std::string& serial,
                            const WatchState& s) {
    const std::string label = "{serial=\"" + serial + "\"}";
    std::optional<std::string> stamp;
    // Before the first record the stamp stays empty, so no time is claimed.
    if (s.lastRecord) {
        const double seconds =
            std::chrono::duration<double>(s.lastRecord->time_since_epoch()).count();
        stamp = decimal(seconds, 3);
    }
    std::string out;
    metric(out, "kalmotesk_cps", "gauge", "Counts per second in the last heartbeat record.", label,
           text(s.cps));
    metric(out, "kalmotesk_cpm", "gauge",
           "Counts per minute: the sum of the last 60 heartbeat records in a row.", label,
           text(s.cpm));
    metric(out, "kalmotesk_last_record_timestamp_seconds", "gauge",
           "Host time (Unix seconds) when the last heartbeat record arrived.", label, stamp);
    metric(out, "kalmotesk_records_total", "counter", "Heartbeat records received.", label,
           std::to_string(s.records));
    metric(out, "kalmotesk_missed_records_total", "counter",
           "Heartbeat records that did not arrive when due.", label, std::to_string(s.missed));

    metric(out, "kalmotesk_line_errors_total", "counter",
           "Noise on the line: stray bytes between heartbeat records and records spoiled by them.",
           label, std::to_string(s.lineErrors));

    std::string temporary;
    const int fd = makeBeside(file, temporary);
    if (fd < 0) {
        return "cannot replace " + file + ": " + std::strerror(errno);
    }
    // mkstemp's 0600 would hide the file from a collector running as another user.
    int error = ::fchmod(fd, 0644) == 0 ? writeAll(fd, out.data(), out.size()) : errno;
    // A write error can surface as late as close, so it is checked before the rename; an earlier
    // error is kept.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Only this step touches the target, and any earlier error skips it.
    if (error == 0 && std::rename(temporary.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return "cannot replace " + file + ": " + std::strerror(error);
    }
    return "";
}

}  // namespace Kalmo
