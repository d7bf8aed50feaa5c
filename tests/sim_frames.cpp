// The frame parser: whole commands out of a byte stream, whatever the parameter bytes hold.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "test_support.h"

namespace {

using KalmoSim::Command;
using KalmoSim::FrameParser;
using TestSupport::bytes;

struct FrameCase : TestSupport::Named {
    // Serves as input and as expected output: frameBytes has to rebuild exactly these bytes from
    // the parsed command.
    std::string wire;
    std::string command;
    // Raw bytes without the closing brackets; they may hold zeros and brackets themselves.
    std::string params;
};

// The rows with brackets as parameters show that a frame's end is found by counting and not by
// looking for the first ">>". In "<SPIR<<>>>>>" the five bytes after the name, "<<>>>", are
// parameters and only the last two close the frame; "<WCFG>>>>" likewise holds ">>" as its two
// parameters.
std::vector<FrameCase> frameCases() {
    return {
        {"GetVersion", "<GETVER>>", "GETVER", ""},
        {"GetConfiguration", "<GETCFG>>", "GETCFG", ""},
        {"GetSerial", "<GETSERIAL>>", "GETSERIAL", ""},
        {"GetCpm", "<GETCPM>>", "GETCPM", ""},
        {"GetCps", "<GETCPS>>", "GETCPS", ""},
        {"GetVoltage", "<GETVOLT>>", "GETVOLT", ""},
        {"HeartbeatOn", "<HEARTBEAT1>>", "HEARTBEAT1", ""},
        {"HeartbeatOff", "<HEARTBEAT0>>", "HEARTBEAT0", ""},
        {"HistoryRead", "<SPIR" + bytes({0x00, 0x01, 0x23, 0x01, 0x00}) + ">>", "SPIR",
         bytes({0x00, 0x01, 0x23, 0x01, 0x00})},
        {"HistoryReadAllZero", "<SPIR" + bytes({0, 0, 0, 0, 0}) + ">>", "SPIR",
         bytes({0, 0, 0, 0, 0})},
        {"HistoryReadOfAngleBrackets", "<SPIR<<>>>>>", "SPIR", "<<>>>"},
        {"EraseConfiguration", "<ECFG>>", "ECFG", ""},
        {"WriteConfiguration", "<WCFG" + bytes({0x07, 0x5A}) + ">>", "WCFG", bytes({0x07, 0x5A})},
        {"WriteConfigurationZeros", "<WCFG" + bytes({0x00, 0x00}) + ">>", "WCFG",
         bytes({0x00, 0x00})},
        {"WriteConfigurationOfGreaterThan", "<WCFG>>>>", "WCFG", ">>"},
        {"WriteConfigurationOfLessThan", "<WCFG<<>>", "WCFG", "<<"},
        {"CommitConfiguration", "<CFGUPDATE>>", "CFGUPDATE", ""},
        {"SetMonth", "<SETDATEMM" + bytes({0x03}) + ">>", "SETDATEMM", bytes({0x03})},
        {"SetDay", "<SETDATEDD" + bytes({0x05}) + ">>", "SETDATEDD", bytes({0x05})},
        {"SetYear", "<SETDATEYY" + bytes({0x0D}) + ">>", "SETDATEYY", bytes({0x0D})},
        {"SetHour", "<SETTIMEHH" + bytes({0x11}) + ">>", "SETTIMEHH", bytes({0x11})},
        {"SetMinute", "<SETTIMEMM" + bytes({0x11}) + ">>", "SETTIMEMM", bytes({0x11})},
        {"SetSecond", "<SETTIMESS" + bytes({0x1E}) + ">>", "SETTIMESS", bytes({0x1E})},
        {"KeyOfZero", "<KEY" + bytes({0x00}) + ">>", "KEY", bytes({0x00})},
        {"KeyOfHighByte", "<KEY" + bytes({0xFF}) + ">>", "KEY", bytes({0xFF})},
        {"PowerOff", "<POWEROFF>>", "POWEROFF", ""},
    };
}

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

// Besides the command itself, the parser's own counts must be zero: no byte of a good frame may be
// thrown away as garbage or stay behind in the buffer.
TEST_P(FrameTable, WholeFrameGivesNameAndRawParameters) {
    FrameParser parser;
    const auto cmds = parser.feed(GetParam().wire);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, GetParam().command);
    EXPECT_EQ(cmds[0].params, GetParam().params);
    EXPECT_EQ(parser.skipped(), 0u);
    EXPECT_EQ(parser.pending(), 0u);
    EXPECT_EQ(KalmoSim::frameBytes(cmds[0]), GetParam().wire);
}

// Sharpest for parameters that look like a close: "<WCFG>>>>" has a ">>" after seven bytes, yet no
// command may come out before the ninth.
TEST_P(FrameTable, FrameFedByteByByteCompletesOnlyOnItsLastByte) {
    FrameParser parser;
    const std::string& wire = GetParam().wire;
    // Stops one short of the end, because the last byte is fed on its own below and has to be the
    // one that completes the frame.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        ASSERT_TRUE(parser.feed(wire.substr(i, 1)).empty()) << "early command at byte " << i;
    }
    const auto cmds = parser.feed(wire.substr(wire.size() - 1));
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, GetParam().command);
    EXPECT_EQ(cmds[0].params, GetParam().params);
    EXPECT_EQ(parser.skipped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FrameTable, ::testing::ValuesIn(frameCases()),
                         TestSupport::RowName());

