// The pseudo-terminal a program opens as if it were the instrument's USB serial adapter. Its
// thread reads what the program sends, keeps it (bytes, whole commands, the frame log) and hands
// it to the one Speaker on the line; whatever the speaker has to say goes out through send(),
// sendUnasked() and inject().
#ifndef KALMOSIM_LINE_H
#define KALMOSIM_LINE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "speaker.h"

namespace KalmoSim {

class Line {
public:
    Line() = default;
    ~Line();  // stops
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the pseudo-terminal (slave raw before its path is known to anyone), lets the speaker
    // begin and starts listening. Returns false, with a reason in error(), when the system refuses.
    bool start(Speaker& speaker);
    // Stops the thread and closes every descriptor; then the speaker ends. Idempotent. Commands
    // still on their way are read, listed and logged first (unanswered), so the log of a program
    // that just ended is complete.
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

    // Optional: the file is emptied (unless `append`: a log going on from an earlier line) and
    // every received frame is then appended to it, one line each (describeFrame), written before
    // the frame is answered. A file that cannot be opened sets error().
    void setLogFile(const std::string& file, bool append = false);

    // Puts bytes on the line towards the program now, from any thread, waiting a little for room.
    void inject(const std::string& bytes);
    // Puts bytes on the line for as long as the program takes to make room, unless the line stops
    // or hangs up meanwhile (then false). For the speaker, on the line's thread.
    bool send(const std::string& bytes);
    // One write, never waiting: what the instrument sends unasked must not stall its answers.
    void sendUnasked(const std::string& bytes);

    // Closes the master side: the program's line hangs up (its reads return 0 or fail, its writes
    // fail). Returns once the master is closed.
    void hangUp();
    bool hungUp() const;

    // Makes the thread ask the speaker again when it is next due (its timetable changed).
    void wake();

private:
    void run();
    void listen(const char* data, std::size_t size, Clock::time_point at);
    void finalDrain();
    bool interrupted() const;  // caller holds mu
    void closeMaster();
    void drainWake();

    Speaker* speaker = nullptr;

    // Guards everything a caller may look at while the thread listens.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> frameList;
    std::string receivedBytes;
    std::string slavePath;
    std::string problem;
    bool running = false;
    bool stopping = false;
    bool hangUpRequested = false;
    bool hungUpNow = false;
    int logFd = -1;

    // The master is closed only by the line's thread (or after it ended), under ioMu, so a
    // concurrent inject() never writes to a recycled descriptor.
    std::mutex ioMu;
    int master = -1;
    int slave = -1;
    int wakeFd = -1;
    std::thread thread;

    FrameParser parser;  // the line's thread only
};

}  // namespace KalmoSim

#endif
