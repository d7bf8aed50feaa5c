// Clock setting, soft keys and power-off: the bytes each sends and what each reports.
#include <gtest/gtest.h>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eNo_Problem;

namespace {

// The three frames in the order the driver must send them: month, day, year. The values are
// numbers, so day 13 is the single byte 0x0D, not the characters "13".
std::vector<std::string> dateFrames(int month, int day, int year) {
    return {frameOf("SETDATEMM", {month}), frameOf("SETDATEDD", {day}),
            frameOf("SETDATEYY", {year})};
}

// The same for hour, minute and second; the tests compare whole lists, so order and count matter
// as well as content.
std::vector<std::string> timeFrames(int hour, int minute, int second) {
    return {frameOf("SETTIMEHH", {hour}), frameOf("SETTIMEMM", {minute}),
            frameOf("SETTIMESS", {second})};
}

}  // namespace

namespace {

// One row serves both setDate and setTime, since the two read their text alike; the row names only
// say where a text comes from.
struct ClockTextCase : TestSupport::Named {
    std::string text;
    std::array<int, 3> fields;  // the bytes sent for the three fields
};

}  // namespace

using DriverClockText = SimTable<ClockTextCase>;

// Sends the text as a date and then as a time on one connection, so six frames are expected, the
// date's three first.
TEST_P(DriverClockText, EachFieldTravelsAsItsBinaryValue) {
    startAndOpen();
    const ClockTextCase& c = GetParam();
    driver.setDate(c.text);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    driver.setTime(c.text);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    std::vector<std::string> expected = dateFrames(c.fields[0], c.fields[1], c.fields[2]);
    for (const std::string& f : timeFrames(c.fields[0], c.fields[1], c.fields[2]))
        expected.push_back(f);
    const std::vector<std::string> frames = framesAfterOpen();
    EXPECT_EQ(frames, expected);
    // "<", nine letters of name, one value byte and ">>" make 13. A value of zero must still take
    // up its byte.
    for (const std::string& f : frames)
        EXPECT_EQ(f.size(), 13u);
}

// The text is read two characters at a time, as a number that stops at the first non-digit: "7a"
// is 7, "a5" is 0, " 5" is 5. "-5" is sent as the byte 256 - 5 = 0xFB, and "99" goes out as 0x63
// although no month or minute has that value.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverClockText,
    testing::Values(ClockTextCase{"date_030513", "030513", {{0x03, 0x05, 0x0D}}},
                    ClockTextCase{"time_171730", "171730", {{0x11, 0x11, 0x1E}}},
                    ClockTextCase{"zeros", "000000", {{0x00, 0x00, 0x00}}},
                    ClockTextCase{"two_letters_give_zero", "ab0513", {{0x00, 0x05, 0x0D}}},
                    ClockTextCase{"letter_before_digit_gives_zero", "a50513", {{0x00, 0x05, 0x0D}}},
                    ClockTextCase{"digit_before_letter", "7a0513", {{0x07, 0x05, 0x0D}}},
                    ClockTextCase{"leading_space_skipped", " 50513", {{0x05, 0x05, 0x0D}}},
                    ClockTextCase{"minus_sign_wraps", "-50513", {{0xFB, 0x05, 0x0D}}},
                    ClockTextCase{"plus_sign", "+30513", {{0x03, 0x05, 0x0D}}},
                    ClockTextCase{"no_range_check", "139999", {{0x0D, 0x63, 0x63}}},
                    ClockTextCase{
                        "characters_past_six_ignored", "0305131999", {{0x03, 0x05, 0x0D}}}),
    TestSupport::RowName());

using DriverClock = SimFixture<QuietDriver>;

// Checks the far end rather than the frames: the instrument keeps month, day, year, hour, minute,
// second in that order, as plain numbers.
TEST_F(DriverClock, InstrumentClockTakesTheExercisersDateAndTime) {
    startAndOpen();
    driver.setDate("030513");
    driver.setTime("171730");
    host->withState([](KalmoSim::InstrumentState& now) {
        EXPECT_EQ(std::vector<int>(now.clock.begin(), now.clock.end()),
                  (std::vector<int>{3, 5, 13, 17, 17, 30}));
    });
}

