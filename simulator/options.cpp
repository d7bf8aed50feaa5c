/*
 * Turns the argument list into an Options value, or throws UsageError with the reason.
 * parseOptions looks each word up in the kOptions table, takes a value if the row calls for one,
 * and lets the row's setter check and store it at once. Rules that span several options wait until
 * the whole line is read, because options may come in any order; the mode is then derived from
 * --through and --replay, and checkModes holds the rows given against it. helpText walks the same
 * table, so a new row shows up in parsing, mode checks and help together.
 */
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "device_link.h"
#include "frames.h"

namespace KalmoSim {

namespace {

const char* const kUsage =
    "usage: kalmotesk-sim [options]                  print the device path, serve until "
    "SIGINT/SIGTERM\n"
    "       kalmotesk-sim [options] -- COMMAND [ARGS] run COMMAND ARGS, each {} replaced by the\n"
    "                                                path (without {}: the path last), exit with\n"
    "                                                its status; KALMOTESK_DEVICE holds the path\n"
    "       kalmotesk-sim --through DEVICE --record FILE [--note TEXT] [-- COMMAND [ARGS]]\n"
    "                                                relay to a real instrument, recording FILE\n"
    "       kalmotesk-sim --replay FILE [--strict] [--fast] [-- COMMAND [ARGS]]\n"
    "                                                play the instrument's side of FILE\n"
    "NAME is a command name such as GETCPM; without NAME: every command.\n";

const char* const kExit_Status =
    "exit status:\n"
    "  0    served until SIGINT or SIGTERM; -h, --help, --version\n"
    "  N    in the -- form: COMMAND's own status (128+S when signal S ended it, 127 when it\n"
    "       could not be run)\n"
    "  1    the log FILE could not be written, no pseudo-terminal could be opened, the\n"
    "       DEVICE could not be opened, the session log does not parse, something not a\n"
    "       link of kalmotesk-sim stands at the --link PATH, or with --strict: the program\n"
    "       parted from the recording\n"
    "  2    the options are wrong\n";

// Where the help text of each option starts.
constexpr std::size_t kHelp_Column = 31;

// Reads a whole decimal number of 0 or more. As the result is never negative, the negative values
// tested in parseOptions can stand for an option that was not given.
long number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use: for "12x" end points at the x and the
    // text is refused. Empty text needs its own test, since there end already points at the
    // closing zero and the result would pass as 0.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0) {
        throw UsageError{option + " needs a number of 0 or more, not '" + text + "'"};
    }
    return value;
}

// Splits "NAME:REST" when the text holds `numbers` colon-separated numbers after a name.
std::string commandName(const std::string& option, std::string& text, int numbers) {
    // The colons decide whether a name is present. With numbers = 2, "GETCPM:3:50" has two, so
    // GETCPM is returned and text becomes "3:50"; "3:50" has one, so the result is "" and text
    // stays whole. Surplus colons stay in text, where number() refuses them.
    int colons = 0;
    for (char c : text) {
        colons += c == ':';
    }
    if (colons < numbers) {
        return "";
    }
    const std::size_t cut = text.find(':');
    const std::string name = text.substr(0, cut);
    text = text.substr(cut + 1);
    // A negative parameter count marks a name that is not a known command, so a misspelt name
    // fails here instead of becoming a map key that matches nothing.
    if (parameterCount(name) < 0) {
        throw UsageError{option + ": '" + name + "' is not a command name (try GETCPM)"};
    }
    return name;
}

// Splits at commas. An empty item in the middle is kept, so "1,,2" gives three items and number()
// then refuses the empty one; a comma at the very end adds no item, and empty text gives an empty
// list.
std::vector<std::string> commaList(const std::string& text) {
    std::stringstream list(text);
    std::vector<std::string> items;
    for (std::string item; std::getline(list, item, ',');) {
        items.push_back(item);
    }
    return items;
}

// Reads items of the form N or N:MS. "3:200,5" sets record 3 to 200 ms and record 5 to 0 ms, which
// the help describes as ahead of the record. A record named again takes the later delay.
void setStrayHeartbeat(Options& o, const std::string& opt, const std::string& v) {
    for (const std::string& item : commaList(v)) {
        const std::size_t cut = item.find(':');
        const long record = number(opt, item.substr(0, cut));
        const long ms = cut == std::string::npos ? 0 : number(opt, item.substr(cut + 1));
        o.line.strayHeartbeat[record] = std::chrono::milliseconds(ms);
    }
}

