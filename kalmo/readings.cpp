// info and read: what the instrument is and what it counts now.
#include <algorithm>

#include "commands.h"
#include "device.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

int runInfo(const Invocation& inv) {
    // Refused before the Instrument is constructed, so a stray argument costs no contact with the
    // device.
    if (!inv.args.empty()) {
        throw UsageError{"info takes no arguments, not '" + inv.args[0] + "'", "info"};
    }
    Instrument s(inv);
    KalmoTesk& t = s.driver();
    const std::string version = t.getVersion();
    // Each query is followed at once by a check that names it, so that a failure is reported
    // against the right step. A new query needs its own check before the next one starts.
    s.check("reading the version");
    // Asked only after the version has been read and checked.
    const bool current = !s.olderFirmware();
    const std::string serial = t.getSerialNumber();
    s.check("reading the serial number");
    const float volts = t.getBatteryVoltage();
    s.check("reading the battery voltage");
    // The configuration is fetched and checked first; the save type and the data-save address are
    // read after it, with no check of their own, so this order must stay.
    t.getConfigurationData();
    s.check("reading the configuration");
    const int saveType = static_cast<int>(t.getSaveDataType());
    const std::uint32_t address = t.getDataSaveAddress();

    std::string out;
    // The two forms differ in more than layout: the address is a plain decimal number in JSON,
    // which has no hexadecimal literals, and goes through hexAddress in the text.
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
    emit(out);
    return kExit_Done;
}

int runRead(const Invocation& inv) {
    // A copy, because the default quantity may have to be added and the invocation is const.
    std::vector<std::string> what = inv.args;
    if (what.empty()) {
        what.push_back("cpm");
    }
    // All words are checked before the Instrument is constructed. For "volts volts", index 0 has
    // nothing before it to search, and index 1 finds the first volts and is refused.
    for (std::size_t i = 0; i < what.size(); ++i) {
        const std::string& w = what[i];
        if (w != "cpm" && w != "cps" && w != "volts") {
            throw UsageError{"read: unknown quantity '" + w + "' (cpm, cps or volts)", "read"};
        }
        // The JSON object holds one key for each; a second reading would have nowhere to go.
        if (std::find(what.begin(), what.begin() + static_cast<long>(i), w) !=
            what.begin() + static_cast<long>(i)) {
            throw UsageError{"read: " + w + " is named twice; name each quantity once", "read"};
        }
    }
    Instrument s(inv);
    KalmoTesk& t = s.driver();
    std::string text;
    std::string json;
    for (const std::string& w : what) {
        std::string value;
        std::string key;
        if (w == "cpm") {
            // The value is converted before the check, but it joins the results only after the
            // check has returned.
            value = std::to_string(t.getCPM());
            s.check("reading the counts per minute");
            key = "cpm";
        } else if (w == "cps") {
            value = std::to_string(t.getCPS());
            s.check("reading the counts per second");
            key = "cps";
        } else {
            value = decimal(t.getBatteryVoltage(), 1);
            s.check("reading the battery voltage");
            key = "battery_volts";
        }
        text += value + "\n";
        json += std::string(json.empty() ? "" : ", ") + "\"" + key + "\": " + value;
    }
    // Text and JSON were built side by side from the same strings, so both forms show the same
    // digits in the order the words were given.
    emit(inv.json ? "{" + json + "}\n" : text);
    return kExit_Done;
}

}  // namespace Kalmo
