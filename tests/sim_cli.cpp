// kalmotesk-sim's command line: running a program against the instrument, the log, the options.
#include <gtest/gtest.h>

#include <string>

#include "sim_shell.h"
#include "test_support.h"

namespace {

using SimShell::Outcome;
using SimShell::run;
using SimShell::sim;
using SimShell::SimUsageErrors;
using SimShell::UsageCase;
using TestSupport::isPseudoTerminalPath;

// --- the child and its arguments --------------------------------------------------------------

struct ArgumentCase : TestSupport::Named {
    // Spliced as it stands into a shell command, so the shell splits it into words and strips its
    // quotes: -d '{}' info reaches the simulator as -d, {} and info. An empty string adds no
    // argument.
    std::string args;      // after the child's own $0
    // The child's printf reuses its "[%s]" format for each argument, so the brackets show where
    // one argument ends and the next begins. PATH stands in because the number of the
    // pseudo-terminal differs from run to run.
    std::string expected;  // each argument in brackets, the device path written as PATH
};

class SimChildArguments : public ::testing::TestWithParam<ArgumentCase> {};

// The word sh after the quoted script becomes the child's $0, so "$@" holds the row's words plus
// whatever the simulator put in or added. The && chain stops at the first failure: if
// KALMOTESK_DEVICE is not a character device, nothing is printed and the status is not 0.
TEST_P(SimChildArguments, ChildGetsThePathInItsArgumentsAndItsEnvironment) {
    // The child prints KALMOTESK_DEVICE (which must be the line) on one line, then its arguments.
    const Outcome r = run(sim() +
                          " -- sh -c 'test -c \"$KALMOTESK_DEVICE\" && "
                          "printf \"%s\\n\" \"$KALMOTESK_DEVICE\" && printf \"[%s]\" \"$@\"' sh " +
                          GetParam().args);
    // Fatal, because the parsing below relies on output that the child prints only when its checks
    // have passed.
    ASSERT_EQ(r.status, 0) << r.out;
    // The first newline ends the path line; the bracketed arguments after it are printed without
    // one.
    const std::size_t cut = r.out.find('\n');
    ASSERT_NE(cut, std::string::npos) << r.out;
    const std::string path = r.out.substr(0, cut);
    EXPECT_TRUE(isPseudoTerminalPath(path)) << path;
    std::string args = r.out.substr(cut + 1);
    // The check of the path above is not fatal, so an empty path can get here; find would then
    // match at 0 for ever, hence the test for empty. Otherwise a round removes one occurrence:
    // [-d][/dev/pts/5][info] becomes [-d][PATH][info], and the next search finds nothing.
    for (std::size_t at; !path.empty() && (at = args.find(path)) != std::string::npos;) {
        args.replace(at, path.size(), "PATH");
    }
    EXPECT_EQ(args, GetParam().expected);
}

// The rule these rows pin down: a word that is exactly {} is replaced wherever it stands, and the
// path is appended when there is no such word. So 'x{}' '{}y' keeps both words unchanged and still
// gets the path as a third argument.
INSTANTIATE_TEST_SUITE_P(
    Placeholder, SimChildArguments,
    ::testing::Values(
        ArgumentCase{"PathGoesLastWithoutAPlaceholder", "a b", "[a][b][PATH]"},
        ArgumentCase{"PathIsTheOnlyArgumentOfABareCommand", "", "[PATH]"},
        ArgumentCase{"PlaceholderTakesThePath", "-d '{}' info", "[-d][PATH][info]"},
        ArgumentCase{"EveryPlaceholderTakesThePath", "'{}' x '{}'", "[PATH][x][PATH]"},
        ArgumentCase{"PlaceholderInsideAWordIsLeftAlone", "'x{}' '{}y'", "[x{}][{}y][PATH]"}),
    TestSupport::RowName());

struct StatusCase : TestSupport::Named {
    // Shell words placed after the --, so quoting here is read by the shell that starts the
    // simulator.
    std::string child;
    int status;
};

class SimChildStatus : public ::testing::TestWithParam<StatusCase> {};

// Standard error is dropped because just the status is compared; a message about a program that
// cannot be run would be noise here.
TEST_P(SimChildStatus, ExitStatusIsTheChilds) {
    EXPECT_EQ(run(sim() + " -- " + GetParam().child + " 2>/dev/null").status, GetParam().status);
}

// Two of these follow the shell's convention: 128 plus the signal number for a child ended by a
// signal, so SIGTERM (15) gives 143, and 127 for a command that cannot be found. The $$ is within
// single quotes, so the inner sh expands it and kills itself, not the shell around the simulator.
INSTANTIATE_TEST_SUITE_P(Child, SimChildStatus,
                         ::testing::Values(StatusCase{"Success", "true", 0},
                                           StatusCase{"OwnStatus", "sh -c 'exit 7'", 7},
                                           StatusCase{"EndedBySignal", "sh -c 'kill -TERM $$'",
                                                      128 + 15},
                                           StatusCase{"CannotBeRun", "/nonexistent/program", 127}),
                         TestSupport::RowName());

// --- options that reach the line ---------------------------------------------------------------

struct LineCase : TestSupport::Named {
    // Quotes are for the outer shell: --firmware "KalmoTesk 2.22" passes the text as one argument.
    std::string options;
    // It is pasted between single quotes, so it must not contain one. The printf escapes are
    // octal: in the forgotten write, \007\132 is address 7 with value 5a and \010\021 is address 8
    // with value 11. Reading two bytes from offset 7 then gives ff 11, so the first write was
    // dropped and the second kept.
    std::string script;  // run by sh with the line open on descriptor 3
    // Compared byte for byte, including the space od puts before a byte and its closing newline.
    // With --short GETVER:4 the version stops at Kalm, and --extra GETVOLT:2 puts 55 55 after the
    // one-byte answer 2a.
    std::string expected;
};

class SimLineOptions : public ::testing::TestWithParam<LineCase> {};

// With no placeholder the path comes right after the script, which makes it $0. Opening it once
// for reading and writing on descriptor 3 keeps the line open between commands, so a reply is not
// lost between two opens.
TEST_P(SimLineOptions, ChildSeesWhatTheOptionsAsked) {
    const Outcome r = run(sim() + " " + GetParam().options + " -- sh -c 'exec 3<>\"$0\"; " +
                          GetParam().script + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().expected);
}

// `timeout 1 head` gives up on a reply that never comes; od prints nothing for no bytes.
INSTANTIATE_TEST_SUITE_P(
    Options, SimLineOptions,
    ::testing::Values(
        LineCase{"DefaultFirmware", "", "printf \"<GETVER>>\" >&3; head -c 14 <&3",
                 "KalmoTesk 4.20"},
        LineCase{"FirmwareSetsTheVersionText", "--firmware \"KalmoTesk 2.22\"",
                 "printf \"<GETVER>>\" >&3; head -c 14 <&3", "KalmoTesk 2.22"},
        LineCase{"SerialSetsTheSerialNumber", "--serial 00112233445566",
                 "printf \"<GETSERIAL>>\" >&3; head -c 7 <&3 | od -An -tx1",
                 " 00 11 22 33 44 55 66\n"},
        LineCase{"ShortAndExtraBytes", "--short GETVER:4 --extra GETVOLT:2",
                 "printf \"<GETVER>>\" >&3; head -c 4 <&3; "
                 "printf \"<GETVOLT>>\" >&3; head -c 3 <&3 | od -An -tx1",
                 "Kalm 2a 55 55\n"},
        LineCase{"SilenceWithoutAnEndLastsToTheEnd", "--silent-after 1",
                 "printf \"<GETVOLT>>\" >&3; head -c 1 <&3 | od -An -tx1; "
                 "printf \"<GETCPM>><GETVOLT>>\" >&3; timeout 1 head -c 1 <&3 | od -An -tx1",
                 " 2a\n"},
        LineCase{"SilentForEndsTheSilence", "--silent-after 1 --silent-for 1",
                 "printf \"<GETVOLT>>\" >&3; head -c 1 <&3 | od -An -tx1; "
                 "printf \"<GETCPM>><GETVOLT>>\" >&3; timeout 1 head -c 1 <&3 | od -An -tx1",
                 " 2a\n 2a\n"},
        LineCase{"StrayTimesAndExtraBytes", "--stray GETVOLT:0 --stray-times 1 --extra GETVOLT:1",
                 "printf \"<GETVOLT>>\" >&3; head -c 3 <&3 | od -An -tx1; "
                 "printf \"<GETVOLT>>\" >&3; head -c 2 <&3 | od -An -tx1",
                 " 55 2a 55\n 2a 55\n"},
        LineCase{"StrayHeartbeatWithTheRecordAndAfterTheNext", "--stray-heartbeat 1:200,0",
                 "printf \"<HEARTBEAT1>>\" >&3; head -c 3 <&3 | od -An -tx1; "
                 "head -c 3 <&3 | od -An -tx1",
                 " 55 00 02\n 00 01 55\n"},
        LineCase{"ForgottenWriteIsAcknowledgedAndReadsBackUnchanged", "--forget-cfg-write-at 7",
                 "printf \"<ECFG>><WCFG\\007\\132>><WCFG\\010\\021>><CFGUPDATE>>\" >&3; "
                 "head -c 4 <&3 | od -An -tx1; printf \"<GETCFG>>\" >&3; "
                 "head -c 256 <&3 | od -An -tx1 -j7 -N2",
                 " aa aa aa aa\n ff 11\n"}),
    TestSupport::RowName());

// The child writes three frames and exits without reading a reply, so bytes may still be waiting
// in the line when it ends. The simulator has to take them in and write them to the log before it
// exits, or the last frames would be missing.
TEST(SimCommandLine, LogIsCompleteWhenTheChildHasEnded) {
    const TestSupport::TempDir dir;
    const std::string log = dir.file("log");
    const Outcome r =
        run(sim() + " --log " + log +
            " -- sh -c 'printf \"<SETDATEMM\\003>><KEY\\002>><POWEROFF>>\" > \"$0\"'");
    EXPECT_EQ(r.status, 0);
    // One frame to a line, in order of arrival. The child's octal \003 is a single byte on the
    // line, and the log spells it \x03.
    EXPECT_EQ(TestSupport::readFile(log), "<SETDATEMM\\x03>>\n<KEY\\x02>>\n<POWEROFF>>\n");
}

// --- help, version, usage errors ---------------------------------------------------------------

TEST(SimCommandLine, HelpListsEveryOptionAndSucceeds) {
    const Outcome r = run(sim() + " --help");
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--never-answer",
                            "--silent-after",
                            "--silent-for",
                            "--short",
                            "--refuse-cfg-write-from",
                            "--forget-cfg-write-at",
                            "--extra",
                            "--gap",
                            "--stray",
                            "--stray-times",
                            "--stray-heartbeat",
                            "--heartbeat-period",
                            "--noisy",
                            "--drop-heartbeat",
                            "--hangup-after",
                            "--firmware",
                            "--pace",
                            "--log",
                            "--version",
                            "-h, --help"}) {
        // The newline and two spaces before the name and the space after it tie the match to the
        // start of an entry. Without the last space, --stray would be found in the entry for
        // --stray-times.
        EXPECT_NE(r.out.find(std::string("\n  ") + opt + " "), std::string::npos) << opt;
    }
}

