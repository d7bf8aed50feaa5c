// The pseudo-terminal the driver opens as if it were the instrument's USB serial adapter.
// A thread reads the master side, cuts the bytes into commands (frames), lets the Instrument
// answer and writes the answers back as delivery times them; it also keeps the frame log.
#ifndef KALMOSIM_PTY_HOST_H
#define KALMOSIM_PTY_HOST_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery.h"
#include "instrument.h"

namespace KalmoSim {

class PtyHost {
public:
    explicit PtyHost(InstrumentState state = InstrumentState(), LineFaults line = LineFaults(),
                     InstrumentFaults instrument = InstrumentFaults());
    ~PtyHost();  // stops
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    // Opens the pseudo-terminal (slave raw before its path is known to anyone) and starts serving.
    // Returns false, with a reason in error(), when the system refuses.
    bool start();
    // Stops the thread and closes every descriptor. Idempotent. Commands still on their way are
    // read and logged first (unanswered), so the log of a program that just ended is complete.
    void stop();
    // Path of the slave side ("/dev/pts/N"), valid after start().
    const std::string& path() const;
    const std::string& error() const;

    // Every whole command received so far, raw bytes from "<" to ">>", in order.
    std::vector<std::string> frames() const;
    // Waits until at least n whole commands were received or the timeout passed; returns frames().
    std::vector<std::string> waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    // Every byte received, framed or not.
    std::string received() const;

    // Puts bytes on the line towards the driver now, as the instrument would.
    void inject(const std::string& bytes);
    // Closes the master side: the driver's line hangs up (its reads return 0 or fail, its writes
    // fail). Returns once the master is closed.
    void hangUp();
    bool hungUp() const;

    // Runs f on the instrument's state under the host's lock (inspect or change it while serving).
    void withState(const std::function<void(InstrumentState&)>& f);

    // Optional, before start(): every chunk of bytes received goes to f, on the host's thread and
    // in order, instead of to the instrument, which then answers nothing (a relay or a replay
    // speaks through inject() and hangUp()).
    void setReceiver(std::function<void(const std::string&)> f);

    // Optional: the file is emptied and every received frame is then appended to it, one line each
    // (describeFrame), written before the frame is answered. A file that cannot be opened sets
    // error().
    void setLogFile(const std::string& file);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace KalmoSim

#endif
