// The serial ports that look like USB adapters, as the system names them. Opens no device.
#ifndef KALMO_SERIAL_PORTS_H
#define KALMO_SERIAL_PORTS_H

#include <string>
#include <vector>

namespace Kalmo {

struct Port {
    std::string path;   // /dev/ttyUSB0
    std::string byId;   // /dev/serial/by-id/usb-..., empty when the system gives none
    std::string usbId;  // vendor:product in hexadecimal, empty when unknown
};

// /dev/serial/by-id/* when there are any (each resolved to its device), else /dev/ttyUSB* and
// /dev/ttyACM*; sorted by path.
std::vector<Port> findPorts();

// An attribute of the USB device that `devicePath` (or the link it is) belongs to, as sysfs
// gives it ("idVendor", "serial"); empty when it is no USB device or has no such attribute.
std::string usbAttribute(const std::string& devicePath, const std::string& name);

}  // namespace Kalmo

#endif
