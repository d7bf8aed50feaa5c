/*
 * Turns argv into a CommandLine by up to three getopt_long passes. The first knows only the global
 * options and stops at the command's name; a command with subcommands gets a second such pass to
 * find the subcommand; the last reads the chosen definition's own options with the global ones and
 * collects the words. The passes fill the same CommandLine, so a global option counts wherever it
 * stands and a later value replaces an earlier one. getopt_long keeps its position in process-wide
 * variables, so passes must run one after another. Bad options and unknown commands leave as
 * UsageError, bad numbers as Refused.
 */
#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kalmo {

// The list is static because OptionReader keeps a reference to it rather than a copy.
const std::vector<OptionDefinition>& globalOptions() {
    static const std::vector<OptionDefinition> options{
        {"device", 'd', "PATH",
         "the instrument's serial device; default: $KALMOTESK_DEVICE, else the only USB serial "
         "port present",
         "<devices>"},
        {"json", 0, nullptr, "results as JSON (for the commands that have a JSON form)", nullptr},
        {"help", 'h', nullptr, "the usage text", nullptr},
        {"version", 0, nullptr, "kalmo's version", nullptr},
    };
    return options;
}

namespace {

// Codes above any character for the options without a short name.
constexpr int kLong_Only = 256;

// One getopt_long pass over args[0..]: args[0] is the command's name (or "kalmo"), the options
// and words after it. In order: stop at the first word (to find the command), or take every
// word, before -- and after.
class OptionReader {
public:
    // Translates the definitions into getopt_long's two tables. `definitions` is held by reference
    // and is read again during the pass, so the caller's vector must outlive the reader.
    OptionReader(const std::vector<OptionDefinition>& definitions, const std::string& who)
        : definitions(definitions), who(who) {
        // The first character is a placeholder for the mode, which read() chooses for each pass.
        // The colon after it makes a missing value come back as ':' and not as '?', so the two can
        // have different messages.
        optstring = "-:";
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            const OptionDefinition& o = definitions[i];
            // An option without a letter gets its index added to 256: in the global list --json,
            // at index 1, becomes 257, while --help returns 'h'. specFor() reverses this, so the
            // order of the definitions must not change in between.
            const int code = o.shortName != 0 ? o.shortName : kLong_Only + static_cast<int>(i);
            longs.push_back({o.longName, o.value ? required_argument : no_argument, nullptr, code});
            if (o.shortName != 0) {
                optstring += o.shortName;
                if (o.value) {
                    optstring += ':';
                }
            }
        }
        // getopt_long finds the end of the table by this all-zero entry.
        longs.push_back({nullptr, 0, nullptr, 0});
    }

    // Reads args, recording options in inv and words in `words`; with `stopAtWord` it stops at
    // the first word and returns its index (args.size() when there is none).
    std::size_t read(std::vector<std::string>& args, Invocation& inv, CommandLine& line,
                     std::vector<std::string>& words, bool stopAtWord) {
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, which must therefore stay unchanged until
        // the pass is over.
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int argc = static_cast<int>(args.size());
        // With '+' getopt_long ends at the first word; with '-' it hands over each word as code 1
        // in its place. Neither mode reorders argv, so optind can be used as an index into `args`.
        const std::string flags = (stopAtWord ? "+:" : "-:") + optstring.substr(2);
        // 0, not 1: glibc then forgets the state of an earlier pass completely.
        optind = 0;
        // Keeps getopt_long from printing its own messages; the errors are thrown from here
        // instead.
        opterr = 0;
        for (;;) {
            const int code = ::getopt_long(argc, argv.data(), flags.c_str(), longs.data(), nullptr);
            if (code == -1) {
                break;
            }
            if (code == 1) {
                words.push_back(optarg);
                continue;
            }
            if (code == ':') {
                throw error("option '" + typed(argv, optopt) + "' needs a value");
            }
            if (code == '?') {
                throw error(unknown(argv));
            }
            take(specFor(code), optarg ? optarg : "", inv, line);
        }
        const std::size_t end = static_cast<std::size_t>(optind);
        // After "--" getopt_long stops with optind just past it, and what remains is taken as
        // words even when it begins with a dash: "-- -x" gives the word "-x".
        if (!stopAtWord) {
            for (std::size_t i = end; i < args.size(); ++i) {
                words.push_back(args[i]);
            }
        }
        return end;
    }

private:
    // From a getopt code back to its definition. The fallback to the first entry needs a list that
    // is not empty, which holds because the global options are in each list used here.
    const OptionDefinition& specFor(int code) const {
        if (code >= kLong_Only) {
            return definitions[static_cast<std::size_t>(code - kLong_Only)];
        }
        for (const OptionDefinition& o : definitions) {
            if (o.shortName == code) {
                return o;
            }
        }
        return definitions.front();
    }

