// The virtual instrument through its real pseudo-terminal, seen as the driver sees it: plain
// open, read and write on the slave path.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pty_host.h"
#include "test_support.h"

namespace {

using KalmoSim::InstrumentState;
using KalmoSim::LineFaults;
using KalmoSim::PtyHost;
using std::chrono::milliseconds;
using TestSupport::bytes;
using TestSupport::Clock;
using TestSupport::secondsSince;

// One side of the line as a program would hold it.
class Line {
public:
    explicit Line(const std::string& path)
        : descriptor(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Line() { close(); }
    bool isOpen() const { return descriptor >= 0; }
    void close() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        // The -1 marks the line as closed, so a test may close it by hand and the destructor then
        // does nothing, rather than closing a number that may have been given to another file.
        descriptor = -1;
    }
    // The raw result is returned, a short count or -1 included, so callers compare it with the
    // full length.
    ssize_t send(const std::string& s) { return ::write(descriptor, s.data(), s.size()); }
    // Reads until n bytes came or no byte came for `quiet`.
    std::string read(std::size_t n, milliseconds quiet = milliseconds(1000)) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            pollfd p = {descriptor, POLLIN, 0};
            // The time starts anew for each piece, so a steady trickle can make the whole read
            // last much longer than quiet. A timeout gives 0 and an error -1, and both end the
            // read with what has come so far.
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
                break;
            }
            // No more than the missing bytes are taken. Anything beyond n stays on the line, where
            // the next read or staysQuiet() finds it.
            const ssize_t got = ::read(descriptor, buf, std::min(sizeof buf, n - out.size()));
            // A hung-up line gives 0 or an error here, so a caller sees a short string rather than
            // an endless loop.
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // True when nothing at all arrives within the time.
    bool staysQuiet(milliseconds time = milliseconds(150)) {
        pollfd p = {descriptor, POLLIN, 0};
        // Only a timeout counts as quiet. A hang-up also makes poll() return at once, so a dead
        // line does not pass as a quiet one. Waiting bytes are noticed but not consumed.
        return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
    }
    int fd() const { return descriptor; }

private:
    int descriptor;
};

class HostFixture : public ::testing::Test {
protected:
    // The path is asked for only after start() has succeeded, since the line opened here is the
    // one the host sets up. Both arguments have defaults, so a plain serve() gives an instrument
    // without faults.
    void serve(InstrumentState state = InstrumentState(), LineFaults faults = LineFaults()) {
        host = std::make_unique<PtyHost>(state, faults);
        ASSERT_TRUE(host->start()) << host->error();
        line = std::make_unique<Line>(host->path());
        ASSERT_TRUE(line->isOpen()) << host->path();
    }
    void TearDown() override {
        // The program's side closes before the host stops, as it would in use. The host is checked
        // because a test may end before it was made.
        line.reset();
        if (host) {
            host->stop();
        }
    }
    std::unique_ptr<PtyHost> host;
    std::unique_ptr<Line> line;
};

// --- the line itself --------------------------------------------------------------------------

using RawLine = HostFixture;

TEST_F(RawLine, ControlBytesTowardsTheInstrumentArriveUnchanged) {
    serve();
    // These are bytes that a terminal in its usual mode acts on: carriage return and newline are
    // translated, 0x03 interrupts, 0x7F erases, 0x11 and 0x13 control the flow and 0x04 ends the
    // input. All must pass as plain data.
    const std::string controls = bytes({0x0D, 0x0A, 0x03, 0x7F, 0x11, 0x13, 0x04, 0x00});
    std::string wire;
    for (char c : controls) {
        // The count-and-character constructor keeps the zero byte, which a C string would take as
        // its end.
        wire += "<KEY" + std::string(1, c) + ">>";
    }
    ASSERT_EQ(line->send(wire), static_cast<ssize_t>(wire.size()));
    // Waits for as many frames as there are bytes, or until the time is up; the size check then
    // tells the two apart.
    const auto frames = host->waitForFrames(controls.size(), milliseconds(2000));
    ASSERT_EQ(frames.size(), controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(frames[i], "<KEY" + std::string(1, controls[i]) + ">>") << "byte " << i;
    }
    EXPECT_EQ(host->received(), wire);
    // KEY has no reply, so any byte that arrives here can only be the terminal sending the input
    // back.
    EXPECT_TRUE(line->staysQuiet()) << "something came back: an echo?";
    std::vector<std::uint8_t> keys;
    // The keys are copied out inside the callback, and the comparison works on the copy
    // afterwards.
    host->withState([&keys](InstrumentState& s) { keys = s.keys; });
    EXPECT_EQ(std::string(keys.begin(), keys.end()), controls);
}

