#include "pty_host.h"

#include "descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

namespace KalmoSim {

namespace {

using std::chrono::milliseconds;

// Long enough for bytes a program wrote just before it ended to cross the pseudo-terminal.
constexpr int kFinalDrainQuietMs = 20;

}  // namespace

struct PtyHost::Impl {
    Impl(InstrumentState state, LineFaults line, InstrumentFaults own)
        : instrument(std::move(state), own), faults(std::move(line)) {}

    Instrument instrument;
    const LineFaults faults;

    // Guards everything a caller may look at while the thread serves.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> frames;
    std::string received;
    std::string path;
    std::string error;
    long commands = 0;
    bool running = false;
    bool stopping = false;
    bool hangUpRequested = false;
    bool hungUp = false;
    int logFd = -1;
    std::function<void(const std::string&)> receiver;  // set before the thread starts

    // The master is closed only by the serving thread (or after it ended), under ioMu, so a
    // concurrent inject() never writes to a recycled descriptor.
    std::mutex ioMu;
    int master = -1;
    int slave = -1;
    int wake = -1;
    std::thread thread;

    // Used by the serving thread only.
    FrameParser parser;
    Clock::time_point noiseNext;
    Clock::time_point lineFree;
    long strays = 0;                                // replies that got a stray byte
    std::deque<Clock::time_point> heartbeatStrays;  // lone stray bytes due after records

    void run();
    void finalDrain();
    void handleInput(const char* data, std::size_t size, bool answer);
    void handleCommand(const Command& cmd, Clock::time_point arrival, bool answer);
    bool silentNow();  // caller holds mu
    void sendReply(const std::vector<Chunk>& chunks);
    void sendUnasked(const Chunk& chunk);
    void sendHeartbeats(bool speaks);
    void sendHeartbeatStrays();
    bool sleepUntil(Clock::time_point t);
    bool interrupted() const;  // caller holds mu
    bool writeAll(const char* data, std::size_t size);
    void closeMaster();
    void drainWake();
    void signalWake();
};

bool PtyHost::Impl::interrupted() const {
    return stopping || hangUpRequested;
}

bool PtyHost::Impl::silentNow() {
    return silent(faults, commands) || instrument.state().poweredOff;
}

void PtyHost::Impl::signalWake() {
    if (wake < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
}

void PtyHost::Impl::drainWake() {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(wake, &value, sizeof value);
}

bool PtyHost::Impl::sleepUntil(Clock::time_point t) {
    std::unique_lock<std::mutex> lock(mu);
    return !cv.wait_until(lock, t, [this] { return interrupted(); });
}

bool PtyHost::Impl::writeAll(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n;
        {
            std::lock_guard<std::mutex> io(ioMu);
            if (master < 0)
                return false;
            n = ::write(master, data + done, size - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // The driver is not reading and the line is full: wait for room, but stay stoppable.
        pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (fds[1].revents & POLLIN)
            drainWake();
        std::lock_guard<std::mutex> lock(mu);
        if (interrupted())
            return false;
    }
    return true;
}

void PtyHost::Impl::closeMaster() {
    // Both locks (always ioMu first): whoever sees the line end also sees hungUp() true.
    std::lock_guard<std::mutex> io(ioMu);
    std::lock_guard<std::mutex> lock(mu);
    closeFd(master);
    hungUp = true;
    hangUpRequested = false;
    cv.notify_all();
}

void PtyHost::Impl::sendReply(const std::vector<Chunk>& chunks) {
    Clock::time_point due = faults.pace ? std::max(Clock::now(), lineFree) : Clock::now();
    for (const Chunk& chunk : chunks) {
        due += chunk.delay;
        if (chunk.delay.count() > 0 && !sleepUntil(due))
            return;
        if (!writeAll(chunk.bytes.data(), chunk.bytes.size()))
            return;
        if (faults.pace)
            lineFree = due;
    }
}

void PtyHost::Impl::sendUnasked(const Chunk& chunk) {
    if (faults.pace) {
        const Clock::time_point due = std::max(Clock::now(), lineFree) + chunk.delay;
        if (!sleepUntil(due))
            return;
        lineFree = due;
    }
    // One write, never waiting: a driver that stopped reading must not stall the commands.
    std::lock_guard<std::mutex> io(ioMu);
    if (master >= 0) {
        [[maybe_unused]] ssize_t n = ::write(master, chunk.bytes.data(), chunk.bytes.size());
    }
}

void PtyHost::Impl::handleCommand(const Command& cmd, Clock::time_point arrival, bool answer) {
    std::string reply;
    bool speaks = false;
    bool hangUpNow = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        ++commands;
        frames.push_back(frameBytes(cmd));
        if (logFd >= 0) {
            const std::string line = describeFrame(cmd) + "\n";
            [[maybe_unused]] ssize_t n = ::write(logFd, line.data(), line.size());
        }
        cv.notify_all();
        if (!answer)
            return;
        if (hangsUp(faults, commands)) {
            hangUpNow = true;
        } else {
            reply = instrument.answer(cmd, arrival);
            speaks = !silentNow();
        }
    }
    if (hangUpNow) {
        closeMaster();
        return;
    }
    if (speaks)
        sendReply(replyChunks(reply, cmd.name, faults, strays));
}

void PtyHost::Impl::handleInput(const char* data, std::size_t size, bool answer) {
    const Clock::time_point arrival = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu);
        received.append(data, size);
    }
    if (receiver) {
        receiver(std::string(data, size));
        return;
    }
    for (const Command& cmd : parser.feed(data, size)) {
        handleCommand(cmd, arrival, answer);
        std::lock_guard<std::mutex> lock(mu);
        if (answer && (master < 0 || interrupted()))
            answer = false;
    }
}

