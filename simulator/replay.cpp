/*
 * Cuts a recording into parts, each a recorded command with the device events that followed it,
 * and pairs live commands with them purely by count. The constructor builds the parts, start()
 * schedules what came before the first, received() moves on one part per whole command, and
 * finish() names the first part not reached. Recorded and live bytes have a parser each, so their
 * chunks need not be cut alike.
 */
#include "replay.h"

#include "frames.h"

namespace KalmoSim {

std::string describeDivergence(const Divergence& d) {
    const std::string at = "replay diverges at command " + std::to_string(d.position) + ": ";
    if (d.recorded.empty()) {
        return at + "the recording has ended, received " + d.received;
    }
    if (d.received.empty()) {
        return at + "recorded " + d.recorded + ", but the program sent no more commands";
    }
    return at + "recorded " + d.recorded + ", received " + d.received;
}

ReplayScript::ReplayScript(const SessionLog& log, bool fastReplay) : fast(fastReplay) {
    FrameParser recorded;
    for (const LogEvent& e : log.events) {
        if (e.kind == EventKind::HostToDevice) {
            // When one chunk completes several commands, they share its time and the device events
            // after it belong to the last of them.
            for (Command& cmd : recorded.feed(e.bytes)) {
                parts.push_back(Part{std::move(cmd), e.time, {}});
            }
            continue;
        }
        if (e.kind == EventKind::End) {
            continue;
        }
        (parts.empty() ? beforeFirst : parts.back().after).push_back(e);
    }
}

std::vector<Send> ReplayScript::schedule(const std::vector<LogEvent>& events, Micros recordedBase,
                                         Micros liveBase) const {
    std::vector<Send> out;
    for (const LogEvent& e : events) {
        // A command recorded at 2000 with a reply at 2500, arriving live at 9000, gets its reply
        // at 9500, or at 9000 when fast.
        const Micros due = fast ? liveBase : liveBase + (e.time - recordedBase);
        out.push_back(Send{due, e.bytes, e.kind == EventKind::HangUp});
    }
    return out;
}

std::vector<Send> ReplayScript::start() const {
    return schedule(beforeFirst, 0, 0);
}

ReplayScript::Step ReplayScript::received(const std::string& bytes, Micros now) {
    Step step;
    for (const Command& cmd : parser.feed(bytes)) {
        const std::size_t position = ++nextCommand;
        if (position > parts.size()) {
            step.divergences.push_back(Divergence{position, "", describeFrame(cmd)});
            continue;
        }
        const Part& part = parts[position - 1];
        if (frameBytes(cmd) != frameBytes(part.command)) {
            step.divergences.push_back(
                Divergence{position, describeFrame(part.command), describeFrame(cmd)});
        }
        const std::vector<Send> due = schedule(part.after, part.time, now);
        step.sends.insert(step.sends.end(), due.begin(), due.end());
    }
    return step;
}

std::optional<Divergence> ReplayScript::finish() const {
    // With five commands recorded and three received, parts[3] is the first one missing, reported
    // as position 4.
    if (nextCommand >= parts.size()) {
        return std::nullopt;
    }
    return Divergence{nextCommand + 1, describeFrame(parts[nextCommand].command), ""};
}

}  // namespace KalmoSim