TEST_F(RawLine, ControlBytesFromTheInstrumentArriveUnchanged) {
    serve();
    // The 0xFF is added for this direction because a terminal set to mark parity errors delivers
    // it doubled.
    const std::string controls = bytes({0x0D, 0x0A, 0x03, 0x7F, 0x11, 0x13, 0x04, 0x00, 0xFF});
    host->inject(controls);
    EXPECT_EQ(line->read(controls.size()), controls);
    EXPECT_TRUE(line->staysQuiet());
    EXPECT_EQ(host->received(), "") << "the line echoed the instrument's own bytes";
}

// On Linux, the last close of the slave side makes reads on the master side fail much as a hang-up
// would. The host has to outlast that and serve the next program that opens the path, with the
// same log.
TEST_F(RawLine, PathClosedAndReopenedKeepsServing) {
    serve();
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2), bytes({0x00, 0x1C}));
    line->close();
    line = std::make_unique<Line>(host->path());
    ASSERT_TRUE(line->isOpen());
    ASSERT_EQ(line->send("<GETVOLT>>"), 10);
    EXPECT_EQ(line->read(1), bytes({42}));
    EXPECT_FALSE(host->hungUp());
    EXPECT_EQ(host->frames(), (std::vector<std::string>{"<GETCPM>>", "<GETVOLT>>"}));
}

// A caller that has read an answer may look at the log at once, without waiting for frames. Twenty
// rounds are made because a wrong order would show only now and then.
TEST_F(RawLine, FrameIsLoggedBeforeItsAnswerArrives) {
    serve();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(line->send("<GETVOLT>>"), 10);
        ASSERT_EQ(line->read(1).size(), 1u);
        ASSERT_EQ(host->frames().size(), static_cast<std::size_t>(i + 1));
    }
}

// --- answers ----------------------------------------------------------------------------------

struct AnswerCase : TestSupport::Named {
    std::string command;
    std::size_t length;
    std::string expected;  // empty: only the length is checked
};

std::string historyBytes(std::size_t address, std::size_t length) {
    std::string s;
    for (std::size_t a = address; a < address + length; ++a) {
        // The same rule as the instrument's default history: address 0x123 gives 0x23 ^ 0x01 =
        // 0x22. Up to 0xFFFF the result fits one byte.
        s.push_back(static_cast<char>((a & 0xFF) ^ (a >> 8)));
    }
    return s;
}

class Answers : public HostFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ReplyHasExactlyItsLength) {
    serve();
    ASSERT_EQ(line->send(GetParam().command), static_cast<ssize_t>(GetParam().command.size()));
    // For a length of 0 this returns at once without looking at the line; the quiet check below is
    // then what shows that no reply came.
    const std::string reply = line->read(GetParam().length);
    EXPECT_EQ(reply.size(), GetParam().length);
    if (!GetParam().expected.empty()) {
        EXPECT_EQ(reply, GetParam().expected);
    }
    EXPECT_TRUE(line->staysQuiet()) << "more bytes than the reply";
    // The frame is logged with its payload bytes as they were sent, so the log entry equals the
    // command itself.
    EXPECT_EQ(host->frames(), std::vector<std::string>{GetParam().command});
}

