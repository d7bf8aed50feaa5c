// The session log: each event as its line and back, the header, and every way a hand-edited log
// can be wrong, each refused with its line number.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_log.h"
#include "test_support.h"

namespace {

using KalmoSim::EventKind;
using KalmoSim::LogEvent;
using KalmoSim::LogHeader;
using KalmoSim::LogParseError;
using KalmoSim::SessionLog;

// Exercises the session log format in both directions: events and headers are formatted and parsed
// back, hand-written text is parsed to the events it means, and malformed text must fail with a
// line number and a reason. Tables of rows drive the parser checks, each row pairing a text with
// the expected events or error. The file tests go through temporary files, where a log written by
// two threads at once is read back before and after it is finished. Successful parsing is itself
// evidence there, because the parser refuses damaged lines and times that go backwards.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        // Appending byte by byte keeps zero bytes, which a string built from a C literal would end
        // at, and the cast lets values above 127 such as 0xff be given as plain integers.
        s.push_back(static_cast<char>(v));
    }
    return s;
}

const std::string kMagic = std::string(KalmoSim::kSession_Log_Magic) + "\n";

// --- one event, one line ------------------------------------------------------------------------

struct EventCase : TestSupport::Named {
    // The row is used in both directions, so the event and its line must convert into each other
    // exactly.
    LogEvent event;
    // Must be the exact spelling the formatter produces, without a newline; a looser spelling
    // could be read but would fail the writing test, and belongs in LenientCase.
    std::string line;
};

// Carries only the row; each row runs through both tests below.
class EventLines : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventLines, EventIsWrittenAsItsLine) {
    EXPECT_EQ(KalmoSim::formatEvent(GetParam().event), GetParam().line);
}

TEST_P(EventLines, LineIsReadBackAsItsEvent) {
    SessionLog log;
    LogParseError error;
    ASSERT_TRUE(KalmoSim::parseSessionLog(kMagic + GetParam().line + "\n", log, error))
        << error.line << ": " << error.what;
    // Stops the test here on a wrong count, since the checks below index the first event.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].time, GetParam().event.time);
    EXPECT_EQ(log.events[0].kind, GetParam().event.kind);
    EXPECT_EQ(log.events[0].bytes, GetParam().event.bytes);
}

// A row's event made whole before the row is: GCC 12 at -O3 warned (-Wmaybe-uninitialized)
// about the string of an event braced inside the row.
LogEvent event(KalmoSim::Micros time, EventKind kind, const std::string& bytes) {
    LogEvent e;
    e.time = time;
    e.kind = kind;
    e.bytes = bytes;
    return e;
}

// Times are microseconds shown as seconds with six decimals, so 412 becomes 0.000412; the End row
// needs more than 32 bits. From the host, a whole known command stays readable with its parameters
// as escapes, and other bytes become hex. In <WCFG>>>> the first >> is the two parameter bytes and
// the second is the end, so stopping at the first >> would split the frame wrongly. Replies are
// hex even when they spell a command.
INSTANTIATE_TEST_SUITE_P(
    Log, EventLines,
    ::testing::Values(
        EventCase{"CommandAsItsFrame", event(412, EventKind::HostToDevice, "<GETCPM>>"),
                  "0.000412 host->device <GETCPM>>"},
        EventCase{"ParameterBytesAsEscapes",
                  event(2500000, EventKind::HostToDevice, "<WCFG" + bytes({0x07, 0x5a}) + ">>"),
                  "2.500000 host->device <WCFG\\x07\\x5a>>"},
        EventCase{"ParameterBytesThatLookLikeTheFrameEnd",
                  event(1, EventKind::HostToDevice, "<WCFG>>>>"),
                  "0.000001 host->device <WCFG\\x3e\\x3e>>"},
        EventCase{"TwoCommandsInOneChunk",
                  event(10, EventKind::HostToDevice, "<GETVOLT>><KEY" + bytes({0x02}) + ">>"),
                  "0.000010 host->device <GETVOLT>> <KEY\\x02>>"},
        EventCase{"HalfACommandAsHex", event(10, EventKind::HostToDevice, "<GET"),
                  "0.000010 host->device 3c 47 45 54"},
        EventCase{"StrayBytesAroundACommand",
                  event(10, EventKind::HostToDevice, "x<GETVER>>" + bytes({0x00})),
                  "0.000010 host->device 78 <GETVER>> 00"},
        EventCase{"UnknownNameAsHex", event(10, EventKind::HostToDevice, "<NO>>"),
                  "0.000010 host->device 3c 4e 4f 3e 3e"},
        EventCase{"CommandWithoutItsEndAsHex", event(10, EventKind::HostToDevice, "<GETCPM>x"),
                  "0.000010 host->device 3c 47 45 54 43 50 4d 3e 78"},
        EventCase{"ReplyAsHex", event(1002000, EventKind::DeviceToHost, bytes({0x00, 0x1c, 0xff})),
                  "1.002000 device->host 00 1c ff"},
        EventCase{"ReplyThatLooksLikeACommandStaysHex",
                  event(3, EventKind::DeviceToHost, "<GETCPM>>"),
                  "0.000003 device->host 3c 47 45 54 43 50 4d 3e 3e"},
        EventCase{"HangUp", event(7250000, EventKind::HangUp, ""), "7.250000 hangup"},
        EventCase{"End", event(123456789012, EventKind::End, ""), "123456.789012 end"}),
    TestSupport::RowName());

