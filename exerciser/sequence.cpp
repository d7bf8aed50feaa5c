/*
 * Drives one opened device through a fixed script, printing a transcript and stopping for the
 * operator before most steps. The driver's error code holds only the latest operation's outcome,
 * so a checked step looks at it straight after its call, before the next exchange. Failures are
 * printed and counted by the console helpers, and the walk carries on. The configuration part
 * edits the driver's copy of the settings, writes it out, then reads it back to show what was
 * kept.
 */
#include "sequence.h"

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "console.h"

namespace {

const char kDate[] = "030513";
const char kTime[] = "171730";
// Must stay a multiple of kDump_Values_Per_Line: dumpHistory prints only full lines, so a
// remainder would be dropped.
const std::uint32_t kHistory_Dump_Length = 256;
const std::uint32_t kHistory_Lead = 16;
const int kDump_Values_Per_Line = 16;
const int kCps_Samples = 5;
const int kHeartbeat_Reads = 10;

void announce(const std::string& text) {
    Display_message(text);
}

bool failed(const KalmoLab::KalmoTesk& driver) {
    return driver.getErrorCode() != KalmoLab::eNo_Problem;
}

// Without this, a failed step leaves zeros or stale values that read like the instrument's own.
void reportFailure(const KalmoLab::KalmoTesk& driver) {
    // Display_error prints a line even for a success code, so the check keeps successful steps out
    // of the transcript.
    if (failed(driver)) {
        Display_error(driver);
    }
}

// Numbers go through a fresh stream, so every one starts in decimal whatever came before.
template <typename T>
std::string text(const T& value) {
    std::ostringstream line;
    line << value;
    return line.str();
}

template <typename T>
void showResult(const T& value) {
    Display_result(text(value));
}

// The value must come from the driver's latest operation, because the error code read here decides
// whether it is shown or dropped.
template <typename T>
void showResultOrError(const KalmoLab::KalmoTesk& driver, const T& value) {
    if (failed(driver)) {
        Display_error(driver);
    } else {
        showResult(value);
    }
}

// Reads a little before the current save position so the newest logged data is in view.
std::uint32_t historyStart(std::uint32_t dataSaveAddress) {
    // Subtracting from a smaller address would wrap round to a huge unsigned one, so 8 stays 8,
    // while 256 gives 240.
    return dataSaveAddress < kHistory_Lead ? dataSaveAddress : dataSaveAddress - kHistory_Lead;
}

void dumpHistory(KalmoLab::KalmoTesk& driver, std::uint32_t start) {
    const unsigned char* data = driver.getHistoryData(start, kHistory_Dump_Length);
    std::ostringstream line;
    line << std::hex;
    for (std::uint32_t i = 0; i < kHistory_Dump_Length; ++i) {
        // The cast makes the stream print a number; an unsigned char would come out as a
        // character.
        line << static_cast<unsigned>(data[i]) << " ";
        if ((i + 1) % kDump_Values_Per_Line == 0) {
            Display_message(line.str());
            // Empties the text but keeps the hex setting for the next line.
            line.str("");
        }
    }
    reportFailure(driver);
}

void showSaveDataType(KalmoLab::KalmoTesk& driver) {
    announce("saveDataType= " + text(static_cast<int>(driver.getSaveDataType())));
}

void showDataSaveAddress(KalmoLab::KalmoTesk& driver) {
    std::ostringstream address;
    address << std::hex << driver.getDataSaveAddress();
    announce("dataSaveAddress= " + address.str());
}

}  // namespace

void runSequence(KalmoLab::KalmoTesk& driver) {
    const std::string date = kDate;
    const std::string time = kTime;
    announce("date: " + date);
    driver.setDate(date);
    reportFailure(driver);
    announce("time: " + time);
    driver.setTime(time);
    reportFailure(driver);

    announce("get version");
    std::string version = driver.getVersion();
    showResultOrError(driver, version);

    announce("get serial number");
    mypause();
    std::string serial = driver.getSerialNumber();
    showResultOrError(driver, serial);

    announce("get CPM");
    mypause();
    std::uint16_t cpm = driver.getCPM();
    showResultOrError(driver, cpm);

    announce("get 5 samples of CPS");
    mypause();
    for (int i = 0; i < kCps_Samples; ++i) {
        std::uint16_t cps = driver.getCPS();
        if (failed(driver)) {
            Display_error(driver);
        } else {
            // Samples are listed one per line, without the empty line of a result.
            Display_message(text(cps));
        }
        // Runs after a failed sample too, so the spacing stays at one second or more.
        mysleep(1);
    }

    announce("get battery voltage");
    mypause();
    float volts = driver.getBatteryVoltage();
    if (failed(driver)) {
        Display_error(driver);
    } else {
        std::ostringstream line;
        // One decimal is always shown: 4 gives "4.0V".
        line << std::fixed << std::setprecision(1) << volts << "V";
        showResult(line.str());
    }

    announce("Turning on auto-CPS data");
    mypause();
    driver.turnOnCPS();
    // Gives the instrument time to send its first record.
    mysleep(1);
    for (int j = 0; j < kHeartbeat_Reads; ++j) {
        std::uint16_t count = driver.getAutoCPS();
        if (failed(driver)) {
            Display_error(driver);
        } else {
            Display_message("s=" + text(j) + " " + text(count));
        }
        mysleep(1);
    }

    announce("turning off CPS");
    // Stops the unrequested records before the history request, whose reply would otherwise share
    // the line with them.
    driver.turnOffCPS();
    reportFailure(driver);

    announce("get history");
    mypause();
    // Both dumps look at the same place, so the second shows what the rewrite left there.
    const std::uint32_t start = historyStart(driver.getDataSaveAddress());
    // Start is computed before the save address is reset below; computing it again for the second
    // dump would move the view.
    dumpHistory(driver, start);

    announce("test writing configuration data");
    announce("Manually set the save data to counts per hour");
    mypause();
    // Picks up the type the operator has just set by hand, replacing the copy read earlier.
    driver.getConfigurationData();
    reportFailure(driver);
    showSaveDataType(driver);
    showDataSaveAddress(driver);
    const KalmoLab::saveDataType_t newType = KalmoLab::eSave_CPM;
    announce("set saveDatatype= " + text(static_cast<int>(newType)));
    mypause();
    driver.setSaveDataType(newType);
    showSaveDataType(driver);

    announce("reset DataSaveAddress");
    mypause();
    driver.resetDataSaveAddress();
    showDataSaveAddress(driver);

    announce("update configuration- this will take about a minute");
    mypause();
    driver.updateConfigurationData();
    reportFailure(driver);

    announce("get configuration");
    mypause();
    // Replaces the edited copy, so a successful read shows the instrument's values and not merely
    // those set above.
    driver.getConfigurationData();
    reportFailure(driver);
    showSaveDataType(driver);

    announce("get dataSaveAddress");
    showDataSaveAddress(driver);

    announce("get history");
    mypause();
    dumpHistory(driver, start);

    announce("turn off Kalmo Tesk");
    mypause();
    // Comes last because an instrument that is off answers no further requests.
    driver.turnOffPower();
}