// The SPIR rows give the length in the last two payload bytes, high byte first: 01 00 is 256 and
// 10 00 is 4096. The setters and the erase, write and commit commands answer with a single 0xAA,
// while KEY, HEARTBEAT0 and POWEROFF answer with nothing.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, Answers,
    ::testing::Values(
        AnswerCase{"Version", "<GETVER>>", 14, "KalmoTesk 4.20"},
        AnswerCase{"Configuration", "<GETCFG>>", 256, ""},
        AnswerCase{"Serial", "<GETSERIAL>>", 7, bytes({0x4B, 0x54, 0x20, 0x19, 0x05, 0xA7, 0x3C})},
        AnswerCase{"Cpm", "<GETCPM>>", 2, bytes({0x00, 0x1C})},
        AnswerCase{"Cps", "<GETCPS>>", 2, bytes({0x00, 0x01})},
        AnswerCase{"Voltage", "<GETVOLT>>", 1, bytes({42})},
        AnswerCase{"HistoryBlock", "<SPIR" + bytes({0x00, 0x01, 0x23, 0x01, 0x00}) + ">>", 256,
                   historyBytes(0x123, 256)},
        AnswerCase{"HistoryFull", "<SPIR" + bytes({0x00, 0x00, 0x00, 0x10, 0x00}) + ">>", 4096,
                   historyBytes(0, 4096)},
        AnswerCase{"HistoryEmpty", "<SPIR" + bytes({0x01, 0x00, 0x00, 0x00, 0x00}) + ">>", 0, ""},
        AnswerCase{"Erase", "<ECFG>>", 1, bytes({0xAA})},
        AnswerCase{"Write", "<WCFG" + bytes({0x07, 0x5A}) + ">>", 1, bytes({0xAA})},
        AnswerCase{"Commit", "<CFGUPDATE>>", 1, bytes({0xAA})},
        AnswerCase{"Month", "<SETDATEMM" + bytes({0x03}) + ">>", 1, bytes({0xAA})},
        AnswerCase{"Second", "<SETTIMESS" + bytes({0x1E}) + ">>", 1, bytes({0xAA})},
        AnswerCase{"Key", "<KEY" + bytes({0x02}) + ">>", 0, ""},
        AnswerCase{"HeartbeatOff", "<HEARTBEAT0>>", 0, ""},
        AnswerCase{"PowerOff", "<POWEROFF>>", 0, ""}),
    TestSupport::RowName());

using Behaviour = HostFixture;

TEST_F(Behaviour, ConfigurationWriteBackShowsInTheNextRead) {
    serve();
    std::string wire = "<ECFG>>";
    wire += "<WCFG" + bytes({0x20, 0x02}) + ">>";
    wire += "<CFGUPDATE>>";
    // The three commands arrive in one piece, so the host has to split them into frames itself and
    // answer in order, which gives the three acknowledgements.
    ASSERT_EQ(line->send(wire), static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(line->read(3), bytes({0xAA, 0xAA, 0xAA}));
    ASSERT_EQ(line->send("<GETCFG>>"), 9);
    const std::string cfg = line->read(256);
    ASSERT_EQ(cfg.size(), 256u);
    EXPECT_EQ(cfg[32], '\x02');
    // By default these offsets hold 00 01 20. The erase cleared them and only offset 32 was
    // written again, so they read 0xFF: a writer that wants to keep a setting must write it back
    // after ECFG.
    EXPECT_EQ(cfg.substr(38, 3), bytes({0xFF, 0xFF, 0xFF}));
}

TEST_F(Behaviour, StateChangedWhileServingIsWhatTheNextAnswerSends) {
    serve();
    host->withState([](InstrumentState& s) { s.cpmRecord = {0x40, 0x05}; });
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2), bytes({0x40, 0x05}));
}

TEST_F(Behaviour, PoweredOffInstrumentAnswersNothing) {
    serve();
    ASSERT_EQ(line->send("<POWEROFF>><GETVER>>"), 20);
    // Both frames are logged although the second is never answered, so waiting for them proves
    // that GETVER had arrived before the silence is measured.
    EXPECT_EQ(host->waitForFrames(2, milliseconds(2000)).size(), 2u);
    EXPECT_TRUE(line->staysQuiet(milliseconds(300)));
}

TEST_F(Behaviour, HeartbeatSendsRecordsOnAHalfSecondPhaseAndSkipsDroppedOnes) {
    LineFaults faults;
    // Record 1 would leave at 1.5 seconds. Dropping it must not shift the others: record 0 comes
    // at 0.5 and record 2 at 2.5.
    faults.dropHeartbeat = {1};
    serve(InstrumentState(), faults);
    const auto start = Clock::now();
    ASSERT_EQ(line->send("<HEARTBEAT1>>"), 13);
    const auto record = [](long n) {
        const auto r = KalmoSim::heartbeatRecord(n);
        return std::string(r.begin(), r.end());
    };
    EXPECT_EQ(line->read(2, milliseconds(2000)), record(0));
    const double first = secondsSince(start);
    EXPECT_GE(first, 0.45);
    EXPECT_LT(first, 1.0);
    // The wait allowed has to be longer than the two seconds between records 0 and 2, or the read
    // would give up in the middle of the gap.
    EXPECT_EQ(line->read(2, milliseconds(3000)), record(2)) << "record 1 is dropped";
    EXPECT_GE(secondsSince(start), 2.45) << "the schedule lost its phase";
    ASSERT_EQ(line->send("<HEARTBEAT0>>"), 13);
    // Longer than one period, so at least one further record would have fallen into it had the
    // heartbeat stayed on.
    EXPECT_TRUE(line->staysQuiet(milliseconds(1200)));
}

