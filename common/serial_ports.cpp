/*
 * Lists USB serial ports and reads their attributes from sysfs alone. Both public functions
 * resolve a path to its real device first, because usbDirOf looks under /sys/class/tty by the last
 * path component only. From there it climbs to the directory holding the USB ids, and firstLineOf
 * reads the values.
 */
#include "serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace Kalmo {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty attribute.
std::string firstLineOf(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device is the nearest ancestor of the tty's device directory that has idVendor.
fs::path usbDirOf(const std::string& devicePath) {
    std::error_code ec;
    const std::string name = fs::path(devicePath).filename().string();
    // The "device" entry is a symbolic link; only its resolved path has parents that are the real
    // device tree.
    fs::path dir = fs::canonical(fs::path("/sys/class/tty") / name / "device", ec);
    if (ec) {
        return {};
    }
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            return dir;
        }
    }
    return {};
}

std::string usbIdOf(const std::string& devicePath) {
    const fs::path dir = usbDirOf(devicePath);
    return dir.empty() ? "" : firstLineOf(dir / "idVendor") + ":" + firstLineOf(dir / "idProduct");
}

}  // namespace

std::vector<Port> findPorts() {
    std::vector<Port> ports;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/dev/serial/by-id", ec)) {
        std::error_code resolve;
        const fs::path target = fs::canonical(e.path(), resolve);
        // A link whose target is gone is skipped.
        if (!resolve) {
            ports.push_back({target.string(), e.path().string(), ""});
        }
    }
    // Also reached when by-id exists but none of its links resolved.
    if (ports.empty()) {
        for (const fs::directory_entry& e : fs::directory_iterator("/dev", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
                ports.push_back({e.path().string(), "", ""});
            }
        }
    }
    for (Port& p : ports) {
        p.usbId = usbIdOf(p.path);
    }
    // Plain text order: /dev/ttyUSB10 comes before /dev/ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const Port& a, const Port& b) { return a.path < b.path; });
    return ports;
}

std::string usbAttribute(const std::string& devicePath, const std::string& name) {
    std::error_code ec;
    const fs::path dir = usbDirOf(fs::canonical(devicePath, ec).string());
    return dir.empty() || ec ? "" : firstLineOf(dir / name);
}

}  // namespace Kalmo
