// udev-rule: a udev rule that names the adapter for good and starts kalmod when it is plugged in.
#include "udev_rule.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "output.h"
#include "serial_ports.h"

namespace Kalmo {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes from 0x80 up
// are refused whether char is signed or not. Both the path escaping and the check of the serial
// number rest on it.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The serial's '-' as '_': systemd-escape writes '-' as \x2d, a backslash that SYSTEMD_WANTS
// would lose between udev and systemd; this name is the unit's instance with nothing escaped.
std::string stableName(const UsbAdapter& adapter) {
    // Serial "A1-B2" gives "kalmotesk_A1_B2". Once udevRuleProblem has passed the serial, what
    // remains is letters, digits, '.' and '_', which systemdEscapePath leaves as they are at this
    // place in the path.
    std::string name = "kalmotesk_" + adapter.serial;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Built from the same name as the rule's SYMLINK, so the instance always stands for the link the
// rule creates: "A1-B2" gives "kalmod@dev-kalmotesk_A1_B2.service".
std::string unitFor(const UsbAdapter& adapter) {
    return "kalmod@" + systemdEscapePath("/dev/" + stableName(adapter)) + ".service";
}

// A PORT argument or -d decides; the search runs only when neither is given. Refused is for what
// the user can put right on the command line and ends as a usage error, status 2, while finding no
// port is a Failure with status 1.
std::string choosePort(const Invocation& inv) {
    if (inv.words.size() > 1) {
        throw Refused{"give one port, not " + std::to_string(inv.words.size())};
    }
    if (!inv.words.empty() && !inv.device.empty()) {
        throw Refused{"name the port once: as PORT or with -d"};
    }
    if (!inv.words.empty()) {
        return inv.words[0];
    }
    if (!inv.device.empty()) {
        return inv.device;
    }
    const std::vector<Port> ports = findPorts();
    if (ports.empty()) {
        throw Failure{kExit_Failed,
                      "udev-rule: no USB serial port found; plug the adapter in, or name its port"};
    }
    // Picking one of several could print a rule for the wrong adapter, so they are listed instead,
    // by their by-id name where there is one.
    if (ports.size() > 1) {
        std::string names;
        for (const Port& p : ports) {
            names += " " + (p.byId.empty() ? p.path : p.byId);
        }
        throw Refused{"several USB serial ports, name one of them:" + names};
    }
    return ports[0].path;
}

int runUdevRule(const Invocation& inv) {
    const std::string port = choosePort(inv);
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing and gets the
    // message below, instead of an exception that main does not catch.
    if (!std::filesystem::exists(port, ec)) {
        throw Failure{kExit_Failed, "udev-rule: there is no port " + port +
                                        "; 'kalmo ports' lists the USB serial ports"};
    }
    const UsbAdapter adapter{usbAttribute(port, "idVendor"), usbAttribute(port, "idProduct"),
                             usbAttribute(port, "serial")};
    // No vendor or product is taken to mean that the port is not USB. A missing serial is left to
    // udevRuleProblem, which has its own message for it.
    if (adapter.vendor.empty() || adapter.product.empty()) {
        throw Failure{kExit_Failed, "udev-rule: " + port +
                                        " is not a USB device, so no rule can tell it by its "
                                        "vendor, product and serial; 'kalmo ports' lists those "
                                        "that are"};
    }
    // Has to come before any text is made: udevRule and udevRuleFileName paste the serial in as it
    // is.
    if (const std::string problem = udevRuleProblem(adapter); !problem.empty()) {
        throw Failure{kExit_Failed, "udev-rule: " + port + ": " + problem};
    }
    // Both outputs come after the same checks, so --file-name fails whenever the rule itself
    // would. The rule ends with its own newline; the file name gets one here.
    emit(inv.given("file-name") ? udevRuleFileName(adapter) + "\n" : udevRule(adapter));
    return kExit_Done;
}

}  // namespace

// Works in two passes, first tidying the slashes, then escaping: "/dev//ttyUSB0/" becomes
// "dev/ttyUSB0", then "dev-ttyUSB0".
std::string systemdEscapePath(const std::string& path) {
    std::string simple;
    for (char c : path) {
        // Drops leading slashes and all but the first of a run, so at most one is left at the end
        // for the loop below.
        if (c != '/' || (!simple.empty() && simple.back() != '/')) {
            simple += c;
        }
    }
    while (!simple.empty() && simple.back() == '/') {
        simple.pop_back();
    }
    // The root directory, and an empty path too, have nothing left by now; systemd's name for the
    // root is a lone "-".
    if (simple.empty()) {
        return "-";
    }
    std::string escaped;
    for (std::size_t i = 0; i < simple.size(); ++i) {
        const char c = simple[i];
        if (c == '/') {
            // As '-' now stands for a slash, a real '-' must take the hex branch, or "a/b" and
            // "a-b" would give the same name.
            escaped += '-';
        } else if (plain(c) || c == ':' || c == '_' || (c == '.' && i > 0)) {
            escaped += c;
        } else {
            char hex[8];
            // Four characters and the final zero fit in the buffer. Without the cast, a byte from
            // 0x80 up would be sign-extended where char is signed and print as more than two
            // digits.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            escaped += hex;
        }
    }
    return escaped;
}

// Gives only the reason; runUdevRule puts the command and the port in front of it.
std::string udevRuleProblem(const UsbAdapter& adapter) {
    if (adapter.serial.empty()) {
        return "the adapter reports no serial number, so a rule could not tell it from another "
               "of its kind";
    }
    for (char c : adapter.serial) {
        // udev would read * ? [ | as a pattern and " as the end of the value.
        if (!plain(c) && c != '.' && c != '_' && c != '-') {
            return "its serial number '" + adapter.serial +
                   "' holds characters other than letters, digits, '.', '_' and '-', which a "
                   "rule would read as a pattern";
        }
    }
    return "";
}

// Keeps the serial's '-', unlike the link's name: "A1-B2" gives "70-kalmotesk-A1-B2.rules".
std::string udevRuleFileName(const UsbAdapter& adapter) {
    return "70-kalmotesk-" + adapter.serial + ".rules";
}

std::string udevRule(const UsbAdapter& adapter) {
    const std::string name = stableName(adapter);
    const std::string unit = unitFor(adapter);
    // The match must stay on one line, as a newline ends a udev rule. ATTRS also looks at the
    // parents of the tty, where the USB attributes are found, and the systemd tag is what makes
    // systemd take notice of the device and so of SYSTEMD_WANTS.
    return "# The adapter " + adapter.vendor + ":" + adapter.product + " with serial " +
           adapter.serial + " as /dev/" + name + ", served by " + unit + "\n" +
           "# while it is plugged in. Install it, then plug the adapter in again:\n" +
           "#   kalmo udev-rule PORT | sudo tee /etc/udev/rules.d/" + udevRuleFileName(adapter) +
           "\n" + "#   sudo udevadm control --reload\n" +
           "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + adapter.vendor + "\", ATTRS{idProduct}==\"" +
           adapter.product + "\", ATTRS{serial}==\"" + adapter.serial + "\", SYMLINK+=\"" + name +
           "\", GROUP=\"dialout\", MODE=\"0660\", TAG+=\"systemd\", ENV{SYSTEMD_WANTS}+=\"" + unit +
           "\"\n";
}

// The fields are positional, so their order matters. The description is held twice, as plain text
// and as roff, and a change to one belongs in the other; the roff one is copied into the page
// unescaped and must end with a newline.
const CommandDefinition kUdev_Rule_Command{
    "udev-rule",
    "[PORT]",
    "print a udev rule that names the adapter and starts kalmod for it",
    "Prints a udev rule for the USB serial adapter at PORT (or -d PORT; else the only one, as\n"
    "'kalmo ports' lists them): it matches the adapter's USB vendor, product and serial\n"
    "number, links it as /dev/kalmotesk_SERIAL (group dialout, mode 0660; a '-' in the serial\n"
    "number as '_', so that the name needs no escaping) and starts\n"
    "kalmod@dev-kalmotesk_SERIAL.service when it is plugged in. A rule file for each adapter,\n"
    "70-kalmotesk-SERIAL.rules, as --file-name prints:\n"
    "  kalmo udev-rule PORT | sudo tee \"/etc/udev/rules.d/$(kalmo udev-rule --file-name PORT)\"\n"
    "Opens no device. Refused with status 1 when PORT is not a USB device, the adapter has no\n"
    "serial number, or no port is found.\n",
    "Prints a udev rule for the USB serial adapter at\n"
    ".I PORT\n"
    "(or\n"
    ".B \\-d\n"
    ".IR PORT ;\n"
    "else the only one that\n"
    ".B kalmo ports\n"
    "lists): it matches the adapter's USB vendor, product and serial number, links it as\n"
    ".BI /dev/kalmotesk_ SERIAL\n"
    "(group dialout, mode 0660; a '\\-' in the serial number as '_', so that the name needs no\n"
    "escaping) and starts\n"
    ".BR kalmod (8)\n"
    "through the unit\n"
    ".BI kalmod@dev\\-kalmotesk_ SERIAL .service\n"
    "when it is plugged in. Each adapter's rule goes in a file of its own,\n"
    ".BI 70\\-kalmotesk\\- SERIAL .rules\n"
    "in\n"
    ".IR /etc/udev/rules.d ,\n"
    "the name that\n"
    ".B \\-\\-file\\-name\n"
    "prints. Opens no device. Status 1 when\n"
    ".I PORT\n"
    "is not a USB device, the adapter has no serial number, or no port is found.\n",
    {{"file-name", 0, nullptr, "print only the name of the rule's file, 70-kalmotesk-SERIAL.rules",
      nullptr}},
    {},
    false,
    false,
    runUdevRule,
    {},
};

}  // namespace Kalmo
