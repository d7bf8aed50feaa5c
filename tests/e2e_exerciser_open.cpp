// The real kalmotesk binary up to the point where the walk would start: its command line, a device
// that does not open, and instruments that fail the opening handshake, each with its exact standard
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_runner.h"

namespace {

const std::string kUsage =
    "Usage: kalmotesk <usb-port-device-name>\n"
    "Example: kalmotesk /dev/ttyUSB0\n";

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
};

// ctest lists a parameterised case with its value; the name is what a reader needs there.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class ExerciserUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ExerciserUsage, PrintsExactlyTheTwoUsageLinesOnStandardOutput) {
    std::vector<std::string> argv{KALMOTESK_BIN};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());

    const E2e::Outcome run = E2e::run(argv);

    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(E2eCommandLine, ExerciserUsage,
                         ::testing::Values(UsageCase{"NoArgumentIsAUsageError", {}, 2},
                                           UsageCase{"ShortHelpSucceeds", {"-h"}, 0},
                                           UsageCase{"LongHelpSucceeds", {"--help"}, 0}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(E2eOpen, MissingDevicePrintsThePathAndTheOpenErrorThenExitsOne) {
    E2e::TempDir dir;
    const std::string path = dir.file("ttyUSB-absent");

    const E2e::Outcome run = E2e::run({KALMOTESK_BIN, path});

    EXPECT_EQ(run.out, path +
                           "\n"
                           "The USB port did not open successfully.\n"
                           "\n");
    EXPECT_EQ(run.status, 1);
    // One diagnostic line naming the device and the system's reason.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

const std::string kVersionFailed =
    "The command to read the version number of the firmware failed.\n";
const std::string kConfigurationFailed = "The command to get configuration data failed.\n";

struct HandshakeCase {
    const char* name;
    std::vector<std::string> faults;
    std::string errorText;
    std::string frames;  // everything the instrument received
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(FailedHandshake, PrintsTheErrorStopsThereAndExitsOne) {
    const HandshakeCase& c = GetParam();
    E2e::SimulatedWalk walk(c.faults);

    const E2e::Outcome run = walk.run();

    const std::string path = E2e::firstLine(run.out);
    EXPECT_TRUE(E2e::isPseudoTerminalPath(path)) << path;
    EXPECT_EQ(run.out, path + "\n" + c.errorText + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(walk.frameLog(), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    E2eOpen, FailedHandshake,
    ::testing::Values(
        // A short version reply must stop the handshake before the configuration is asked for.
        HandshakeCase{"SilentInstrumentNeverGetsAConfigurationRequest",
                      {"--never-answer"},
                      kVersionFailed,
                      "<GETVER>>\n"},
        HandshakeCase{"VersionOneByteShortNeverGetsAConfigurationRequest",
                      {"--short", "GETVER:13"},
                      kVersionFailed,
                      "<GETVER>>\n"},
        HandshakeCase{"VersionWithoutAnyConfigurationReply",
                      {"--silent-after", "1"},
                      kConfigurationFailed,
                      "<GETVER>>\n<GETCFG>>\n"},
        HandshakeCase{"ConfigurationOneByteShort",
                      {"--short", "GETCFG:255"},
                      kConfigurationFailed,
                      "<GETVER>>\n<GETCFG>>\n"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
