/*
 * Turns one Gauges value into Prometheus text. Each series is appended to a single string under
 * the same serial label, the heartbeat figures through Kalmo::heartbeatMetrics and the others
 * through Kalmo::metric. Nothing is kept between calls.
 */
#include "metrics.h"

#include <optional>

#include "output.h"
#include "prometheus.h"

namespace Kalmod {

using Kalmo::metric;

std::string metricsText(const Gauges& g) {
    const Counters& c = g.counters;
    const std::optional<Record>& last = g.lastRecord;
    // A last record without a cps counts as no reading: cps, cpm and its time then all keep their
    // defaults, so no time is shown for a count that is missing.
    const bool counted = last && last->cps;
    const std::string label = Kalmo::serialLabel(g.serial);
    std::string out;
    metric(out, "kalmotesk_up", "gauge",
           "1 while the instrument is connected and its heartbeat records arrive, else 0.", label,
           std::string(g.up ? "1" : "0"));
    metric(out, "kalmotesk_battery_volts", "gauge", "Battery voltage the instrument last reported.",
           label,
           g.batteryVolts ? std::optional<std::string>(Kalmo::decimal(*g.batteryVolts, 2))
                          : std::nullopt);
    Kalmo::HeartbeatFigures f;
    if (counted) {
        f.cps = *last->cps;
        f.cpm = last->cpm;
        // Divided as a double, so that 1500 ms becomes 1.5 s and not 1.
        f.lastRecordSeconds = static_cast<double>(last->timeMs) / 1000;
    }
    f.records = c.records;
    f.missed = c.missedRecords;
    f.lineErrors = c.lineErrors;
    Kalmo::heartbeatMetrics(out, label, f);
    metric(out, "kalmotesk_reconnects_total", "counter",
           "Times the instrument was connected again after the line was lost.", label,
           std::to_string(c.reconnects));
    metric(out, "kalmotesk_store_errors_total", "counter",
           "Appends to the store that failed (full disk, a lock held, a damaged file).", label,
           std::to_string(g.storeErrors));
    metric(out, "kalmotesk_store_pending_rows", "gauge",
           "Records and events waiting in memory for the store to take them.", label,
           std::to_string(g.storePending));
    metric(out, "kalmotesk_store_lost_rows_total", "counter",
           "Records and events dropped unstored because the queue in memory was full.", label,
           std::to_string(g.storeLost));
    // Without a publisher's status these series are absent, not 0, so that a scrape can tell "no
    // MQTT" from a lost broker.
    if (g.mqtt) {
        metric(out, "kalmotesk_mqtt_connected", "gauge",
               "1 while kalmod is connected to its MQTT broker, else 0.", label,
               std::string(g.mqtt->connected ? "1" : "0"));
        metric(out, "kalmotesk_mqtt_published_total", "counter",
               "Records and events the MQTT broker acknowledged since kalmod started.", label,
               std::to_string(g.mqtt->published));
        metric(out, "kalmotesk_mqtt_backlog_rows", "gauge",
               "Records and events stored and not yet acknowledged by the MQTT broker.", label,
               std::to_string(g.mqtt->backlogRows));
    }
    return out;
}

}  // namespace Kalmod
