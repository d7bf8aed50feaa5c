// Running the program under test against the line: its arguments with the device path in them,
// the signals that end the run, its exit status, and the command line as a recording names it.
#ifndef KALMOSIM_CHILD_H
#define KALMOSIM_CHILD_H

#include <signal.h>

#include <string>
#include <vector>

namespace KalmoSim {

// The signal handling the program started with, for the child to get back.
struct SignalSetup {
    sigset_t mask;
    struct sigaction interrupt;
    struct sigaction terminate;
};

// Blocks SIGINT, SIGTERM and SIGCHLD, so only the waits below ever see them; call it before any
// thread exists. The default action is restored first because a shell starts background jobs
// ignoring SIGINT. Returns what was there before.
SignalSetup takeSignals();

// As find -exec does: every argument that is exactly {} becomes the path; without one, the path
// goes last, so a program that takes its device as the last argument needs nothing.
std::vector<std::string> childArguments(const std::vector<std::string>& command,
                                        const std::string& path);

// Runs the command with the path in its arguments and in KALMOTESK_DEVICE and returns its exit
// status: 128+S when signal S ended it, 127 when it could not be run. SIGINT and SIGTERM are
// passed on to it, and it decides how to end.
int runChild(const std::vector<std::string>& command, const std::string& path,
             const SignalSetup& original);

// Waits for SIGINT or SIGTERM (the first form's end).
void waitForInterrupt();

// Ends the first form early (a device that hung up, a strict replay that diverged): the main
// thread's wait takes it as it takes a Ctrl-C.
void endServing();

// What was run, as given ({} still in place), quoted where a shell would need it.
std::string commandText(const std::vector<std::string>& command);

}  // namespace KalmoSim

#endif
