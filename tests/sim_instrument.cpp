// The instrument's behaviour without a line: memories, acknowledgements, clock, power.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "instrument.h"
#include "test_support.h"

namespace {

using KalmoSim::Command;
using KalmoSim::Instrument;
using TestSupport::bytes;

// Comparing a reply with this one-byte string checks its length as well as its value, so an answer
// of two 0xAA bytes would fail too.
const std::string kAck_Byte(1, '\xAA');

// A fresh instrument's configuration is a falling pattern with a few settings laid over it. The
// offsets probed outside those settings hold 0xFF minus the offset, so offset 200 must read 55,
// while offsets 32 and 38 to 40 break the pattern.
TEST(InstrumentDefaults, ConfigurationCarriesSaveTypeAndDataSaveAddress) {
    Instrument inst;
    const std::string cfg = inst.answer({"GETCFG", ""});
    ASSERT_EQ(cfg.size(), 256u);
    EXPECT_EQ(cfg[32], '\x01');
    EXPECT_EQ(cfg.substr(38, 3), bytes({0x00, 0x01, 0x20}));
    // Plain char may be signed, in which case a stored 0xFF would compare as -1 with the int 0xFF.
    // The cast to unsigned char keeps the comparison in the range 0 to 255.
    EXPECT_EQ(static_cast<unsigned char>(cfg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(cfg[200]), 0xFF - 200);
    // The staging copy starts out equal to the committed one, so a WCFG with no ECFG before it
    // changes one byte of the current settings rather than of an erased block.
    EXPECT_EQ(inst.state().pending, inst.state().config);
}

TEST(InstrumentDefaults, HistoryPatternTellsNeighbouringPagesApart) {
    Instrument inst;
    // The five payload bytes are a three-byte address and a two-byte length, both with the high
    // byte first: 00 01 10 is address 0x110 and 00 20 is 32 bytes.
    const std::string block = inst.answer({"SPIR", bytes({0x00, 0x01, 0x10, 0x00, 0x20})});
    ASSERT_EQ(block.size(), 32u);
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::size_t a = 0x110 + i;
        // XOR with the page number makes equal offsets differ between pages: address 0x110 gives
        // 0x10 ^ 0x01 = 0x11, while 0x210 gives 0x10 ^ 0x02 = 0x12. A read from the wrong page
        // therefore cannot pass unnoticed here.
        EXPECT_EQ(static_cast<unsigned char>(block[i]), (a & 0xFF) ^ (a >> 8)) << "address " << a;
    }
    const std::string otherPage = inst.answer({"SPIR", bytes({0x00, 0x02, 0x10, 0x00, 0x20})});
    EXPECT_NE(block, otherPage);
}

TEST(InstrumentHistory, BytesPastTheEndReadAsErased) {
    Instrument inst;
    // The read starts at 0xFFFE, two bytes before the end of a 64 KiB memory. The first two bytes
    // follow the pattern, giving 0x01 and 0x00, and the two beyond the end come back as 0xFF; the
    // reply still has the full length asked for.
    const std::string block = inst.answer({"SPIR", bytes({0x00, 0xFF, 0xFE, 0x00, 0x04})});
    EXPECT_EQ(block, bytes({0xFE ^ 0xFF, 0xFF ^ 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(inst.answer({"SPIR", bytes({0x01, 0x00, 0x00, 0x00, 0x00})}).empty());
}

// ECFG and WCFG work on the pending memory, while GETCFG reads the committed one. Only CFGUPDATE
// carries the first over to the second, so the test looks at the committed bytes after each step.
TEST(InstrumentConfiguration, EraseWriteCommitReplacesTheCommittedMemory) {
    Instrument inst;
    // This has to be a copy: a reference would follow the instrument's memory, and the comparison
    // after the erase would then hold whatever happened.
    const auto before = inst.state().config;
    EXPECT_EQ(inst.answer({"ECFG", ""}), kAck_Byte);
    EXPECT_EQ(inst.state().config, before) << "erase touched the committed memory";
    EXPECT_EQ(inst.answer({"WCFG", bytes({0x07, 0x5A})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"WCFG", bytes({0x20, 0x02})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"GETCFG", ""})[7], static_cast<char>(before[7]))
        << "a write showed before the commit";
    EXPECT_EQ(inst.answer({"CFGUPDATE", ""}), kAck_Byte);
    const std::string cfg = inst.answer({"GETCFG", ""});
    EXPECT_EQ(cfg[7], '\x5A');
    EXPECT_EQ(cfg[32], '\x02');
    EXPECT_EQ(static_cast<unsigned char>(cfg[8]), 0xFF) << "unwritten bytes stay erased";
    EXPECT_EQ(inst.state().commits, 1);
}

TEST(InstrumentConfiguration, RefusedWritesAreNeitherAcknowledgedNorApplied) {
    KalmoSim::InstrumentFaults faults;
    // The limit is inclusive: offset 99 is still accepted, and offset 100 and everything tried
    // above it is refused with no answer at all.
    faults.refuseCfgWriteFrom = 100;
    Instrument inst(KalmoSim::InstrumentState(), faults);
    EXPECT_EQ(inst.answer({"WCFG", bytes({99, 0x11})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"WCFG", bytes({100, 0x22})}), "");
    EXPECT_EQ(inst.answer({"WCFG", bytes({255, 0x33})}), "");
    EXPECT_EQ(inst.state().pending[99], 0x11);
    // No ECFG came first, so a refused byte still holds the default pattern: 0xFF - 100 = 155
    // here, and 0xFF - 255 = 0 for the last offset. After an erase both would read 0xFF.
    EXPECT_EQ(inst.state().pending[100], 0xFF - 100);
    EXPECT_EQ(inst.state().pending[255], 0x00);
}

// The writer gets the same 0xAA as for a good write, so only reading the configuration back
// reveals the loss. Offsets 6 and 8 are written around the forgotten one to show that the fault
// stays on its own byte.
TEST(InstrumentConfiguration, ForgottenWriteIsAcknowledgedButTheCommitLeavesItsByteAlone) {
    KalmoSim::InstrumentFaults faults;
    faults.forgetCfgWriteAt = 7;
    Instrument inst(KalmoSim::InstrumentState(), faults);
    EXPECT_EQ(inst.answer({"ECFG", ""}), kAck_Byte);
    EXPECT_EQ(inst.answer({"WCFG", bytes({0x06, 0x11})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"WCFG", bytes({0x07, 0x5A})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"WCFG", bytes({0x08, 0x22})}), kAck_Byte);
    EXPECT_EQ(inst.answer({"CFGUPDATE", ""}), kAck_Byte);
    const std::string cfg = inst.answer({"GETCFG", ""});
    ASSERT_EQ(cfg.size(), 256u);
    EXPECT_EQ(cfg[6], '\x11');
    EXPECT_EQ(static_cast<unsigned char>(cfg[7]), 0xFF) << "the erased byte stays as it was";
    EXPECT_EQ(cfg[8], '\x22');
}

// The bytes are plain binary, not packed decimal: 0x0D is 13 and 0x1E is 30. The names are listed
// in the order of the clock's slots, so the expected array is the list of values unchanged.
TEST(InstrumentClock, EachClockCommandStoresItsRawByteAndAcknowledges) {
    Instrument inst;
    const char* names[] = {"SETDATEMM", "SETDATEDD", "SETDATEYY",
                           "SETTIMEHH", "SETTIMEMM", "SETTIMESS"};
    const int values[] = {0x03, 0x05, 0x0D, 0x11, 0x11, 0x1E};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(inst.answer({names[i], bytes({values[i]})}), kAck_Byte) << names[i];
    }
    const std::array<std::uint8_t, 6> expected{{0x03, 0x05, 0x0D, 0x11, 0x11, 0x1E}};
    EXPECT_EQ(inst.state().clock, expected);
}

TEST(InstrumentReadings, CpsAnswersCycleThroughTheRecords) {
    KalmoSim::InstrumentState state;
    // Two distinct records are enough to see the wrap: the third request must give the first one
    // again.
    state.cpsRecords = {{0x00, 0x07}, {0x40, 0x05}};
    Instrument inst(state);
    EXPECT_EQ(inst.answer({"GETCPS", ""}), bytes({0x00, 0x07}));
    EXPECT_EQ(inst.answer({"GETCPS", ""}), bytes({0x40, 0x05}));
    EXPECT_EQ(inst.answer({"GETCPS", ""}), bytes({0x00, 0x07}));
}

TEST(InstrumentHeartbeat, RecordsFollowTheInstrumentsOwnSequence) {
    const std::vector<std::vector<std::uint8_t>> expected{
        {0x00, 0x02}, {0x00, 0x01}, {0x00, 0x00}, {0x00, 0x03}, {0x00, 0x00},
        {0x00, 0x00}, {0x00, 0x01}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}};
    for (long n = 0; n < static_cast<long>(expected.size()); ++n) {
        EXPECT_EQ(KalmoSim::heartbeatRecord(n), expected[static_cast<std::size_t>(n)])
            << "record " << n;
    }
}

// Moving the window on by one drops record n and takes in record n + 60. Equal sums at
// neighbouring starts therefore mean that those two records are equal, so the total does not
// depend on when the listener begins.
TEST(InstrumentHeartbeat, AnyMinuteOfRecordsSumsToTheCountsPerMinuteReply) {
    const KalmoSim::InstrumentState state;
    // The top two bits of the first byte are masked off before it becomes the high part of the
    // count. With a record of 00 1C this gives 28.
    const unsigned cpm = (state.cpmRecord[0] & 0x3Fu) << 8 | state.cpmRecord[1];
    for (long first = 0; first < 20; ++first) {
        unsigned sum = 0;
        for (long n = first; n < first + 60; ++n) {
            sum += KalmoSim::heartbeatRecord(n)[1];
        }
        EXPECT_EQ(sum, cpm) << "the minute from record " << first;
    }
}

using KalmoSim::Clock;
using std::chrono::milliseconds;

// A fixed point of the clock: the timetable is a function of the times handed to it.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

TEST(InstrumentHeartbeat, FirstRecordHalfASecondAfterTheSwitchOnThenOneASecond) {
    Instrument inst;
    EXPECT_FALSE(inst.nextHeartbeat(kT0).has_value()) << "due while switched off";
    EXPECT_EQ(inst.answer({"HEARTBEAT1", ""}, kT0), "");
    // The question is asked 100 ms after the switch-on, yet the answer stays at 500 ms, because
    // due times are reckoned from the switch-on and not from the moment of asking.
    EXPECT_EQ(inst.nextHeartbeat(kT0 + milliseconds(100)), kT0 + milliseconds(500));
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(499)).has_value());
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(500)), 0);
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(500)).has_value()) << "record 0 twice";
    EXPECT_EQ(inst.nextHeartbeat(kT0 + milliseconds(600)), kT0 + milliseconds(1500));
    // Late by two periods: every record missed comes out, each once and in order.
    const Clock::time_point late = kT0 + milliseconds(3600);
    // Records 1, 2 and 3 fell due at 1500, 2500 and 3500 ms, so all three are ready at 3600. Each
    // call hands out one, and a caller must repeat it until it returns nothing; record 4 waits for
    // 4500.
    EXPECT_EQ(inst.takeHeartbeat(late), 1);
    EXPECT_EQ(inst.takeHeartbeat(late), 2);
    EXPECT_EQ(inst.takeHeartbeat(late), 3);
    EXPECT_FALSE(inst.takeHeartbeat(late).has_value());
}

