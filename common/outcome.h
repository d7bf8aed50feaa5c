// How a command ends: its exit status, and the two ways it fails (bad input; the device, the
// instrument or the line), shared by every program that drives the instrument for a user.
#ifndef KALMO_OUTCOME_H
#define KALMO_OUTCOME_H

#include <string>

namespace Kalmo {

constexpr int kExit_Done = 0;
constexpr int kExit_Failed = 1;
constexpr int kExit_Usage = 2;
constexpr int kExit_Busy = 3;
constexpr int kExit_Output_Closed = 128 + 13;  // 128 + SIGPIPE

// Bad command, option or value: status 2, nothing sent. `command` picks the --help to point to.
struct UsageError {
    std::string message;
    std::string command;
};

// The device, the instrument or the line failed: the message names the step.
struct Failure {
    int status;
    std::string message;
};

}  // namespace Kalmo

#endif
