// kalmotesk-sim: the virtual instrument on a pseudo-terminal, for people and for scripts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "line.h"
#include "player.h"
#include "relay.h"
#include "serve_loop.h"
#include "session_log.h"

namespace {

const char* const kHelp =
    "usage: kalmotesk-sim [options]                  print the device path, serve until "
    "SIGINT/SIGTERM\n"
    "       kalmotesk-sim [options] -- COMMAND [ARGS] run COMMAND ARGS, each {} replaced by the\n"
    "                                                path (without {}: the path last), exit with\n"
    "                                                its status; KALMOTESK_DEVICE holds the path\n"
    "       kalmotesk-sim --through DEVICE --record FILE [--note TEXT] [-- COMMAND [ARGS]]\n"
    "                                                relay to a real instrument, recording FILE\n"
    "       kalmotesk-sim --replay FILE [--strict] [--fast] [-- COMMAND [ARGS]]\n"
    "                                                play the instrument's side of FILE\n"
    "NAME is a command name such as GETCPM; without NAME: every command.\n"
    "  --never-answer               receive and log commands, answer nothing\n"
    "  --silent-after N             answer the first N commands, then nothing\n"
    "  --silent-for M               with --silent-after: answer nothing for M commands only\n"
    "  --short [NAME:]K             send only the first K bytes of each reply\n"
    "  --refuse-cfg-write-from N    neither apply nor acknowledge WCFG at address N or above\n"
    "  --extra [NAME:]N             send N stray bytes (0x55) after each command answered\n"
    "  --gap [NAME:]INDEX:MS        pause MS milliseconds before reply byte INDEX\n"
    "  --stray [NAME:]INDEX         put a stray byte (0x55) before reply byte INDEX of each reply\n"
    "  --stray-times K              with --stray: only the first K replies get the stray byte\n"
    "  --stray-heartbeat N[:MS],... a stray byte ahead of heartbeat record N, or MS ms after it\n"
    "  --noisy                      a stray byte every 20 ms: the line never goes quiet\n"
    "  --noise-period MS            with --noisy: a stray byte every MS milliseconds instead\n"
    "  --drop-heartbeat N[,N...]    never send these heartbeat records (0 = first)\n"
    "  --hangup-after N             hang the line up when command N+1 arrives\n"
    "  --firmware TEXT              the version text GETVER sends (default \"KalmoTesk 4.20\")\n"
    "  --pace                       send at the wire speed of 57600 baud\n"
    "  --log FILE                   write every command received to FILE, one line each\n"
    "  --through DEVICE             pass every byte between DEVICE and the line, unchanged\n"
    "  --record FILE                with --through: write the session log FILE as it goes\n"
    "  --note TEXT                  with --record: a note for the log's header\n"
    "  --replay FILE                answer as the device did in the session log FILE\n"
    "  --strict                     with --replay: exit with status 1 after a divergence\n"
    "  --fast                       with --replay: send what is due at once, not at its time\n"
    "  --version                    show the program's version and exit\n"
    "  -h, --help                   show this help and exit\n"
    "exit status:\n"
    "  0    served until SIGINT or SIGTERM; -h, --help, --version\n"
    "  N    in the -- form: COMMAND's own status (128+S when signal S ended it, 127 when it\n"
    "       could not be run)\n"
    "  1    the log FILE could not be written, no pseudo-terminal could be opened, the\n"
    "       DEVICE could not be opened, the session log does not parse, or with --strict:\n"
    "       the program parted from the recording\n"
    "  2    the options are wrong\n";

struct UsageError {
    std::string message;
};

long number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0)
        throw UsageError{option + " needs a number of 0 or more, not '" + text + "'"};
    return value;
}

// Splits "NAME:REST" when the text holds `fields` colon-separated numbers after a name.
std::string commandName(const std::string& option, std::string& text, int numbers) {
    int colons = 0;
    for (char c : text)
        colons += c == ':';
    if (colons < numbers)
        return "";
    const std::size_t cut = text.find(':');
    const std::string name = text.substr(0, cut);
    text = text.substr(cut + 1);
    if (KalmoSim::parameterCount(name) < 0)
        throw UsageError{option + ": '" + name + "' is not a command name (try GETCPM)"};
    return name;
}

