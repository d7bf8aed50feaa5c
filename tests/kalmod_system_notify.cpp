// kalmod under a service manager, played by the test: the real kalmod on the real simulator,
// with NOTIFY_SOCKET naming a datagram socket of the test's own, as systemd sets it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;
using TestSupport::freePort;

// The test plays the service manager: NotifySocket binds a datagram socket, Kalmod starts the real
// program with that socket's path in its environment, and each message read back carries the
// sender's pid. until() gathers messages up to the one wanted and holds() judges only the last of
// them, so the two are used as a pair. The socket has to be bound before the program starts, which
// is why the tests that use it build NotifySocket first. The program is then ended with SIGTERM
// and its exit status checked.
struct Message {
    std::string text;
    // Stays -1 when no credentials came with the message, so that a comparison with a real pid
    // fails.
    pid_t sender = -1;
};

// The service manager's end: a unix datagram socket that learns each sender's pid.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : where(path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int on = 1;
        // SO_PASSCRED is set before bind: once the path exists a message can arrive, and the
        // kernel has to know by then that the sender's credentials are wanted.
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // A constructor cannot use ASSERT_*, so the failure is recorded and the test runs on;
            // with fd at -1, poll ignores the entry and next() comes back empty.
            ADD_FAILURE() << "notification socket " << path << ": " << std::strerror(errno);
        }
    }
    ~NotifySocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const std::string& path() const { return where; }

    // The next message, or an empty one when none came within the timeout.
    Message next(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return {};
        }
        char buf[4096];
        // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment; CMSG_SPACE counts the
        // header and padding around the one ucred.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0) {
            return {};
        }
        Message msg{std::string(buf, static_cast<std::size_t>(n)), -1};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                msg.sender = cred.pid;
            }
        }
        return msg;
    }

    // Messages until one holds `text` or the time is up; all of them, that one last.
    std::vector<Message> until(const std::string& text, std::chrono::milliseconds timeout) {
        std::vector<Message> seen;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Each wait gets only what is left of the timeout, so a run of other messages cannot
            // prolong it: 300 ms into a 1000 ms call, next() gets at most 700.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            Message m = next(left);
            if (m.text.empty()) {
                break;
            }
            seen.push_back(m);
            if (m.text.find(text) != std::string::npos) {
                break;
            }
        }
        return seen;
    }

private:
    std::string where;
    int fd = -1;
};

// Only the last message counts, as until() puts the match there. If the time ran out with just a
// STATUS line seen, the list is not empty but the answer is still false.
bool holds(const std::vector<Message>& seen, const std::string& text) {
    return !seen.empty() && seen.back().text.find(text) != std::string::npos;
}

// The port from "STATUS=serving DEVICE at http://127.0.0.1:PORT/".
int portIn(const std::string& text) {
    const std::string mark = "http://127.0.0.1:";
    const std::size_t at = text.find(mark);
    // atoi stops at the slash, so 41234/ after the mark gives 41234; the -1 for a missing mark
    // fails the caller's check for a port above 0.
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + mark.size());
}

// A completed handshake is enough: the connection is closed with nothing sent. On loopback a port
// without a listener refuses at once, so the caller can simply ask again.
bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// kalmod on the simulator's line, on a free port of 127.0.0.1, with the watchdog's variables
// set by the shell that execs it, so that WATCHDOG_PID can be kalmod's own pid ($$).
class Kalmod {
public:
    // exec keeps the shell's pid, so $$ put in unquoted becomes the pid of kalmod itself, and
    // Program::id() names it too. Port 0 lets the kernel choose, so the test learns the real port
    // from the READY=1 message.
    Kalmod(const ServedSim& sim, const std::string& socket, const std::string& watchdog,
           const std::string& watchdogPid)
        : kalmod({"/bin/sh", "-c",
                  "WATCHDOG_USEC='" + watchdog + "' WATCHDOG_PID=" + watchdogPid + " exec '" +
                      KALMOD_BIN + "' -d '" + sim.path() + "' --listen 127.0.0.1:0 --data '" +
                      data.path() + "'"},
                 60s, {{"NOTIFY_SOCKET", socket}, {"KALMOTESK_DEVICE", ""}}) {}
    Program& program() { return kalmod; }

private:
    // Declared before kalmod because members are built in this order and the command line needs
    // data.path(); it is also destroyed after kalmod.
    E2e::TempDir data;
    Program kalmod;
};

