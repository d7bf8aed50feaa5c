// The lines watch writes: text (with a bar on a terminal), CSV or JSON, each flushed as written.
#ifndef KALMO_WATCH_LINES_H
#define KALMO_WATCH_LINES_H

#include <chrono>
#include <optional>

namespace Kalmo {

enum class LineForm { Text, Csv, Json };

// Why a record is missing: it did not come, came spoiled, or kalmod was busy or disconnected.
enum class GapReason { Missed, Noise, Paused, Disconnected };

class WatchLines {
public:
    explicit WatchLines(LineForm form);

    // The CSV header; nothing for the other forms. False when standard output is gone.
    bool header();
    // One record (cps set) or gap (cps empty, `why` says why); cpm empty until it is known.
    // False when standard output is gone.
    bool line(std::chrono::system_clock::time_point when, const std::optional<unsigned>& cps,
              const std::optional<unsigned>& cpm, GapReason why = GapReason::Missed);

private:
    LineForm form;
    bool bars;
    unsigned highest = 0;
};

}  // namespace Kalmo

#endif
