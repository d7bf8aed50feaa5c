#include "player.h"

namespace KalmoSim {

Player::Player(const SessionLog& log, bool fast,
               std::function<void(const Divergence&)> onDivergence)
    : script_(log, fast), onDivergence_(std::move(onDivergence)) {}

Player::~Player() {
    stop();
}

void Player::attach(PtyHost& host) {
    host_ = &host;
    host.setReceiver([this](const std::string& bytes) { received(bytes); });
}

void Player::start() {
    std::lock_guard<std::mutex> lock(mu_);
    start_ = std::chrono::steady_clock::now();
    started_ = true;
    enqueue(script_.start());
    thread_ = std::thread([this] { run(); });
}

void Player::enqueue(const std::vector<Send>& sends) {
    for (const Send& s : sends)
        due_.emplace(s.due, s);
    cv_.notify_all();
}

void Player::received(const std::string& bytes) {
    std::vector<Divergence> parted;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!started_)
            return;
        const Micros now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count();
        ReplayScript::Step step = script_.received(bytes, now);
        enqueue(step.sends);
        divergences_ += step.divergences.size();
        parted = std::move(step.divergences);
    }
    for (const Divergence& d : parted)
        onDivergence_(d);
}

void Player::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        if (due_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto when = start_ + std::chrono::microseconds(due_.begin()->first);
        if (std::chrono::steady_clock::now() < when) {
            cv_.wait_until(lock, when);
            continue;
        }
        const Send send = due_.begin()->second;
        due_.erase(due_.begin());
        lock.unlock();
        if (send.hangUp)
            host_->hangUp();
        else
            host_->inject(send.bytes);
        lock.lock();
    }
}

void Player::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || !started_)
            return;
        stopping_ = true;
        cv_.notify_all();
    }
    thread_.join();
    std::optional<Divergence> missing;
    {
        std::lock_guard<std::mutex> lock(mu_);
        missing = script_.finish();
        divergences_ += missing.has_value();
    }
    if (missing)
        onDivergence_(*missing);
}

std::size_t Player::divergences() const {
    std::lock_guard<std::mutex> lock(mu_);
    return divergences_;
}

}  // namespace KalmoSim
