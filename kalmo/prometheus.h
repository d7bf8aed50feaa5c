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
};

// Writes FILE.tmp beside FILE and renames it over FILE, so a reader never sees half a file.
// False (and FILE untouched) when it cannot.
bool writePrometheus(const std::string& file, const std::string& serial, const WatchState& s);

}  // namespace Kalmo

#endif
