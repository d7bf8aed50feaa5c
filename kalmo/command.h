// What a command is: its options, words and usage text, defined once in the command's own file
// next to the function that runs it. The parser, the usage texts, the manual page and the bash
// completion are all made from these definitions.
#ifndef KALMO_COMMAND_H
#define KALMO_COMMAND_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "outcome.h"

namespace Kalmo {

// A command's own check refused its arguments; the dispatcher names the command from its
// definition and turns it into a UsageError.
struct Refused {
    std::string message;
};

// One option. A completion is a list of words, or one of the classes "<files>", "<dirs>" and
// "<devices>"; nullptr when the shell has nothing to offer.
struct OptionDefinition {
    const char* longName;    // "count" for --count
    char shortName;          // 'n' for -n; 0 when it has none
    const char* value;       // what its value is called ("COUNT"); nullptr: a flag
    const char* help;        // one line, for the usage text and the manual page
    const char* completion;  // for the value
};

// A word the command takes in place of an argument: "cpm", or "save-type=" for a KEY=VALUE.
struct WordDefinition {
    const char* word;
    const char* completion;  // for a KEY=: its values, as for an option
};

struct Invocation;

struct CommandDefinition {
    const char* name;         // "watch"; a subcommand's own name, "set"
    const char* arguments;    // what follows the options in its synopsis, "" when nothing
    const char* summary;      // its line in kalmo --help
    const char* description;  // the text of kalmo NAME --help after the synopsis
    const char* manual;       // its entry in kalmo(1), roff, after the synopsis and options
    std::vector<OptionDefinition> options;
    std::vector<WordDefinition> words;
    bool json;    // a script asking for JSON from the others would get text it cannot parse
    bool device;  // it opens the instrument, so -d matters
    int (*run)(const Invocation& inv);
    // The first is the one run when none is named.
    std::vector<CommandDefinition> subcommands;
};

// The command line, parsed: the global options, the command and what it was given.
struct Invocation {
    std::string device;  // from -d; empty: KALMOTESK_DEVICE, then the one USB serial port
    bool json = false;
    std::string command;  // the command's name, to point to its --help
    std::string name;     // the full name, "config set", to begin its messages
    std::map<std::string, std::string> options;  // by long name: the last value, "" for a flag
    std::vector<std::string> words;              // the arguments that are not options

    bool given(const std::string& longName) const { return options.count(longName) != 0; }
    std::string value(const std::string& longName) const {
        const auto it = options.find(longName);
        return it == options.end() ? "" : it->second;
    }
};

// Decimal or 0x hexadecimal, at most `max`; `what` names the value when Refused.
std::uint32_t parseNumber(const std::string& text, const std::string& what, std::uint32_t max);

}  // namespace Kalmo

#endif