    // Whether a code belongs to a definition, for telling a misused option from an unknown one.
    // Zero is excluded because it stands for "no letter" in the definitions and would match each
    // long-only option.
    bool known(int code) const {
        if (code >= kLong_Only) {
            return static_cast<std::size_t>(code - kLong_Only) < definitions.size();
        }
        for (const OptionDefinition& o : definitions) {
            if (code != 0 && o.shortName == code) {
                return true;
            }
        }
        return false;
    }

    // The option as the user wrote it: its long name after --, else its letter.
    std::string typed(const std::vector<char*>& argv, int code) const {
        // A value is missing only when the option was the last argument, so optind - 1 is the
        // argument that held it. An abbreviated long name is reported in full.
        const char* last = optind > 0 ? argv[static_cast<std::size_t>(optind - 1)] : "";
        const OptionDefinition& o = specFor(code);
        if (std::strncmp(last, "--", 2) == 0 || o.shortName == 0) {
            return std::string("--") + o.longName;
        }
        return std::string("-") + o.shortName;
    }

    std::string unknown(const std::vector<char*>& argv) const {
        const std::string last = optind > 0 ? argv[static_cast<std::size_t>(optind - 1)] : "";
        // getopt_long leaves an unknown letter in optopt, the option's own code when a flag was
        // given a value, and 0 when a long name is unknown or ambiguous. The three cases are told
        // apart in that order; --json=1 leaves 257 and is answered with "takes no value".
        if (optopt != 0 && optopt < kLong_Only && !known(optopt)) {
            return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
        }
        if (optopt != 0 && known(optopt)) {
            return "option '--" + std::string(specFor(optopt).longName) + "' takes no value";
        }
        // The name without its value, compared as a prefix with each long name. For config set,
        // "--d" matches --dry-run and --device; the comma between them shows that there was more
        // than one match.
        const std::string name = last.substr(0, last.find('='));
        std::string matches;
        for (const OptionDefinition& o : definitions) {
            if (name.size() > 2 && std::string("--").append(o.longName).rfind(name, 0) == 0) {
                matches += std::string(matches.empty() ? "" : ", ") + "--" + o.longName;
            }
        }
        if (matches.find(',') != std::string::npos) {
            return "option '" + name + "' is ambiguous (" + matches + "); write more of it";
        }
        return "unknown option '" + name + "'";
    }

    // `topName` goes along so that the error carries the command it belongs to; it is empty while
    // no command has been found.
    UsageError error(const std::string& what) const {
        return UsageError{who.empty() ? what : who + ": " + what, topName};
    }

    // The global options are recognised by name and go to fields of their own, so a command must
    // not define an option with one of these names: its value would never reach inv.options. A
    // flag is stored with an empty value, and given() finds it by its presence.
    void take(const OptionDefinition& o, const std::string& value, Invocation& inv,
              CommandLine& line) const {
        const std::string name = o.longName;
        if (name == "device") {
            // An empty inv.device means that -d was not given, so an empty path would silently
            // select the default device.
            if (value.empty()) {
                throw error("option '--device' needs a device path, not an empty one");
            }
            inv.device = value;
        } else if (name == "json") {
            inv.json = true;
        } else if (name == "help") {
            line.help = true;
        } else if (name == "version") {
            line.version = true;
        } else {
            inv.options[name] = value;
        }
    }

public:
    std::string topName;

private:
    const std::vector<OptionDefinition>& definitions;
    std::string who;
    std::string optstring;
    std::vector<option> longs;
};

