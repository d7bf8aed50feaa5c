/*
 * Serves one pseudo-terminal from a thread of its own. start() opens both ends, makes the slave
 * raw and launches run(), which sleeps until bytes arrive, the Speaker has something due or wake()
 * signals a change of flags. listen() records what came in, parses it and hands it to the Speaker
 * before listing the commands. mu guards the flags and the records, ioMu the writes to the master
 * and, once the thread runs, its closing; where both are needed, ioMu comes first. A line serves
 * once: stop() ends the thread for good.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "descriptor.h"

namespace KalmoSim {

namespace {

using std::chrono::milliseconds;

// Long enough for bytes a program wrote just before it ended to cross the pseudo-terminal.
constexpr int kFinal_Drain_Quiet_Ms = 20;
// How long a patient send waits for room before it looks whether the line stopped meanwhile.
constexpr int kSend_Wait_Ms = 100;
constexpr std::size_t kRead_Size = 4096;

// The time left until `due` as ppoll wants it; nothing (wait for ever) without a due time.
std::optional<timespec> timeLeft(const std::optional<Clock::time_point>& due) {
    if (!due) {
        return std::nullopt;
    }
    // Clamped because ppoll rejects a negative time, which run() would take for a broken line.
    const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

}  // namespace

Line::~Line() {
    stop();
    closeFd(logFd);
}

// Callers hold mu, which guards both flags.
bool Line::interrupted() const {
    return stopping || hangUpRequested;
}

void Line::wake() {
    if (wakeFd < 0) {
        return;
    }
    // An eventfd adds up 8-byte numbers, so several wakes before a read merge into one.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void Line::drainWake() {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
}

bool Line::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n;
        {
            // Held for one write only, so a send waiting for room blocks neither closeMaster() nor
            // other writers; their bytes may land between two pieces of this one.
            std::lock_guard<std::mutex> io(ioMu);
            if (master < 0) {
                return false;
            }
            n = ::write(master, bytes.data() + done, bytes.size() - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        // The program is not reading and the line is full: wait for room, but stay stoppable.
        pollfd fds[2] = {{master, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, 2, kSend_Wait_Ms);
        if (fds[1].revents & POLLIN) {
            drainWake();
        }
        // The flags are set before wake() is called, so reading them after the drain cannot miss
        // the request.
        std::lock_guard<std::mutex> lock(mu);
        if (interrupted()) {
            return false;
        }
    }
    return true;
}

void Line::sendUnasked(const std::string& bytes) {
    std::lock_guard<std::mutex> io(ioMu);
    if (master >= 0) {
        // One attempt on a non-blocking descriptor: whatever does not fit is dropped rather than
        // waited for.
        [[maybe_unused]] ssize_t n = ::write(master, bytes.data(), bytes.size());
    }
}

void Line::inject(const std::string& bytes) {
    std::lock_guard<std::mutex> io(ioMu);
    if (master >= 0) {
        // ioMu stays held throughout, so no other send lands between the injected bytes, but other
        // writers can wait about two seconds on a full line.
        writePatiently(master, bytes);
    }
}

void Line::closeMaster() {
    // Both locks (always ioMu first): whoever sees the line end also sees hungUp() true.
    std::lock_guard<std::mutex> io(ioMu);
    std::lock_guard<std::mutex> lock(mu);
    closeFd(master);
    hungUpNow = true;
    // Cleared so that run() moves on to waiting for stop() instead of closing again.
    hangUpRequested = false;
    cv.notify_all();
}

void Line::listen(const char* data, std::size_t size, Clock::time_point at) {
    const std::string bytes(data, size);
    {
        // Released before the Speaker is called, which may then use functions that lock mu.
        std::lock_guard<std::mutex> lock(mu);
        receivedBytes += bytes;
    }
    const std::vector<Command> commands = parser.feed(bytes);
    // The speaker acts first, so whoever sees a command listed also sees what it did.
    speaker->heard(bytes, commands, at);
    if (commands.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu);
    for (const Command& cmd : commands) {
        frameList.push_back(frameBytes(cmd));
        if (logFd >= 0) {
            const std::string entry = describeFrame(cmd) + "\n";
            [[maybe_unused]] ssize_t n = ::write(logFd, entry.data(), entry.size());
        }
    }
    cv.notify_all();
}

void Line::run() {
    char buf[kRead_Size];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu);
            if (stopping) {
                break;
            }
            if (hangUpRequested) {
                // closeMaster() takes ioMu before mu, so mu must be free here.
                lock.unlock();
                closeMaster();
                continue;
            }
            if (master < 0) {
                cv.wait(lock, [this] { return stopping; });
                break;
            }
        }
        const std::optional<Clock::time_point> due = speaker->nextDue(Clock::now());
        if (due && *due <= Clock::now()) {
            // One due item per pass: the flags are looked at again in between, so a backlog cannot
            // hold off stop().
            speaker->due(Clock::now());
            continue;
        }

        const std::optional<timespec> left = timeLeft(due);
        pollfd fds[2] = {{master, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, left ? &*left : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> lock(mu);
            problem = systemError("poll");
            break;
        }
        if (fds[1].revents & POLLIN) {
            drainWake();
        }
        // Input comes before the hang-up flag, so bytes already buffered are read first.
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                listen(buf, static_cast<std::size_t>(n), Clock::now());
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Never spin on a line in trouble.
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, milliseconds(10), [this] { return interrupted(); });
        }
    }
    finalDrain();
}

void Line::finalDrain() {
    // Commands a program sent just before it ended still belong in the log; they get no answer.
    if (master < 0) {
        return;
    }
    char buf[kRead_Size];
    for (;;) {
        pollfd fd = {master, POLLIN, 0};
        // Each arrival starts the quiet time again; the drain ends after 20 ms without bytes.
        if (::poll(&fd, 1, kFinal_Drain_Quiet_Ms) <= 0 || !(fd.revents & POLLIN)) {
            return;
        }
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        listen(buf, static_cast<std::size_t>(n), Clock::now());
    }
}

bool Line::start(Speaker& s) {
    std::lock_guard<std::mutex> lock(mu);
    if (running) {
        return true;
    }
    // slavePath is set only once every setup step has worked and stays set after stop(), so a
    // failed start may be tried again but a stopped line may not.
    if (!slavePath.empty()) {
        problem = "this line has already served once; make a new one";
        return false;
    }
    auto fail = [this](const std::string& why) {
        problem = why;
        closeFd(slave);
        closeFd(master);
        closeFd(wakeFd);
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return fail(systemError("posix_openpt"));
    }
    if (::grantpt(master) != 0) {
        return fail(systemError("grantpt"));
    }
    if (::unlockpt(master) != 0) {
        return fail(systemError("unlockpt"));
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        return fail(systemError("ptsname_r"));
    }
    // Held for the line's whole life: the program may close and reopen the path without the
    // master ever seeing the line hang up.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        return fail(systemError(name));
    }
    termios t{};
    if (::tcgetattr(slave, &t) != 0) {
        return fail(systemError("tcgetattr"));
    }
    // Otherwise bytes such as 0x0D, 0x11 and 0x13 could be altered or swallowed on their way.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With ECHO on, the terminal would send the line's own answers back to it as input.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B57600);
    ::cfsetospeed(&t, B57600);
    if (::tcsetattr(slave, TCSANOW, &t) != 0) {
        return fail(systemError("tcsetattr"));
    }
    // A full line then gives EAGAIN in send() instead of blocking it with ioMu held.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(systemError("fcntl"));
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return fail(systemError("eventfd"));
    }
    slavePath = name;
    problem.clear();
    speaker = &s;
    // Called with mu held and before the thread exists: begin() comes before any heard() or due(),
    // and must not call anything that locks mu.
    speaker->begin(Clock::now());
    running = true;
    // The thread's first step needs mu, so it waits until start() returns and finds everything
    // set.
    thread = std::thread([this] { run(); });
    return true;
}

void Line::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!running) {
            return;
        }
        stopping = true;
        cv.notify_all();
    }
    wake();
    // A thread cannot join itself, so the Speaker must not call stop() from the line's thread.
    thread.join();
    {
        std::lock_guard<std::mutex> io(ioMu);
        closeFd(master);
    }
    closeFd(slave);
    closeFd(wakeFd);
    {
        std::lock_guard<std::mutex> lock(mu);
        running = false;
        cv.notify_all();
    }
    speaker->end();
}

const std::string& Line::path() const {
    return slavePath;
}

const std::string& Line::error() const {
    return problem;
}

std::vector<std::string> Line::frames() const {
    std::lock_guard<std::mutex> lock(mu);
    return frameList;
}

std::vector<std::string> Line::waitForFrames(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [this, n] { return frameList.size() >= n; });
    return frameList;
}

std::string Line::received() const {
    std::lock_guard<std::mutex> lock(mu);
    return receivedBytes;
}

void Line::hangUp() {
    // Waiting below for run() to act would never end here, as this thread is run() itself.
    if (std::this_thread::get_id() == thread.get_id()) {
        closeMaster();  // a speaker hanging up from the line's own thread
        return;
    }
    std::unique_lock<std::mutex> lock(mu);
    if (hungUpNow) {
        return;
    }
    if (!running) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> io(ioMu);
            closeFd(master);
        }
        lock.lock();
        hungUpNow = true;
        return;
    }
    // run() polls and reads the master without ioMu, so it does the closing itself, between two
    // polls.
    hangUpRequested = true;
    cv.notify_all();
    lock.unlock();
    wake();
    lock.lock();
    // The second condition frees the caller when stop() gets there first.
    cv.wait(lock, [this] { return hungUpNow || !running; });
}

bool Line::hungUp() const {
    std::lock_guard<std::mutex> lock(mu);
    return hungUpNow;
}

void Line::setLogFile(const std::string& file, bool append) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    std::lock_guard<std::mutex> lock(mu);
    if (fd < 0) {
        problem = systemError(file.c_str());
    }
    // listen() writes the log under mu, so the switch cannot fall inside an entry. A failed open
    // leaves -1 in logFd, which turns logging off.
    closeFd(logFd);
    logFd = fd;
}

}  // namespace KalmoSim
