// Round trips of one command and its one-byte reply on a line, timed: run once on the virtual
// instrument's line and once through a relay to it, the difference is what the relay adds.
// usage: kalmotesk-relay-latency DEVICE [ROUND_TRIPS]   prints: median p99 (microseconds)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kalmotesk-relay-latency DEVICE [ROUND_TRIPS]\n");
        return 2;
    }
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<double> micros;
    for (int i = 0; i < trips; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (::write(fd, "<GETVOLT>>", 10) != 10)
            return 1;
        pollfd p = {fd, POLLIN, 0};
        char reply;
        // A bounded wait: a lost reply ends the measurement instead of hanging it.
        if (::poll(&p, 1, 2000) != 1 || ::read(fd, &reply, 1) != 1) {
            std::fprintf(stderr, "no reply to round trip %d\n", i);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%.1f %.1f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
    return 0;
}
