// kalmotesk-sim's relay and replay forms from the command line: a second kalmotesk-sim plays the
// real device on its own pseudo-terminal, and the relay between the two records the session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "session_log.h"
#include "sim_shell.h"
#include "test_support.h"

namespace {

using SimShell::Outcome;
using SimShell::SimUsageErrors;
using SimShell::UsageCase;
using TestSupport::readFile;
using TestSupport::TempDir;

// Standard error joins standard output: the simulator's messages are what these cases read.
Outcome run(const std::string& commandLine) {
    // The redirection covers the outermost command, and the shells and simulators started inside
    // it inherit the joined stream.
    return SimShell::run(commandLine + " 2>&1");
}

const std::string kSim = SimShell::sim();

// The virtual instrument (with DEVICE_OPTIONS) as the device; a relay to it records LOG while
// SCRIPT runs with the relay's line open on descriptor 3.
std::string recorded(const std::string& deviceOptions, const std::string& log,
                     const std::string& script) {
    // Three shells read this text. The middle one gets the device's path as $0 and is replaced by
    // the relay through exec. The innermost script is in double quotes, so \$0 stays unexpanded
    // until that shell runs and names the relay's line. For the same reason SCRIPT must escape its
    // double quotes and double its backslashes, and it cannot hold a single quote.
    return kSim + " " + deviceOptions + " -- sh -c 'exec " + kSim + " --through \"$0\" --record " +
           log + " -- sh -c \"exec 3<>\\$0; " + script + "\"'";
}

// --- wrong combinations -------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    SessionOptions, SimUsageErrors,
    ::testing::Values(
        UsageCase{"ThroughWithoutRecord", "--through /dev/null -- true",
                  "--through needs --record"},
        UsageCase{"RecordWithoutThrough", "--record x -- true", "--record needs --through"},
        UsageCase{"NoteWithoutRecord", "--note hello -- true", "--note goes with --record"},
        UsageCase{"StrictWithoutReplay", "--strict -- true", "--strict goes with --replay"},
        UsageCase{"FastWithoutReplay", "--fast -- true", "--fast goes with --replay"},
        UsageCase{"ThroughAndReplay", "--through /dev/null --record x --replay y -- true",
                  "exclude each other"},
        UsageCase{"FaultWithReplay", "--replay y --short 3 -- true", "--short shapes the virtual"},
        UsageCase{"ForgottenWriteWithRelay", "--through d --record r --forget-cfg-write-at 7",
                  "--forget-cfg-write-at shapes the virtual instrument; with --through the real "
                  "device answers"},
        UsageCase{"FaultWithThrough", "--through /dev/null --record x --pace -- true",
                  "--pace shapes the virtual"},
        UsageCase{"FrameLogWithReplay", "--replay y --log z -- true", "the session log holds it"}),
    TestSupport::RowName());

// --- refused before the line opens --------------------------------------------------------------

struct RefusedCase : TestSupport::Named {
    // Rows that need no log leave it empty; the file is still written, and their arguments do not
    // name it.
    std::string logText;  // written to in.ktlog first
    // Text after DIR is joined straight on, as in DIRout. The marks are matched anywhere, even
    // inside a word, so a row must not use these capitals for anything else.
    std::string args;     // IN = that file, DIR = the test's directory
    std::string says;
};

class RefusedBeforeTheLineOpens : public ::testing::TestWithParam<RefusedCase> {};