// Checked once every option is read, since --heartbeat-period may come after.
void checkStrayHeartbeat(const Options& o) {
    const long period = o.state.heartbeatPeriod.count();
    for (const auto& [record, delay] : o.line.strayHeartbeat) {
        // The delay must stay strictly below the period: with a period of 1000, 999 passes and
        // 1000 is refused, as it would fall on the next record.
        if (delay.count() >= period) {
            throw UsageError{"--stray-heartbeat: " + std::to_string(delay.count()) +
                             " ms would pass the next record; MS must be below " +
                             std::to_string(period)};
        }
    }
}

// Reads [NAME:]INDEX:MS. "GETCPM:3:50" stores index 3 and 50 ms under GETCPM, while "3:50" stores
// the same under the empty name. "GETCPM:3" has too few colons for a name, so GETCPM is then read
// as the index and number() refuses it.
void setGap(Options& o, const std::string& opt, const std::string& value) {
    std::string v = value;
    const std::string name = commandName(opt, v, 2);
    const std::size_t cut = v.find(':');
    // Reached with a single number such as "5": commandName found no name, and there is no colon
    // to part INDEX from MS.
    if (cut == std::string::npos) {
        throw UsageError{opt + " needs INDEX:MS, not '" + v + "'"};
    }
    o.line.gap[name] = {static_cast<std::size_t>(number(opt, v.substr(0, cut))),
                        number(opt, v.substr(cut + 1))};
}

// "[NAME:]N" into a per-command map.
void setPerCommand(std::map<std::string, std::size_t>& m, const std::string& opt,
                   const std::string& value) {
    // A copy, because commandName cuts the name off the text it is given. "GETCPM:4" sets the
    // entry for GETCPM and "4" the one under the empty name, so repeating the option with other
    // names adds entries and repeating a name replaces its number.
    std::string v = value;
    const std::string name = commandName(opt, v, 1);
    m[name] = static_cast<std::size_t>(number(opt, v));
}

// Only checks and stores the path; no link is made here. A trailing slash is refused because it
// leaves no name for the link itself.
void setLink(Options& o, const std::string& opt, const std::string& v) {
    if (v.empty() || v.back() == '/') {
        throw UsageError{opt + " needs the path of a link to make, not '" + v + "'"};
    }
    const std::string dir = linkDirectory(v);
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a directory is accepted as the place
    // for the new one.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw UsageError{opt + " " + v + ": there is no directory " + dir + " to put it in"};
    }
    o.linkPath = v;
}

using Setter = void (*)(Options&, const std::string& option, const std::string& value);

// One row per option. A non-null value makes parseOptions take the next argument, whatever it
// looks like, and pass it to set; a flag's setter gets an empty string. The setters are plain
// function pointers, so a lambda used here cannot capture anything.
struct OptionRow {
    const char* name;
    const char* alias;  // a short form, or nullptr
    const char* value;  // what follows it in the help ("N", "FILE"), or nullptr for a flag
    Mode mode;          // where it makes sense
    // Why it does not fit another mode, when that is more than "it shapes the virtual
    // instrument"; {} stands for the option of the mode in effect (--through or --replay).
    const char* elsewhere;
    const char* help;
    Setter set;
};

// Rows of this mode are refused under --through and --replay; rows of Mode::Any are never tested
// against the mode.
constexpr Mode kVirtual = Mode::VirtualInstrument;