// Each row's first initialiser goes to the base and names the row; the three numbers follow in the
// order declared here.
struct TimetableCase : TestSupport::Named {
    long periodMs;
    long record;
    long dueMs;  // after the switch-on
};

class HeartbeatTimetable : public ::testing::TestWithParam<TimetableCase> {};

// The due time is the start plus half a period plus the record number times the period. For record
// 99 at 100 ms that is 50 + 9900 = 9950 ms.
TEST_P(HeartbeatTimetable, RecordFallsDueHalfAPeriodInThenEveryPeriod) {
    EXPECT_EQ(KalmoSim::heartbeatDue(kT0, GetParam().record, milliseconds(GetParam().periodMs)),
              kT0 + milliseconds(GetParam().dueMs));
}

INSTANTIATE_TEST_SUITE_P(Period, HeartbeatTimetable,
                         ::testing::Values(TimetableCase{"DefaultFirst", 1000, 0, 500},
                                           TimetableCase{"DefaultThird", 1000, 2, 2500},
                                           TimetableCase{"TenthOfASecondFirst", 100, 0, 50},
                                           TimetableCase{"TenthOfASecondSecond", 100, 1, 150},
                                           TimetableCase{"TenthOfASecondHundredth", 100, 99, 9950}),
                         TestSupport::RowName());

