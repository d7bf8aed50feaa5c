// kalmo's command line: the global options, the command and its arguments, the usage texts, and
// the checks on numbers, so that bad input is refused before anything is opened or sent.
#ifndef KALMO_OPTIONS_H
#define KALMO_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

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

struct Invocation {
    std::string device;  // from -d; empty: KALMOTESK_DEVICE, then the one USB serial port
    bool json = false;
    bool help = false;
    bool version = false;
    std::string command;
    std::vector<std::string> args;  // after the command, global options taken out
};

Invocation parseInvocation(int argc, char** argv);

// The whole usage text, and one command's.
std::string mainUsage();
std::string commandUsage(const std::string& command);
// True when the arguments ask for the command's help (-h or --help).
bool wantsHelp(const std::vector<std::string>& args);

// The value after the option at args[i], stepping i over it; UsageError when there is none.
std::string optionValue(const std::vector<std::string>& args, std::size_t& i,
                        const std::string& command);

// Decimal or 0x hexadecimal, at most `max`; `what` names the value in the message.
std::uint32_t parseNumber(const std::string& text, const std::string& what, std::uint32_t max,
                          const std::string& command);

}  // namespace Kalmo

#endif
