/*
 * Turns the command line into an Invocation and holds the usage texts as fixed strings.
 * parseInvocation takes out the global options wherever they stand, makes the first other word the
 * command and leaves the rest in args. On such a list wantsHelp looks for a help request and
 * optionValue takes an option's value, while parseNumber checks and converts a number. Bad input
 * leaves as a UsageError with the message and the command whose help fits, or an empty name for
 * the general help.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace Kalmo {

namespace {

// Also what commandUsage falls back on, so it has to make sense after an unknown command name. The
// options, defaults and limits told here are text alone, and must be changed by hand along with
// the code that applies them.
const char* const kMain_Usage =
    "usage: kalmo [-d DEVICE] [--json] COMMAND [ARGUMENTS]\n"
    "       kalmo COMMAND -h        help for one command\n"
    "\n"
    "Reads, logs and sets up a Kalmo Tesk counting instrument on a USB serial line.\n"
    "\n"
    "commands:\n"
    "  ports                             the serial ports that look like USB adapters\n"
    "  info                              version, firmware, serial number, battery, logging\n"
    "  read [cpm|cps|volts]...           one reading of each (default cpm), one per line\n"
    "  watch [-n COUNT] [-t SECONDS] [--csv] [--prometheus FILE]\n"
    "                                    one line per heartbeat record, until stopped\n"
    "  history [--from ADDRESS] [--length N | --all] [-o FILE [--resume]]\n"
    "                                    download history memory (hex dump or raw FILE)\n"
    "  config [show]                     save data type, data-save address, the 256-byte image\n"
    "  config set [--dry-run] KEY=VALUE...\n"
    "                                    change save-type and data-save-address\n"
    "  clock [--utc] [MMDDYY HHMMSS]     set the clock to the host's time or the one given\n"
    "  key 0|1|2|3                       press a soft key\n"
    "  off                               switch the instrument off\n"
    "\n"
    "options:\n"
    "  -d, --device PATH   the instrument's serial device; default: $KALMOTESK_DEVICE, else\n"
    "                      the only USB serial port present\n"
    "  --json              results as JSON (ports, info, read, watch, config; the others\n"
    "                      refuse it)\n"
    "  -h, --help          this help\n"
    "  --version           kalmo's version\n"
    "\n"
    "Results go to standard output, messages to standard error.\n"
    "exit status: 0 done; 1 the device could not be opened, or the instrument or the line\n"
    "failed, or standard output could not be written; 2 usage (bad command, option or value;\n"
    "nothing was sent); 3 the device is busy (another program holds it); 141 the reader of\n"
    "standard output went away (as with | head), without a message.\n";

// One row of the help table. Both pointers refer to string literals, which live as long as the
// program, so nothing is freed.
struct CommandHelp {
    const char* name;
    const char* text;
};

// Searched by exact name, so a command without a row here gets the main usage and no error. The
// order of the rows does not matter as long as names are not repeated; the first match wins.
const CommandHelp kCommand_Help[] = {
    {"ports",
     "usage: kalmo [--json] ports\n"
     "Lists the serial ports that look like USB adapters: path, /dev/serial/by-id name and USB\n"
     "vendor:product where the system knows them. Opens no device.\n"},
    {"info",
     "usage: kalmo [-d DEVICE] [--json] info\n"
     "Version text, whether the firmware is current (2.23 or later), serial number, battery\n"
     "volts, save data type (off, cps, cpm, cph, or its number) and data-save address.\n"},
    {"read",
     "usage: kalmo [-d DEVICE] [--json] read [cpm|cps|volts]...\n"
     "One reading of each quantity named (default cpm), one per line, in the order given;\n"
     "each may be named once.\n"},
    {"watch",
     "usage: kalmo [-d DEVICE] [--json] watch [-n COUNT] [-t SECONDS] [--csv] [--prometheus FILE]\n"
     "Switches the heartbeat on and writes one line per second as records arrive: the host's\n"
     "time (UTC), counts per second, and counts per minute once 60 records in a row are in.\n"
     "A record that does not come gives a gap line. Ctrl-C, SIGTERM or SIGHUP stop it.\n"
     "  -n COUNT           stop after COUNT lines (records and gaps)\n"
     "  -t SECONDS         stop after SECONDS seconds\n"
     "  --csv              CSV with the header time,cps,cpm; unknown fields empty\n"
     "  --prometheus FILE  also keep FILE as a Prometheus text-format file (node_exporter's\n"
     "                     textfile collector), replaced after every record\n"},
    {"history",
     "usage: kalmo [-d DEVICE] history [--from ADDRESS] [--length N | --all]\n"
     "                                 [-o FILE [--resume]]\n"
     "Reads history memory in blocks of at most 4096 bytes; default 4096 bytes from 0.\n"
     "  --from ADDRESS     first byte (0 to 65535; decimal or 0x hexadecimal)\n"
     "  --length N         how many bytes (1 to 65536, within the 65536-byte memory)\n"
     "  --all              the whole memory, 65536 bytes from 0\n"
     "  -o FILE            raw bytes to FILE (written as FILE.part, renamed when complete);\n"
     "                     without it a hex dump goes to standard output. FILE and FILE.part\n"
     "                     must be absent or regular files (a link, directory or device is\n"
     "                     refused)\n"
     "  --resume           with -o: keep the whole 4096-byte blocks that an earlier run with\n"
     "                     the same --from, --length or --all left in FILE.part, and read\n"
     "                     only the rest\n"},
    {"config",
     "usage: kalmo [-d DEVICE] [--json] config [show]\n"
     "       kalmo [-d DEVICE] config set [--dry-run] KEY=VALUE...\n"
     "show: save data type, data-save address and the whole 256-byte image.\n"
     "set: reads the image, changes the fields, writes it back, reads it back and compares.\n"
     "  save-type=off|cps|cpm|cph|0-255\n"
     "  data-save-address=0-0xFFFFFF\n"
     "  --dry-run          show the fields as they would be set; send nothing\n"},
    {"clock",
     "usage: kalmo [-d DEVICE] clock [--utc] [MMDDYY HHMMSS]\n"
     "Sets the instrument's clock to the host's local time (UTC with --utc), or to the date\n"
     "and time given, and prints what it set.\n"},
    {"key",
     "usage: kalmo [-d DEVICE] key 0|1|2|3\n"
     "Presses one of the instrument's soft keys.\n"},
    {"off",
     "usage: kalmo [-d DEVICE] off\n"
     "Switches the instrument off.\n"},
};

}  // namespace

std::string mainUsage() {
    return kMain_Usage;
}

// The comparison is exact and case counts. An empty or unknown name returns the main usage, so the
// result is never empty.
std::string commandUsage(const std::string& command) {
    for (const CommandHelp& h : kCommand_Help) {
        if (command == h.name) {
            return h.text;
        }
    }
    return kMain_Usage;
}

// Looks at every argument without knowing which are option values, so "-o -h" counts as asking for
// help. A -h before the command does not get this far: parseInvocation sets inv.help for it.
bool wantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") {
            return true;
        }
    }
    return false;
}

Invocation parseInvocation(int argc, char** argv) {
    Invocation inv;
    // Tells a device given as empty from one not given: both leave inv.device empty, but only the
    // first is an error here.
    bool deviceGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The global options are tested before the command branch, so they work on either side of
        // the command and never reach inv.args. When the device is given more than once, the last
        // one holds.
        if (arg == "-d" || arg == "--device") {
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a device path", inv.command};
            }
            // Takes the next argument whatever it looks like, so "-d --json" names a device called
            // "--json". The increment keeps the loop from reading the value again as a word.
            inv.device = argv[++i];
            deviceGiven = true;
            if (inv.device.empty()) {
                throw UsageError{arg + " needs a device path, not an empty one", inv.command};
            }
        } else if (arg.rfind("--device=", 0) == 0) {
            // "--device=" is 9 characters long, so "--device=/dev/ttyUSB0" leaves "/dev/ttyUSB0".
            // An empty rest is caught after the loop.
            inv.device = arg.substr(9);
            deviceGiven = true;
        } else if (arg == "--json") {
            inv.json = true;
        } else if (inv.command.empty()) {
            // Help and version only set a flag here and parsing goes on, so a later error in the
            // line still throws, and "--help read" fills in both help and command.
            if (arg == "-h" || arg == "--help") {
                inv.help = true;
            } else if (arg == "--version") {
                inv.version = true;
            } else if (!arg.empty() && arg[0] == '-') {
                // Before the command nothing else may start with '-'; after it, unknown options go
                // into inv.args unjudged, since their meaning depends on the command.
                throw UsageError{"unknown option '" + arg + "'", ""};
            } else {
                inv.command = arg;
            }
        } else {
            inv.args.push_back(arg);
        }
    }
    // Looks at the final value alone: "--device= -d /dev/ttyUSB0" passes, because the later path
    // replaced the empty one.
    if (deviceGiven && inv.device.empty()) {
        throw UsageError{"--device needs a device path, not an empty one", inv.command};
    }
    return inv;
}

// i must be the index of the option itself. It is moved on to the value, so that a caller's loop
// steps past both: with {"-n", "5"} and i at 0, it returns "5" and leaves i at 1. A value that
// starts with '-' is accepted as it is.
std::string optionValue(const std::vector<std::string>& args, std::size_t& i,
                        const std::string& command) {
    if (i + 1 >= args.size()) {
        throw UsageError{command + ": " + args[i] + " needs a value", command};
    }
    return args[++i];
}

// Accepts 0 to max, both included. what opens the message, to say which value was wrong, and
// command goes into the UsageError.
std::uint32_t parseNumber(const std::string& text, const std::string& what, std::uint32_t max,
                          const std::string& command) {
    // The size test makes a bare "0x" count as decimal, where the 'x' is then refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // strtoull by itself would skip leading blanks, take a sign (turning "-1" into a huge number)
    // and stop quietly at the first bad character. Allowing digits alone rules all of that out.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        throw UsageError{what + ": '" + text + "' is not a number (decimal, or 0x hexadecimal)",
                         command};
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a new one.
    errno = 0;
    // The base is given outright, so a leading zero does not mean octal: "010" is 10, and "0x10"
    // is 16.
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > max) {
        throw UsageError{
            what + ": " + text + " is out of range (at most " + std::to_string(max) + ")", command};
    }
    // Nothing is cut off: the value is at most max, which is itself 32 bits wide.
    return static_cast<std::uint32_t>(value);
}

}  // namespace Kalmo
