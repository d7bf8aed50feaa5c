// What the kernel alone charges a sender for one Server-Sent Event to each of N clients over
// loopback TCP: N readers in child processes, one event-sized message sent to each once every
// GAP ms, ROUNDS times; prints the sender's CPU time (user + system) a round in milliseconds.
// On loopback the receiving side of TCP and the wake-up of each reader run in the sender's
// system call, so this is the floor under kalmod's own CPU time a record with N stream clients.
//
// Usage: kalmod-stream-floor N ROUNDS GAP_MS
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double cpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kalmod-stream-floor N ROUNDS GAP_MS\n");
        return 2;
    }
    const int clients = std::atoi(argv[1]);
    const int rounds = std::atoi(argv[2]);
    const int gapMs = std::atoi(argv[3]);
    if (clients < 1 || clients > 64 || rounds < 1 || gapMs < 0) {
        std::fprintf(stderr, "kalmod-stream-floor: N 1-64, ROUNDS at least 1, GAP_MS >= 0\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("kalmod-stream-floor: listen on 127.0.0.1");
        return 1;
    }
    for (int i = 0; i < clients; ++i) {
        if (::fork() == 0) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                _exit(1);
            }
            char buffer[4096];
            while (::read(s, buffer, sizeof buffer) > 0) {
            }
            _exit(0);
        }
    }
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockets.push_back(s);
    }
    // A record event as the stream carries it, in its chunk.
    const std::string payload =
        "id: 1234567\nevent: record\ndata: "
        "{\"time\":\"2026-12-20T10:00:00.000Z\",\"cps\":1,\"cpm\":28}\n\n";
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", payload.size());
    const std::string event = head + payload + "\r\n";
    ::usleep(200000);
    const double before = cpuSeconds();
    for (int r = 0; r < rounds; ++r) {
        for (const int s : sockets) {
            if (::send(s, event.data(), event.size(), MSG_NOSIGNAL) < 0) {
                std::perror("kalmod-stream-floor: send");
                return 1;
            }
        }
        ::usleep(static_cast<useconds_t>(gapMs) * 1000);
    }
    const double after = cpuSeconds();
    std::printf("%.3f\n", (after - before) * 1000 / rounds);
    for (const int s : sockets) {
        ::close(s);
    }
    while (::wait(nullptr) > 0) {
    }
    return 0;
}