// --- what a person may write by hand ------------------------------------------------------------

struct LenientCase : TestSupport::Named {
    // The whole log, first line included, so a row can also put comments before that line.
    std::string text;
    std::vector<LogEvent> events;
};

class HandWritten : public ::testing::TestWithParam<LenientCase> {};

TEST_P(HandWritten, IsReadAsMeant) {
    SessionLog log;
    LogParseError error;
    ASSERT_TRUE(KalmoSim::parseSessionLog(GetParam().text, log, error))
        << error.line << ": " << error.what;
    // Compares count, order and content at once, so an extra event made from a comment or blank
    // line fails too.
    EXPECT_EQ(log.events, GetParam().events);
}

// Short fractions are scaled to microseconds: 0.1 is 100000 and 1.5 is 1500000. Equal times are
// accepted, as only a step back is an error. In the mixed row, 3c, the KEY frame and 3e join into
// the bytes of a single event. The first line alone is a valid log with no events.
INSTANTIATE_TEST_SUITE_P(
    Log, HandWritten,
    ::testing::Values(LenientCase{"CommentsAndBlankLines",
                                  "# trimmed by hand\n\n" + kMagic + "  # the reply came late\n\n" +
                                      "1.5 device->host 2a\n",
                                  {{1500000, EventKind::DeviceToHost, bytes({0x2a})}}},
                      LenientCase{"WholeSecondsAndUpperCaseHex",
                                  kMagic + "2 device->host FF Aa\n",
                                  {{2000000, EventKind::DeviceToHost, bytes({0xff, 0xaa})}}},
                      LenientCase{"CarriageReturnsAndExtraSpaces",
                                  kMagic + "0.1  device->host   01\t02\r\n",
                                  {{100000, EventKind::DeviceToHost, bytes({0x01, 0x02})}}},
                      LenientCase{"EqualTimes",
                                  kMagic + "0.1 host->device <GETVOLT>>\n0.1 device->host 2a\n",
                                  {{100000, EventKind::HostToDevice, "<GETVOLT>>"},
                                   {100000, EventKind::DeviceToHost, bytes({0x2a})}}},
                      LenientCase{"FrameAndHexMixed",
                                  kMagic + "0 host->device 3c <KEY\\x01>> 3e\n",
                                  {{0, EventKind::HostToDevice, "<<KEY" + bytes({0x01}) + ">>>"}}},
                      LenientCase{"NoEventsAtAll", kMagic, {}}),
    TestSupport::RowName());

