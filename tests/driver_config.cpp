// The configuration image: accessors that touch only the image, and the write-back
// (erase, 256 single-byte writes, commit) with its failure rules.
#include <gtest/gtest.h>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eErase_Cfg_Data;
using KalmoLab::eNo_Problem;
using KalmoLab::eUpdate_Cfg_Data;
using KalmoLab::eWrite_Cfg_Data;

namespace {

// Every value differs from its neighbours; address 0 holds 0 and address 7 holds 0x5A.
KalmoSim::InstrumentState patternedConfig() {
    // 29 is odd, so i * 29 + 3 taken modulo 256 gives 256 different bytes: address 1 holds 32, and
    // address 10 holds 293 - 256 = 37. A byte stored or sent at a wrong address therefore shows up
    // in a comparison. The assignments below replace a few of these bytes, so they must follow the
    // loop.
    KalmoSim::InstrumentState state;
    for (int i = 0; i < 256; ++i)
        state.config[i] = static_cast<std::uint8_t>(i * 29 + 3);
    state.config[0] = 0x00;
    state.config[7] = 0x5A;
    // Address 32 is the save type and 38 to 40 are the save address, here 0x001234. Both differ
    // from what the setter tests store, so a setter that did nothing would be noticed.
    state.config[32] = 0x01;
    state.config[38] = 0x00;
    state.config[39] = 0x12;
    state.config[40] = 0x34;
    return state;
}

// Widened to int so that an image compares directly with the expected vectors, which the tests
// edit byte by byte.
std::vector<int> imageOf(const std::array<std::uint8_t, 256>& cfg) {
    return std::vector<int>(cfg.begin(), cfg.end());
}

// Address and data travel as raw bytes, not as digits, so a frame may contain zero bytes and has
// to be compared as a std::string with its full length.
std::string writeFrame(int address, int data) {
    return frameOf("WCFG", {address, data});
}

// Erase, the writes of addresses 0 to writes-1, and the commit when it is sent.
std::vector<std::string> writeBack(const std::vector<int>& image, int writes, bool commit) {
    // A refused write was still sent and counts in writes. With writes = 101 and no commit the
    // result has 102 frames: the erase, then addresses 0 to 100.
    std::vector<std::string> frames{"<ECFG>>"};
    for (int a = 0; a < writes; ++a)
        frames.push_back(writeFrame(a, image[static_cast<std::size_t>(a)]));
    if (commit)
        frames.push_back("<CFGUPDATE>>");
    return frames;
}

}  // namespace

using DriverConfig = SimFixture<QuietDriver>;

// The first half shows that nothing reached the instrument: no byte was received, its memory is as
// before and nothing was committed. Only after that is the driver's own image examined, where just
// the save type and the three address bytes may differ.
TEST_F(DriverConfig, SettersChangeOnlyTheImage) {
    const KalmoSim::InstrumentState state = patternedConfig();
    startAndOpen(state);
    const std::size_t receivedBefore = host->received().size();

    driver.setSaveDataType(KalmoLab::eSave_CPM);
    EXPECT_EQ(driver.getSaveDataType(), 2);
    driver.resetDataSaveAddress();
    EXPECT_EQ(driver.getDataSaveAddress(), 0x10u);

    EXPECT_EQ(host->received().size(), receivedBefore);
    host->withState([&](KalmoSim::InstrumentState& now) {
        EXPECT_EQ(imageOf(now.config), imageOf(state.config));
        EXPECT_EQ(now.commits, 0);
    });

    std::vector<int> expected = imageOf(state.config);
    // 0x10 is stored as 00 00 10 over the earlier 00 12 34, so address 39 has to be cleared as
    // well as address 40 set.
    expected[32] = 0x02;
    expected[38] = 0x00;
    expected[39] = 0x00;
    expected[40] = 0x10;
    EXPECT_EQ(imageThroughLoad(), expected);
}

// The test starts from a failed reading because a code of eNo_Problem could not tell an accessor
// that leaves the code alone from one that clears it.
TEST_F(DriverConfig, AccessorsLeaveTheErrorCodeAlone) {
    startAndOpenAfterAFailedReading(patternedConfig());
    const unsigned char one[1] = {0x03};
    driver.writeConfigurationData(KalmoLab::eCfg_Save_Data_Type, KalmoLab::eCfg_Save_Data_Type_Size,
                                  one);
    driver.setSaveDataType(KalmoLab::eSave_CPS);
    driver.resetDataSaveAddress();
    driver.getSaveDataType();
    driver.getDataSaveAddress();
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_CPM);
}

