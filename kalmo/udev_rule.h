// The udev rule for one USB serial adapter, as plain functions of its attributes (no sysfs here),
// so that the text can be tested without the hardware.
#ifndef KALMO_UDEV_RULE_H
#define KALMO_UDEV_RULE_H

#include <string>

namespace Kalmo {

struct UsbAdapter {
    std::string vendor;   // idVendor, "0403"
    std::string product;  // idProduct, "6001"
    std::string serial;   // serial, "A1B2C3"
};

// The unit-name form of an absolute path, as `systemd-escape --path` writes it:
// "/dev/kalmotesk-A1" -> "dev-kalmotesk\x2dA1", "/dev/kalmotesk_A1" -> "dev-kalmotesk_A1".
std::string systemdEscapePath(const std::string& path);

// Why no rule can be made for the adapter (no serial, or one a rule cannot hold as it is);
// empty when one can.
std::string udevRuleProblem(const UsbAdapter& adapter);

// The rule's own file in /etc/udev/rules.d, one an adapter: "70-kalmotesk-A1B2C3.rules".
std::string udevRuleFileName(const UsbAdapter& adapter);

// The rule's text: a comment with how to install it, then the one rule line.
std::string udevRule(const UsbAdapter& adapter);

}  // namespace Kalmo

#endif