TEST(SimCommandLine, HelpListsEveryExitStatus) {
    const Outcome r = run(sim() + " --help");
    // The search for the statuses starts from here, so an indented entry higher up in the help
    // cannot satisfy it.
    const std::size_t section = r.out.find("\nexit status:\n");
    ASSERT_NE(section, std::string::npos) << r.out;
    for (const char* status : {"0", "N", "1", "2"}) {
        // The two spaces after the status keep 1 from matching a longer entry such as 10.
        EXPECT_NE(r.out.find(std::string("\n  ") + status + "  ", section), std::string::npos)
            << status;
    }
}

TEST(SimCommandLine, ShortHelpIsTheHelp) {
    const Outcome shortForm = run(sim() + " -h");
    EXPECT_EQ(shortForm.status, 0);
    EXPECT_EQ(shortForm.out, run(sim() + " --help").out);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(shortForm.out.rfind("usage: kalmotesk-sim", 0), 0u) << shortForm.out;
}

TEST(SimCommandLine, VersionPrintsTheProgramsVersionAndSucceeds) {
    const Outcome r = run(sim() + " --version");
    EXPECT_EQ(r.status, 0);
    // An exact match: one line, with nothing before or after it. The version is a macro, so the
    // test and the build must agree on it.
    EXPECT_EQ(r.out, std::string("kalmotesk-sim ") + KALMOTESK_VERSION + "\n");
}