void PtyHost::Impl::run() {
    noiseNext = Clock::now() + faults.noisePeriod;
    char buf[4096];
    for (;;) {
        bool sendingHeartbeat = false;
        std::optional<Clock::time_point> due;
        {
            std::unique_lock<std::mutex> lock(mu);
            if (stopping)
                break;
            if (hangUpRequested) {
                lock.unlock();
                closeMaster();
                continue;
            }
            if (master < 0) {
                cv.wait(lock, [this] { return stopping; });
                break;
            }
            due = instrument.nextHeartbeat(Clock::now());
            sendingHeartbeat = due && !silentNow();
            if (!due)
                heartbeatStrays.clear();  // they belong to a timetable that has stopped
        }

        if (faults.noisy && (!due || noiseNext < *due))
            due = noiseNext;
        if (!heartbeatStrays.empty() && (!due || heartbeatStrays.front() < *due))
            due = heartbeatStrays.front();
        int timeoutMs = -1;
        if (due) {
            const auto left = std::chrono::ceil<milliseconds>(*due - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<long long>(0, left));
        }

        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> lock(mu);
            error = systemError("poll");
            break;
        }
        if (fds[1].revents & POLLIN)
            drainWake();
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                handleInput(buf, static_cast<std::size_t>(n), true);
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            sleepUntil(Clock::now() + milliseconds(10));  // never spin on a line in trouble
        }
        if (master < 0)
            continue;

        const Clock::time_point now = Clock::now();
        if (faults.noisy && now >= noiseNext) {
            noiseNext = nextNoise(noiseNext, now, faults.noisePeriod);
            sendUnasked(unaskedChunk(std::string(1, static_cast<char>(kStrayByte)), faults));
        }
        sendHeartbeats(sendingHeartbeat);
        sendHeartbeatStrays();
    }
    finalDrain();
}

void PtyHost::Impl::sendHeartbeats(bool speaks) {
    for (;;) {
        std::optional<long> n;
        std::optional<Clock::time_point> due;
        {
            std::lock_guard<std::mutex> lock(mu);
            const Clock::time_point now = Clock::now();
            due = instrument.nextHeartbeat(now);
            n = instrument.takeHeartbeat(now);
        }
        if (!n)
            return;
        if (!speaks)
            continue;
        const std::vector<std::uint8_t> record = heartbeatRecord(*n);
        const std::string bytes =
            heartbeatBytes(faults, *n, std::string(record.begin(), record.end()));
        if (!bytes.empty())
            sendUnasked(unaskedChunk(bytes, faults));
        if (auto at = heartbeatStrayAt(faults, *n, *due))
            heartbeatStrays.push_back(*at);
    }
}

void PtyHost::Impl::sendHeartbeatStrays() {
    while (!heartbeatStrays.empty() && heartbeatStrays.front() <= Clock::now()) {
        heartbeatStrays.pop_front();
        bool speaks;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The same rule as for the record itself, taken when the stray falls due.
            speaks = instrument.nextHeartbeat(Clock::now()) && !silentNow();
        }
        if (speaks)
            sendUnasked(unaskedChunk(std::string(1, static_cast<char>(kStrayByte)), faults));
    }
}

