// info: what the instrument is.
#include "access.h"
#include "commands.h"
#include "output.h"

namespace Kalmo {

namespace {

// All values come from a single identity() call, so one output never mixes two answers.
int runInfo(const Invocation& inv) {
    // The access object is gone after this statement, but the Identity is held by value, so the
    // references below stay valid.
    const Identity id = reach(inv)->identity();
    const std::string& version = id.version;
    const bool current = id.firmwareCurrent;
    const std::string& serial = id.serial;
    const double volts = id.batteryVolts;
    const int saveType = id.saveType;
    const std::uint32_t address = id.dataSaveAddress;

    std::string out;
    // In JSON the address is a plain decimal number, in the text form it goes through hexAddress.
    // What saveTypeJson returns is inserted as it is, so it must already be valid JSON, quotes
    // included.
    if (inv.json) {
        out = "{\"version\": " + jsonString(version) +
              ", \"firmware_current\": " + (current ? "true" : "false") +
              ", \"serial\": " + jsonString(serial) + ", \"battery_volts\": " + decimal(volts, 1) +
              ", \"save_type\": " + saveTypeJson(saveType) +
              ", \"data_save_address\": " + std::to_string(address) + "}\n";
    } else {
        out = "version:           " + version + "\n" +
              "firmware:          " + (current ? "current" : "older than 2.23") + "\n" +
              "serial number:     " + serial + "\n" + "battery:           " + decimal(volts, 1) +
              " V\n" + "save data type:    " + saveTypeName(saveType) + "\n" +
              "data-save address: " + hexAddress(address) + "\n";
    }
    // The text is built in full first, so an exception on the way leaves no partial output.
    emit(out);
    return kExit_Done;
}

}  // namespace

// The description is given twice, for two help forms, and both need the same edit.
const CommandDefinition kInfo_Command{
    "info",
    "",
    "version, firmware, serial number, battery, logging",
    "Version text, whether the firmware is current (2.23 or later), serial number, battery\n"
    "volts, save data type (off, cps, cpm, cph, or its number) and data-save address.\n",
    "Version text, whether the firmware is current (2.23 or later), serial number, battery volts,\n"
    "save data type (off, cps, cpm, cph, or its number) and data-save address.\n",
    {},
    {},
    true,
    true,
    runInfo,
    {},
};

}  // namespace Kalmo