TEST(InstrumentHeartbeat, OddPeriodKeepsItsHalfMillisecond) {
    // Halving 3 ms as whole milliseconds would give 1, so the half period has to be worked out in
    // a finer unit.
    EXPECT_EQ(KalmoSim::heartbeatDue(kT0, 0, milliseconds(3)),
              kT0 + std::chrono::microseconds(1500));
}

TEST(InstrumentHeartbeat, StatesPeriodSetsTheTimetableAndTheSequenceStays) {
    KalmoSim::InstrumentState state;
    state.heartbeatPeriod = milliseconds(100);
    Instrument inst(state);
    inst.answer({"HEARTBEAT1", ""}, kT0);
    EXPECT_EQ(inst.nextHeartbeat(kT0), kT0 + milliseconds(50));
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(49)).has_value());
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(50)), 0);
    EXPECT_EQ(inst.nextHeartbeat(kT0 + milliseconds(50)), kT0 + milliseconds(150));
    // At 250 ms record 1, due at 150, is late and record 2 is due at this very instant, so two
    // calls succeed and the third finds nothing.
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(250)), 1);
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(250)), 2);
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(250)).has_value());
}

TEST(InstrumentHeartbeat, SecondSwitchOnStartsTheTimetableAgain) {
    Instrument inst;
    inst.answer({"HEARTBEAT1", ""}, kT0);
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(1500)), 0);
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(1500)), 1);
    inst.answer({"HEARTBEAT1", ""}, kT0 + milliseconds(1700));
    // Without the restart the next would be record 2 at 2500 ms. The new switch-on counts from
    // 1700 instead, giving record 0 at 2200.
    EXPECT_EQ(inst.nextHeartbeat(kT0 + milliseconds(1700)), kT0 + milliseconds(2200));
    EXPECT_EQ(inst.takeHeartbeat(kT0 + milliseconds(2200)), 0);
}

