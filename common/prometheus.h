// The Prometheus text format, written in one place for both of its writers: the file that watch
// keeps for node_exporter's textfile collector, and kalmod's /metrics.
#ifndef KALMO_PROMETHEUS_H
#define KALMO_PROMETHEUS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Kalmo {

// One family: its HELP and TYPE lines and, when the value is known, its sample. An unknown value
// is left out rather than written as a number nobody measured.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& labels, const std::optional<std::string>& value);
// `{serial="..."}`, the value escaped as the format asks.
std::string serialLabel(const std::string& serial);

// What the heartbeat records gave, as both writers report it.
struct HeartbeatFigures {
    std::optional<std::int64_t> cps;          // of the last record
    std::optional<std::int64_t> cpm;          // sum of the last 60 records in a row
    std::optional<double> lastRecordSeconds;  // Unix time
    std::int64_t records = 0;
    std::int64_t missed = 0;
    std::int64_t lineErrors = 0;
};
void heartbeatMetrics(std::string& out, const std::string& labels, const HeartbeatFigures& f);

struct WatchState {
    std::optional<unsigned> cps;  // of the last record
    std::optional<unsigned> cpm;  // sum of the last 60 records in a row
    std::optional<std::chrono::system_clock::time_point> lastRecord;
    unsigned long records = 0;
    unsigned long missed = 0;
    unsigned long lineErrors = 0;  // stray bytes between records, and records they spoiled
};

// Before anything is sent: throws Failure, status 2 when FILE is there and not a regular file (a
// link, a directory, a device...), status 1 when its directory is missing or takes no new file.
void preparePrometheus(const std::string& file);

// Writes a unique temporary beside FILE and renames it over FILE, so a reader never sees half a
// file and a link planted beside FILE is never followed. "" when done; otherwise the reason
// ("cannot replace FILE: ..."), with FILE untouched and the temporary removed.
std::string writePrometheus(const std::string& file, const std::string& serial,
                            const WatchState& s);

}  // namespace Kalmo

#endif