TEST(SessionLogHeader, HeaderIsReadBackAsWritten) {
    LogHeader header;
    header.command = "kalmotesk {}";
    header.device = "/dev/ttyUSB0";
    header.recorded = "2026-12-21 14:03:07 +0100";
    header.program = "kalmotesk-sim 0.1.0";
    // Two notes, so the round trip also shows that a repeated field keeps all its values in order.
    header.notes = {"recorded from the virtual instrument", "second note"};
    const std::string text = KalmoSim::formatHeader(header);
    // A search limited to position 0 is a starts-with test: the header text must open with the
    // log's first line.
    EXPECT_EQ(text.rfind(kMagic, 0), 0u) << text;
    SessionLog log;
    LogParseError error;
    // The event is appended directly, so the formatted header has to end with a newline or this
    // line would run into its last field.
    ASSERT_TRUE(KalmoSim::parseSessionLog(text + "0.5 end\n", log, error)) << error.what;
    EXPECT_EQ(log.header, header);
    EXPECT_EQ(log.events, (std::vector<LogEvent>{{500000, EventKind::End, ""}}));
}

// --- refused, with the line and the reason ------------------------------------------------------

struct BadCase : TestSupport::Named {
    std::string text;
    // Counted from 1, comments and blank lines included; 0 is for a text with no lines at all.
    std::size_t line;
    // A fragment of the message, so the rest of its wording may change without breaking the row.
    std::string says;
};

class BadLogs : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLogs, AreRefusedWithTheLineAndWhatIsWrong) {
    SessionLog log;
    LogParseError error;
    ASSERT_FALSE(KalmoSim::parseSessionLog(GetParam().text, log, error));
    EXPECT_EQ(error.line, GetParam().line);
    EXPECT_NE(error.what.find(GetParam().says), std::string::npos) << error.what;
}

// A log that ends without its first line is reported at the last line read, hence 2 for
// OnlyComments. Times are compared with the event just before: in 1, 3, 2 the last is refused
// although it is later than the first. The step from 1.5 to 1.499999 is one microsecond, the
// smallest that can be refused, and 1.5000001 has a seventh decimal, which is refused rather than
// rounded.
INSTANTIATE_TEST_SUITE_P(
    Log, BadLogs,
    ::testing::Values(
        BadCase{"Empty", "", 0, "not a session log"},
        BadCase{"OnlyComments", "# nothing\n\n", 2, "not a session log"},
        BadCase{"WrongFirstLine", "# fine\nsome other file\n", 2, "not a session log"},
        BadCase{"NotAHexByte", kMagic + "# a\n0.1 device->host 00 zz\n", 3,
                "'zz' is not a hex byte"},
        BadCase{"HexByteOfThreeDigits", kMagic + "0.1 device->host 0a0\n", 2,
                "'0a0' is not a hex byte"},
        BadCase{"TimeGoesBackwards", kMagic + "1.5 device->host 00\n1.499999 device->host 01\n", 3,
                "time 1.499999 goes back before 1.500000"},
        BadCase{"TimeGoesBackAfterALaterEvent",
                kMagic + "1 host->device <GETCPM>>\n3 device->host 00 1c\n2 device->host 01\n", 4,
                "time 2.000000 goes back before 3.000000, the previous event's"},
        BadCase{"NotATime", kMagic + "1,5 device->host 00\n", 2, "'1,5' is not a time"},
        BadCase{"TooManyDecimals", kMagic + "1.5000001 device->host 00\n", 2, "not a time"},
        BadCase{"UnknownDirection", kMagic + "1 sideways 00\n", 2, "'sideways' is not a direction"},
        BadCase{"NoDirection", kMagic + "1\n", 2, "needs a direction"},
        BadCase{"NoBytes", kMagic + "1 device->host\n", 2, "needs at least one byte"},
        BadCase{"BytesAfterHangUp", kMagic + "1 hangup 00\n", 2, "takes no bytes"},
        BadCase{"FrameWithoutItsEnd", kMagic + "1 host->device <GETCPM>\n", 2, "not a frame"},
        BadCase{"FrameWithABadEscape", kMagic + "1 host->device <KEY\\xg1>>\n", 2, "not a frame"},
        BadCase{"FrameWithLowerCaseName", kMagic + "1 host->device <getcpm>>\n", 2, "not a frame"},
        BadCase{"ProseLine", kMagic + "the device was slow here\n", 2, "bad line"},
        BadCase{"UnknownHeaderField", kMagic + "colour: blue\n", 2, "unknown header field"},
        BadCase{"HeaderAfterAnEvent", kMagic + "1 device->host 00\ndevice: x\n", 3,
                "header field after the first event"},
        BadCase{"EventAfterTheEnd", kMagic + "1 end\n2 device->host 00\n", 3,
                "after the recording's last"}),
    TestSupport::RowName());

