#include "metrics.h"

#include <cstdio>
#include <optional>

namespace Kalmod {

namespace {

std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& label, const std::optional<std::string>& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    if (value) {
        out += std::string(name) + label + " " + *value + "\n";
    }
}

std::string number(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

}  // namespace

std::string metricsText(const Gauges& g) {
    const Counters& c = g.counters;
    const std::optional<Record>& last = g.lastRecord;
    const bool counted = last && last->cps;
    const std::string label = "{serial=\"" + labelValue(g.serial) + "\"}";
    std::string out;
    metric(out, "kalmotesk_up", "gauge",
           "1 while the instrument is connected and its heartbeat records arrive, else 0.", label,
           std::string(g.up ? "1" : "0"));
    metric(out, "kalmotesk_cps", "gauge", "Counts per second in the last heartbeat record.", label,
           counted ? std::optional<std::string>(std::to_string(*last->cps)) : std::nullopt);
    metric(out, "kalmotesk_cpm", "gauge",
           "Counts per minute: the sum of the last 60 heartbeat records in a row.", label,
           counted && last->cpm ? std::optional<std::string>(std::to_string(*last->cpm))
                                : std::nullopt);
    metric(out, "kalmotesk_battery_volts", "gauge", "Battery voltage the instrument last reported.",
           label,
           g.batteryVolts ? std::optional<std::string>(number(*g.batteryVolts, 2)) : std::nullopt);
    metric(out, "kalmotesk_last_record_timestamp_seconds", "gauge",
           "Host time (Unix seconds) when the last heartbeat record arrived.", label,
           counted ? std::optional<std::string>(number(static_cast<double>(last->timeMs) / 1000, 3))
                   : std::nullopt);
    metric(out, "kalmotesk_records_total", "counter", "Heartbeat records received.", label,
           std::to_string(c.records));
    metric(out, "kalmotesk_missed_records_total", "counter",
           "Heartbeat records that did not arrive when due.", label,
           std::to_string(c.missedRecords));
    metric(out, "kalmotesk_line_errors_total", "counter",
           "Noise on the line: stray bytes between heartbeat records and records spoiled by them.",
           label, std::to_string(c.lineErrors));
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
