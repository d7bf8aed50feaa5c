/*
 * Reads the instrument's identity one exchange at a time, checking each before the next because
 * the check looks at the last operation only. Save type and address are decoded from the same
 * image that is returned.
 */
#include "identity.h"

#include <cmath>

namespace Kalmo {

Identity readIdentity(Instrument& s) {
    KalmoLab::QuickKalmoTesk& t = s.driver();
    Identity id;
    id.version = t.getVersion();
    s.check("reading the version");
    id.firmwareCurrent = !s.olderFirmware();
    id.serial = t.getSerialNumber();
    s.check("reading the serial number");
    // The float of tenths, back to the tenth it stands for.
    id.batteryVolts = std::round(t.getBatteryVoltage() * 10.0) / 10.0;
    s.check("reading the battery voltage");
    t.readConfigurationImage(id.image);
    s.check("reading the configuration");
    id.saveType = imageSaveType(id.image);
    id.dataSaveAddress = imageAddress(id.image);
    return id;
}

}  // namespace Kalmo