struct Options {
    KalmoSim::InstrumentState state;
    KalmoSim::LineFaults line;
    KalmoSim::InstrumentFaults instrument;
    std::string logFile;
    std::vector<std::string> command;
    std::string through;     // the real device to relay to
    std::string recordFile;  // the session log the relay writes
    std::vector<std::string> notes;
    std::string replayFile;  // the session log to play
    bool strict = false;
    bool fast = false;
    std::string instrumentOption;  // the last option that shapes the virtual instrument
    bool help = false;
    bool version = false;
};

// The relay and the replay speak for the device themselves: no virtual instrument to shape.
void checkSessionOptions(const Options& o) {
    const bool relay = !o.through.empty();
    const bool replay = !o.replayFile.empty();
    if (relay && replay)
        throw UsageError{"--through and --replay exclude each other"};
    if (relay != !o.recordFile.empty())
        throw UsageError{relay ? "--through needs --record FILE for the session log"
                               : "--record needs --through DEVICE to record from"};
    if (!o.notes.empty() && !relay)
        throw UsageError{"--note goes with --record"};
    if ((o.strict || o.fast) && !replay)
        throw UsageError{std::string(o.strict ? "--strict" : "--fast") + " goes with --replay"};
    if ((relay || replay) && !o.instrumentOption.empty())
        throw UsageError{o.instrumentOption + " shapes the virtual instrument; with " +
                         (relay ? "--through the real device" : "--replay the recording") +
                         " answers"};
    if ((relay || replay) && !o.logFile.empty())
        throw UsageError{std::string("--log lists what the virtual instrument receives; with ") +
                         (relay ? "--through" : "--replay") + " the session log holds it"};
}

Options parse(int argc, char** argv) {
    Options o;
    int versionAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty())
                throw UsageError{"-- needs a command to run"};
            break;
        }
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError{opt + " needs a value"};
            return argv[++i];
        };
        if (opt.compare(0, 2, "--") == 0 && opt != "--log" && opt != "--version" &&
            opt != "--help" && opt != "--through" && opt != "--record" && opt != "--note" &&
            opt != "--replay" && opt != "--strict" && opt != "--fast")
            o.instrumentOption = opt;
        if (opt == "--help" || opt == "-h") {
            o.help = true;
        } else if (opt == "--version") {
            o.version = true;
            versionAt = i;
        } else if (opt == "--never-answer") {
            o.line.neverAnswer = true;
        } else if (opt == "--silent-after") {
            o.line.silentAfter = number(opt, value());
        } else if (opt == "--silent-for") {
            o.line.silentFor = number(opt, value());
        } else if (opt == "--short") {
            std::string v = value();
            const std::string name = commandName(opt, v, 1);
            o.line.shortReply[name] = static_cast<std::size_t>(number(opt, v));
        } else if (opt == "--refuse-cfg-write-from") {
            o.instrument.refuseCfgWriteFrom = number(opt, value());
        } else if (opt == "--extra") {
            std::string v = value();
            const std::string name = commandName(opt, v, 1);
            o.line.extra[name] = static_cast<std::size_t>(number(opt, v));
        } else if (opt == "--gap") {
            std::string v = value();
            const std::string name = commandName(opt, v, 2);
            const std::size_t cut = v.find(':');
            if (cut == std::string::npos)
                throw UsageError{opt + " needs INDEX:MS, not '" + v + "'"};
            o.line.gap[name] = {static_cast<std::size_t>(number(opt, v.substr(0, cut))),
                                number(opt, v.substr(cut + 1))};
        } else if (opt == "--stray") {
            std::string v = value();
            const std::string name = commandName(opt, v, 1);
            o.line.stray[name] = static_cast<std::size_t>(number(opt, v));
        } else if (opt == "--stray-times") {
            o.line.strayTimes = number(opt, value());
        } else if (opt == "--stray-heartbeat") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                const std::size_t cut = item.find(':');
                const long record = number(opt, item.substr(0, cut));
                const long ms = cut == std::string::npos ? 0 : number(opt, item.substr(cut + 1));
                if (std::chrono::milliseconds(ms) >= KalmoSim::kHeartbeatPeriod)
                    throw UsageError{
                        opt + ": " + std::to_string(ms) +
                        " ms would pass the next record; MS must be below " +
                        std::to_string(
                            std::chrono::milliseconds(KalmoSim::kHeartbeatPeriod).count())};
                o.line.strayHeartbeat[record] = std::chrono::milliseconds(ms);
            }
        } else if (opt == "--noisy") {
            o.line.noisy = true;
        } else if (opt == "--noise-period") {
            const long period = number(opt, value());
            if (period < 1)
                throw UsageError{opt + " needs at least 1 millisecond"};
            o.line.noisePeriod = std::chrono::milliseconds(period);
        } else if (opt == "--drop-heartbeat") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ','))
                o.line.dropHeartbeat.insert(number(opt, item));
        } else if (opt == "--hangup-after") {
            o.line.hangupAfter = number(opt, value());
        } else if (opt == "--firmware") {
            o.state.version = value();
        } else if (opt == "--pace") {
            o.line.pace = true;
        } else if (opt == "--log") {
            o.logFile = value();
        } else if (opt == "--through") {
            o.through = value();
        } else if (opt == "--record") {
            o.recordFile = value();
        } else if (opt == "--note") {
            o.notes.push_back(value());
        } else if (opt == "--replay") {
            o.replayFile = value();
        } else if (opt == "--strict") {
            o.strict = true;
        } else if (opt == "--fast") {
            o.fast = true;
        } else if (i == versionAt + 1 && opt.compare(0, 1, "-") != 0) {
            throw UsageError{
                "--version takes no value; the version text GETVER sends is set with "
                "--firmware TEXT"};
        } else {
            throw UsageError{"unknown option '" + opt + "'"};
        }
    }
    if (o.line.silentFor >= 0 && o.line.silentAfter < 0)
        throw UsageError{
            "--silent-for needs --silent-after N: the silence starts after N commands"};
    if (o.line.strayTimes >= 0 && o.line.stray.empty())
        throw UsageError{
            "--stray-times goes with --stray [NAME:]INDEX: it counts the replies "
            "that get a stray byte"};
    checkSessionOptions(o);
    return o;
}

