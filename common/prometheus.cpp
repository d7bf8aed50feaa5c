/*
 * Formats heartbeat figures as Prometheus text and keeps them in a file. preparePrometheus tests
 * the target before the watch begins; writePrometheus then turns a WatchState into
 * HeartbeatFigures, renders them in memory and swaps the result in by rename. The rendering takes
 * its figures and labels as arguments and holds no state, so it serves a writer without a file
 * equally well.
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

// Keeps an absent count absent, so that metric leaves its sample out; a count of 0 is known and is
// written as "0".
std::optional<std::string> text(const std::optional<std::int64_t>& v) {
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

}  // namespace

void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& labels, const std::optional<std::string>& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    if (value) {
        out += std::string(name) + labels + " " + *value + "\n";
    }
}

// Backslash, double quote and line feed would end or break the quoted value, so each is escaped:
// the serial A"1 becomes {serial="A\"1"}.
std::string serialLabel(const std::string& serial) {
    std::string out = "{serial=\"";
    for (char c : serial) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"}";
}

void heartbeatMetrics(std::string& out, const std::string& labels, const HeartbeatFigures& f) {
    metric(out, "kalmotesk_cps", "gauge", "Counts per second in the last heartbeat record.", labels,
           text(f.cps));
    metric(out, "kalmotesk_cpm", "gauge",
           "Counts per minute: the sum of the last 60 heartbeat records in a row.", labels,
           text(f.cpm));
    metric(out, "kalmotesk_last_record_timestamp_seconds", "gauge",
           "Host time (Unix seconds) when the last heartbeat record arrived.", labels,
           f.lastRecordSeconds ? std::optional<std::string>(decimal(*f.lastRecordSeconds, 3))
                               : std::nullopt);
    metric(out, "kalmotesk_records_total", "counter", "Heartbeat records received.", labels,
           std::to_string(f.records));
    metric(out, "kalmotesk_missed_records_total", "counter",
           "Heartbeat records that did not arrive when due.", labels, std::to_string(f.missed));
    metric(out, "kalmotesk_line_errors_total", "counter",
           "Noise on the line: stray bytes between heartbeat records and records spoiled by them.",
           labels, std::to_string(f.lineErrors));
}

void preparePrometheus(const std::string& file) {
    const Entry e = lookAt(file);
    if (e.exists && !e.regular) {
        throw Failure{kExit_Usage, "watch: " + file + " is " + e.kind +
                                       ", not a regular file; --prometheus replaces only a "
                                       "regular file: remove it or choose another FILE"};
    }
    // A file that does not exist yet is no error here, so the probe decides; an lstat error is
    // reported as it stands, without probing.
    const int error = e.error != 0 ? e.error : probeBeside(file);
    if (error != 0) {
        throw Failure{kExit_Failed,
                      "cannot write " + file + ": " + std::strerror(error) + "; nothing was sent"};
    }
}

std::string writePrometheus(const std::string& file, const std::string& serial,
                            const WatchState& s) {
    HeartbeatFigures f;
    f.cps = s.cps;
    f.cpm = s.cpm;
    if (s.lastRecord) {
        f.lastRecordSeconds =
            std::chrono::duration<double>(s.lastRecord->time_since_epoch()).count();
    }
    f.records = static_cast<std::int64_t>(s.records);
    f.missed = static_cast<std::int64_t>(s.missed);
    f.lineErrors = static_cast<std::int64_t>(s.lineErrors);
    std::string out;
    heartbeatMetrics(out, serialLabel(serial), f);

    std::string temporary;
    // Being in the same directory puts the temporary on the same file system, which rename needs
    // to replace the file in one step.
    const int fd = makeBeside(file, temporary);
    if (fd < 0) {
        return "cannot replace " + file + ": " + std::strerror(errno);
    }
    // mkstemp's 0600 would hide the file from a collector running as another user.
    int error = ::fchmod(fd, 0644) == 0 ? writeAll(fd, out.data(), out.size()) : errno;
    // close can report a write error that was held back until then. An earlier error is kept,
    // since it is nearer the cause.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Reached with a complete, closed file only; after any earlier error the old file stays in
    // place.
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
