/*
 * Puts a ReplayScript's decisions on the line at the right times: begin() and heard() file the
 * sends they get in dueSends, keyed by microseconds since the start, and due() takes them out once
 * their time has come. begin() has to come first, because it sets the start that the other times
 * are measured from. Divergences go straight to the callback as they are found, and a running
 * count is kept for divergences().
 */
#include "player.h"

namespace KalmoSim {

Player::Player(Line& l, const SessionLog& log, bool fast,
               std::function<void(const Divergence&)> whenParted)
    : line(l), script(log, fast), onDivergence(std::move(whenParted)) {}

std::size_t Player::divergences() const {
    std::lock_guard<std::mutex> lock(mu);
    return parted;
}

Clock::time_point Player::when(Micros since) const {
    return start + std::chrono::microseconds(since);
}

void Player::enqueue(const std::vector<Send>& sends) {
    for (const Send& s : sends) {
        dueSends.emplace(s.due, s);
    }
}

void Player::begin(Clock::time_point now) {
    start = now;
    enqueue(script.start());
}

void Player::heard(const std::string& bytes, const std::vector<Command>&, Clock::time_point at) {
    const Micros now = std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    const ReplayScript::Step step = script.received(bytes, now);
    enqueue(step.sends);
    {
        // The lock is gone before the callbacks run, so one of them may call divergences() without
        // blocking on itself.
        std::lock_guard<std::mutex> lock(mu);
        parted += step.divergences.size();
    }
    for (const Divergence& d : step.divergences) {
        onDivergence(d);
    }
}

std::optional<Clock::time_point> Player::nextDue(Clock::time_point) {
    if (dueSends.empty()) {
        return std::nullopt;
    }
    return when(dueSends.begin()->first);
}

void Player::due(Clock::time_point now) {
    while (!dueSends.empty() && when(dueSends.begin()->first) <= now) {
        // Copied, because the erase destroys the entry.
        const Send send = dueSends.begin()->second;
        dueSends.erase(dueSends.begin());
        if (send.hangUp) {
            line.hangUp();
        } else {
            line.inject(send.bytes);
        }
    }
}

void Player::end() {
    const std::optional<Divergence> missing = script.finish();
    if (!missing) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        ++parted;
    }
    onDivergence(*missing);
}

}  // namespace KalmoSim
