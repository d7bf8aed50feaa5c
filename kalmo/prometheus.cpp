/*
 * Turns a WatchState into five metrics in the Prometheus text format and puts them in place of the
 * previous file in one step. writePrometheus builds the whole text in memory, one call to metric()
 * for each metric and the same serial label on all, before it touches the disk. Nothing is kept
 * between calls, so each call writes the full set again from the state it is given.
 */
#include "prometheus.h"

#include <cstdio>
#include <fstream>

#include "output.h"

namespace Kalmo {

namespace {

void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& label, const std::optional<std::string>& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    // Unknown values are left out rather than written as a number nobody measured.
    if (value) {
        out += std::string(name) + label + " " + *value + "\n";
    }
}

std::optional<std::string> text(const std::optional<unsigned>& v) {
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

}  // namespace

bool writePrometheus(const std::string& file, const std::string& serial, const WatchState& s) {
    const std::string label = "{serial=\"" + serial + "\"}";
    std::optional<std::string> stamp;
    // Before the first record there is no time to report, so the stamp stays empty and metric()
    // writes just its HELP and TYPE lines.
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

    const std::string temporary = file + ".tmp";
    {
        // The stream buffers, so a full disk may show only at the flush; testing f before it could
        // miss the failure. The inner block closes the file before the rename.
        std::ofstream f(temporary, std::ios::trunc);
        f << out;
        f.flush();
        if (!f) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace Kalmo
