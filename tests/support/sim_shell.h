// kalmotesk-sim from a shell command line, as its users start it: the exit status and what the
// run printed, every run bounded.
#ifndef KALMOTESK_TESTS_SIM_SHELL_H
#define KALMOTESK_TESTS_SIM_SHELL_H

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace SimShell {

struct Outcome {
    int status;
    std::string out;
};

// Runs a shell command line and returns its exit status and standard output. A simulator or child
// that never ends is killed and the run reads as status 124.
inline Outcome run(const std::string& commandLine) {
    Outcome r{-1, ""};
    FILE* p = ::popen(("timeout -k 5 20 " + commandLine).c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The built simulator, quoted for the shell.
inline std::string sim() {
    return std::string("'") + KALMOTESK_SIM_BIN + "'";
}

// A command line the simulator refuses: status 2, what is wrong, and the hint to --help. The
// table's rows stand beside the options they are about.
struct UsageCase : TestSupport::Named {
    std::string args;
    std::string says;  // besides the hint to --help
};

class SimUsageErrors : public ::testing::TestWithParam<UsageCase> {};

}  // namespace SimShell

#endif
