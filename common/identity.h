// What the instrument is: its identity and settings, read with the heartbeat off and the line
// quiet, as info shows them and kalmod reports them.
#ifndef KALMO_IDENTITY_H
#define KALMO_IDENTITY_H

#include <cstdint>
#include <string>

#include "configuration.h"
#include "device.h"

namespace Kalmo {

struct Identity {
    std::string version;
    bool firmwareCurrent = true;
    std::string serial;
    double batteryVolts = 0;  // to the tenth the instrument reports
    int saveType = 0;
    std::uint32_t dataSaveAddress = 0;
    // The configuration memory the two above were read from; all zero when the identity came
    // through kalmod, whose status does not carry it.
    Image image{};
};

// Version, serial number, battery and configuration, each checked; throws Failure naming the
// step that failed.
Identity readIdentity(Instrument& s);

}  // namespace Kalmo

#endif