void noteChild(int) {}

struct SignalSetup {
    sigset_t mask;
    struct sigaction interrupt, terminate;
};

// As find -exec does: every argument that is exactly {} becomes the path; without one, the path
// goes last, so a program that takes its device as the last argument needs nothing.
std::vector<std::string> childArguments(const std::vector<std::string>& command,
                                        const std::string& path) {
    std::vector<std::string> args = command;
    bool placed = false;
    for (std::string& a : args)
        if (a == "{}") {
            a = path;
            placed = true;
        }
    if (!placed)
        args.push_back(path);
    return args;
}

// Runs the command with the path in its arguments and in KALMOTESK_DEVICE; returns its exit
// status.
int runChild(const std::vector<std::string>& command, const std::string& path,
             const SignalSetup& original) {
    std::vector<std::string> args = childArguments(command, path);
    // Set before the fork: setenv is not safe between fork and exec in a threaded process.
    ::setenv("KALMOTESK_DEVICE", path.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "kalmotesk-sim: cannot start " << command[0] << ": " << std::strerror(errno)
                  << std::endl;
        return 127;
    }
    if (child == 0) {
        ::sigaction(SIGINT, &original.interrupt, nullptr);
        ::sigaction(SIGTERM, &original.terminate, nullptr);
        ::sigprocmask(SIG_SETMASK, &original.mask, nullptr);
        ::execvp(argv[0], argv.data());
        const std::string msg = std::string("kalmotesk-sim: cannot run ") + argv[0] + ": " +
                                std::strerror(errno) + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
        ::_exit(127);
    }
    sigset_t waitFor;
    sigemptyset(&waitFor);
    sigaddset(&waitFor, SIGINT);
    sigaddset(&waitFor, SIGTERM);
    sigaddset(&waitFor, SIGCHLD);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return 128 + WTERMSIG(status);
            continue;
        }
        int sig = 0;
        ::sigwait(&waitFor, &sig);
        if (sig == SIGINT || sig == SIGTERM)
            ::kill(child, sig);  // the child decides how to end
    }
}

