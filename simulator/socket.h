// The socket the virtual instrument's USB adapter is plugged into: one Line at a time, with a
// ServeLoop on it. Pulling the plug takes the link away and stops that line (the program's line
// hangs up, the slave held open closes); putting it back opens a new pseudo-terminal, points the
// link at it, and the same instrument (state, memories, clock) serves on, its heartbeat off as
// in an instrument just plugged in. The frame log goes on across plugs; the line faults count
// afresh on each.
#ifndef KALMOSIM_SOCKET_H
#define KALMOSIM_SOCKET_H

#include <memory>
#include <mutex>
#include <string>

#include "delivery.h"
#include "device_link.h"
#include "instrument.h"
#include "line.h"
#include "serve_loop.h"

namespace KalmoSim {

class Socket {
public:
    // An empty logFile: no frame log; an empty linkPath: no link.
    Socket(Instrument instrument, LineFaults faults, std::string logFile, std::string linkPath);
    ~Socket();  // stops
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The first plug-in: the log emptied, the link's path checked, the pseudo-terminal opened and
    // the link pointed at it. False with the reason in error().
    bool start();
    // Unplugged for good; the link is gone.
    void stop();
    // False when there was nothing plugged in.
    bool unplug();
    // False when it was plugged in already, or (with the reason in error()) when no new
    // pseudo-terminal opens; it then stays unplugged.
    bool replug();

    // The link when there is one, else the pseudo-terminal plugged in now ("" while unplugged).
    std::string path() const;
    std::string error() const;

private:
    bool plugIn(bool first);    // caller holds mu
    bool openLine(bool first);  // caller holds mu
    void pullOut();             // caller holds mu

    mutable std::mutex mu;
    Instrument instrument;  // while unplugged; in the serve loop while plugged in
    const LineFaults faults;
    const std::string logFile;
    std::unique_ptr<DeviceLink> link;
    std::unique_ptr<Line> line;
    std::unique_ptr<ServeLoop> serve;
    std::string problem;
    // A pseudo-terminal opened and left locked while unplugged: it takes the number the last line
    // had, so the next line gets another, and a program reopening the old path is refused.
    int vacated = -1;
    std::string lastPath;  // the pseudo-terminal of the last line plugged in
};

}  // namespace KalmoSim

#endif