TEST_F(DriverConfig, ImageGivesSaveTypeAndAddressMostSignificantFirst) {
    KalmoSim::InstrumentState state = patternedConfig();
    state.config[32] = 0x03;
    // Three different bytes expose any swap: 0x12 * 65536 + 0x34 * 256 + 0x56 is 1193046, which is
    // 0x123456.
    state.config[38] = 0x12;
    state.config[39] = 0x34;
    state.config[40] = 0x56;
    startAndOpen(state);
    EXPECT_EQ(driver.getSaveDataType(), 3);
    EXPECT_EQ(driver.getDataSaveAddress(), 0x123456u);
}

// Worked in decimal, 0 * 65536 + 1 * 256 + 2 = 258. Reading the same bytes in the opposite order
// would give 0x020100, or 131328.
TEST_F(DriverConfig, AddressBytesZeroOneTwoGive258) {
    KalmoSim::InstrumentState state = patternedConfig();
    state.config[38] = 0x00;
    state.config[39] = 0x01;
    state.config[40] = 0x02;
    startAndOpen(state);
    EXPECT_EQ(driver.getDataSaveAddress(), 258u);
}

TEST_F(DriverConfig, WriteStoresAHostOrderValueMostSignificantFirst) {
    const KalmoSim::InstrumentState state = patternedConfig();
    startAndOpen(state);
    // The caller passes the number as it lies in its own memory, which is 02 01 00 for 258 on a
    // little-endian machine, while the image must hold 00 01 02. The reordering belongs to the
    // write, so callers must not swap the bytes first.
    driver.writeConfigurationData(KalmoLab::eCfg_Data_Save_Address,
                                  KalmoLab::eCfg_Data_Save_Address_Size,
                                  hostOrderBytes(258).data());
    EXPECT_EQ(driver.getDataSaveAddress(), 258u);
    // A single byte has no order to change, and the write stores it as given: 0xA5 must arrive in
    // the image unaltered.
    const unsigned char type[1] = {0xA5};
    driver.writeConfigurationData(KalmoLab::eCfg_Save_Data_Type, KalmoLab::eCfg_Save_Data_Type_Size,
                                  type);

    std::vector<int> expected = imageOf(state.config);
    expected[32] = 0xA5;
    expected[38] = 0x00;
    expected[39] = 0x01;
    expected[40] = 0x02;
    EXPECT_EQ(imageThroughLoad(), expected) << "no byte beside the parameter may change";
}

TEST_F(DriverConfig, LoadSendsEveryAddressAsANineByteFrameInOrder) {
    const KalmoSim::InstrumentState state = patternedConfig();
    startAndOpen(state);
    driver.loadConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    const std::vector<std::string> frames = framesAfterOpen();
    ASSERT_EQ(frames.size(), 256u);
    // The explicit length is needed because address 0 and its data are both zero bytes; without it
    // the string would end after "<WCFG". These two literal frames also check the format without
    // relying on writeFrame, which builds the expected values in the loop.
    EXPECT_EQ(frames[0], std::string("<WCFG\0\0>>", 9));
    EXPECT_EQ(frames[7], std::string("<WCFG\x07\x5A>>", 9));
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(frames[static_cast<std::size_t>(a)].size(), 9u) << "address " << a;
        EXPECT_EQ(frames[static_cast<std::size_t>(a)], writeFrame(a, state.config[a]))
            << "address " << a;
    }
}

TEST_F(DriverConfig, LoadStopsAtTheFirstUnacknowledgedWrite) {
    const KalmoSim::InstrumentState state = patternedConfig();
    KalmoSim::InstrumentFaults refusing;
    // Address 100 is the first one refused. Its frame still goes out, so 101 frames are expected,
    // and address 101 must never follow.
    refusing.refuseCfgWriteFrom = 100;
    startAndOpen(state, KalmoSim::LineFaults(), refusing);
    driver.loadConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), eWrite_Cfg_Data);
    std::vector<std::string> expected = writeBack(imageOf(state.config), 101, false);
    // writeBack begins with the erase frame, but a load called directly does not erase, so that
    // entry is dropped.
    expected.erase(expected.begin());
    EXPECT_EQ(framesAfterOpen(), expected);
}

TEST_F(DriverConfig, EraseReportsAMissingAcknowledgement) {
    KalmoSim::LineFaults faults;
    // A reply cut to 0 bytes means the erase command is received but never acknowledged.
    faults.shortReply["ECFG"] = 0;
    startAndOpen(patternedConfig(), faults);
    driver.eraseConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), eErase_Cfg_Data);
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{"<ECFG>>"});
}

