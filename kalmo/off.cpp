// off: switching the instrument off.
#include "commands.h"
#include "device.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

int runOff(const Invocation& inv) {
    Instrument s(chooseDevice(inv.device, inv.command));
    s.driver().turnOffPower();
    s.check("switching the instrument off");
    return kExit_Done;
}

}  // namespace

const CommandSpec kOff_Command{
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
