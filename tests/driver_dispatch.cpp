// Operations call each other through the object, so a derived class's replacement is the one used.
#include <gtest/gtest.h>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eNo_Problem;

namespace {

// Counts drains and answers the version itself, with an old firmware number, sending nothing.
class RecordingDriver : public LinkProbe {
public:
    // The base version is not called, so nothing is really drained while these tests run; only the
    // number of requests is kept.
    void clearUSB() override { ++drains; }
    std::string getVersion() override {
        ++versions;
        return "Replaced  1.50";
    }
    // Passes on to the base class so that the image is really filled and the later getters have
    // data to work on.
    void getConfigurationData() override {
        ++configurationReads;
        LinkProbe::getConfigurationData();
    }
    void writeConfigurationData(KalmoLab::cfg_param_t param, KalmoLab::cfg_bytecnt_t bytecnt,
                                const unsigned char* src) override {
        // The bytes are copied here, before the base class runs, so the record shows exactly what
        // the setter handed over and does not depend on src staying valid. src must point to at
        // least bytecnt bytes.
        writes.push_back({static_cast<int>(param), static_cast<int>(bytecnt),
                          std::vector<int>(src, src + static_cast<int>(bytecnt))});
        LinkProbe::writeConfigurationData(param, bytecnt, src);
    }
    // Neither this nor the load below calls the base class, so an update leaves only their order
    // in steps and sends no erase or write frames.
    void eraseConfigurationData() override { steps.push_back("erase"); }
    void loadConfigurationData() override { steps.push_back("load"); }

    struct Write {
        int param;
        int bytecnt;
        std::vector<int> source;
    };
    int drains = 0;
    int versions = 0;
    int configurationReads = 0;
    std::vector<Write> writes;
    std::vector<std::string> steps;
};

}  // namespace

using DriverDispatch = SimFixture<RecordingDriver>;

TEST_F(DriverDispatch, OpenUsesTheDerivedVersionAndConfigurationRead) {
    startAndOpen();  // the instrument itself says 4.20
    EXPECT_EQ(driver.versions, 1);
    EXPECT_EQ(driver.configurationReads, 1);
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eOlder_Firmware)
        << "1.50 came from the derived class";
    // The version command is absent because the replacement answered without using the line. That
    // leaves the configuration read as the one exchange of opening, matching the single drain
    // below.
    EXPECT_EQ(host->frames(), std::vector<std::string>{"<GETCFG>>"});
    EXPECT_EQ(driver.drains, 1);
}

TEST_F(DriverDispatch, EveryExchangeUsesTheDerivedDrainAndOnlyExchangesDo) {
    startAndOpen();
    // Opening has already drained once, so the count restarts here.
    driver.drains = 0;
    driver.getCPM();
    driver.getSerialNumber();
    driver.setDate("030513");
    driver.sendKey(KalmoLab::eKey_1);
    // Six drains for four calls: one call can hold several exchanges, so the total is not one per
    // call.
    EXPECT_EQ(driver.drains, 6);

    driver.drains = 0;
    driver.turnOnCPS();
    driver.getAutoCPS();
    driver.turnOffPower();
    EXPECT_EQ(driver.drains, 0) << "these send or read without a drain";
    driver.turnOffCPS();
    EXPECT_EQ(driver.drains, 1);
}

TEST_F(DriverDispatch, SettersGoThroughTheDerivedWrite) {
    startAndOpen();
    driver.setSaveDataType(KalmoLab::eSave_CPM);
    driver.resetDataSaveAddress();
    ASSERT_EQ(driver.writes.size(), 2u);
    EXPECT_EQ(driver.writes[0].param, 32);
    EXPECT_EQ(driver.writes[0].bytecnt, 1);
    EXPECT_EQ(driver.writes[0].source, std::vector<int>{2});
    EXPECT_EQ(driver.writes[1].param, 38);
    EXPECT_EQ(driver.writes[1].bytecnt, 3);
    // The recorded bytes are in host order because conversion to the image's order happens later,
    // inside the base write. The getter afterwards shows that this conversion still took place.
    const std::array<unsigned char, 3> sixteen = hostOrderBytes(0x10);
    EXPECT_EQ(driver.writes[1].source, std::vector<int>(sixteen.begin(), sixteen.end()));
    EXPECT_EQ(driver.getDataSaveAddress(), 0x10u);
}

TEST_F(DriverDispatch, UpdateUsesTheDerivedEraseAndLoadThenCommits) {
    startAndOpen();
    // Opening left eOlder_Firmware because of the 1.50 answer. A successful reading replaces it,
    // so the final check starts from eNo_Problem.
    driver.getCPM();
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    // Frames from opening and from the reading are counted first and skipped below, which leaves
    // only what the update itself sends.
    const std::size_t before = host->frames().size();
    driver.updateConfigurationData();
    EXPECT_EQ(driver.steps, (std::vector<std::string>{"erase", "load"}));
    const std::vector<std::string> all = host->frames();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              std::vector<std::string>{"<CFGUPDATE>>"});
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}