TEST(SessionLogFile, ErrorNamesTheFileAndTheLine) {
    // A writable array, because mkstemp replaces the six X characters in place.
    char name[] = "/tmp/kalmosim-log-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(name) << kMagic << "0.1 device->host 00\n0.2 device->host q\n";
    SessionLog log;
    std::string error;
    EXPECT_FALSE(KalmoSim::readSessionLog(name, log, error));
    EXPECT_EQ(error, std::string(name) +
                         ":3: 'q' is not a hex byte (two hex digits, such as 0a "
                         "or ff)");
    ::unlink(name);
    // With the file gone there is no line to name, and the new message must replace the earlier
    // one in the same string.
    EXPECT_FALSE(KalmoSim::readSessionLog(name, log, error));
    EXPECT_EQ(error, std::string(name) + ": No such file or directory");
}

// --- the writer ---------------------------------------------------------------------------------

TEST(SessionLogWriter, FileParsesAfterEveryEventAndEndsWithWhatEndedIt) {
    char name[] = "/tmp/kalmosim-log-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The recorded time and the notes stay unset, so the header comparison below also fails if the
    // writer fills them in.
    LogHeader header;
    header.command = "kalmotesk {}";
    header.device = "/dev/pts/99";
    header.program = "kalmotesk-sim test";
    KalmoSim::SessionLogWriter writer;
    ASSERT_TRUE(writer.open(name, header)) << writer.error();

    // Two threads at once, as the relay writes: no line may be torn, no time may go backwards.
    auto chatter = [&writer](EventKind kind, const std::string& b) {
        for (int i = 0; i < 200; ++i) {
            writer.record(kind, b);
        }
    };
    std::thread towards(chatter, EventKind::HostToDevice, "<GETCPM>>");
    std::thread back(chatter, EventKind::DeviceToHost, bytes({0x00, 0x1c}));
    // Both threads must be done before the file is read, or the exact count of 400 would not hold.
    towards.join();
    back.join();

    SessionLog log;
    std::string error;
    ASSERT_TRUE(KalmoSim::readSessionLog(name, log, error)) << error;  // before finish()
    EXPECT_EQ(log.header, header);
    // Two threads with 200 records each: nothing lost and nothing doubled.
    EXPECT_EQ(log.events.size(), 400u);

    writer.finish(EventKind::HangUp);
    writer.record(EventKind::DeviceToHost, "late");  // after the end: not written
    ASSERT_TRUE(KalmoSim::readSessionLog(name, log, error)) << error;
    // The 400 records plus the hang-up; 402 would mean the late record was written as well.
    ASSERT_EQ(log.events.size(), 401u);
    EXPECT_EQ(log.events.back().kind, EventKind::HangUp);
    for (const LogEvent& e : log.events) {
        if (e.kind == EventKind::HostToDevice) {
            // Parsing alone would accept bytes mixed between two records if the line stayed well
            // formed, so the content is checked too.
            EXPECT_EQ(e.bytes, "<GETCPM>>");
        }
    }
    ::unlink(name);
}

TEST(SessionLogWriter, UnwritableFileIsRefusedWithItsName) {
    KalmoSim::SessionLogWriter writer;
    // The parent directory does not exist, so the file cannot be created, and open must report
    // that at once rather than at the first record.
    EXPECT_FALSE(writer.open("/nonexistent/dir/session.ktlog", LogHeader()));
    EXPECT_EQ(writer.error(), "/nonexistent/dir/session.ktlog: No such file or directory");
}

}  // namespace
