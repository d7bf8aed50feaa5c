/*
 * Turns line faults and running counts into bytes with delays, without reading a clock or writing
 * anything. replyChunks looks at neither silence nor hang-up, so a caller has to ask silent and
 * hangsUp separately. The only state changed is the caller's stray count.
 */
#include "delivery.h"

#include <algorithm>
#include <optional>

namespace KalmoSim {

namespace {

// A named entry replaces the "" entry and is not added to it.
template <typename T>
std::optional<T> lookup(const std::map<std::string, T>& m, const std::string& name) {
    auto it = m.find(name);
    if (it == m.end()) {
        it = m.find("");
    }
    if (it == m.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace

// Rounds down to whole nanoseconds: one byte takes 173611, nine take 1562500. Differences of these
// totals therefore absorb the rounding, the ninth byte getting 173612.
std::chrono::nanoseconds wireTime(std::size_t n) {
    return std::chrono::nanoseconds(static_cast<long long>(n) * 1000000000LL / kBytes_Per_Second);
}

// With silentAfter 2 and silentFor 3, commands 3, 4 and 5 go unanswered and command 6 is answered
// again.
bool silent(const LineFaults& faults, long received) {
    if (faults.neverAnswer) {
        return true;
    }
    if (faults.silentAfter < 0 || received <= faults.silentAfter) {
        return false;
    }
    return faults.silentFor < 0 || received <= faults.silentAfter + faults.silentFor;
}

bool hangsUp(const LineFaults& faults, long received) {
    return faults.hangupAfter >= 0 && received > faults.hangupAfter;
}

bool heartbeatSent(const LineFaults& faults, long n) {
    return faults.dropHeartbeat.count(n) == 0;
}

// The count starts at zero and is dropped on return, so strayTimes limits nothing across calls of
// this form.
std::vector<Chunk> replyChunks(const std::string& answer, const std::string& command,
                               const LineFaults& faults) {
    long strays = 0;
    return replyChunks(answer, command, faults, strays);
}

std::vector<Chunk> replyChunks(const std::string& answer, const std::string& command,
                               const LineFaults& faults, long& strays) {
    std::string bytes = answer;
    if (auto limit = lookup(faults.shortReply, command)) {
        if (*limit < bytes.size()) {
            bytes.resize(*limit);
        }
    }
    if (auto at = lookup(faults.stray, command)) {
        // Only a named stray follows a reply of nothing: one for every command would sound after
        // each key press.
        const bool reaches = !bytes.empty() || faults.stray.count(command) > 0;
        // Only a reply that really gets the byte uses up one of strayTimes. An index of 9 in a
        // 4-byte reply is clamped to 4, after the last byte.
        if (reaches && (faults.strayTimes < 0 || strays < faults.strayTimes)) {
            bytes.insert(std::min(*at, bytes.size()), 1, static_cast<char>(kStray_Byte));
            ++strays;
        }
    }
    // Comes after the cut, so a reply shortened to nothing can still carry extra bytes.
    if (auto extra = lookup(faults.extra, command)) {
        bytes.append(*extra, static_cast<char>(kStray_Byte));
    }
    std::optional<ReplyGap> gap = lookup(faults.gap, command);
    // A gap needs a byte to hold back. Four reply bytes and two extra ones make index 5 the last
    // usable; index 6 drops the gap.
    if (gap && gap->index >= bytes.size()) {
        gap.reset();
    }
    const std::chrono::nanoseconds pause =
        gap ? std::chrono::milliseconds(gap->milliseconds) : std::chrono::nanoseconds(0);

    std::vector<Chunk> chunks;
    if (bytes.empty()) {
        return chunks;
    }
    if (!faults.pace) {
        // Index 0 leaves no first part, and the whole reply goes out as one chunk after the pause.
        const std::size_t first = gap ? gap->index : bytes.size();
        if (first > 0) {
            chunks.push_back({std::chrono::nanoseconds(0), bytes.substr(0, first)});
        }
        if (first < bytes.size()) {
            chunks.push_back({pause, bytes.substr(first)});
        }
        return chunks;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The delays add up to wireTime of the whole reply, and a gap comes on top, shifting every
        // later byte with it.
        std::chrono::nanoseconds delay = wireTime(i + 1) - wireTime(i);
        if (gap && i == gap->index) {
            delay += pause;
        }
        chunks.push_back({delay, bytes.substr(i, 1)});
    }
    return chunks;
}

std::string heartbeatBytes(const LineFaults& faults, long n, const std::string& record) {
    std::string bytes;
    // A stray with zero delay goes out here, any other through heartbeatStrayAt, so none is sent
    // twice. Dropping the record does not drop its stray.
    auto stray = faults.strayHeartbeat.find(n);
    if (stray != faults.strayHeartbeat.end() && stray->second.count() == 0) {
        bytes.push_back(static_cast<char>(kStray_Byte));
    }
    if (heartbeatSent(faults, n)) {
        bytes += record;
    }
    return bytes;
}

std::optional<std::chrono::steady_clock::time_point> heartbeatStrayAt(
    const LineFaults& faults, long n, std::chrono::steady_clock::time_point due) {
    auto stray = faults.strayHeartbeat.find(n);
    if (stray == faults.strayHeartbeat.end() || stray->second.count() == 0) {
        return std::nullopt;
    }
    // Counted from when the record fell due, not from when it was written.
    return due + stray->second;
}

// The delay covers all the bytes at once, where a paced reply gets one chunk per byte.
Chunk unaskedChunk(const std::string& bytes, const LineFaults& faults) {
    return {faults.pace ? wireTime(bytes.size()) : std::chrono::nanoseconds(0), bytes};
}

// Steps along the grid, so missed points are skipped and not made up in a burst: due 0, now 50,
// period 20 gives 60, and now 60 gives 80. The period must be positive for the loop to end.
std::chrono::steady_clock::time_point nextNoise(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period) {
    while (due <= now) {
        due += period;
    }
    return due;
}

}  // namespace KalmoSim