TEST_F(DriverConfig, UpdateWritesTheImageAndReadsBackWhatWasWritten) {
    const KalmoSim::InstrumentState state = patternedConfig();
    startAndOpen(state);
    driver.setSaveDataType(KalmoLab::eSave_CPH);
    driver.resetDataSaveAddress();
    driver.updateConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);

    std::vector<int> expected = imageOf(state.config);
    expected[32] = 0x03;
    expected[38] = 0x00;
    expected[39] = 0x00;
    expected[40] = 0x10;
    // Comparing the whole list fixes the order as well as the content: erase, addresses 0 to 255,
    // then a single commit.
    EXPECT_EQ(framesAfterOpen(), writeBack(expected, 256, true));
    host->withState([&](KalmoSim::InstrumentState& now) {
        EXPECT_EQ(imageOf(now.config), expected);
        EXPECT_EQ(now.commits, 1);
    });

    // Change the image, then read the instrument again: its memory replaces the change.
    driver.setSaveDataType(KalmoLab::eSave_Off);
    // The value 3 returns only if the read really refreshes the image, since eSave_Off was the
    // last value set locally.
    driver.getConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(driver.getSaveDataType(), 3);
    EXPECT_EQ(driver.getDataSaveAddress(), 0x10u);
}

namespace {

// One row describes which steps of the update fail and what must be seen afterwards. The first
// three fields set up the faults; the last three are the expected outcome.
struct UpdateCase : TestSupport::Named {
    bool eraseAcked;
    long refuseWritesFrom;  // -1: every write acknowledged
    bool commitAcked;
    // When several steps fail, this is the code of the earliest one.
    KalmoLab::tesk_error_t code;
    // Includes the refused write, because the driver learns of the refusal only after sending it.
    int writes;   // write frames sent
    bool commit;  // commit frame sent
};

}  // namespace

using DriverConfigUpdate = SimTable<UpdateCase>;

// The steps treat failure differently. A missing erase acknowledgement does not stop the writes or
// the commit, whereas a refused write ends the load and holds back the commit.
TEST_P(DriverConfigUpdate, LeavesTheFirstFailingStepsCode) {
    const UpdateCase& c = GetParam();
    const KalmoSim::InstrumentState state = patternedConfig();
    KalmoSim::LineFaults faults;
    if (!c.eraseAcked)
        faults.shortReply["ECFG"] = 0;
    if (!c.commitAcked)
        faults.shortReply["CFGUPDATE"] = 0;
    KalmoSim::InstrumentFaults refusing;
    refusing.refuseCfgWriteFrom = c.refuseWritesFrom;
    startAndOpen(state, faults, refusing);
    // The faults must not disturb opening, otherwise the code checked below might not come from
    // the update.
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    driver.updateConfigurationData();
    EXPECT_EQ(driver.getErrorCode(), c.code);
    EXPECT_EQ(framesAfterOpen(), writeBack(imageOf(state.config), c.writes, c.commit));
    // The instrument's memory is compared only where no commit was sent. It must then still hold
    // the old configuration, even if all 256 writes went out.
    if (!c.commit) {
        host->withState([&](KalmoSim::InstrumentState& now) {
            EXPECT_EQ(now.commits, 0);
            EXPECT_EQ(imageOf(now.config), imageOf(state.config))
                << "a partial write must not be adopted";
        });
    }
}

// In erase_and_write_fail the erase goes unacknowledged, addresses 0 to 100 are sent, the last is
// refused and no commit follows, yet the code stays eErase_Cfg_Data. In write_refused_at_255 every
// address has been sent and the commit must still be withheld.
INSTANTIATE_TEST_SUITE_P(
    Steps, DriverConfigUpdate,
    testing::Values(
        UpdateCase{"all_acknowledged", true, -1, true, eNo_Problem, 256, true},
        UpdateCase{"erase_missing_still_loads", false, -1, true, eErase_Cfg_Data, 256, true},
        UpdateCase{"write_refused_from_100", true, 100, true, eWrite_Cfg_Data, 101, false},
        UpdateCase{"write_refused_from_0", true, 0, true, eWrite_Cfg_Data, 1, false},
        UpdateCase{"write_refused_at_255", true, 255, true, eWrite_Cfg_Data, 256, false},
        UpdateCase{"commit_missing", true, -1, false, eUpdate_Cfg_Data, 256, true},
        UpdateCase{"erase_and_write_fail", false, 100, true, eErase_Cfg_Data, 101, false},
        UpdateCase{"erase_and_commit_fail", false, -1, false, eErase_Cfg_Data, 256, true}),
    TestSupport::RowName());