TEST_F(Behaviour, LogHasOneDescribedLinePerFrame) {
    const TestSupport::TempDir dir;
    const std::string name = dir.file("log");
    // The host is made by hand because serve() starts it straight away, and here the log file is
    // named before the start.
    host = std::make_unique<PtyHost>();
    host->setLogFile(name);
    ASSERT_TRUE(host->start());
    line = std::make_unique<Line>(host->path());
    const std::string wire = "<SETDATEMM" + bytes({0x03}) + ">>" + "<WCFG" + bytes({0x07, 0x5A}) +
                             ">>" + "<SPIR" + bytes({0x00, 0x01, 0x23, 0x00, 0x01}) + ">>";
    ASSERT_EQ(line->send(wire), static_cast<ssize_t>(wire.size()));
    // One acknowledgement for the date, one for the write and one history byte make three. Once
    // they are here the three log lines can be read, since a frame is logged before its answer.
    EXPECT_EQ(line->read(3).size(), 3u);
    // Payload bytes are written as lower-case hex even when they are printable: 0x5A is the letter
    // Z and 0x23 is #.
    EXPECT_EQ(TestSupport::readFile(name),
              "<SETDATEMM\\x03>>\n<WCFG\\x07\\x5a>>\n<SPIR\\x00\\x01\\x23\\x00\\x01>>\n");
}

// --- faults -----------------------------------------------------------------------------------

using FaultyLine = HostFixture;

TEST_F(FaultyLine, ShortReplyCutsThatCommandOnlyAndNamedEntriesWin) {
    LineFaults faults;
    faults.shortReply["GETVER"] = 13;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETVER>>"), 9);
    // All 14 bytes are asked for, so it is the 300 ms of quiet that ends the read and shows that
    // the last one is withheld.
    EXPECT_EQ(line->read(14, milliseconds(300)), "KalmoTesk 4.2");
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2), bytes({0x00, 0x1C}));
    EXPECT_TRUE(line->staysQuiet());
}

// GETSERIAL has no entry of its own and is cut to one byte. GETCFG has one, and its value of 256
// is the full length of the reply, so it goes out whole.
TEST_F(FaultyLine, ShortReplyForEveryCommandYieldsToANamedOne) {
    LineFaults faults;
    faults.shortReply[""] = 1;
    faults.shortReply["GETCFG"] = 256;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETSERIAL>>"), 12);
    EXPECT_EQ(line->read(7, milliseconds(300)), bytes({0x4B}));
    ASSERT_EQ(line->send("<GETCFG>>"), 9);
    EXPECT_EQ(line->read(256).size(), 256u);
}

TEST_F(FaultyLine, ExtraBytesFollowTheReply) {
    LineFaults faults;
    faults.extra["GETVOLT"] = 3;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETVOLT>>"), 10);
    // Ten bytes are asked for and four must come: the reply, then three times 0x55. The quiet that
    // ends the read shows that there is no fifth.
    EXPECT_EQ(line->read(10, milliseconds(300)), bytes({42, 0x55, 0x55, 0x55}));
}

TEST_F(FaultyLine, GapHoldsBackTheRestOfTheReply) {
    LineFaults faults;
    // The pair holds the number of bytes sent before the pause and its length in milliseconds:
    // three bytes of the serial number, then 400 ms, then the other four.
    faults.gap["GETSERIAL"] = {3, 400};
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETSERIAL>>"), 12);
    const auto start = Clock::now();
    EXPECT_EQ(line->read(3), bytes({0x4B, 0x54, 0x20}));
    EXPECT_TRUE(line->staysQuiet(milliseconds(250))) << "the gap did not hold";
    EXPECT_EQ(line->read(4), bytes({0x19, 0x05, 0xA7, 0x3C}));
    // Timing begins after the send has returned, when part of the pause may already be over, so
    // 0.35 seconds is asked for rather than the full 0.4.
    EXPECT_GE(secondsSince(start), 0.35);
}

