// Descriptors and a device that goes away: opening and closing never leaks, and once the line is
// gone every operation gives up at once with its own code instead of waiting out its timeouts.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "QuickKalmoTesk.h"
#include "driver_robust_drivers.h"
#include "pty_host.h"
#include "test_support.h"

namespace {

using namespace KalmoLab;
using RobustTest::Clock;
using RobustTest::kTimeout;
using RobustTest::LineDriver;
using RobustTest::secondsSince;

constexpr int kCycles = 1000;

int openDescriptors() {
    return static_cast<int>(TestSupport::openDescriptors().size());
}

std::unique_ptr<KalmoSim::PtyHost> startedHost() {
    auto host = std::make_unique<KalmoSim::PtyHost>();
    if (!host->start())
        ADD_FAILURE() << "virtual instrument did not start: " << host->error();
    return host;
}

struct Cycle : TestSupport::Named {
    std::function<void(const std::string& path)> once;
};

class OpenCloseCycles : public ::testing::TestWithParam<Cycle> {};

TEST_P(OpenCloseCycles, AThousandLeaveTheOpenDescriptorsAsTheyWere) {
    const auto host = startedHost();
    const std::string path = host->path();
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    {
        // openUSB prints the path every time; a thousand of them say nothing.
        const KalmoLab::QuietStdout quiet;
        for (int i = 0; i < kCycles; ++i)
            GetParam().once(path);
    }
    EXPECT_EQ(openDescriptors(), before);
}

const Cycle kCyclesTable[] = {
    {"OpenThenClose",
     [](const std::string& path) {
         LineDriver driver;
         driver.openUSB(path);
         EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
         driver.closeUSB();
         driver.closeUSB();  // a second close must not close someone else's descriptor
     }},
    {"OpenTwiceThenClose",
     [](const std::string& path) {
         LineDriver driver;
         driver.openUSB(path);
         driver.openUSB(path);
         EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
         driver.closeUSB();
     }},
    {"OpenThenDestroy",
     [](const std::string& path) {
         LineDriver driver;
         driver.openUSB(path);
     }},
    {"FailedOpenThenClose",
     [](const std::string& path) {
         LineDriver driver;
         driver.openUSB(path + "-missing");
         EXPECT_EQ(driver.getErrorCode(), eUSB_Open_Failed);
         driver.closeUSB();
     }},
};

INSTANTIATE_TEST_SUITE_P(RobustDescriptors, OpenCloseCycles, ::testing::ValuesIn(kCyclesTable),
                         TestSupport::RowName());

// One operation on a line whose device has gone; it must check its own result.
struct Vanished : TestSupport::Named {  // the operation
    tesk_error_t code;
    std::function<void(LineDriver&, const std::string& path)> call;
};

class VanishedDevice : public ::testing::TestWithParam<Vanished> {};

TEST_P(VanishedDevice, FailsAtOnceWithItsOwnCode) {
    const auto host = startedHost();
    LineDriver driver;
    driver.openUSB(host->path());
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    host->hangUp();
    const int withDeadLine = openDescriptors();

    const auto start = Clock::now();
    GetParam().call(driver, host->path());
    // Every operation here costs at least one 0.5 s drain on a live but silent line.
    EXPECT_LT(secondsSince(start), kTimeout / 2);
    EXPECT_EQ(driver.getErrorCode(), GetParam().code);

    driver.closeUSB();
    EXPECT_EQ(openDescriptors(), withDeadLine - 1) << "the dead line's descriptor is closed";
}

const Vanished kVanishedTable[] = {
    {"getVersion", eGet_Version,
     [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getVersion(), "invalidinvalid"); }},
    {"getConfigurationData", eGet_Cfg_Data,
     [](LineDriver& d, const std::string&) { d.getConfigurationData(); }},
    {"getSerialNumber", eGet_Serial_Number,
     [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getSerialNumber(), ""); }},
    {"getCPM", eGet_CPM, [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getCPM(), 0); }},
    {"getCPS", eGet_CPS, [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getCPS(), 0); }},
    {"getBatteryVoltage", eGet_Battery_Voltage,
     [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getBatteryVoltage(), 0.0f); }},
    {"getHistoryData", eGet_History_Data,
     [](LineDriver& d, const std::string&) {
         const unsigned char* data = d.getHistoryData(0, 16);
         for (int i = 0; i < 16; ++i)
             EXPECT_EQ(data[i], 0) << "byte " << i;
     }},
    {"getAutoCPS", eGet_Auto_CPS,
     [](LineDriver& d, const std::string&) { EXPECT_EQ(d.getAutoCPS(), 0); }},
    {"eraseConfigurationData", eErase_Cfg_Data,
     [](LineDriver& d, const std::string&) { d.eraseConfigurationData(); }},
    {"loadConfigurationData", eWrite_Cfg_Data,
     [](LineDriver& d, const std::string&) { d.loadConfigurationData(); }},
    // The erase is the first step that fails; the load stops at its first write, no commit.
    {"updateConfigurationData", eErase_Cfg_Data,
     [](LineDriver& d, const std::string&) { d.updateConfigurationData(); }},
    {"setDate", eSet_Month, [](LineDriver& d, const std::string&) { d.setDate("030513"); }},
    {"setTime", eSet_Hour, [](LineDriver& d, const std::string&) { d.setTime("171730"); }},
    {"reopen", eUSB_Open_Failed, [](LineDriver& d, const std::string& path) { d.openUSB(path); }},
    // Operations that only send report no failure of their own (a failed write is not detected);
    // they must still come back at once.
    {"turnOnCPS", eNo_Problem, [](LineDriver& d, const std::string&) { d.turnOnCPS(); }},
    {"turnOffCPS", eNo_Problem, [](LineDriver& d, const std::string&) { d.turnOffCPS(); }},
    {"sendKey", eNo_Problem, [](LineDriver& d, const std::string&) { d.sendKey(eKey_1); }},
    {"turnOffPower", eNo_Problem, [](LineDriver& d, const std::string&) { d.turnOffPower(); }},
};

INSTANTIATE_TEST_SUITE_P(RobustEveryOperation, VanishedDevice, ::testing::ValuesIn(kVanishedTable),
                         TestSupport::RowName());

}  // namespace