// What was recorded, as given ({} still in place), quoted where a shell would need it.
std::string commandText(const std::vector<std::string>& command) {
    if (command.empty())
        return "(none: the line was served until interrupted)";
    std::string out;
    for (const std::string& a : command) {
        if (!out.empty())
            out += ' ';
        if (!a.empty() && a.find_first_of(" \t'\"\\$`*?;&|<>()") == std::string::npos) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

// Ends the first form early (a device that hung up, a strict replay that diverged): the main
// thread's sigwait takes it as it takes a Ctrl-C.
void endServing() {
    ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "kalmotesk-sim: " << e.message << "\n"
                  << "Try 'kalmotesk-sim --help' for the options." << std::endl;
        return 2;
    }
    if (o.help) {
        std::cout << kHelp;
        return 0;
    }
    if (o.version) {
        std::cout << "kalmotesk-sim " << KALMOTESK_VERSION << "\n";
        return 0;
    }

    // A recording that does not parse, a device that does not open and a session log that
    // cannot be written are refused before the line opens.
    KalmoSim::SessionLog session;
    if (!o.replayFile.empty()) {
        std::string error;
        if (!KalmoSim::readSessionLog(o.replayFile, session, error)) {
            std::cerr << "kalmotesk-sim: cannot replay " << error << std::endl;
            return 1;
        }
    }
    int deviceFd = -1;
    KalmoSim::SessionLogWriter record;
    if (!o.through.empty()) {
        std::string error;
        deviceFd = KalmoSim::openDevice(o.through, error);
        if (deviceFd < 0) {
            std::cerr << "kalmotesk-sim: " << error << std::endl;
            return 1;
        }
        KalmoSim::LogHeader header;
        header.command = commandText(o.command);
        header.device = o.through;
        header.recorded = KalmoSim::wallClockNow();
        header.program = std::string("kalmotesk-sim ") + KALMOTESK_VERSION;
        header.notes = o.notes;
        if (!record.open(o.recordFile, header)) {
            std::cerr << "kalmotesk-sim: cannot write the session log " << record.error()
                      << std::endl;
            ::close(deviceFd);
            return 1;
        }
    }

    // Blocked before the host's thread exists, so only sigwait below ever sees these signals;
    // the default action is restored first because a shell starts background jobs ignoring SIGINT.
    SignalSetup original;
    struct sigaction sa {};
    sa.sa_handler = noteChild;
    ::sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &sa, &original.interrupt);
    ::sigaction(SIGTERM, &sa, &original.terminate);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &original.mask);

    KalmoSim::Line line;
    if (!o.logFile.empty()) {
        line.setLogFile(o.logFile);
        if (!line.error().empty()) {
            std::cerr << "kalmotesk-sim: cannot write the log " << line.error() << std::endl;
            return 1;
        }
    }
    std::unique_ptr<KalmoSim::Speaker> speaker;
    KalmoSim::Player* player = nullptr;
    if (deviceFd >= 0) {
        speaker = std::make_unique<KalmoSim::Relay>(line, deviceFd, record, [&o] {
            if (o.command.empty())
                endServing();
        });
    } else if (!o.replayFile.empty()) {
        auto p = std::make_unique<KalmoSim::Player>(
            line, session, o.fast, [&o](const KalmoSim::Divergence& d) {
                const std::string text = "kalmotesk-sim: " + KalmoSim::describeDivergence(d) + "\n";
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
                if (o.strict && o.command.empty())
                    endServing();
            });
        player = p.get();
        speaker = std::move(p);
    } else {
        speaker = std::make_unique<KalmoSim::ServeLoop>(line, o.state, o.line, o.instrument);
    }
    if (!line.start(*speaker)) {
        std::cerr << "kalmotesk-sim: cannot open a pseudo-terminal: " << line.error()
                  << " (is /dev/pts mounted and /dev/ptmx writable?)" << std::endl;
        return 1;
    }

    int status = 0;
    if (!o.command.empty()) {
        status = runChild(o.command, line.path(), original);
    } else {
        std::cout << line.path() << std::endl;
        sigset_t stopOn;
        sigemptyset(&stopOn);
        sigaddset(&stopOn, SIGINT);
        sigaddset(&stopOn, SIGTERM);
        int sig = 0;
        ::sigwait(&stopOn, &sig);
    }
    line.stop();
    if (player && o.strict && player->divergences() > 0)
        return 1;
    return status;
}