TEST_F(FaultyLine, SilentAfterAnswersTheFirstCommandsAndStillLogsTheRest) {
    LineFaults faults;
    faults.silentAfter = 2;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETVOLT>>"), 10);
    EXPECT_EQ(line->read(1).size(), 1u);
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2).size(), 2u);
    ASSERT_EQ(line->send("<GETVOLT>>"), 10);
    // The third command is still read and logged. Waiting for its frame first makes sure that the
    // quiet below is a withheld answer and not a command still on its way.
    EXPECT_EQ(host->waitForFrames(3, milliseconds(2000)).size(), 3u);
    EXPECT_TRUE(line->staysQuiet(milliseconds(300)));
}

TEST_F(FaultyLine, SilentForAnswersAgainAfterItsWindow) {
    LineFaults faults;
    // The first command is answered, the next two fall into the window and the fourth is answered
    // again. Commands are counted, not time, so the pauses in this test do not affect the window.
    faults.silentAfter = 1;
    faults.silentFor = 2;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETVOLT>>"), 10);
    EXPECT_EQ(line->read(1), bytes({42}));
    ASSERT_EQ(line->send("<GETCPM>><GETVOLT>>"), 19);
    EXPECT_EQ(host->waitForFrames(3, milliseconds(2000)).size(), 3u);
    EXPECT_TRUE(line->staysQuiet(milliseconds(300))) << "answered inside the window";
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2), bytes({0x00, 0x1C})) << "the silence did not end";
    EXPECT_TRUE(line->staysQuiet());
}

