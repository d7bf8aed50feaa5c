// The exerciser's walk driven against a scripted driver: the exact transcript, the order of the
// operator's pauses, the driver calls and the one-second waits, which failures are reported, and
// where history is read. The waits are recorded in the event log instead of slept.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KalmoTesk.h"
#include "console.h"
#include "exerciser_console_capture.h"
#include "exerciser_scripted_driver.h"
#include "sequence.h"
#include "test_support.h"

namespace {

using TestSupport::repeat;

const std::string kPause = "Paused: to continue, press ENTER.. ";

const std::string kZeroLine = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";

const std::string kSleep = "sleep 1";

// Where the walk's waits are noted; a plain function is all the console's seam takes.
std::vector<std::string>* sleepLog = nullptr;

void recordSleep(unsigned seconds) {
    if (sleepLog != nullptr) {
        sleepLog->push_back("sleep " + std::to_string(seconds));
    }
}

// Every byte value once, in order, so the dump shows 0, a and ff and no leading zeros.
std::vector<unsigned char> everyByteValue() {
    std::vector<unsigned char> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    return bytes;
}

const std::string kEveryByteDump =
    "0 1 2 3 4 5 6 7 8 9 a b c d e f \n"
    "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f \n"
    "20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f \n"
    "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f \n"
    "40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f \n"
    "50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f \n"
    "60 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f \n"
    "70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f \n"
    "80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f \n"
    "90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d 9e 9f \n"
    "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af \n"
    "b0 b1 b2 b3 b4 b5 b6 b7 b8 b9 ba bb bc bd be bf \n"
    "c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf \n"
    "d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 da db dc dd de df \n"
    "e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef \n"
    "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n";

// The calls, ENTER presses and waits of one walk; they do not depend on what the instrument
// answers. A second follows each CPS sample, the heartbeat's switch-on and each heartbeat read.
std::vector<std::string> expectedEvents(const std::string& historyStart) {
    const std::string historyRead = "getHistoryData " + historyStart + " 256";
    std::vector<std::string> events = {"setDate 030513",  "setTime 171730", "getVersion", "ENTER",
                                       "getSerialNumber", "ENTER",          "getCPM",     "ENTER"};
    for (int i = 0; i < 5; ++i) {
        events.push_back("getCPS");
        events.push_back(kSleep);
    }
    events.insert(events.end(), {"ENTER", "getBatteryVoltage", "ENTER", "turnOnCPS", kSleep});
    for (int j = 0; j < 10; ++j) {
        events.push_back("getAutoCPS");
        events.push_back(kSleep);
    }
    const std::vector<std::string> rest = {"turnOffCPS",
                                           "ENTER",
                                           "getDataSaveAddress",
                                           historyRead,
                                           "ENTER",
                                           "getConfigurationData",
                                           "getSaveDataType",
                                           "getDataSaveAddress",
                                           "ENTER",
                                           "setSaveDataType 2",
                                           "getSaveDataType",
                                           "ENTER",
                                           "resetDataSaveAddress",
                                           "getDataSaveAddress",
                                           "ENTER",
                                           "updateConfigurationData",
                                           "ENTER",
                                           "getConfigurationData",
                                           "getSaveDataType",
                                           "getDataSaveAddress",
                                           "ENTER",
                                           historyRead,
                                           "ENTER",
                                           "turnOffPower"};
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

// What lies between the first `from` at or after `pos` and the next `to`.
std::string between(const std::string& text, const std::string& from, const std::string& to,
                    std::size_t pos = 0) {
    std::size_t begin = text.find(from, pos);
    if (begin == std::string::npos) {
        return "<no \"" + from + "\">";
    }
    begin += from.size();
    std::size_t end = text.find(to, begin);
    if (end == std::string::npos) {
        return "<no \"" + to + "\" after \"" + from + "\">";
    }
    return text.substr(begin, end - begin);
}

// What each step of the walk prints after its announcement (and the pause, where it has one).
struct StepOutput {
    std::string date, time, version, serial, cpm, cps, volts, heartbeat, heartbeatOff, history;
    std::string configuration;  // the read's outcome, then the type and address it gave
    std::string typeSet, addressReset, update;
    std::string readBackType, readBackAddress, secondHistory;
};

// The walk's steps in order: the announcement, whether the operator is asked to press ENTER, and
// what the step printed (none for the last: the instrument is off).
struct Step {
    const char* announcement;
    bool pauses;
    std::string StepOutput::*printed;
};

const Step kSteps[] = {
    {"date: 030513\n", false, &StepOutput::date},
    {"time: 171730\n", false, &StepOutput::time},
    {"get version\n", false, &StepOutput::version},
    {"get serial number\n", true, &StepOutput::serial},
    {"get CPM\n", true, &StepOutput::cpm},
    {"get 5 samples of CPS\n", true, &StepOutput::cps},
    {"get battery voltage\n", true, &StepOutput::volts},
    {"Turning on auto-CPS data\n", true, &StepOutput::heartbeat},
    {"turning off CPS\n", false, &StepOutput::heartbeatOff},
    {"get history\n", true, &StepOutput::history},
    {"test writing configuration data\nManually set the save data to counts per hour\n", true,
     &StepOutput::configuration},
    {"set saveDatatype= 2\n", true, &StepOutput::typeSet},
    {"reset DataSaveAddress\n", true, &StepOutput::addressReset},
    {"update configuration- this will take about a minute\n", true, &StepOutput::update},
    {"get configuration\n", true, &StepOutput::readBackType},
    {"get dataSaveAddress\n", false, &StepOutput::readBackAddress},
    {"get history\n", true, &StepOutput::secondHistory},
    {"turn off Kalmo Tesk\n", true, nullptr},
};

// The whole transcript: the walk's fixed announcements and pauses around what each step printed.
std::string transcriptOf(const StepOutput& printed) {
    std::string t;
    for (const Step& step : kSteps) {
        t += step.announcement;
        if (step.pauses)
            t += kPause;
        if (step.printed != nullptr)
            t += printed.*step.printed;
    }
    return t;
}

class Walk : public testing::Test {
protected:
    Walk() : realSleeper(setSleeper(recordSleep)) { sleepLog = &events; }
    ~Walk() override {
        sleepLog = nullptr;
        // The next test, or a walk of the real program, sleeps for real again.
        setSleeper(realSleeper);
    }

    void run() {
        ConsoleCapture console(&keys);
        // A base left behind by the caller must not show in any number the walk prints, and the
        // walk must leave the stream as it found it.
        std::cout << std::oct << std::showbase;
        const std::ios::fmtflags before = std::cout.flags();
        const TestSupport::Clock::time_point started = TestSupport::Clock::now();
        runSequence(driver);
        seconds = TestSupport::secondsSince(started);
        flagsAfter = std::cout.flags();
        flagsBefore = before;
        transcript = console.text();
    }

    void TearDown() override {
        EXPECT_EQ(flagsAfter, flagsBefore) << "the walk changed std::cout's format flags";
        // Sixteen real seconds would show here: every wait must go through the seam.
        EXPECT_LT(seconds, 8.0);
    }

    Sleeper realSleeper;
    std::vector<std::string> events;
    ScriptedDriver driver{events};
    EnterPresses keys{events};
    std::string transcript;
    double seconds = 0;
    std::ios::fmtflags flagsBefore{};
    std::ios::fmtflags flagsAfter{};
};

// A whole walk: how the scripted instrument answers, and what each step must print for it.
struct TranscriptCase : TestSupport::Named {
    std::function<void(ScriptedDriver& driver, StepOutput& printed)> arrange;
};

class Transcript : public Walk, public testing::WithParamInterface<TranscriptCase> {};

TEST_P(Transcript, IsExactAndTheCallsComeInTheFixedOrder) {
    StepOutput printed;
    GetParam().arrange(driver, printed);

    run();

    EXPECT_EQ(transcript, transcriptOf(printed));
    EXPECT_EQ(events, expectedEvents("0xab0c"));
}

INSTANTIATE_TEST_SUITE_P(
    Walks, Transcript,
    testing::Values(
        TranscriptCase{{"WorkingInstrument"},
                       [](ScriptedDriver& driver, StepOutput& printed) {
                           driver.historyReplies = {everyByteValue(), {0, 10, 255}};
                           // Two digits, so the printed type reads differently in any base but ten.
                           driver.saveType = static_cast<KalmoLab::saveDataType_t>(12);
                           printed.version = "KalmoTesk 4.20\n\n";
                           printed.serial = "0123456789abcd\n\n";
                           printed.cpm = "1234\n\n";
                           printed.cps = "8\n9\n10\n255\n0\n";
                           printed.volts = "4.0V\n\n";
                           printed.heartbeat =
                               "s=0 20\ns=1 21\ns=2 22\ns=3 23\ns=4 24\ns=5 25\ns=6 26\ns=7 "
                               "27\ns=8 28\ns=9 29\n";
                           printed.history = kEveryByteDump;
                           printed.configuration = "saveDataType= 12\ndataSaveAddress= ab1c\n";
                           printed.typeSet = "saveDataType= 2\n";
                           printed.addressReset = "dataSaveAddress= 10\n";
                           printed.readBackType = "saveDataType= 2\n";
                           printed.readBackAddress = "dataSaveAddress= 10\n";
                           printed.secondHistory =
                               "0 a ff 0 0 0 0 0 0 0 0 0 0 0 0 0 \n" + repeat(kZeroLine, 15);
                       }},
        // Every failure is reported right after the call that made it.
        TranscriptCase{
            {"EveryCallFails"},
            [](ScriptedDriver& driver, StepOutput& printed) {
                driver.failures = {
                    {"setDate", KalmoLab::eSet_Month},
                    {"setTime", KalmoLab::eSet_Second},
                    {"getVersion", KalmoLab::eGet_Version},
                    {"getSerialNumber", KalmoLab::eGet_Serial_Number},
                    {"getCPM", KalmoLab::eGet_CPM},
                    {"getCPS", KalmoLab::eGet_CPS},
                    {"getBatteryVoltage", KalmoLab::eGet_Battery_Voltage},
                    // Not examined: the heartbeat's first read says whether records come.
                    {"turnOnCPS", KalmoLab::eClear_USB},
                    {"getAutoCPS", KalmoLab::eGet_Auto_CPS},
                    {"turnOffCPS", KalmoLab::eClear_USB},
                    {"getHistoryData", KalmoLab::eGet_History_Data},
                    {"getConfigurationData", KalmoLab::eGet_Cfg_Data},
                    {"updateConfigurationData", KalmoLab::eUpdate_Cfg_Data},
                    // Not examined: nothing is left to tell once the instrument is off.
                    {"turnOffPower", KalmoLab::eClear_USB}};
                printed.date = "error 19\n\n";
                printed.time = "error 23\n\n";
                printed.version = "error 3\n\n";
                printed.serial = "error 4\n\n";
                printed.cpm = "error 5\n\n";
                printed.cps = repeat("error 6\n\n", 5);
                printed.volts = "error 13\n\n";
                printed.heartbeat = repeat("error 7\n\n", 10);
                printed.heartbeatOff = "error 12\n\n";
                printed.history = repeat(kZeroLine, 16) + "error 14\n\n";
                printed.configuration = "error 8\n\nsaveDataType= 1\ndataSaveAddress= ab1c\n";
                printed.typeSet = "saveDataType= 2\n";
                printed.addressReset = "dataSaveAddress= 10\n";
                printed.update = "error 10\n\n";
                printed.readBackType = "error 8\n\nsaveDataType= 2\n";
                printed.readBackAddress = "dataSaveAddress= 10\n";
                printed.secondHistory = repeat(kZeroLine, 16) + "error 14\n\n";
            }}),
    TestSupport::RowName());

TEST_F(Walk, OnlyTheReadsThatFailedAreReported) {
    driver.failures = {{"setTime", KalmoLab::eSet_Hour},
                       {"getCPS#2", KalmoLab::eGet_CPS},
                       {"getAutoCPS#3", KalmoLab::eGet_Auto_CPS},
                       {"getConfigurationData#1", KalmoLab::eGet_Cfg_Data},
                       {"getHistoryData#2", KalmoLab::eGet_History_Data}};

    run();

    EXPECT_EQ(between(transcript, "", "get version\n"), "date: 030513\ntime: 171730\nerror 21\n\n");
    EXPECT_EQ(between(transcript, "get 5 samples of CPS\n" + kPause, "get battery voltage\n"),
              "8\nerror 6\n\n10\n255\n0\n");
    // Each heartbeat read stands on its own: the reads after a lost record print their counts.
    EXPECT_EQ(between(transcript, "Turning on auto-CPS data\n" + kPause, "turning off CPS\n"),
              "s=0 20\ns=1 21\nerror 7\n\n"
              "s=3 23\ns=4 24\ns=5 25\ns=6 26\ns=7 27\ns=8 28\ns=9 29\n");
    EXPECT_EQ(between(transcript, "turning off CPS\n", "get history\n"), "");
    EXPECT_EQ(between(transcript, "get history\n" + kPause, "test writing configuration data\n"),
              repeat(kZeroLine, 16));
    EXPECT_EQ(between(transcript, "Manually set the save data to counts per hour\n" + kPause,
                      "saveDataType= "),
              "error 8\n\n");
    EXPECT_EQ(between(transcript, "update configuration- this will take about a minute\n" + kPause,
                      "get configuration\n"),
              "");
    EXPECT_EQ(between(transcript, "get configuration\n" + kPause, "get dataSaveAddress\n"),
              "saveDataType= 2\n");
    const std::size_t secondHistory = transcript.find("get dataSaveAddress\n");
    EXPECT_EQ(between(transcript, "get history\n" + kPause, "turn off Kalmo Tesk\n", secondHistory),
              repeat(kZeroLine, 16) + "error 14\n\n");
}

struct HistoryStartCase : TestSupport::Named {
    std::uint32_t dataSaveAddress;
    const char* start;
};

class HistoryStart : public Walk, public testing::WithParamInterface<HistoryStartCase> {};

TEST_P(HistoryStart, BothDumpsReadFromSixteenBeforeTheSaveAddressButNeverBelowZero) {
    driver.dataSaveAddress = GetParam().dataSaveAddress;

    run();

    // The second read keeps the first start although the reset moved the save address to 0x10.
    EXPECT_EQ(events, expectedEvents(GetParam().start));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HistoryStart,
    testing::Values(HistoryStartCase{{"Address0x10StartsAt0"}, 0x10, "0x0"},
                    HistoryStartCase{{"Address0x0FStartsAtItself"}, 0x0F, "0xf"},
                    HistoryStartCase{{"Address0x100StartsAt0xF0"}, 0x100, "0xf0"}),
    TestSupport::RowName());

}  // namespace