// The fixture comes from sim_shell.h, and the link and session tests instantiate it with rows of
// their own but no body. Those rows run through this one, so a change here changes what they check
// too.
TEST_P(SimUsageErrors, FailWithStatusTwoAndAHint) {
    // The message is looked for in the captured output, so standard error is joined to it.
    const Outcome r = run(sim() + " " + GetParam().args + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("kalmotesk-sim --help"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
}

// Rows on a limit show where it lies: a stray heartbeat delay must be below the period, so 1000 is
// refused by default and 100 is refused once --heartbeat-period is 100. A period of 1 is refused
// because 2 is the least.
INSTANTIATE_TEST_SUITE_P(
    Options, SimUsageErrors,
    ::testing::Values(
        UsageCase{"UnknownOption", "--bogus", "unknown option '--bogus'"},
        UsageCase{"MissingNumber", "--silent-after", "--silent-after needs a value"},
        UsageCase{"NotANumber", "--silent-after x", "not 'x'"},
        UsageCase{"UnknownCommandName", "--short NOSUCH:3", "'NOSUCH' is not a command name"},
        UsageCase{"GapWithoutMilliseconds", "--gap 5", "--gap needs INDEX:MS"},
        UsageCase{"NoCommandAfterTheDashes", "--", "-- needs a command"},
        UsageCase{"MissingFirmwareText", "--firmware", "--firmware needs a value"},
        UsageCase{"SerialOfTooFewDigits", "--serial 0011", "--serial needs 14 hex digits"},
        UsageCase{"VersionWithATextOfOldTimes", "--version 'KalmoTesk 2.22'", "--firmware TEXT"},
        UsageCase{"SilentForWithoutSilentAfter", "--silent-for 2", "needs --silent-after"},
        UsageCase{"NoisePeriodOfNothing", "--noise-period 0", "at least 1 millisecond"},
        UsageCase{"StrayTimesWithoutStray", "--stray-times 2", "--stray-times goes with --stray"},
        UsageCase{"StrayWithoutIndex", "--stray GETCPM:", "--stray needs a number"},
        UsageCase{"ForgottenWriteWithoutAnAddress", "--forget-cfg-write-at x",
                  "--forget-cfg-write-at needs a number of 0 or more, not 'x'"},
        UsageCase{"StrayHeartbeatDelayOfASecond", "--stray-heartbeat 0,3:1000",
                  "MS must be below 1000"},
        UsageCase{"StrayHeartbeatWithoutRecord", "--stray-heartbeat :200",
                  "--stray-heartbeat needs a number"},
        UsageCase{"HeartbeatPeriodOfOneMillisecond", "--heartbeat-period 1",
                  "--heartbeat-period needs at least 2 milliseconds"},
        UsageCase{"HeartbeatPeriodNotANumber", "--heartbeat-period fast",
                  "--heartbeat-period needs a number of 0 or more, not 'fast'"},
        UsageCase{"StrayHeartbeatPastAShorterPeriod",
                  "--stray-heartbeat 0:100 --heartbeat-period 100", "MS must be below 100"},
        UsageCase{"HeartbeatPeriodWithReplay", "--replay y --heartbeat-period 100 -- true",
                  "--heartbeat-period shapes the virtual instrument"}),
    TestSupport::RowName());

}  // namespace
