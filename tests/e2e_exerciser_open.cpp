// The real kalmotesk binary up to the point where the walk would start: its command line, a device
// that does not open, and instruments that fail the opening handshake, each with its exact standard
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_runner.h"
#include "test_support.h"

namespace {

// Within one file, constants like this are initialised top to bottom, so kUsage has to stay above
// kHelp, which copies its text.
const std::string kUsage =
    "Usage: kalmotesk <usb-port-device-name>\n"
    "Example: kalmotesk /dev/ttyUSB0\n";

const std::string kHelp = kUsage +
                          "  -h, --help   show this help and exit\n"
                          "  --version    show the program's version and exit\n"
                          "Exit status: 0 the walk ran and no step reported an error; 1 the "
                          "instrument\n"
                          "could not be opened or did not answer the version or configuration "
                          "request;\n"
                          "2 no device argument; 3 the walk ran and at least one step reported "
                          "an error.\n";

// The rows are filled as aggregates: the inner braces set the name in the base, then the values
// follow in the order the fields are declared, so reordering the fields breaks the tables.
struct UsageCase : TestSupport::Named {
    std::vector<std::string> arguments;
    std::string out;
    int status;
};

class ExerciserCommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ExerciserCommandLine, PrintsItsTextOnStandardOutputAndTouchesNoDevice) {
    // The first element is the program itself; the row's arguments follow it.
    std::vector<std::string> argv{KALMOTESK_BIN};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());

    const E2e::Outcome run = E2e::run(argv);

    EXPECT_EQ(run.out, GetParam().out);
    // Standard error must stay empty in each row, even for the usage error, whose text goes to
    // standard output and which is told apart from help by its status 2.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    E2eCommandLine, ExerciserCommandLine,
    ::testing::Values(UsageCase{{"NoArgumentIsAUsageError"}, {}, kUsage, 2},
                      UsageCase{{"ShortHelpListsTheExitStatuses"}, {"-h"}, kHelp, 0},
                      UsageCase{{"LongHelpListsTheExitStatuses"}, {"--help"}, kHelp, 0},
                      UsageCase{
                          {"VersionIsTheProgramsOwn"}, {"--version"}, "kalmotesk 0.1.0\n", 0}),
    TestSupport::RowName());

// A refused open on standard output: the path the driver echoes, the error text, the empty line.
std::string openFailedOutput(const std::string& path) {
    // Both kinds of refusal below share this standard output, so only standard error tells a
    // missing device from one that is not a serial line.
    return path + "\nThe USB port did not open successfully.\n\n";
}

TEST(E2eOpen, MissingDevicePrintsThePathAndTheOpenErrorThenExitsOne) {
    E2e::TempDir dir;
    // The name is never created, so the open fails with the system's error for a missing file.
    const std::string path = dir.file("ttyUSB-absent");

    const E2e::Outcome run = E2e::run({KALMOTESK_BIN, path});

    EXPECT_EQ(run.out, openFailedOutput(path));
    EXPECT_EQ(run.status, 1);
    // One diagnostic line naming the device and the system's reason.
    ASSERT_FALSE(run.err.empty());
    // The first newline must also be the last character, which allows exactly one line: for "ab\n"
    // both sides are 2. On an empty string size() - 1 would wrap round to npos and match a failed
    // find, hence the assertion before it.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

// Paths that open but are no serial line: refused before a byte is written, with the reason.
struct NotALineCase : TestSupport::Named {
    // Must not be null, since the test builds a std::string from it and reads its first character.
    const char* device;  // empty: a regular file made for the case
};

class ExerciserNotALine : public ::testing::TestWithParam<NotALineCase> {};

TEST_P(ExerciserNotALine, IsRefusedUnwrittenAndExitsOne) {
    E2e::TempDir dir;
    const std::string content = "shopping: milk, bread\n";
    std::string path = GetParam().device;
    if (path.empty()) {
        path = dir.file("notes.txt");
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before the program starts.
        std::ofstream(path) << content;
    }

    const E2e::Outcome run = E2e::run({KALMOTESK_BIN, path});

    EXPECT_EQ(run.out, openFailedOutput(path));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kalmotesk: cannot open " + path +
                           ": not a serial device; give the path of the instrument's USB serial "
                           "adapter, for example /dev/ttyUSB0\n");
    // The row is asked again because path has been filled in by now. The devices are not read
    // back: /dev/zero never reaches an end of file.
    if (GetParam().device[0] == '\0') {
        EXPECT_EQ(TestSupport::readFile(path), content) << "the file must be left as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(E2eOpen, ExerciserNotALine,
                         ::testing::Values(NotALineCase{{"RegularFile"}, ""},
                                           NotALineCase{{"DevNull"}, "/dev/null"},
                                           NotALineCase{{"DevZero"}, "/dev/zero"}),
                         TestSupport::RowName());

// These texts carry their own newline, and the test adds one more, which gives the empty line
// after the error.
const std::string kVersionFailed =
    "The command to read the version number of the firmware failed.\n";
const std::string kConfigurationFailed = "The command to get configuration data failed.\n";

// Each row pairs the simulator options that cause the fault with the error and the requests that
// must result from it.
struct HandshakeCase : TestSupport::Named {
    std::vector<std::string> faults;
    std::string errorText;
    std::string frames;  // everything the instrument received
};

class FailedHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(FailedHandshake, PrintsTheErrorStopsThereAndExitsOne) {
    const HandshakeCase& c = GetParam();
    E2e::SimulatedWalk walk(c.faults);

    const E2e::Outcome run = walk.run();

    // The device path is not known before the run, so it is taken from the program's first line.
    // Its form is checked separately, as the comparison below would accept whatever stood there.
    const std::string path = E2e::firstLine(run.out);
    EXPECT_TRUE(E2e::isPseudoTerminalPath(path)) << path;
    EXPECT_EQ(run.out, path + "\n" + c.errorText + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    // The output alone cannot show how far the handshake went; the exact log proves that no
    // further request followed the failed one.
    EXPECT_EQ(walk.frameLog(), c.frames);
}

// The rows cover a missing and a short reply to each of the two requests. A version fault leaves
// one frame in the log, a configuration fault leaves two.
INSTANTIATE_TEST_SUITE_P(
    E2eOpen, FailedHandshake,
    ::testing::Values(
        // A short version reply must stop the handshake before the configuration is asked for.
        HandshakeCase{{"SilentInstrumentNeverGetsAConfigurationRequest"},
                      {"--never-answer"},
                      kVersionFailed,
                      "<GETVER>>\n"},
        HandshakeCase{{"VersionOneByteShortNeverGetsAConfigurationRequest"},
                      {"--short", "GETVER:13"},
                      kVersionFailed,
                      "<GETVER>>\n"},
        HandshakeCase{{"VersionWithoutAnyConfigurationReply"},
                      {"--silent-after", "1"},
                      kConfigurationFailed,
                      "<GETVER>>\n<GETCFG>>\n"},
        HandshakeCase{{"ConfigurationOneByteShort"},
                      {"--short", "GETCFG:255"},
                      kConfigurationFailed,
                      "<GETVER>>\n<GETCFG>>\n"}),
    TestSupport::RowName());

}  // namespace
