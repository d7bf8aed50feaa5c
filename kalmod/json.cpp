/*
 * Turns the store's records, events and buckets into JSON objects, JSON text and CSV lines. The
 * object builders return nlohmann values that jsonText can write out, while the append functions
 * add the same members straight to the caller's string. An optional value that is not set comes
 * out as null in JSON and as an empty field in CSV. Nothing here keeps state between calls.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

#include "times.h"

namespace Kalmod {

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

nlohmann::json orNull(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string optionalText(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string();
}

// A cpm as JSON and CSV want it: the classic locale's point, at most three decimals.
std::string cpmText(double cpm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", cpm);
    std::string s = text;
    // The point ends the loop, so zeros of the whole part stay: 100.000 becomes "100." and then
    // 100, and 12.340 becomes 12.34.
    while (s.back() == '0') {
        s.pop_back();
    }
    if (s.back() == '.') {
        s.pop_back();
    }
    return s;
}

}  // namespace

const char* const kRecord_Csv_Header = "time,cps,cpm,gap\n";
const char* const kBucket_Csv_Header = "time,records,counts,cpm,disconnected\n";

nlohmann::json recordJson(const Record& r) {
    nlohmann::json j = {{"time", isoUtc(r.timeMs)}, {"cps", orNull(r.cps)}, {"cpm", orNull(r.cpm)}};
    if (r.gap != Gap::None) {
        j["gap"] = gapName(r.gap);
    }
    return j;
}

nlohmann::json eventJson(const Event& e) {
    nlohmann::json j = {{"time", isoUtc(e.timeMs)}, {"event", eventName(e.kind)}};
    switch (e.kind) {
        case EventKind::Connected:
            j["version"] = e.version;
            j["serial"] = e.serial;
            break;
        case EventKind::Disconnected:
            j["reason"] = e.detail;
            break;
        case EventKind::Config:
        case EventKind::Clock:
            j["what"] = e.detail;
            break;
    }
    return j;
}

// The cpm keeps three decimals, as in cpmText: 12.34567 is scaled to 12345.67, rounds to 12346 and
// comes out as 12.346.
nlohmann::json bucketJson(const Bucket& b) {
    return {
        {"time", isoUtc(b.timeMs)},
        {"records", b.records},
        {"counts", b.counts},
        {"cpm", b.cpm ? nlohmann::json(std::round(*b.cpm * 1000) / 1000) : nlohmann::json(nullptr)},
        {"disconnected", b.disconnected}};
}

// Built by hand without escaping, so only strings that need none may go in, here a time and a gap
// name; free text such as an event's detail has to go through jsonText.
void appendRecordJson(std::string& out, const Record& r) {
    out += "{\"time\":\"";
    out += isoUtc(r.timeMs);
    out += "\",\"cps\":";
    out += r.cps ? std::to_string(*r.cps) : "null";
    out += ",\"cpm\":";
    out += r.cpm ? std::to_string(*r.cpm) : "null";
    if (r.gap != Gap::None) {
        out += ",\"gap\":\"";
        out += gapName(r.gap);
        out += '"';
    }
    out += '}';
}

void appendBucketJson(std::string& out, const Bucket& b) {
    out += "{\"time\":\"";
    out += isoUtc(b.timeMs);
    out += "\",\"records\":";
    out += std::to_string(b.records);
    out += ",\"counts\":";
    out += std::to_string(b.counts);
    out += ",\"cpm\":";
    out += b.cpm ? cpmText(*b.cpm) : "null";
    out += ",\"disconnected\":";
    out += std::to_string(b.disconnected);
    out += '}';
}

// All four columns are written whatever is known, so a record without counts still has its commas
// and lines up with kRecord_Csv_Header.
std::string recordCsv(const Record& r) {
    return isoUtc(r.timeMs) + "," + optionalText(r.cps) + "," + optionalText(r.cpm) + "," +
           gapName(r.gap) + "\n";
}

std::string bucketCsv(const Bucket& b) {
    return isoUtc(b.timeMs) + "," + std::to_string(b.records) + "," + std::to_string(b.counts) +
           "," + (b.cpm ? cpmText(*b.cpm) : std::string()) + "," + std::to_string(b.disconnected) +
           "\n";
}

}  // namespace Kalmod
