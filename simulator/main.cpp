// kalmotesk-sim: the virtual instrument on a pseudo-terminal, for people and for scripts. This
// file only wires the rooms together: the options, the line (for the virtual instrument: its
// socket and the hand on the plug), its speaker and the child.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "child.h"
#include "line.h"
#include "options.h"
#include "player.h"
#include "plug_hand.h"
#include "relay.h"
#include "session_log.h"
#include "socket.h"

namespace {

using KalmoSim::Mode;

// Writes one line to standard error at once, from whichever thread reports.
void report(const std::string& text) {
    const std::string line = "kalmotesk-sim: " + text + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The virtual instrument in its socket, with the hand that unplugs and replugs it. A log that
// cannot be written and a link's path that is taken are refused before the line opens.
int serveVirtualInstrument(const KalmoSim::Options& o, const KalmoSim::SignalSetup& original) {
    KalmoSim::takePlugSignals();
    KalmoSim::Socket socket(KalmoSim::Instrument(o.state, o.instrument), o.line, o.logFile,
                            o.linkPath);
    if (!socket.start()) {
        std::cerr << "kalmotesk-sim: " << socket.error() << std::endl;
        return 1;
    }
    const bool serving = o.command.empty();
    // Without a link, a new pseudo-terminal has a new path; a script serving it reads it here.
    const bool printReplugs = serving && o.linkPath.empty();
    KalmoSim::PlugHand hand(socket, o.plug, report, [printReplugs](const std::string& path) {
        if (printReplugs) {
            const std::string line = path + "\n";
            [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        }
    });
    std::string error;
    if (!hand.start(error)) {
        std::cerr << "kalmotesk-sim: " << error << std::endl;
        return 1;
    }
    const std::string path = socket.path();
    int status = 0;
    if (serving) {
        std::cout << path << std::endl;
        KalmoSim::waitForInterrupt();
    } else {
        status = KalmoSim::runChild(o.command, path, original);
    }
    hand.stop();
    socket.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    KalmoSim::Options o;
    try {
        o = KalmoSim::parseOptions(argc, argv);
    } catch (const KalmoSim::UsageError& e) {
        std::cerr << "kalmotesk-sim: " << e.message << "\n"
                  << "Try 'kalmotesk-sim --help' for the options." << std::endl;
        return 2;
    }
    if (o.help) {
        std::cout << KalmoSim::helpText();
        return 0;
    }
    if (o.version) {
        std::cout << "kalmotesk-sim " << KALMOTESK_VERSION << "\n";
        return 0;
    }

    // A recording that does not parse, a device that does not open and a session log that
    // cannot be written are refused before the line opens.
    KalmoSim::SessionLog session;
    if (o.mode == Mode::Replay) {
        std::string error;
        if (!KalmoSim::readSessionLog(o.replayFile, session, error)) {
            std::cerr << "kalmotesk-sim: cannot replay " << error << std::endl;
            return 1;
        }
    }
    int deviceFd = -1;
    KalmoSim::SessionLogWriter record;
    if (o.mode == Mode::Relay) {
        std::string error;
        deviceFd = KalmoSim::openDevice(o.through, error);
        if (deviceFd < 0) {
            std::cerr << "kalmotesk-sim: " << error << std::endl;
            return 1;
        }
        KalmoSim::LogHeader header;
        header.command = KalmoSim::commandText(o.command);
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

    // Before any thread exists, so only the child's and the interrupt's waits see the signals.
    const KalmoSim::SignalSetup original = KalmoSim::takeSignals();
    if (o.mode == Mode::VirtualInstrument) {
        return serveVirtualInstrument(o, original);
    }

    KalmoSim::Line line;
    const bool serving = o.command.empty();
    std::unique_ptr<KalmoSim::Speaker> speaker;
    KalmoSim::Player* player = nullptr;
    if (o.mode == Mode::Relay) {
        speaker = std::make_unique<KalmoSim::Relay>(line, deviceFd, record, [serving] {
            if (serving) {
                KalmoSim::endServing();
            }
        });
    } else if (o.mode == Mode::Replay) {
        auto p = std::make_unique<KalmoSim::Player>(line, session, o.fast,
                                                    [serving, &o](const KalmoSim::Divergence& d) {
                                                        report(KalmoSim::describeDivergence(d));
                                                        if (o.strict && serving) {
                                                            KalmoSim::endServing();
                                                        }
                                                    });
        player = p.get();
        speaker = std::move(p);
    }
    if (!line.start(*speaker)) {
        std::cerr << "kalmotesk-sim: cannot open a pseudo-terminal: " << line.error()
                  << " (is /dev/pts mounted and /dev/ptmx writable?)" << std::endl;
        return 1;
    }

    int status = 0;
    if (serving) {
        std::cout << line.path() << std::endl;
        KalmoSim::waitForInterrupt();
    } else {
        status = KalmoSim::runChild(o.command, line.path(), original);
    }
    line.stop();
    if (player && o.strict && player->divergences() > 0) {
        return 1;
    }
    return status;
}