TEST(KalmodSystem, ReadyArrivesOnceServingAndStoppingAtTheEnd) {
    ServedSim sim;
    E2e::TempDir dir;
    NotifySocket manager(dir.file("notify"));
    Kalmod k(sim, manager.path(), "", "");

    const std::vector<Message> seen = manager.until("READY=1", 10000ms);
    ASSERT_TRUE(holds(seen, "READY=1")) << "no READY=1 within 10 s";
    const Message& ready = seen.back();
    EXPECT_EQ(ready.sender, k.program().id());
    EXPECT_NE(ready.text.find("STATUS=serving " + sim.path() + " at http://127.0.0.1:"),
              std::string::npos)
        << ready.text;
    const int port = portIn(ready.text);
    ASSERT_GT(port, 0) << ready.text;
    EXPECT_TRUE(accepts(port)) << "READY=1 came before kalmod listened on " << port;

    k.program().signal(SIGTERM);
    EXPECT_TRUE(holds(manager.until("STOPPING=1", 10000ms), "STOPPING=1"));
    const Outcome o = k.program().finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("kalmod: serving " + sim.path()), std::string::npos) << o.err;
}

TEST(KalmodSystem, WatchdogIsFedAtHalfItsIntervalByKalmodItself) {
    ServedSim sim;
    E2e::TempDir dir;
    NotifySocket manager(dir.file("notify"));
    Kalmod k(sim, manager.path(), "200000", "$$");
    ASSERT_TRUE(holds(manager.until("READY=1", 10000ms), "READY=1"));

    // Every 100 ms: at least five in a second, even on a busy machine, and none from another.
    int fed = 0;
    const auto end = Clock::now() + 1000ms;
    while (Clock::now() < end) {
        const Message m = manager.next(300ms);
        ASSERT_FALSE(m.text.empty()) << "the watchdog went 300 ms unfed (200 ms allowed)";
        if (m.text == "WATCHDOG=1") {
            EXPECT_EQ(m.sender, k.program().id());
            ++fed;
        }
    }
    EXPECT_GE(fed, 5);
    k.program().signal(SIGTERM);
    EXPECT_EQ(k.program().finish().status, 0);
}

TEST(KalmodSystem, WatchdogMeantForAnotherProcessIsNotFed) {
    ServedSim sim;
    E2e::TempDir dir;
    NotifySocket manager(dir.file("notify"));
    // Pid 1 is never kalmod: the variables were meant for some other process.
    Kalmod k(sim, manager.path(), "200000", "1");
    ASSERT_TRUE(holds(manager.until("READY=1", 10000ms), "READY=1"));
    // 600 ms is three whole intervals of 200000 microseconds, or six feedings at half the
    // interval, so silence here is no accident of timing.
    const std::vector<Message> seen = manager.until("WATCHDOG=1", 600ms);
    EXPECT_FALSE(holds(seen, "WATCHDOG=1"));
    k.program().signal(SIGTERM);
    EXPECT_EQ(k.program().finish().status, 0);
}

TEST(KalmodSystem, WithoutNotifySocketKalmodServesAndStopsAsBefore) {
    ServedSim sim;
    E2e::TempDir data;
    // With no READY=1 to read the port from, it has to be chosen beforehand and then polled with
    // accepts().
    const int port = freePort();
    ASSERT_GT(port, 0);
    Program kalmod({KALMOD_BIN, "-d", sim.path(), "--listen", "127.0.0.1:" + std::to_string(port),
                    "--data", data.path()},
                   60s, {{"NOTIFY_SOCKET", ""}, {"WATCHDOG_USEC", "200000"}});
    bool serving = false;
    for (const auto deadline = Clock::now() + 10s; !serving && Clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        serving = accepts(port);
    }
    EXPECT_TRUE(serving) << "kalmod did not listen on " << port << " within 10 s";
    kalmod.signal(SIGTERM);
    const Outcome o = kalmod.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("kalmod: serving " + sim.path()), std::string::npos) << o.err;
}

}  // namespace
