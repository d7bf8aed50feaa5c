// The Prometheus text-format file that watch keeps for node_exporter's textfile collector.
#ifndef KALMO_PROMETHEUS_H
#define KALMO_PROMETHEUS_H

#include <chrono>
#include <optional>
#include <string>

namespace Kalmo {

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
