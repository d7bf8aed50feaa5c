// The hand that pulls the virtual instrument's plug and puts it back: when the plug timetable
// says, and at once on SIGUSR1 (unplug) and SIGUSR2 (replug), on a thread of its own.
#ifndef KALMOSIM_PLUG_HAND_H
#define KALMOSIM_PLUG_HAND_H

#include <functional>
#include <string>
#include <thread>

#include "plug_timetable.h"
#include "socket.h"

namespace KalmoSim {

// Blocks SIGUSR1 and SIGUSR2 so that only the hand's wait takes them. Call it before any thread
// exists and after takeSignals, so the program under test gets them as they were.
void takePlugSignals();

class PlugHand {
public:
    // `report` tells of a replug that failed; `replugged` gets the path after each replug.
    PlugHand(Socket& socket, PlugPlan plan, std::function<void(const std::string&)> report,
             std::function<void(const std::string&)> replugged);
    ~PlugHand();  // stops
    PlugHand(const PlugHand&) = delete;
    PlugHand& operator=(const PlugHand&) = delete;

    // Starts the timetable now; false with the reason when the signals cannot be waited for.
    bool start(std::string& error);
    void stop();

private:
    void run();
    void act(PlugAct what, PlugTimetable& table);

    Socket& socket;
    const PlugPlan plan;
    std::function<void(const std::string&)> report;
    std::function<void(const std::string&)> replugged;
    int signalFd = -1;
    int stopFd = -1;
    std::thread thread;
};

}  // namespace KalmoSim

#endif