namespace {

// A row names the commands left without an acknowledgement and the error the driver must then
// report.
struct ClockAckCase : TestSupport::Named {
    bool date;                         // setDate, else setTime
    std::vector<std::string> unacked;  // commands the instrument does not acknowledge
    KalmoLab::tesk_error_t code;
};

}  // namespace

using DriverClockAck = SimTable<ClockAckCase>;

// A missing acknowledgement must not stop the remaining fields from being sent, and a later
// failure must not replace the first one's code.
TEST_P(DriverClockAck, AllFieldsAreSentAndTheFirstUnacknowledgedOneIsReported) {
    const ClockAckCase& c = GetParam();
    KalmoSim::LineFaults faults;
    for (const std::string& name : c.unacked)
        faults.shortReply[name] = 0;
    startAndOpen(KalmoSim::InstrumentState(), faults);
    if (c.date) {
        driver.setDate("030513");
        EXPECT_EQ(framesAfterOpen(), dateFrames(0x03, 0x05, 0x0D));
    } else {
        driver.setTime("171730");
        EXPECT_EQ(framesAfterOpen(), timeFrames(0x11, 0x11, 0x1E));
    }
    EXPECT_EQ(driver.getErrorCode(), c.code);
}

// The rows with one silent command tie each field to its code. "day_and_year" and "whole_time"
// tell first from last: with day and year both silent, the day is reported.
INSTANTIATE_TEST_SUITE_P(
    Fields, DriverClockAck,
    testing::Values(
        ClockAckCase{"month", true, {"SETDATEMM"}, KalmoLab::eSet_Month},
        ClockAckCase{"day", true, {"SETDATEDD"}, KalmoLab::eSet_Day},
        ClockAckCase{"year", true, {"SETDATEYY"}, KalmoLab::eSet_Year},
        ClockAckCase{"day_and_year", true, {"SETDATEDD", "SETDATEYY"}, KalmoLab::eSet_Day},
        ClockAckCase{"hour", false, {"SETTIMEHH"}, KalmoLab::eSet_Hour},
        ClockAckCase{"minute", false, {"SETTIMEMM"}, KalmoLab::eSet_Minute},
        ClockAckCase{"second", false, {"SETTIMESS"}, KalmoLab::eSet_Second},
        ClockAckCase{
            "whole_time", false, {"SETTIMEHH", "SETTIMEMM", "SETTIMESS"}, KalmoLab::eSet_Hour},
        ClockAckCase{"date_all_acknowledged", true, {}, eNo_Problem}),
    TestSupport::RowName());

namespace {

// A text under six characters and the code of the first field it cannot fill.
struct ShortClockCase : TestSupport::Named {
    bool date;
    std::string text;
    KalmoLab::tesk_error_t code;
};

}  // namespace

using DriverClockShort = SimTable<ShortClockCase>;

// Unlike a missing acknowledgement, a short text is caught before the first frame, even when its
// leading fields are complete.
TEST_P(DriverClockShort, IsRefusedUnsentWithTheFirstIncompleteField) {
    const ShortClockCase& c = GetParam();
    startAndOpen();
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    // Opening the device may have sent bytes already, so the test compares with this count instead
    // of zero.
    const std::size_t receivedBefore = host->received().size();
    if (c.date) {
        driver.setDate(c.text);
    } else {
        driver.setTime(c.text);
    }
    EXPECT_EQ(driver.getErrorCode(), c.code);
    EXPECT_EQ(host->received().size(), receivedBefore) << "nothing may be sent";
}

