// key: pressing a soft key.
#include "access.h"
#include "commands.h"

namespace Kalmo {

namespace {

// Checks for exactly one word, one character from 0 to 3, before reach opens the device, so a bad
// key number ends as a Refused with nothing sent.
int runKey(const Invocation& inv) {
    if (inv.words.size() != 1) {
        throw Refused{"give one key number, 0 to 3"};
    }
    const std::string& k = inv.words[0];
    if (k.size() != 1 || k[0] < '0' || k[0] > '3') {
        throw Refused{"'" + k + "' is not a key (0, 1, 2 or 3)"};
    }
    // The check above leaves one digit, so the subtraction gives its value: '2' - '0' is 2.
    reach(inv)->pressKey(k[0] - '0');
    return kExit_Done;
}

}  // namespace

const CommandDefinition kKey_Command{
    "key",
    "0|1|2|3",
    "press a soft key",
    "Presses one of the instrument's soft keys.\n",
    "Presses a soft key.\n",
    {},
    {{"0", nullptr}, {"1", nullptr}, {"2", nullptr}, {"3", nullptr}},
    false,
    true,
    runKey,
    {},
};

}  // namespace Kalmo
