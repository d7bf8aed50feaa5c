// kalmotesk-sim's command line: one table holds every option once (its mode, its value, what it
// sets and its help line); the help text and the check of which options go together come from it.
#ifndef KALMOSIM_OPTIONS_H
#define KALMOSIM_OPTIONS_H

#include <string>
#include <vector>

#include "delivery.h"
#include "instrument.h"
#include "plug_timetable.h"

namespace KalmoSim {

// Who answers the program: the virtual instrument, a real device through the relay, or a recording.
enum class Mode { VirtualInstrument, Relay, Replay, Any };

struct Options {
    Mode mode = Mode::VirtualInstrument;
    InstrumentState state;
    LineFaults line;
    InstrumentFaults instrument;
    std::string logFile;
    std::string linkPath;  // --link PATH
    PlugPlan plug;
    std::vector<std::string> command;
    std::string through;     // the real device to relay to
    std::string recordFile;  // the session log the relay writes
    std::vector<std::string> notes;
    std::string replayFile;  // the session log to play
    bool strict = false;
    bool fast = false;
    bool help = false;
    bool version = false;
};

// Options that are wrong, with what is wrong (without the hint to --help).
struct UsageError {
    std::string message;
};

// Parses and checks the whole command line; throws UsageError.
Options parseOptions(int argc, char** argv);

// The text of --help.
std::string helpText();

}  // namespace KalmoSim

#endif