// A read on a hung-up line ends at once with 0 or an error; it must not wait.
void expectReadEndsAtOnce(int fd) {
    const auto start = Clock::now();
    pollfd p = {fd, POLLIN, 0};
    // A result of 0 would mean that the wait ran out with the reader still blocked. A hang-up is
    // reported by poll() even though only POLLIN was asked for.
    ASSERT_GT(::poll(&p, 1, 2000), 0) << "the hang-up did not wake the reader";
    char c;
    // End of file gives 0 and an error gives -1; either one tells a program that the line is gone,
    // so both are accepted.
    EXPECT_LE(::read(fd, &c, 1), 0);
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(FaultyLine, HangUpEndsReadsAndFailsWrites) {
    serve();
    host->hangUp();
    EXPECT_TRUE(host->hungUp());
    expectReadEndsAtOnce(line->fd());
    EXPECT_EQ(line->send("<GETVER>>"), -1);
}

TEST_F(FaultyLine, HangUpAfterAnswersThenLogsTheNextCommandAndHangsUp) {
    LineFaults faults;
    faults.hangupAfter = 1;
    serve(InstrumentState(), faults);
    ASSERT_EQ(line->send("<GETCPM>>"), 9);
    EXPECT_EQ(line->read(2), bytes({0x00, 0x1C}));
    EXPECT_FALSE(host->hungUp());
    ASSERT_EQ(line->send("<GETVER>>"), 9);
    // The end of the read is awaited before the host is asked, because the hang-up follows the
    // command after some delay.
    expectReadEndsAtOnce(line->fd());
    EXPECT_TRUE(host->hungUp());
    EXPECT_EQ(host->frames(), (std::vector<std::string>{"<GETCPM>>", "<GETVER>>"}));
}

TEST_F(FaultyLine, NoisyLineNeverGoesQuiet) {
    LineFaults faults;
    faults.noisy = true;
    serve(InstrumentState(), faults);
    const auto start = Clock::now();
    const std::string noise = line->read(10, milliseconds(200));
    // Each stray byte comes within 200 ms of the one before, so the quiet time starts over and the
    // read ends only at ten bytes. A program that drains the line until it is silent would never
    // finish here.
    EXPECT_EQ(noise, std::string(10, '\x55'));
    // Ten bytes at 20 ms apart need roughly 0.2 seconds; the lower bound leaves room for the first
    // one coming early.
    EXPECT_GE(secondsSince(start), 0.15) << "noise came faster than one byte per 20 ms";
}

TEST_F(FaultyLine, NoisePeriodSetsHowOftenTheStrayByteComes) {
    LineFaults faults;
    faults.noisy = true;
    // At this period 25 bytes need about 50 ms, which leaves a wide margin below the limit of 0.3
    // seconds.
    faults.noisePeriod = milliseconds(2);
    serve(InstrumentState(), faults);
    const auto start = Clock::now();
    const std::string noise = line->read(25, milliseconds(1000));
    EXPECT_EQ(noise, std::string(25, '\x55'));
    // 25 bytes at 20 ms would take half a second.
    EXPECT_LT(secondsSince(start), 0.3) << "noise came no faster than the default period";
}

TEST_F(FaultyLine, PacedReplyTakesItsWireTime) {
    LineFaults faults;
    faults.pace = true;
    serve(InstrumentState(), faults);
    const auto start = Clock::now();
    // The length 02 40 is 2 * 256 + 64 = 576 bytes, which at 5760 bytes a second takes a tenth of
    // a second.
    ASSERT_EQ(line->send("<SPIR" + bytes({0x00, 0x00, 0x00, 0x02, 0x40}) + ">>"), 12);
    const std::string reply = line->read(576);
    const double took = secondsSince(start);
    EXPECT_EQ(reply, historyBytes(0, 576));
    EXPECT_GE(took, 0.1) << "576 bytes at 5760 bytes a second";
    EXPECT_LT(took, 2.0);
}

// --- stray bytes at chosen moments ----------------------------------------------------------

struct StrayReplyCase : TestSupport::Named {
    LineFaults faults;
    std::vector<std::pair<std::string, std::string>> exchanges;  // command sent, bytes back
};

LineFaults strays(std::initializer_list<std::pair<const std::string, std::size_t>> at,
                  long times = -1) {
    LineFaults f;
    // The list has the element type of the map it fills, so the pairs can be assigned as they
    // stand: a command and the number of reply bytes that go before the stray.
    f.stray = at;
    f.strayTimes = times;
    return f;
}

// All three faults meet in one reply. It is cut to 4B 54 20, the stray goes in after the first
// byte and the extra byte closes it, so the line carries 4B 55 54 20 55.
LineFaults strayWithShortAndExtra() {
    LineFaults f = strays({{"GETSERIAL", 1}});
    f.shortReply["GETSERIAL"] = 3;
    f.extra["GETSERIAL"] = 1;
    return f;
}

class StrayReplies : public HostFixture, public ::testing::WithParamInterface<StrayReplyCase> {};

// The exchanges of a row run in order on one line, because a limit on the strays carries over from
// one command to the next. Each reply is followed by a quiet check, so a stray too many is caught
// at the command that caused it.
TEST_P(StrayReplies, LineCarriesTheStrayWhereAsked) {
    serve(InstrumentState(), GetParam().faults);
    for (const auto& [command, back] : GetParam().exchanges) {
        ASSERT_EQ(line->send(command), static_cast<ssize_t>(command.size()));
        EXPECT_EQ(line->read(back.size()), back) << command;
        EXPECT_TRUE(line->staysQuiet()) << "more than asked after " << command;
    }
}

// A position past the end puts the stray behind the reply: 9 is beyond both bytes of GETCPM and
// the single byte of GETVOLT. A command with no reply gets no stray. With a limit of two, the
// third answer comes clean.
INSTANTIATE_TEST_SUITE_P(
    Faults, StrayReplies,
    ::testing::Values(StrayReplyCase{"AtZeroLeadsTheCpmReplyOnly",
                                     strays({{"GETCPM", 0}}),
                                     {{"<GETCPM>>", bytes({0x55, 0x00, 0x1C})},
                                      {"<GETVOLT>>", bytes({42})},
                                      {"<GETCPM>>", bytes({0x55, 0x00, 0x1C})}}},
                      StrayReplyCase{"PastTheEndFollowsEveryReply",
                                     strays({{"", 9}}),
                                     {{"<GETCPM>>", bytes({0x00, 0x1C, 0x55})},
                                      {"<GETVOLT>>", bytes({42, 0x55})},
                                      {"<KEY" + bytes({0x01}) + ">>", ""}}},
                      StrayReplyCase{"TimesEndsTheStraysAcrossCommands",
                                     strays({{"", 1}}, 2),
                                     {{"<GETCPM>>", bytes({0x00, 0x55, 0x1C})},
                                      {"<GETVOLT>>", bytes({42, 0x55})},
                                      {"<GETCPM>>", bytes({0x00, 0x1C})}}},
                      StrayReplyCase{"InsideTheShortReplyAheadOfTheExtraByte",
                                     strayWithShortAndExtra(),
                                     {{"<GETSERIAL>>", bytes({0x4B, 0x55, 0x54, 0x20, 0x55})}}}),
    TestSupport::RowName());

// A piece of what the line carries after HEARTBEAT1 and when it must arrive.
struct Arrival {
    std::string bytes;
    double from, to;  // seconds after HEARTBEAT1 was sent
};

struct HeartbeatStrayCase : TestSupport::Named {
    LineFaults faults;
    std::vector<Arrival> arrivals;
    milliseconds quietAfter;  // then nothing for this long (0: not looked at)
};

std::string record(long n) {
    const auto r = KalmoSim::heartbeatRecord(n);
    return std::string(r.begin(), r.end());
}

// The first argument maps a record number to the delay of its stray after that record's due time.
// By default no record is dropped and the line does not fall silent.
LineFaults heartbeatStrays(std::initializer_list<std::pair<const long, milliseconds>> at,
                           std::set<long> dropped = {}, long silentAfter = -1) {
    LineFaults f;
    f.strayHeartbeat = at;
    f.dropHeartbeat = std::move(dropped);
    f.silentAfter = silentAfter;
    return f;
}

class HeartbeatStrays : public HostFixture,
                        public ::testing::WithParamInterface<HeartbeatStrayCase> {};

TEST_P(HeartbeatStrays, StrayArrivesWithItsRecordOrBetweenRecords) {
    serve(InstrumentState(), GetParam().faults);
    // Taken before the command is sent, so the measured times can only be later than the true
    // ones, and the lower bounds hold for a correct line.
    const auto start = Clock::now();
    ASSERT_EQ(line->send("<HEARTBEAT1>>"), 13);
    for (const Arrival& a : GetParam().arrivals) {
        // Reading exactly the expected bytes separates pieces that lie apart in time; a piece that
        // arrives too early is caught by its time, not lost.
        EXPECT_EQ(line->read(a.bytes.size(), milliseconds(2000)), a.bytes);
        const double at = secondsSince(start);
        EXPECT_GE(at, a.from) << "came early";
        EXPECT_LT(at, a.to) << "came late";
    }
    if (GetParam().quietAfter.count() > 0) {
        EXPECT_TRUE(line->staysQuiet(GetParam().quietAfter));
    }
    ASSERT_EQ(line->send("<HEARTBEAT0>>"), 13);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeartbeatStrays,
    ::testing::Values(
        HeartbeatStrayCase{"BurstOfThreeBytesWhereTheRecordWasDue",
                           heartbeatStrays({{0, milliseconds(0)}}),
                           {{"\x55" + record(0), 0.45, 1.0}, {record(1), 1.45, 2.0}},
                           milliseconds(0)},
        HeartbeatStrayCase{"DelayedStrayArrivesBetweenRecords",
                           heartbeatStrays({{0, milliseconds(300)}}),
                           {{record(0), 0.45, 1.0}, {"\x55", 0.75, 1.4}, {record(1), 1.45, 2.0}},
                           milliseconds(0)},
        HeartbeatStrayCase{"StrayOfADroppedRecordComesAlone",
                           heartbeatStrays({{0, milliseconds(0)}}, {0}),
                           {{"\x55", 0.45, 1.0}, {record(1), 1.45, 2.0}},
                           milliseconds(0)},
        HeartbeatStrayCase{"NoStrayOnASilentLine",
                           heartbeatStrays({{0, milliseconds(0)}, {1, milliseconds(100)}}, {}, 0),
                           {},
                           milliseconds(1800)}),
    TestSupport::RowName());

TEST(PtyHostLifecycle, StopWithAReplyStuckOnAFullLineReturns) {
    PtyHost host;
    ASSERT_TRUE(host.start());
    Line line(host.path());
    // Far more than the line holds, and nobody reads it.
    std::string wire;
    // Sixteen replies of 4096 bytes make 64 KiB, while the commands asking for them are only 192
    // bytes and fit the line with ease.
    for (int i = 0; i < 16; ++i) {
        wire += "<SPIR" + bytes({0x00, 0x00, 0x00, 0x10, 0x00}) + ">>";
    }
    ASSERT_EQ(line.send(wire), static_cast<ssize_t>(wire.size()));
    // Once the first command has been logged, the host has begun on replies that nobody reads, so
    // stop() meets a host whose writing cannot finish. The bound below shows that it does not wait
    // for a reader.
    host.waitForFrames(1, milliseconds(2000));
    const auto start = Clock::now();
    host.stop();
    EXPECT_LT(secondsSince(start), 2.0);
}

}  // namespace