// In the order --help lists them.
const OptionRow kOptions[] = {
    {"--never-answer", nullptr, nullptr, kVirtual, nullptr,
     "receive and log commands, answer nothing",
     [](Options& o, const std::string&, const std::string&) { o.line.neverAnswer = true; }},
    {"--silent-after", nullptr, "N", kVirtual, nullptr, "answer the first N commands, then nothing",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.line.silentAfter = number(opt, v);
     }},
    {"--silent-for", nullptr, "M", kVirtual, nullptr,
     "with --silent-after: answer nothing for M commands only",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.line.silentFor = number(opt, v);
     }},
    {"--short", nullptr, "[NAME:]K", kVirtual, nullptr, "send only the first K bytes of each reply",
     [](Options& o, const std::string& opt, const std::string& v) {
         setPerCommand(o.line.shortReply, opt, v);
     }},
    {"--refuse-cfg-write-from", nullptr, "N", kVirtual, nullptr,
     "neither apply nor acknowledge WCFG at address N or above",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.instrument.refuseCfgWriteFrom = number(opt, v);
     }},
    {"--forget-cfg-write-at", nullptr, "N", kVirtual, nullptr,
     "acknowledge WCFG at address N, but keep nothing",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.instrument.forgetCfgWriteAt = number(opt, v);
     }},
    {"--extra", nullptr, "[NAME:]N", kVirtual, nullptr,
     "send N stray bytes (0x55) after each command answered",
     [](Options& o, const std::string& opt, const std::string& v) {
         setPerCommand(o.line.extra, opt, v);
     }},
    {"--gap", nullptr, "[NAME:]INDEX:MS", kVirtual, nullptr,
     "pause MS milliseconds before reply byte INDEX", setGap},
    {"--stray", nullptr, "[NAME:]INDEX", kVirtual, nullptr,
     "put a stray byte (0x55) before reply byte INDEX of each reply",
     [](Options& o, const std::string& opt, const std::string& v) {
         setPerCommand(o.line.stray, opt, v);
     }},
    {"--stray-times", nullptr, "K", kVirtual, nullptr,
     "with --stray: only the first K replies get the stray byte",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.line.strayTimes = number(opt, v);
     }},
    {"--stray-heartbeat", nullptr, "N[:MS],...", kVirtual, nullptr,
     "a stray byte ahead of heartbeat record N, or MS ms after it", setStrayHeartbeat},
    {"--heartbeat-period", nullptr, "MS", kVirtual, nullptr,
     "a heartbeat record every MS ms (default 1000), the first after MS/2",
     [](Options& o, const std::string& opt, const std::string& v) {
         const long period = number(opt, v);
         // The first record is due after half the period, and half of 1 ms is 0 in whole
         // milliseconds, so 2 is the smallest period taken.
         if (period < 2) {
             throw UsageError{opt + " needs at least 2 milliseconds"};
         }
         o.state.heartbeatPeriod = std::chrono::milliseconds(period);
     }},
    {"--noisy", nullptr, nullptr, kVirtual, nullptr,
     "a stray byte every 20 ms: the line never goes quiet",
     [](Options& o, const std::string&, const std::string&) { o.line.noisy = true; }},
    {"--noise-period", nullptr, "MS", kVirtual, nullptr,
     "with --noisy: a stray byte every MS milliseconds instead",
     [](Options& o, const std::string& opt, const std::string& v) {
         const long period = number(opt, v);
         // A period of 0 would leave no time at all between two stray bytes.
         if (period < 1) {
             throw UsageError{opt + " needs at least 1 millisecond"};
         }
         o.line.noisePeriod = std::chrono::milliseconds(period);
     }},
    {"--drop-heartbeat", nullptr, "N[,N...]", kVirtual, nullptr,
     "never send these heartbeat records (0 = first)",
     [](Options& o, const std::string& opt, const std::string& v) {
         // Inserting rather than assigning lets a repeated option add records: "0,2" and later "5"
         // drop records 0, 2 and 5.
         for (const std::string& item : commaList(v)) {
             o.line.dropHeartbeat.insert(number(opt, item));
         }
     }},
    {"--hangup-after", nullptr, "N", kVirtual, nullptr, "hang the line up when command N+1 arrives",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.line.hangupAfter = number(opt, v);
     }},
    {"--firmware", nullptr, "TEXT", kVirtual, nullptr,
     "the version text GETVER sends (default \"KalmoTesk 4.20\")",
     [](Options& o, const std::string&, const std::string& v) { o.state.version = v; }},
    {"--serial", nullptr, "HEX", kVirtual, nullptr,
     "the serial number GETSERIAL sends: 14 hex digits (default 4b54201905a73c)",
     [](Options& o, const std::string& opt, const std::string& v) {
         // Length and digits are checked before conversion, so every substr below is in range and
         // strtoul sees exactly two valid digits.
         if (v.size() != 14 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
             throw UsageError{opt + " needs 14 hex digits (7 bytes), not '" + v + "'"};
         }
         // Two digits make one byte, in the order written: for 4b54201905a73c, i = 0 takes "4b"
         // and stores 0x4b, and i = 6 takes "3c" from position 12.
         for (std::size_t i = 0; i < 7; ++i) {
             o.state.serial[i] =
                 static_cast<std::uint8_t>(std::strtoul(v.substr(2 * i, 2).c_str(), nullptr, 16));
         }
     }},
    {"--pace", nullptr, nullptr, kVirtual, nullptr, "send at the wire speed of 57600 baud",
     [](Options& o, const std::string&, const std::string&) { o.line.pace = true; }},
    {"--log", nullptr, "FILE", kVirtual,
     "lists what the virtual instrument receives; with {} the session log holds it",
     "write every command received to FILE, one line each",
     [](Options& o, const std::string&, const std::string& v) { o.logFile = v; }},
    {"--link", nullptr, "PATH", kVirtual, "names the virtual instrument's line only, not {}'s",
     "a symbolic link at PATH to the line; PATH then stands for it", setLink},
    {"--unplug-after-ms", nullptr, "MS", kVirtual, nullptr,
     "unplug the line MS ms after the start (also: SIGUSR1)",
     [](Options& o, const std::string& opt, const std::string& v) {
         // The field is optional and setting it is what asks for a timed unplug, so 0 ms differs
         // from leaving the option out.
         o.plug.unplugAfter = std::chrono::milliseconds(number(opt, v));
     }},
    {"--replug-after-ms", nullptr, "MS", kVirtual, nullptr,
     "plug a new line in MS ms after each unplug (also: SIGUSR2)",
     [](Options& o, const std::string& opt, const std::string& v) {
         o.plug.replugAfter = std::chrono::milliseconds(number(opt, v));
     }},
    {"--through", nullptr, "DEVICE", Mode::Relay, nullptr,
     "pass every byte between DEVICE and the line, unchanged",
     [](Options& o, const std::string&, const std::string& v) { o.through = v; }},
    {"--record", nullptr, "FILE", Mode::Relay, "needs --through DEVICE to record from",
     "with --through: write the session log FILE as it goes",
     [](Options& o, const std::string&, const std::string& v) { o.recordFile = v; }},
    {"--note", nullptr, "TEXT", Mode::Relay, "goes with --record",
     "with --record: a note for the log's header",
     [](Options& o, const std::string&, const std::string& v) { o.notes.push_back(v); }},
    {"--replay", nullptr, "FILE", Mode::Replay, nullptr,
     "answer as the device did in the session log FILE",
     [](Options& o, const std::string&, const std::string& v) { o.replayFile = v; }},
    {"--strict", nullptr, nullptr, Mode::Replay, "goes with --replay",
     "with --replay: exit with status 1 after a divergence",
     [](Options& o, const std::string&, const std::string&) { o.strict = true; }},
    {"--fast", nullptr, nullptr, Mode::Replay, "goes with --replay",
     "with --replay: send what is due at once, not at its time",
     [](Options& o, const std::string&, const std::string&) { o.fast = true; }},
    {"--version", nullptr, nullptr, Mode::Any, nullptr, "show the program's version and exit",
     [](Options& o, const std::string&, const std::string&) { o.version = true; }},
    {"--help", "-h", nullptr, Mode::Any, nullptr, "show this help and exit",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

// Matches the whole word, so "--silent-after=3" is unknown; the value has to be the next argument.
// The pointer leads into kOptions itself, which lets checkModes recognise a row by its address.
const OptionRow* findOption(const std::string& word) {
    for (const OptionRow& row : kOptions) {
        if (word == row.name || (row.alias && word == row.alias)) {
            return &row;
        }
    }
    return nullptr;
}

// What an option of another mode says when it is given in `mode`.
std::string misplaced(const OptionRow& row, Mode mode) {
    const std::string name = row.name;
    if (!row.elsewhere) {
        return name + " shapes the virtual instrument; with " +
               (mode == Mode::Relay ? "--through the real device" : "--replay the recording") +
               " answers";
    }
    std::string why = row.elsewhere;
    // The marker becomes the option that set the mode: under --replay, the text for --log reads
    // "with --replay the session log holds it". Only the first marker in a text is replaced.
    const std::size_t at = why.find("{}");
    if (at != std::string::npos) {
        why.replace(at, 2, mode == Mode::Relay ? "--through" : "--replay");
    }
    return name + " " + why;
}

// Every option given must belong to the mode in effect. Of several that do not, the relay's come
// first, then the replay's, each in the table's order, then the virtual instrument's: the last
// one given that shapes it, or else one that says why it does not fit.
void checkModes(const Options& o, const std::vector<const OptionRow*>& given) {
    if (!o.through.empty() && !o.replayFile.empty()) {
        throw UsageError{"--through and --replay exclude each other"};
    }
    if (o.mode == Mode::Relay && o.recordFile.empty()) {
        throw UsageError{"--through needs --record FILE for the session log"};
    }
    // The table is the outer loop, so its order decides which option is named, not the order on
    // the command line. Without --through or --replay, "--fast --note x" complains about --note,
    // since the relay's group is searched first.
    for (const Mode group : {Mode::Relay, Mode::Replay}) {
        if (group == o.mode) {
            continue;
        }
        for (const OptionRow& row : kOptions) {
            for (const OptionRow* g : given) {
                if (g == &row && row.mode == group) {
                    throw UsageError{misplaced(row, o.mode)};
                }
            }
        }
    }
    if (o.mode == kVirtual) {
        return;
    }
    // shaping is overwritten on each match and ends as the last one given, while other keeps the
    // first. With "--replay F --pace --log L --noisy" the error names --noisy; without --pace and
    // --noisy it names --log.
    const OptionRow* shaping = nullptr;
    const OptionRow* other = nullptr;
    for (const OptionRow* g : given) {
        if (g->mode != kVirtual) {
            continue;
        }
        if (!g->elsewhere) {
            shaping = g;
        } else if (!other) {
            other = g;
        }
    }
    if (shaping || other) {
        throw UsageError{misplaced(shaping ? *shaping : *other, o.mode)};
    }
}

}  // namespace