// With two characters to a field, lengths 0 and 1 lack the first field, 2 and 3 the second, 4 and
// 5 the third. "030" has a month but half a day, hence eSet_Day.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverClockShort,
    testing::Values(ShortClockCase{"date_empty", true, "", KalmoLab::eSet_Month},
                    ShortClockCase{"date_1", true, "0", KalmoLab::eSet_Month},
                    ShortClockCase{"date_2", true, "03", KalmoLab::eSet_Day},
                    ShortClockCase{"date_3", true, "030", KalmoLab::eSet_Day},
                    ShortClockCase{"date_4", true, "0305", KalmoLab::eSet_Year},
                    ShortClockCase{"date_5", true, "03051", KalmoLab::eSet_Year},
                    ShortClockCase{"time_empty", false, "", KalmoLab::eSet_Hour},
                    ShortClockCase{"time_1", false, "1", KalmoLab::eSet_Hour},
                    ShortClockCase{"time_2", false, "17", KalmoLab::eSet_Minute},
                    ShortClockCase{"time_3", false, "171", KalmoLab::eSet_Minute},
                    ShortClockCase{"time_4", false, "1717", KalmoLab::eSet_Second},
                    ShortClockCase{"time_5", false, "17173", KalmoLab::eSet_Second}),
    TestSupport::RowName());

// The error code belongs to the latest command: a good setTime wipes out what the refused setDate
// left.
TEST_F(DriverClock, NextClockCommandClearsARefusal) {
    startAndOpen();
    driver.setDate("03");
    ASSERT_EQ(driver.getErrorCode(), KalmoLab::eSet_Day);
    driver.setTime("171730");
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

using DriverKeys = SimFixture<QuietDriver>;

TEST_F(DriverKeys, SendKeySendsSevenBytesAndReadsNothing) {
    startAndOpen();
    // Bytes already waiting: a read after the key would take one of them.
    host->inject(bytes({0x00, 0x21}));
    driver.sendKey(KalmoLab::eKey_2);
    // sendKey does not wait for a reply, so the test has to wait for the frame to arrive. Seven
    // bytes are "<KEY", the key's byte and ">>".
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{std::string("<KEY\x02>>", 7)});
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    // The two injected bytes are still a pair, 0x00 then 0x21, and read as 0x0021. Had sendKey
    // read one, this value could not come out.
    EXPECT_EQ(driver.getAutoCPS(), 0x21);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

TEST_F(DriverKeys, KeyZeroIsStillASevenByteFrame) {
    startAndOpen();
    driver.sendKey(KalmoLab::eKey_0);
    driver.sendKey(KalmoLab::eKey_3);
    EXPECT_EQ(waitFramesAfterOpen(2),
              (std::vector<std::string>{std::string("<KEY\0>>", 7), std::string("<KEY\x03>>", 7)}));
    host->withState([](KalmoSim::InstrumentState& now) {
        EXPECT_EQ(std::vector<int>(now.keys.begin(), now.keys.end()), (std::vector<int>{0, 3}));
    });
}

using DriverPower = SimFixture<LinkProbe>;

TEST_F(DriverPower, TurnOffPowerSendsWithNoDrainAndNoRead) {
    startAndOpen();
    // Asks for one more than the maximum to leave an error behind, so the later check shows that
    // turnOffPower clears it. The request sends no frame, or the list below would hold more than
    // the power-off.
    driver.getHistoryData(0, KalmoLab::kHistory_Data_Maxsize + 1);
    ASSERT_NE(driver.getErrorCode(), eNo_Problem);
    const LineWatch& line = waiting(bytes({0x44, 0x55}));
    driver.turnOffPower();
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{"<POWEROFF>>"});
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    // Both waiting bytes must still be there: a drain would leave 0, a one-byte read 1.
    EXPECT_EQ(line.queued(), 2) << "neither a drain before nor a read after";
    host->withState([](KalmoSim::InstrumentState& now) { EXPECT_TRUE(now.poweredOff); });
}

// The counterpart to the power-off test: here the three stale bytes must be gone once the key has
// been sent.
TEST_F(DriverPower, SendKeyDrainsFirst) {
    startAndOpen();
    const LineWatch& line = waiting(bytes({0x44, 0x55, 0x66}));
    driver.sendKey(KalmoLab::eKey_1);
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{std::string("<KEY\x01>>", 7)});
    EXPECT_EQ(line.queued(), 0);
}