TEST(InstrumentHeartbeat, SwitchedOnThroughTheStateStartsAtTheFirstLook) {
    Instrument inst;
    // Setting the flag directly supplies no time, so the first call that looks at the timetable
    // fixes its start. If the second look fixed it anew, the answer would move from 500 to 800 ms.
    inst.state().heartbeatOn = true;
    EXPECT_EQ(inst.nextHeartbeat(kT0), kT0 + milliseconds(500));
    EXPECT_EQ(inst.nextHeartbeat(kT0 + milliseconds(300)), kT0 + milliseconds(500))
        << "a later look moved the timetable";
}

TEST(InstrumentHeartbeat, SwitchOffAndPowerOffStopTheTimetable) {
    Instrument inst;
    inst.answer({"HEARTBEAT1", ""}, kT0);
    inst.answer({"HEARTBEAT0", ""}, kT0 + milliseconds(100));
    // Record 0 was due at 500 ms and was never taken. The switch-off drops it, so it does not come
    // out late.
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(900)).has_value());
    EXPECT_FALSE(inst.nextHeartbeat(kT0 + milliseconds(900)).has_value());

    inst.answer({"HEARTBEAT1", ""}, kT0 + milliseconds(1000));
    inst.answer({"POWEROFF", ""}, kT0 + milliseconds(1100));
    EXPECT_FALSE(inst.takeHeartbeat(kT0 + milliseconds(2000)).has_value());
    inst.answer({"HEARTBEAT1", ""}, kT0 + milliseconds(2100));
    EXPECT_FALSE(inst.nextHeartbeat(kT0 + milliseconds(2100)).has_value())
        << "a powered-off instrument switched its heartbeat on";
}

TEST(InstrumentPower, AfterPowerOffNothingIsAnsweredOrChanged) {
    Instrument inst;
    EXPECT_EQ(inst.answer({"HEARTBEAT1", ""}), "");
    EXPECT_TRUE(inst.state().heartbeatOn);
    EXPECT_EQ(inst.answer({"KEY", bytes({0x02})}), "");
    EXPECT_EQ(inst.answer({"POWEROFF", ""}), "");
    EXPECT_TRUE(inst.state().poweredOff);
    EXPECT_FALSE(inst.state().heartbeatOn);
    EXPECT_EQ(inst.answer({"GETVER", ""}), "");
    EXPECT_EQ(inst.answer({"ECFG", ""}), "");
    EXPECT_EQ(inst.answer({"KEY", bytes({0x03})}), "");
    EXPECT_EQ(inst.state().keys, std::vector<std::uint8_t>{0x02});
    // The ECFG sent after the power-off would have filled the pending memory with 0xFF. Its
    // equality with the committed memory shows that the command was not merely left unanswered but
    // not carried out.
    EXPECT_EQ(inst.state().pending, inst.state().config);
}

}  // namespace
