// kalmod's store with a month of records: fills DIR with 30 days of 1 Hz records, then times the
// reads the HTTP side makes and prints bench/kalmod_store.sh's table rows. Exits 0 only when
// every target is met. Usage: kalmod-store-bench DIR (an empty directory).
//
// kalmod-store-bench --fill DIR [DAYS] only fills DIR, with the 30 days (or DAYS) that end at the
// last whole minute of the host clock, and prints their range as "FROM_MS TO_MS": a store for a
// kalmod to start on (bench/kalmod_load.sh, a year's for bench/kalmod_record.sh), whose own
// records then come after them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

// kDays also sets which day is unplugged (30 / 3 = day 10), the times of the single appends and
// the range of the bucket query.
constexpr std::int64_t kDays = 30;
constexpr std::int64_t kStart_Ms = 1797760800000;  // 2026-12-20T10:00:00Z
constexpr double kRecords_Target_Ms = 150;
constexpr double kBuckets_Target_Ms = 50;
constexpr double kSize_Target_Mb = 150;
// An odd count, so ms[kRuns / 2] is a true middle: of five sorted times, index 2 is the third.
constexpr int kRuns = 5;

// The median wall time of kRuns runs, in ms.
double medianMs(const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto t = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[kRuns / 2];
}

// In units of 10^6 bytes, to match the MB target. A file that cannot be examined counts as 0, so
// an absent write-ahead log adds nothing to the sum.
double fileMb(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0.0;
}

// Goes false at the first missed target and stays false. It becomes the exit status.
bool ok = true;

// A value equal to its target still passes. The ratio shows the share of the target used: 75 ms
// against 150 ms prints 0.500 and "yes".
void row(const char* measure, double value, const char* unit, double target) {
    const bool met = value <= target;
    ok = ok && met;
    char v[32], t[64];
    std::snprintf(v, sizeof v, "%.1f %s", value, unit);
    std::snprintf(t, sizeof t, "<= %.0f %s", target, unit);
    std::printf("%-46s %-12s %-14s %-7.3f %s\n", measure, v, t, value / target, met ? "yes" : "no");
}

// Counts like a quiet background with a missed record now and then and, on one day, two hours
// unplugged; cpm as the loop computes it, once 60 records in a row are known. `days` days of one
// record a second from startMs on, each 3 ms into its second.
void fillMonth(Kalmod::Store& store, std::int64_t startMs, std::int64_t days = kDays) {
    std::vector<std::int64_t> window;
    std::uint32_t seed = 12345;
    for (std::int64_t day = 0; day < days; ++day) {
        std::vector<Kalmod::Record> batch(86400);
        for (std::int64_t s = 0; s < 86400; ++s) {
            Kalmod::Record& r = batch[static_cast<std::size_t>(s)];
            r.timeMs = startMs + (day * 86400 + s) * 1000 + 3;
            seed = seed * 1103515245 + 12345;
            if (day == kDays / 3 && s >= 36000 && s < 43200) {
                r.gap = Kalmod::Gap::Disconnected;
                window.clear();
                continue;
            }
            if ((seed >> 16) % 5000 == 0) {
                r.gap = Kalmod::Gap::Missed;
                window.clear();
                continue;
            }
            r.cps = (seed >> 8) % 40;
            window.push_back(*r.cps);
            if (window.size() > 60) {
                window.erase(window.begin());
            }
            if (window.size() == 60) {
                std::int64_t sum = 0;
                for (std::int64_t c : window) {
                    sum += c;
                }
                r.cpm = sum;
            }
        }
        store.appendRecords(batch);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool fillOnly = (argc == 3 || argc == 4) && std::string(argv[1]) == "--fill";
    const std::int64_t days = argc == 4 ? std::atoll(argv[3]) : kDays;
    if ((argc != 2 && !fillOnly) || days < 1) {
        std::fprintf(stderr, "usage: kalmod-store-bench DIR | --fill DIR [DAYS]\n");
        return 2;
    }
    const std::string dir = argv[fillOnly ? 2 : 1];
    std::string error;
    auto store = Kalmod::Store::open(dir, error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (fillOnly) {
        const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        const std::int64_t toMs = nowMs / 60000 * 60000;
        const std::int64_t fromMs = toMs - days * 86400000;
        fillMonth(*store, fromMs, days);
        std::printf("%lld %lld\n", static_cast<long long>(fromMs), static_cast<long long>(toMs));
        return 0;
    }
    const auto filled = Clock::now();
    fillMonth(*store, kStart_Ms);
    const double fillS = std::chrono::duration<double>(Clock::now() - filled).count();

    // The 1 Hz path: one transaction a record.
    std::vector<double> appends;
    for (int i = 0; i < 200; ++i) {
        Kalmod::Record r;
        r.timeMs = kStart_Ms + (kDays * 86400 + i) * 1000;
        r.cps = 7;
        const auto t = Clock::now();
        store->appendRecord(r, {1, 0, 0, 0});
        appends.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(appends.begin(), appends.end());

    auto reader = Kalmod::Store::openReader(dir, error);
    if (!reader) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::int64_t dayFrom = kStart_Ms + 14 * 86400000LL;
    std::size_t rows = 0, bytes = 0, valueBytes = 0;
    double readMs = 0;
    // As the records route writes them.
    const double recordsMs = medianMs([&] {
        const auto t = Clock::now();
        const std::vector<Kalmod::Record> day = reader->records(dayFrom, dayFrom + 86400000);
        readMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        std::string text = "{\"records\":[";
        for (const Kalmod::Record& r : day) {
            Kalmod::appendRecordJson(text, r);
            text += ',';
        }
        if (text.back() == ',') {
            text.pop_back();
        }
        text += "]}";
        rows = day.size();
        bytes = text.size();
    });
    // The same text through nlohmann::json values, for comparison.
    const double valuesMs = medianMs([&] {
        const std::vector<Kalmod::Record> day = reader->records(dayFrom, dayFrom + 86400000);
        nlohmann::json list = nlohmann::json::array();
        for (const Kalmod::Record& r : day) {
            list.push_back(Kalmod::recordJson(r));
        }
        valueBytes = nlohmann::json{{"records", std::move(list)}}.dump().size();
    });
    std::size_t buckets = 0;
    const double bucketsMs = medianMs(
        [&] { buckets = reader->buckets(kStart_Ms, kStart_Ms + kDays * 86400000, 60).size(); });
    reader.reset();
    store.reset();
    const std::string file = dir + "/kalmod.sqlite";
    const double sizeMb = fileMb(file) + fileMb(file + "-wal");

    std::printf("filled %lld records in %.1f s; one append: median %.3f ms, max %.3f ms\n",
                static_cast<long long>(kDays * 86400), fillS, appends[appends.size() / 2],
                appends.back());
    std::printf(
        "one day: %zu records, %zu bytes of JSON (the read alone %.1f ms; through "
        "nlohmann::json values %.1f ms, %zu bytes); 30 days at step 60: %zu buckets\n",
        rows, bytes, readMs, valuesMs, valueBytes, buckets);
    std::printf("%-46s %-12s %-14s %-7s %s\n", "measure", "value", "target", "ratio", "met");
    row("store records, one day as JSON: wall (median)", recordsMs, "ms", kRecords_Target_Ms);
    row("store buckets step=60, 30 days: wall (median)", bucketsMs, "ms", kBuckets_Target_Ms);
    row("store file, 30 days of 1 Hz records", sizeMb, "MB", kSize_Target_Mb);
    return ok ? 0 : 1;
}
