/*
 * Turns one record or gap at a time into a line of CSV, JSON or text and passes it to emit(),
 * whose result goes back to the caller. CSV and JSON show a gap as missing numbers; text alone
 * names the reason. Between lines only the highest count is kept up to date, as the scale of the
 * bars.
 */
#include "watch_lines.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "output.h"

namespace Kalmo {

namespace {

constexpr unsigned kBar_Width = 30;

std::string numberOrNull(const std::optional<unsigned>& v, const char* none) {
    return v ? std::to_string(*v) : none;
}

}  // namespace

WatchLines::WatchLines(LineForm form)
    : form(form), bars(form == LineForm::Text && ::isatty(STDOUT_FILENO) == 1) {}

bool WatchLines::header() {
    return form == LineForm::Csv ? emit("time,cps,cpm\n") : true;
}

bool WatchLines::line(std::chrono::system_clock::time_point when,
                      const std::optional<unsigned>& cps, const std::optional<unsigned>& cpm,
                      GapReason why) {
    const std::string time = isoUtc(when);
    switch (form) {
        case LineForm::Csv:
            return emit(time + "," + numberOrNull(cps, "") + "," + numberOrNull(cpm, "") + "\n");
        case LineForm::Json:
            return emit("{\"time\": \"" + time + "\", \"cps\": " + numberOrNull(cps, "null") +
                        ", \"cpm\": " + numberOrNull(cpm, "null") + "}\n");
        case LineForm::Text:
            break;
    }
    if (!cps) {
        switch (why) {
            case GapReason::Noise:
                return emit(time + "  gap: record spoiled by noise\n");
            case GapReason::Paused:
                return emit(time + "  gap: paused while kalmod served a request\n");
            case GapReason::Disconnected:
                return emit(time + "  gap: kalmod has lost the instrument\n");
            case GapReason::Missed:
                break;
        }
        return emit(time + "  gap: no record\n");
    }
    std::string text = time + "  cps " + std::to_string(*cps) + "  cpm " + numberOrNull(cpm, "-");
    if (bars) {
        // Scaled to the largest count so far, so the trend shows whatever the level.
        highest = std::max(highest, *cps);
        // Rounded up, so a count above 0 shows at least one mark: with a highest of 100, 50 gives
        // 15 and 1 gives 1. `highest` already includes this count, which keeps the bar within 30;
        // while it is 0 nothing is divided.
        const unsigned length = highest ? (*cps * kBar_Width + highest - 1) / highest : 0;
        if (length > 0) {
            text += "  " + std::string(length, '#');
        }
    }
    return emit(text + "\n");
}

}  // namespace Kalmo
