// The store's rows as JSON and CSV values: one form, shared by the HTTP routes (records,
// buckets, the stream's replay and its live part) and the benchmark.
#ifndef KALMOD_JSON_H
#define KALMOD_JSON_H

#include <nlohmann/json.hpp>

#include <string>

#include "store.h"

namespace Kalmod {

// A value as JSON text, in UTF-8 whatever it holds: a byte that is not UTF-8 (in a version or a
// serial number as the instrument sent them) becomes U+FFFD instead of failing the whole text.
std::string jsonText(const nlohmann::json& value);

// {"time", "cps", "cpm"} with cps and cpm null when not known, and "gap": why, in a gap.
nlohmann::json recordJson(const Record& record);
// {"time", "event"} and connected: "version", "serial"; disconnected: "reason"; config and
// clock: "what".
nlohmann::json eventJson(const Event& event);
// {"time" (the bucket's start), "records", "counts", "cpm", "disconnected"}, cpm null in an
// empty bucket.
nlohmann::json bucketJson(const Bucket& bucket);

// The same objects written straight into text, for lists of tens of thousands of rows: a day of
// records takes several times as long through nlohmann::json values as the read itself.
void appendRecordJson(std::string& out, const Record& record);
void appendBucketJson(std::string& out, const Bucket& bucket);

// The CSV forms: a header line, and one line a row in the header's columns.
extern const char* const kRecord_Csv_Header;  // time,cps,cpm,gap
extern const char* const kBucket_Csv_Header;  // time,records,counts,cpm,disconnected
std::string recordCsv(const Record& record);
std::string bucketCsv(const Bucket& bucket);

}  // namespace Kalmod

#endif