std::vector<OptionDefinition> withGlobals(const std::vector<OptionDefinition>& own) {
    std::vector<OptionDefinition> all = own;
    all.insert(all.end(), globalOptions().begin(), globalOptions().end());
    return all;
}

// The command's own options and the global ones, in any order among its words.
void readCommand(const CommandDefinition& definition, const std::string& name,
                 std::vector<std::string> args, CommandLine& line) {
    // `all` is declared before the reader that refers to it and so lives longer.
    const std::vector<OptionDefinition> all = withGlobals(definition.options);
    OptionReader reader(all, name);
    reader.topName = line.inv.command;
    reader.read(args, line.inv, line, line.inv.words, false);
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv,
                             const std::vector<const CommandDefinition*>& table) {
    CommandLine line;
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string> none;
    OptionReader lead(globalOptions(), "");
    const std::size_t at = lead.read(args, line.inv, line, none, true);
    // No command was named: `definition` stays nullptr, and the caller has only the global
    // options, such as help and version, to go by.
    if (at >= args.size()) {
        return line;
    }
    const std::string command = args[at];
    for (const CommandDefinition* definition : table) {
        // A command's name must match in full; only long options may be shortened.
        if (command == definition->name) {
            line.top = definition;
            line.definition = definition;
            break;
        }
    }
    if (line.definition == nullptr) {
        throw UsageError{"unknown command '" + command + "'", ""};
    }
    line.inv.command = command;
    line.inv.name = command;
    // The command's name stays as the first element because getopt_long skips argument 0 as the
    // program's name.
    std::vector<std::string> rest(args.begin() + static_cast<long>(at), args.end());
    if (line.top->subcommands.empty()) {
        readCommand(*line.top, command, rest, line);
        return line;
    }
    // The global options may come before the subcommand; its own only after it.
    OptionReader before(globalOptions(), command);
    before.topName = command;
    const std::size_t sub = before.read(rest, line.inv, line, none, true);
    // Without a subcommand the first one runs, so "kalmo config" means "config show".
    line.definition = &line.top->subcommands.front();
    if (sub < rest.size()) {
        line.definition = nullptr;
        std::string names;
        for (const CommandDefinition& s : line.top->subcommands) {
            names += std::string(names.empty() ? "" : " or ") + s.name;
            if (rest[sub] == s.name) {
                line.definition = &s;
            }
        }
        if (line.definition == nullptr) {
            throw UsageError{command + ": unknown subcommand '" + rest[sub] + "' (" + names + ")",
                             command};
        }
        // The global options before the subcommand have been recorded already, so they are dropped
        // with the command's name. {"config", "--json", "set", "save-type=cpm"} has `sub` 2 and
        // becomes {"set", "save-type=cpm"}.
        rest.erase(rest.begin(), rest.begin() + static_cast<long>(sub));
    } else {
        // Nothing but global options followed the command and they are recorded, so the last pass
        // gets only a name to skip.
        rest.assign(1, command);
    }
    line.inv.name = command + " " + line.definition->name;
    readCommand(*line.definition, line.inv.name, rest, line);
    return line;
}

// The characters are checked before the conversion because strtoull would accept blanks and a
// sign, and turn "-1" into a huge number. Leading zeros do not mean octal: "010" is 10. A bare
// "0x" is refused, since hexadecimal needs at least one digit after it.
std::uint32_t parseNumber(const std::string& text, const std::string& what, std::uint32_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        throw Refused{what + ": '" + text + "' is not a number (decimal, or 0x hexadecimal)"};
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number. The comparison is made in the wider type before narrowing: with a
    // maximum of 0xFFFFFF, 0x1000000 is refused and not cut short.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > max) {
        throw Refused{what + ": " + text + " is out of range (at most " + std::to_string(max) +
                      ")"};
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace Kalmo