// These failures come from files and devices, not from the form of the command line, so the status
// is 1 where usage errors give 2. The command would create the file ran, and its absence shows
// that it did not run.
TEST_P(RefusedBeforeTheLineOpens, StatusOneAMessageAndTheCommandNeverRuns) {
    TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the log is complete
    // on disk before the simulator reads it.
    std::ofstream(dir.file("in.ktlog")) << GetParam().logText;
    // One pass: a temporary directory's random name may itself hold IN or DIR.
    std::string args;
    // The body moves the index itself: by 2 or 3 past a mark, by 1 past any other character. What
    // is put in goes to args and is not scanned again.
    for (std::size_t at = 0; at < GetParam().args.size();) {
        // Taking substr of the remaining view is cut short near the end, so the comparisons below
        // cannot read past it.
        const std::string_view rest = std::string_view(GetParam().args).substr(at);
        if (rest.substr(0, 2) == "IN") {
            args += dir.file("in.ktlog");
            at += 2;
        } else if (rest.substr(0, 3) == "DIR") {
            args += dir.file("");
            at += 3;
        } else {
            args += rest.front();
            ++at;
        }
    }
    const Outcome r = run(kSim + " " + args + " -- touch " + dir.file("ran"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
    // access gives -1 when the file is not there.
    EXPECT_EQ(::access(dir.file("ran").c_str(), F_OK), -1) << "the command ran";
}

// Initialised before kShort_Session, which is built from it; within one source file that follows
// the order of definition, so this must stay above.
const std::string kMagic = std::string(KalmoSim::kSession_Log_Magic) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedBeforeTheLineOpens,
    ::testing::Values(
        RefusedCase{"LogWithABadHexByte", kMagic + "0.1 device->host 0g\n", "--replay IN",
                    "in.ktlog:2: '0g' is not a hex byte"},
        RefusedCase{"LogWhoseTimeGoesBack",
                    kMagic + "# trimmed\n2 device->host 00\n1 device->host 00\n", "--replay IN",
                    "in.ktlog:4: time 1.000000 goes back before 2.000000"},
        RefusedCase{"LogWithABadLine", kMagic + "hello there\n", "--replay IN",
                    "in.ktlog:2: bad line"},
        RefusedCase{"FileThatIsNoLog", "just text\n", "--replay IN", "in.ktlog:1: not a session"},
        RefusedCase{"MissingLog", "", "--replay DIRnone.ktlog",
                    "none.ktlog: No such file or directory"},
        RefusedCase{"DeviceThatIsNoTerminal", "", "--through /dev/null --record DIRout",
                    "cannot open /dev/null: not a serial device"},
        RefusedCase{"DeviceThatIsMissing", "", "--through DIRnodevice --record DIRout",
                    "nodevice: No such file or directory"},
        RefusedCase{"RecordingThatCannotBeWritten", "",
                    "--through /dev/ptmx --record DIRno/such/dir/out",
                    "cannot write the session log"}),
    TestSupport::RowName());

// --- the relay ----------------------------------------------------------------------------------

// A relay between a virtual instrument and a script, recording the session in its own file.
class SessionRelay : public ::testing::Test {
protected:
    // SCRIPT runs with the relay's line on descriptor 3 and must run to its end; the device is the
    // virtual instrument with DEVICE_OPTIONS.
    Outcome relay(const std::string& deviceOptions, const std::string& script) {
        // The script's status travels out through the relay and the device's simulator, so a
        // script that fails shows up in the check below.
        const Outcome r = run(recorded(deviceOptions, log, script));
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }
    // The recording, read back as a replay reads it.
    KalmoSim::SessionLog recording() const {
        // Returned even when reading fails. The function returns a value, so the fatal ASSERT
        // forms cannot be used in it, and callers guard their own access to the events.
        KalmoSim::SessionLog s;
        std::string error;
        EXPECT_TRUE(KalmoSim::readSessionLog(log, s, error)) << error;
        return s;
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    const std::string log = dir.file("s.ktlog");
};

// What the program sees and what the log holds are checked separately, so a byte that crosses but
// is not recorded fails as surely as one that is lost.
TEST_F(SessionRelay, BytesCrossUnchangedBothWaysAndEveryOneIsRecorded) {
    const Outcome r = relay("",
                            "printf \\\"<GETVOLT>><KEY\\\\002>>\\\" >&3; head -c 1 <&3 | "
                            "od -An -tx1; printf \\\"<GETSERIAL>>\\\" >&3; head -c 7 <&3 | "
                            "od -An -tx1");
    // KEY brings no reply, so the seven bytes of the serial number follow the single 2a with
    // nothing between.
    EXPECT_EQ(r.out, " 2a\n 4b 54 20 19 05 a7 3c\n");
    const KalmoSim::SessionLog s = recording();
    // The device here is the other simulator's line, so the header must name a pseudo-terminal.
    EXPECT_NE(s.header.device.find("/dev/pts/"), std::string::npos) << s.header.device;
    EXPECT_EQ(s.header.program, std::string("kalmotesk-sim ") + KALMOTESK_VERSION);
    // How the bytes are divided among events depends on how the reads fell, so they are joined by
    // direction before comparing. Whatever is not HostToDevice goes to back, the closing event
    // too, which therefore must carry no bytes.
    std::string towards, back;
    for (const KalmoSim::LogEvent& e : s.events) {
        (e.kind == KalmoSim::EventKind::HostToDevice ? towards : back) += e.bytes;
    }
    EXPECT_EQ(towards, "<GETVOLT>><KEY\x02>><GETSERIAL>>");
    EXPECT_EQ(back, std::string("\x2a\x4b\x54\x20\x19\x05\xa7\x3c", 8));
    // Taking back() of an empty vector is undefined, so this check is fatal.
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().kind, KalmoSim::EventKind::End);
}

// The sleep gives the hang-up time to pass from the device through the relay. The next printf then
// fails and the echo runs, which also leaves the script with status 0, as relay expects.
TEST_F(SessionRelay, DeviceThatHangsUpEndsTheRecordingCompleteAndSaysSo) {
    // The device hangs up when the second command arrives; the program's line hangs up too.
    const Outcome r = relay("--hangup-after 1",
                            "printf \\\"<GETVOLT>>\\\" >&3; head -c 1 <&3 | od -An -tx1; "
                            "printf \\\"<GETCPM>>\\\" >&3; sleep 0.5; "
                            "printf \\\"<GETCPM>>\\\" >&3 || echo write failed");
    EXPECT_NE(r.out.find(" 2a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("write failed"), std::string::npos) << "the line did not hang up\n"
                                                             << r.out;
    const KalmoSim::SessionLog s = recording();
    // Four is the least there can be: GETVOLT, its answer 2a, GETCPM and the hang-up. It also
    // keeps the index of the last but one event in range.
    ASSERT_GE(s.events.size(), 4u) << readFile(log);
    EXPECT_EQ(s.events.back().kind, KalmoSim::EventKind::HangUp) << readFile(log);
    // The command that set off the hang-up has to be recorded before it, even though it was never
    // answered.
    EXPECT_EQ(s.events[s.events.size() - 2].bytes, "<GETCPM>>") << readFile(log);
}

// --- the replay ---------------------------------------------------------------------------------

const std::string kShort_Session = kMagic +
                                   "command: sh\n"
                                   "0.010000 host->device <GETVOLT>>\n"
                                   "0.010100 device->host 2a\n"
                                   "0.020000 host->device <KEY\\x02>>\n"
                                   "0.030000 host->device <GETSERIAL>>\n"
                                   "0.030100 device->host 4b 54\n"
                                   "0.330100 device->host 20\n"
                                   "0.400000 end\n";

struct ReplayCase : TestSupport::Named {
    std::string options;
    std::string script;  // with the line open on descriptor 3
    // Without --strict this is the program's own status, even after a divergence, as the row with
    // exit 4 shows. With --strict a divergence makes it 1.
    int status;
    // The two streams are joined in the order they are written: in the row with KEY 3 the report
    // comes before the bytes, since od prints once it has read them.
    std::string out;  // standard output and the report
};

class SessionReplay : public ::testing::TestWithParam<ReplayCase> {};

// The output must match exactly, so a replay that agrees with the recording must also stay silent.
TEST_P(SessionReplay, ProgramGetsTheRecordedBytesAndPartingIsReported) {
    TempDir dir;
    std::ofstream(dir.file("s.ktlog")) << kShort_Session;
    // The row's options go before the --, and the line's path becomes the script's $0.
    const Outcome r = run(kSim + " --replay " + dir.file("s.ktlog") + " " + GetParam().options +
                          " -- sh -c 'exec 3<>\"$0\"; " + GetParam().script + "'");
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    EXPECT_EQ(r.out, GetParam().out);
}

// Follows the recorded session command for command. The last head waits for three bytes, so it
// also sits out the pause before 20.
const std::string kAs_Recorded =
    "printf \"<GETVOLT>>\" >&3; head -c 1 <&3 | od -An -tx1; printf \"<KEY\\002>><GETSERIAL>>\" "
    ">&3; head -c 3 <&3 | od -An -tx1";

// In the recording 54 comes at 0.0301 s and 20 at 0.3301 s, 0.3 s apart, so a reader stopped after
// 0.2 s gets 54 alone; with --fast it gets both. dd with bs=1 writes a byte as soon as it has it,
// so 54 is not lost when timeout ends it. Commands are numbered from 1, which makes KEY number 2.
INSTANTIATE_TEST_SUITE_P(
    Forms, SessionReplay,
    ::testing::Values(
        ReplayCase{"AsRecorded", "", kAs_Recorded, 0, " 2a\n 4b 54 20\n"},
        ReplayCase{"AsRecordedStrict", "--strict", kAs_Recorded, 0, " 2a\n 4b 54 20\n"},
        ReplayCase{"LateByteComesLate", "",
                   "printf \"<GETVOLT>><KEY\\002>><GETSERIAL>>\" >&3; head -c 2 <&3 >/dev/null; "
                   "timeout 0.2 dd bs=1 count=2 <&3 2>/dev/null | od -An -tx1",
                   0, " 54\n"},
        ReplayCase{"FastSendsTheLateByteAtOnce", "--fast",
                   "printf \"<GETVOLT>><KEY\\002>><GETSERIAL>>\" >&3; head -c 2 <&3 >/dev/null; "
                   "timeout 0.2 dd bs=1 count=2 <&3 2>/dev/null | od -An -tx1",
                   0, " 54 20\n"},
        ReplayCase{"OtherParameterIsReportedStatusIsTheProgramsWithoutStrict", "",
                   "printf \"<GETVOLT>><KEY\\003>><GETSERIAL>>\" >&3; head -c 4 <&3 | od -An "
                   "-tx1; exit 4",
                   4,
                   "kalmotesk-sim: replay diverges at command 2: recorded <KEY\\x02>>, received "
                   "<KEY\\x03>>\n 2a 4b 54 20\n"},
        ReplayCase{"StrictEndsWithStatusOne", "--strict",
                   "printf \"<GETVOLT>><GETCPM>>\" >&3; sleep 0.2", 1,
                   "kalmotesk-sim: replay diverges at command 2: recorded <KEY\\x02>>, received "
                   "<GETCPM>>\nkalmotesk-sim: replay diverges at command 3: recorded "
                   "<GETSERIAL>>, but the program sent no more commands\n"},
        ReplayCase{"CommandAfterTheEndIsReported", "--fast",
                   "printf \"<GETVOLT>><KEY\\002>><GETSERIAL>><POWEROFF>>\" >&3; sleep 0.2", 0,
                   "kalmotesk-sim: replay diverges at command 4: the recording has ended, "
                   "received <POWEROFF>>\n"}),
    TestSupport::RowName());

// The simulator runs in the background with its output in a file, and the loop waits until that
// file holds the path before writing to the line. wait then returns the simulator's status, so the
// test also depends on the simulator ending by itself after the wrong command.
TEST(SessionReplay, StrictServingFormEndsAtTheFirstDivergence) {
    TempDir dir;
    std::ofstream(dir.file("s.ktlog")) << kShort_Session;
    // The simulator prints its path and serves; the shell writes a wrong command to it.
    const Outcome r = run("sh -c '" + kSim + " --replay " + dir.file("s.ktlog") + " --strict > " +
                          dir.file("path") + " & sim=$!; while [ ! -s " + dir.file("path") +
                          " ]; do sleep 0.05; done; printf \"<GETCPM>>\" > $(cat " +
                          dir.file("path") + "); wait $sim; echo status $?'");
    EXPECT_NE(r.out.find("replay diverges at command 1: recorded <GETVOLT>>, received "
                         "<GETCPM>>"),
              std::string::npos)
        << r.out;
    // The newline makes this match the whole number, so a status such as 127 does not pass.
    EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
}

}  // namespace