// Every frame shares one buffer here, so a wrong length in one of them would eat into the next and
// upset the names or the order that follow.
TEST(FrameParser, BackToBackFramesInOneFeedComeOutInOrder) {
    FrameParser parser;
    std::string wire;
    for (const FrameCase& c : frameCases()) {
        wire += c.wire;
    }
    const auto cmds = parser.feed(wire);
    const auto cases = frameCases();
    ASSERT_EQ(cmds.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cmds[i].name, cases[i].command) << cases[i];
        EXPECT_EQ(cmds[i].params, cases[i].params) << cases[i];
    }
    EXPECT_EQ(parser.skipped(), 0u);
}

struct GarbageCase : TestSupport::Named {
    std::string garbage;
    // The number of garbage bytes alone; the good frame behind them must not add to it.
    std::size_t skipped;
};

class GarbageTable : public ::testing::TestWithParam<GarbageCase> {};

// The parser may have to give back bytes it has already taken for parameters. After "<WCFG" and
// 07, the "<" of the good frame looks like the second parameter, and only the "W" where a ">" is
// due shows the error. The search must then resume at that "<", or the good frame would be lost;
// six bytes are skipped.
TEST_P(GarbageTable, GarbageIsSkippedCountedAndTheNextFrameStillParses) {
    FrameParser parser;
    const std::string good = "<WCFG" + bytes({0x07, 0x5A}) + ">>";
    const auto cmds = parser.feed(GetParam().garbage + good);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "WCFG");
    EXPECT_EQ(cmds[0].params, bytes({0x07, 0x5A}));
    EXPECT_EQ(parser.skipped(), GetParam().skipped);
    EXPECT_EQ(parser.pending(), 0u);
}

// How the stream is cut into feeds must not change the outcome, so the skipped counts are the same
// as in the test above, although a different good frame follows.
TEST_P(GarbageTable, GarbageFedByteByByteIsSkippedTheSameWay) {
    FrameParser parser;
    const std::string wire = GetParam().garbage + "<GETCPM>>";
    std::vector<Command> cmds;
    for (char c : wire) {
        // Commands are gathered over all feeds, so that one coming out too early or twice breaks
        // the size check below.
        for (Command& cmd : parser.feed(std::string(1, c))) {
            cmds.push_back(cmd);
        }
    }
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "GETCPM");
    EXPECT_EQ(parser.skipped(), GetParam().skipped);
}

// The count covers the broken frame from its opener on: "<GETVER>" fails when the next frame's "<"
// stands where the second ">" should, and all eight bytes go. After "<<<" the good frame brings a
// fourth opener, and only that one starts a command.
INSTANTIATE_TEST_SUITE_P(
    Resynchronisation, GarbageTable,
    ::testing::Values(
        GarbageCase{"LineNoise", "\x55\x55\x55", 3}, GarbageCase{"UnknownName", "<HELLO>>", 8},
        GarbageCase{"LowerCaseName", "<getcpm>>", 9}, GarbageCase{"NameCutShort", "<GETC", 5},
        GarbageCase{"MissingClose", "<GETVER", 7}, GarbageCase{"OneCloseByteOnly", "<GETVER>", 8},
        GarbageCase{"ParametersCutShort", "<WCFG" + std::string(1, '\x07'), 6},
        GarbageCase{"LoneOpeners", "<<<", 3}, GarbageCase{"StrayCloseBytes", ">>", 2}),
    TestSupport::RowName());

// Seven bytes are held: the opener, four letters of the name and two of the five parameters. The
// second feed brings the other three and the close, and the parameters come out joined in order.
TEST(FrameParser, IncompleteFrameIsHeldUntilItsRestArrives) {
    FrameParser parser;
    EXPECT_TRUE(parser.feed("<SPIR" + bytes({0x00, 0x00})).empty());
    EXPECT_EQ(parser.pending(), 7u);
    const auto cmds = parser.feed(bytes({0x00, 0x10, 0x00}) + ">>");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].params, bytes({0x00, 0x00, 0x00, 0x10, 0x00}));
}

// Zero and -1 must be kept apart: GETCFG is a known command without parameters, while -1 means
// that the name is not in the table. GETCP is the start of known names and still counts as
// unknown.
TEST(FrameParser, ParameterCountsFollowTheCommandTable) {
    EXPECT_EQ(KalmoSim::parameterCount("SPIR"), 5);
    EXPECT_EQ(KalmoSim::parameterCount("WCFG"), 2);
    EXPECT_EQ(KalmoSim::parameterCount("SETTIMESS"), 1);
    EXPECT_EQ(KalmoSim::parameterCount("KEY"), 1);
    EXPECT_EQ(KalmoSim::parameterCount("GETCFG"), 0);
    EXPECT_EQ(KalmoSim::parameterCount("GETCP"), -1);
    EXPECT_EQ(KalmoSim::parameterCount(""), -1);
}

// Each parameter byte is written as a backslash, an x and two digits; the doubled backslashes here
// are only the literal's way to spell one. The byte AB is the one that shows the case of the
// digits.
TEST(DescribeFrame, ParametersShowAsLowerCaseHex) {
    EXPECT_EQ(KalmoSim::describeFrame({"GETVER", ""}), "<GETVER>>");
    EXPECT_EQ(KalmoSim::describeFrame({"SPIR", bytes({0x00, 0x01, 0x23, 0x01, 0x00})}),
              "<SPIR\\x00\\x01\\x23\\x01\\x00>>");
    EXPECT_EQ(KalmoSim::describeFrame({"KEY", bytes({0xAB})}), "<KEY\\xab>>");
}

}  // namespace
