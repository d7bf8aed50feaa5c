// Serial number, counts per minute and per second, battery voltage: frames and decodings.
#include <gtest/gtest.h>

#include <functional>

#include "QuickKalmoTesk.h"
#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eNo_Problem;

namespace {

// A two-byte record in the order the bytes arrive, high byte first, with the count it must read
// as. The top two bits of the first byte carry no count, so 0x01 0x00 is 256 but 0xC0 0x01 is just
// 1.
struct CountCase : TestSupport::Named {
    std::uint8_t first;
    std::uint8_t second;
    std::uint16_t count;
};

struct VoltageCase : TestSupport::Named {
    std::uint8_t raw;
    float volts;
};

struct SerialCase : TestSupport::Named {
    // Each byte becomes two digits, so seven bytes always make fourteen.
    std::array<std::uint8_t, 7> raw;
    std::string digits;
};

}  // namespace

// The plain driver and the checked one read a record alike.
template <class Driver>
class CountsOn : public SimTable<CountCase, Driver> {
protected:
    // Serves the same two bytes as the CPM record and as the sole CPS record, so one row checks
    // both readings. The base class depends on Driver, which is why inherited members need this->.
    void expectDecoded() {
        const CountCase& row = this->GetParam();
        KalmoSim::InstrumentState state;
        state.cpmRecord = {row.first, row.second};
        state.cpsRecords = {{row.first, row.second}};
        this->startAndOpen(state);
        EXPECT_EQ(this->driver.getCPM(), row.count);
        // Checked before getCPS, whose own command would replace the code getCPM left.
        EXPECT_EQ(this->driver.getErrorCode(), eNo_Problem);
        EXPECT_EQ(this->driver.getCPS(), row.count);
        this->expectSucceededSending({"<GETCPM>>", "<GETCPS>>"});
    }
};

using DriverCounts = CountsOn<QuietDriver>;
using QuickDriverCounts = CountsOn<KalmoLab::QuickKalmoTesk>;

TEST_P(DriverCounts, RecordGivesFourteenBitCountForCpmAndCps) {
    expectDecoded();
}

TEST_P(QuickDriverCounts, CheckedReadGivesFourteenBitCountForCpmAndCps) {
    expectDecoded();
}

namespace {

// The count is (first & 0x3F) * 256 + second: 0x40 0x05 drops the 0x40 and leaves 5. The 0x00 0x80
// row must give 128, which fails if the low byte is ever taken as signed.
const CountCase kCount_Cases[] = {
    CountCase{"all_bits_set", 0xFF, 0xFF, 16383},   CountCase{"top_bits_dropped", 0x40, 0x05, 5},
    CountCase{"high_part", 0x01, 0x00, 256},        CountCase{"zero", 0x00, 0x00, 0},
    CountCase{"largest_clean", 0x3F, 0xFF, 16383},  CountCase{"top_bits_with_low", 0xC0, 0x01, 1},
    CountCase{"low_byte_high_bit", 0x00, 0x80, 128}};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Records, DriverCounts, testing::ValuesIn(kCount_Cases),
                         TestSupport::RowName());
// The same table feeds both drivers, so a row added there tests each of them. The prefix can
// repeat because the suite name differs.
INSTANTIATE_TEST_SUITE_P(Records, QuickDriverCounts, testing::ValuesIn(kCount_Cases),
                         TestSupport::RowName());

using DriverVoltage = SimTable<VoltageCase>;

TEST_P(DriverVoltage, ByteIsSignedTenthsOfAVolt) {
    KalmoSim::InstrumentState state;
    state.voltage = GetParam().raw;
    startAndOpen(state);
    // Tenths such as 4.2 have no exact float form, so the comparison allows a few units of
    // rounding.
    EXPECT_FLOAT_EQ(driver.getBatteryVoltage(), GetParam().volts);
    expectSucceededSending({"<GETVOLT>>"});
}

// 0x7F and 0x80 are neighbours on either side of the sign change: 127 gives 12.7 V, while 0x80 is
// -128 and gives -12.8 V.
INSTANTIATE_TEST_SUITE_P(Bytes, DriverVoltage,
                         testing::Values(VoltageCase{"v4_2", 42, 4.2f},
                                         VoltageCase{"zero", 0, 0.0f},
                                         VoltageCase{"most_negative", 0x80, -12.8f},
                                         VoltageCase{"minus_a_tenth", 0xFF, -0.1f},
                                         VoltageCase{"most_positive", 0x7F, 12.7f}),
                         TestSupport::RowName());

