// Plays a session log's instrument side on the pseudo-terminal: a thread puts each due chunk on
// the line at its time, the host's thread hands over what the program sends.
#ifndef KALMOSIM_PLAYER_H
#define KALMOSIM_PLAYER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pty_host.h"
#include "replay.h"

namespace KalmoSim {

class Player {
public:
    // onDivergence runs on the host's thread as soon as a command parts from the recording.
    Player(const SessionLog& log, bool fast, std::function<void(const Divergence&)> onDivergence);
    ~Player();  // stops
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Before host.start().
    void attach(PtyHost& host);
    // After host.start(): the clock starts and what comes before the first command is due.
    void start();
    // Ends the thread; then reports recorded commands that never came through onDivergence.
    void stop();
    std::size_t divergences() const;

private:
    void run();
    void received(const std::string& bytes);
    void enqueue(const std::vector<Send>& sends);  // caller holds mu_

    ReplayScript script_;
    std::function<void(const Divergence&)> onDivergence_;
    PtyHost* host_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Micros, Send> due_;  // equal times keep their order
    std::size_t divergences_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace KalmoSim

#endif
