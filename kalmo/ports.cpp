// ports: the serial ports that look like USB adapters.
#include "commands.h"
#include "output.h"
#include "serial_ports.h"

namespace Kalmo {

namespace {

int runPorts(const Invocation& inv) {
    const std::vector<Port> ports = findPorts();
    std::string out;
    // Both by_id and usb_id become null when unknown, so an empty string is never printed for
    // them. With no ports the loop adds nothing and the result is "[]", still a valid array.
    if (inv.json) {
        out = "[";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const Port& p = ports[i];
            out += std::string(i ? ", " : "") + "{\"path\": " + jsonString(p.path) +
                   ", \"by_id\": " + (p.byId.empty() ? "null" : jsonString(p.byId)) +
                   ", \"usb_id\": " + (p.usbId.empty() ? "null" : jsonString(p.usbId)) + "}";
        }
        out += "]\n";
    } else {
        // A dash stands in for an unknown name, so each line keeps three fields, two spaces apart.
        for (const Port& p : ports) {
            out += p.path + "  " + (p.byId.empty() ? "-" : p.byId) + "  " +
                   (p.usbId.empty() ? "-" : p.usbId) + "\n";
        }
    }
    emit(out);
    // Finding no port is a normal answer, not a failure: the text form is then empty and the
    // status is still 0.
    return kExit_Done;
}

}  // namespace

const CommandDefinition kPorts_Command{
    "ports",
    "",
    "the serial ports that look like USB adapters",
    "Lists the serial ports that look like USB adapters: path, /dev/serial/by-id name and USB\n"
    "vendor:product where the system knows them. Opens no device.\n",
    "The serial ports that look like USB adapters: path, by-id name, USB vendor:product. Opens no\n"
    "device.\n",
    {},
    {},
    true,
    false,
    runPorts,
    {},
};

}  // namespace Kalmo