std::string helpText() {
    std::string out = kUsage;
    for (const OptionRow& row : kOptions) {
        std::string usage = "  ";
        if (row.alias) {
            usage += std::string(row.alias) + ", ";
        }
        usage += row.name;
        if (row.value) {
            usage += std::string(" ") + row.value;
        }
        // Pads to column 31 but leaves at least one space. "  --never-answer" has 16 characters
        // and grows to 31; a usage of 35 would get 36, so its help text starts further right
        // rather than touching it.
        usage.resize(std::max(usage.size() + 1, kHelp_Column), ' ');
        out += usage + row.help + "\n";
    }
    return out + kExit_Status;
}

// --help and --version merely set flags here, so the remaining words are still parsed and checked:
// "--help --fast" throws because --fast does not fit the mode.
Options parseOptions(int argc, char** argv) {
    Options o;
    std::vector<const OptionRow*> given;
    // Holds the index of the last --version. The start value of -1 cannot match below, as
    // versionAt + 1 is then 0 and i starts at 1.
    int versionAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Everything after this word belongs to the command and is not looked up, even if it
        // resembles an option.
        if (word == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty()) {
                throw UsageError{"-- needs a command to run"};
            }
            break;
        }
        const OptionRow* row = findOption(word);
        if (!row) {
            // Catches "--version 4.30", where the user likely meant to set the firmware text. A
            // word starting with a dash gets the ordinary message for an unknown option.
            if (i == versionAt + 1 && word.compare(0, 1, "-") != 0) {
                throw UsageError{
                    "--version takes no value; the version text GETVER sends is set with "
                    "--firmware TEXT"};
            }
            throw UsageError{"unknown option '" + word + "'"};
        }
        std::string value;
        if (row->value) {
            if (i + 1 >= argc) {
                throw UsageError{word + " needs a value"};
            }
            // Taken as it stands and skipped by the loop: "--note --strict" stores the text
            // "--strict" and does not turn strict on.
            value = argv[++i];
        }
        if (std::string(row->name) == "--version") {
            versionAt = i;
        }
        // The setter gets the word as typed, so its error messages name the option the user wrote.
        row->set(o, word, value);
        given.push_back(row);
    }
    // Tests for 0 or more rather than above 0, so that an explicit "--silent-for 0" also counts as
    // given.
    if (o.line.silentFor >= 0 && o.line.silentAfter < 0) {
        throw UsageError{
            "--silent-for needs --silent-after N: the silence starts after N commands"};
    }
    if (o.line.strayTimes >= 0 && o.line.stray.empty()) {
        throw UsageError{
            "--stray-times goes with --stray [NAME:]INDEX: it counts the replies "
            "that get a stray byte"};
    }
    checkStrayHeartbeat(o);
    // The mode has to be settled before checkModes compares rows with it. If both paths are set,
    // Relay is picked for the moment and checkModes throws.
    if (!o.through.empty()) {
        o.mode = Mode::Relay;
    } else if (!o.replayFile.empty()) {
        o.mode = Mode::Replay;
    }
    checkModes(o, given);
    return o;
}

}  // namespace KalmoSim
