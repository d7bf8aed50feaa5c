#include "records.h"

#include <algorithm>

namespace Kalmo {

RecordFramer::RecordFramer(Steady::time_point start, std::chrono::milliseconds period,
                           std::chrono::milliseconds first)
    : period(period), early(period / 4), late(period / 2), due(start + first) {}

void RecordFramer::feed(const char* data, std::size_t size, Steady::time_point at) {
    if (size == 0) {
        return;
    }
    if (burst.empty()) {
        burstStart = at;
    }
    burst.append(data, size);
    burstLast = at;
}

void RecordFramer::closeWindow(std::vector<RecordEvent>& events) {
    events.push_back({spoiled ? RecordEvent::Kind::Spoiled : RecordEvent::Kind::Missed, due});
    spoiled = false;
    // The cadence goes on from when the record was due, not from when this was decided.
    due += period;
}

void RecordFramer::closeBurst(std::vector<RecordEvent>& events) {
    // The burst belongs to the window it started in: windows that ended before it are decided.
    while (windowEnd() <= burstStart) {
        closeWindow(events);
    }
    const bool inWindow = burstStart >= due - early;
    if (inWindow && burst.size() == 2 && !spoiled) {
        const unsigned hi = static_cast<unsigned char>(burst[0]) & 0x3F;
        const unsigned lo = static_cast<unsigned char>(burst[1]);
        RecordEvent record{RecordEvent::Kind::Record, burstStart};
        record.cps = (hi << 8) | lo;
        events.push_back(record);
        due = burstStart + period;
    } else if (inWindow && burst.size() >= 2) {
        // Bytes enough for a record, but with others among them: which two are the record
        // cannot be told, so none of them counts.
        spoiled = true;
    } else {
        RecordEvent stray{RecordEvent::Kind::Stray, burstStart};
        stray.bytes = burst.size();
        events.push_back(stray);
    }
    burst.clear();
}

std::vector<RecordEvent> RecordFramer::take(Steady::time_point now) {
    std::vector<RecordEvent> events;
    if (!burst.empty() && (now - burstLast >= kBurst_Quiet || now - burstStart >= kBurst_Longest)) {
        closeBurst(events);
    }
    // A window closes once it has ended and no burst that started inside it is still arriving.
    while (now >= windowEnd() && (burst.empty() || burstStart >= windowEnd())) {
        closeWindow(events);
    }
    return events;
}

Steady::time_point RecordFramer::nextDecision() const {
    if (burst.empty()) {
        return windowEnd();
    }
    const Steady::time_point burstEnd =
        std::min(burstLast + kBurst_Quiet, burstStart + kBurst_Longest);
    return burstStart < windowEnd() ? burstEnd : std::min(burstEnd, windowEnd());
}

}  // namespace Kalmo
