// off: switching the instrument off.
#include "access.h"
#include "commands.h"

namespace Kalmo {

namespace {

// Switches the instrument off through whichever access reach gives; a failure leaves as an
// exception, so kExit_Done means that powerOff returned.
int runOff(const Invocation& inv) {
    reach(inv)->powerOff();
    return kExit_Done;
}

}  // namespace

const CommandDefinition kOff_Command{
    "off",
    "",
    "switch the instrument off",
    "Switches the instrument off.\n",
    "Switches the instrument off.\n",
    {},
    {},
    false,
    true,
    runOff,
    {},
};

}  // namespace Kalmo
