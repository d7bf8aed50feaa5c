// read: what the instrument counts now.
#include <algorithm>

#include "access.h"
#include "commands.h"
#include "output.h"

namespace Kalmo {

namespace {

int runRead(const Invocation& inv) {
    std::vector<std::string> what = inv.words;
    if (what.empty()) {
        what.push_back("cpm");
    }
    // The whole list is checked before reach(), so a bad word is refused before the instrument is
    // asked anything. The duplicate search looks only at earlier words: for "cpm cps cpm" it
    // passes at index 0 and 1, then at index 2 finds the cpm at 0.
    for (std::size_t i = 0; i < what.size(); ++i) {
        const std::string& w = what[i];
        if (w != "cpm" && w != "cps" && w != "volts") {
            throw Refused{"unknown quantity '" + w + "' (cpm, cps or volts)"};
        }
        // The JSON object holds one key for each; a second reading would have nowhere to go.
        if (std::find(what.begin(), what.begin() + static_cast<long>(i), w) !=
            what.begin() + static_cast<long>(i)) {
            throw Refused{w + " is named twice; name each quantity once"};
        }
    }
    // Owned here until the function ends, so it is released on a normal return and when a reading
    // throws.
    const std::unique_ptr<Access> a = reach(inv);
    std::string text;
    std::string json;
    for (const std::string& w : what) {
        std::string value;
        std::string key;
        if (w == "cpm") {
            value = std::to_string(a->countsPerMinute());
            key = "cpm";
        } else if (w == "cps") {
            value = std::to_string(a->countsPerSecond());
            // The check above leaves volts as the one word that can get here. Its JSON key differs
            // from the word typed.
            key = "cps";
        } else {
            value = decimal(a->batteryVolts(), 1);
            key = "battery_volts";
        }
        text += value + "\n";
        json += std::string(json.empty() ? "" : ", ") + "\"" + key + "\": " + value;
    }
    // Printed once, after the last reading, so an exception halfway leaves no partial result.
    // Values go into the JSON unquoted, as numbers.
    emit(inv.json ? "{" + json + "}\n" : text);
    return kExit_Done;
}

}  // namespace

const CommandDefinition kRead_Command{
    "read",
    "[cpm|cps|volts]...",
    "one reading of each (default cpm), one per line",
    "One reading of each quantity named (default cpm), one per line, in the order given;\n"
    "each may be named once.\n",
    "One reading of each (default cpm), one per line, in the order given; each may be named "
    "once.\n",
    {},
    {{"cpm", nullptr}, {"cps", nullptr}, {"volts", nullptr}},
    true,
    true,
    runRead,
    {},
};

}  // namespace Kalmo