using DriverSerial = SimTable<SerialCase>;

TEST_P(DriverSerial, SevenBytesGiveFourteenLowerCaseDigits) {
    KalmoSim::InstrumentState state;
    state.serial = GetParam().raw;
    startAndOpen(state);
    EXPECT_EQ(driver.getSerialNumber(), GetParam().digits);
    expectSucceededSending({"<GETSERIAL>>"});
}

// Small bytes must keep their leading zero: 0x0A 0xA0 reads "0aa0", and losing the zero would
// leave fewer than fourteen digits.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DriverSerial,
    testing::Values(
        SerialCase{"counting_up", {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xAB}}, "000102030405ab"},
        SerialCase{
            "nibbles_kept_apart", {{0x0A, 0xA0, 0x10, 0x01, 0xF0, 0x0F, 0x99}}, "0aa01001f00f99"},
        SerialCase{"all_ones", {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "ffffffffffffff"},
        SerialCase{"all_zero", {{0, 0, 0, 0, 0, 0, 0}}, "00000000000000"}),
    TestSupport::RowName());

namespace {

// A reading whose reply is cut short, and what it must report.
struct ShortCase : TestSupport::Named {
    // Written without the frame's brackets, since it is the key into shortReply.
    std::string command;                                    // the instrument's name for it
    std::size_t sent;                                       // bytes of the reply that arrive
    // Text lets one table hold string, integer and float readings.
    std::function<std::string(KalmoLab::KalmoTesk&)> read;  // the result, as text
    std::string zero;
    KalmoLab::tesk_error_t code;
};

}  // namespace

using DriverShortReading = SimTable<ShortCase>;

TEST_P(DriverShortReading, GivesItsOwnCodeAndAZeroResult) {
    KalmoSim::LineFaults faults;
    faults.shortReply[GetParam().command] = GetParam().sent;
    startAndOpen(KalmoSim::InstrumentState(), faults);
    // Stops here if opening failed, so the code checked below can come from the reading alone.
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(GetParam().read(driver), GetParam().zero);
    EXPECT_EQ(driver.getErrorCode(), GetParam().code);
    // The next reading sends a command, so the code describes that one.
    driver.getVersion();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

// Each count is one byte less than the full reply, which for the one-byte voltage means nothing
// arrives. A failed serial is the empty string, distinct from the fourteen zeros of an all-zero
// serial.
INSTANTIATE_TEST_SUITE_P(
    Replies, DriverShortReading,
    testing::Values(ShortCase{"serial_six_of_seven", "GETSERIAL", 6,
                              [](KalmoLab::KalmoTesk& t) { return t.getSerialNumber(); }, "",
                              KalmoLab::eGet_Serial_Number},
                    ShortCase{"cpm_one_of_two", "GETCPM", 1,
                              [](KalmoLab::KalmoTesk& t) { return std::to_string(t.getCPM()); },
                              "0", KalmoLab::eGet_CPM},
                    ShortCase{"cps_one_of_two", "GETCPS", 1,
                              [](KalmoLab::KalmoTesk& t) { return std::to_string(t.getCPS()); },
                              "0", KalmoLab::eGet_CPS},
                    ShortCase{"voltage_none", "GETVOLT", 0,
                              [](KalmoLab::KalmoTesk& t) {
                                  return std::to_string(t.getBatteryVoltage());
                              },
                              std::to_string(0.0f), KalmoLab::eGet_Battery_Voltage}),
    TestSupport::RowName());

using DriverReadings = SimFixture<QuietDriver>;

TEST_F(DriverReadings, CpsAnswersFollowTheInstrumentInOrder) {
    KalmoSim::InstrumentState state;
    // Three different counts, so a record repeated or skipped would show. The middle one also
    // loses a top bit: 0x41 0x00 is 256.
    state.cpsRecords = {{0x00, 0x03}, {0x41, 0x00}, {0x00, 0x07}};
    startAndOpen(state);
    EXPECT_EQ(driver.getCPS(), 3);
    EXPECT_EQ(driver.getCPS(), 256);
    EXPECT_EQ(driver.getCPS(), 7);
}