void PtyHost::Impl::finalDrain() {
    // Commands a program sent just before it ended still belong in the log; they get no answer.
    if (master < 0)
        return;
    char buf[4096];
    for (;;) {
        pollfd fd = {master, POLLIN, 0};
        if (::poll(&fd, 1, kFinalDrainQuietMs) <= 0 || !(fd.revents & POLLIN))
            return;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            return;
        handleInput(buf, static_cast<std::size_t>(n), false);
    }
}

PtyHost::PtyHost(InstrumentState state, LineFaults line, InstrumentFaults instrument)
    : impl_(new Impl(std::move(state), std::move(line), instrument)) {}

PtyHost::~PtyHost() {
    stop();
    closeFd(impl_->logFd);
    delete impl_;
}

bool PtyHost::start() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.running)
        return true;
    if (!m.path.empty()) {
        m.error = "this host has already served once; make a new one";
        return false;
    }
    auto fail = [&m](const std::string& why) {
        m.error = why;
        closeFd(m.slave);
        closeFd(m.master);
        closeFd(m.wake);
        return false;
    };
    m.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.master < 0)
        return fail(systemError("posix_openpt"));
    if (::grantpt(m.master) != 0)
        return fail(systemError("grantpt"));
    if (::unlockpt(m.master) != 0)
        return fail(systemError("unlockpt"));
    char name[128];
    if (::ptsname_r(m.master, name, sizeof name) != 0)
        return fail(systemError("ptsname_r"));
    // Held for the host's whole life: the driver may close and reopen the path without the
    // master ever seeing the line hang up.
    m.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.slave < 0)
        return fail(systemError(name));
    termios t{};
    if (::tcgetattr(m.slave, &t) != 0)
        return fail(systemError("tcgetattr"));
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B57600);
    ::cfsetospeed(&t, B57600);
    if (::tcsetattr(m.slave, TCSANOW, &t) != 0)
        return fail(systemError("tcsetattr"));
    const int flags = ::fcntl(m.master, F_GETFL);
    if (flags < 0 || ::fcntl(m.master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(systemError("fcntl"));
    m.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m.wake < 0)
        return fail(systemError("eventfd"));
    m.path = name;
    m.error.clear();
    m.running = true;
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void PtyHost::stop() {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (!m.running)
            return;
        m.stopping = true;
        m.cv.notify_all();
    }
    m.signalWake();
    m.thread.join();
    {
        std::lock_guard<std::mutex> io(m.ioMu);
        closeFd(m.master);
    }
    closeFd(m.slave);
    closeFd(m.wake);
    std::lock_guard<std::mutex> lock(m.mu);
    m.running = false;
    m.cv.notify_all();
}

const std::string& PtyHost::path() const {
    return impl_->path;
}

const std::string& PtyHost::error() const {
    return impl_->error;
}

std::vector<std::string> PtyHost::frames() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->frames;
}

std::vector<std::string> PtyHost::waitForFrames(std::size_t n,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait_for(lock, timeout, [this, n] { return impl_->frames.size() >= n; });
    return impl_->frames;
}

std::string PtyHost::received() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->received;
}

void PtyHost::inject(const std::string& bytes) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> io(m.ioMu);
    if (m.master >= 0)
        writePatiently(m.master, bytes);
}

void PtyHost::hangUp() {
    Impl& m = *impl_;
    std::unique_lock<std::mutex> lock(m.mu);
    if (m.hungUp)
        return;
    if (!m.running) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> io(m.ioMu);
            closeFd(m.master);
        }
        lock.lock();
        m.hungUp = true;
        return;
    }
    m.hangUpRequested = true;
    m.cv.notify_all();
    lock.unlock();
    m.signalWake();
    lock.lock();
    m.cv.wait(lock, [&m] { return m.hungUp || !m.running; });
}

bool PtyHost::hungUp() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->hungUp;
}

void PtyHost::withState(const std::function<void(InstrumentState&)>& f) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        f(impl_->instrument.state());
    }
    impl_->signalWake();  // a heartbeat switched on here starts now
}

void PtyHost::setReceiver(std::function<void(const std::string&)> f) {
    impl_->receiver = std::move(f);
}

void PtyHost::setLogFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (fd < 0)
        impl_->error = systemError(file.c_str());
    closeFd(impl_->logFd);
    impl_->logFd = fd;
}

}  // namespace KalmoSim
