// kalmo's command line by the GNU conventions: every way of writing an option gives the same
// run, and a malformed one is refused with a message naming the command and the option.
#include <gtest/gtest.h>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// "{}" in an argument stands for the simulator's device path.
std::vector<std::string> withPath(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> out;
    for (std::string a : args) {
        // The placeholder may stand inside a word: "-d{}" becomes "-d" with the path attached, and
        // "--device={}" keeps its front part. Only the first "{}" of an argument is replaced, and
        // an argument without one goes through unchanged.
        const std::size_t at = a.find("{}");
        if (at != std::string::npos) {
            a.replace(at, 2, path);
        }
        out.push_back(a);
    }
    return out;
}

// One way of writing a command line, with the whole standard output it must give.
struct Form : TestSupport::Named {
    std::vector<std::string> args;
    const char* out;
};

class KalmoOptionForm : public ::testing::TestWithParam<Form> {};

TEST_P(KalmoOptionForm, GivesTheSameRunAsTheUsualForm) {
    ServedSim sim;
    // The path is known only once a simulator is serving, so it is filled in here and not in the
    // table, which is built before the tests run.
    Outcome o = kalmo(withPath(GetParam().args, sim.path()), 20s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, GetParam().out) << o.err;
}

// Shared by the three spellings of --length, so that those rows differ in nothing but their
// arguments.
const char* const kSixteen_Bytes =
    "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n";

// Rows with the same expected text are spellings of one request. The last two use --dry-run, so
// their text shows that key and value were understood although nothing is sent: 0x10 comes back
// padded to six digits, as 0x000010. The last also puts -d between config and its subcommand.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoOptionForm,
    ::testing::Values(
        Form{"LongWithEquals", {"-d", "{}", "history", "--length=16"}, kSixteen_Bytes},
        Form{"LongThenValue", {"-d", "{}", "history", "--length", "16"}, kSixteen_Bytes},
        Form{"UniquePrefixOfALongName", {"-d", "{}", "history", "--len=16"}, kSixteen_Bytes},
        Form{"ShortWithValueAttached", {"-d{}", "read", "cps"}, "1\n"},
        Form{"DeviceWithEquals", {"--device={}", "read", "cps"}, "1\n"},
        Form{"DeviceThenValue", {"--device", "{}", "read", "cps"}, "1\n"},
        Form{"DeviceAfterTheCommand", {"read", "cps", "-d", "{}"}, "1\n"},
        Form{"JsonAfterTheCommand", {"-d", "{}", "read", "cps", "--json"}, "{\"cps\": 1}\n"},
        Form{"DoubleDashBeforeAWord", {"-d", "{}", "read", "--", "cps"}, "1\n"},
        Form{"DoubleDashBeforeTheCommand", {"-d", "{}", "--", "read", "cps"}, "1\n"},
        Form{"OptionAfterTheKeys",
             {"-d", "{}", "config", "set", "save-type=cpm", "--dry-run"},
             "would set save data type cpm (dry run: nothing sent)\n"},
        Form{"GlobalBeforeTheSubcommand",
             {"config", "-d", "{}", "set", "--dry-run", "data-save-address=0x10"},
             "would set data-save address 0x000010 (dry run: nothing sent)\n"}),
    TestSupport::RowName());

TEST(KalmoOptions, ACountGivenAttachedOrApartStopsAfterThatManyLines) {
    ServedSim sim;
    // The first element spells out its type because the loop deduces its list's type from it; the
    // bare braces that follow are converted to that type.
    for (const std::vector<std::string>& count :
         {std::vector<std::string>{"-n2"}, {"-n", "2"}, {"--count=2"}, {"--count", "2"}}) {
        std::vector<std::string> args{"-d", sim.path(), "watch", "--csv"};
        args.insert(args.end(), count.begin(), count.end());
        Outcome o = kalmo(args, 20s);
        EXPECT_EQ(o.status, 0) << o.err;
        // Three line ends are the CSV header and the two readings asked for.
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << count.front() << o.out;
    }
}

struct Malformed : TestSupport::Named {
    std::vector<std::string> args;
    const char* err;
};

class KalmoMalformedOption : public ::testing::TestWithParam<Malformed> {};

TEST_P(KalmoMalformedOption, IsRefusedNamingTheCommandAndTheOption) {
    ServedSim sim;
    // A valid device comes first, so that a row fails for its own fault and not for want of a
    // device. In DeviceWithoutItsValue the bare -d is therefore the second one on the line.
    std::vector<std::string> args{"-d", sim.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = kalmo(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, GetParam().err);
    EXPECT_EQ(o.out, "");
    // The simulator is stopped before its frames are read, so the list no longer grows. The
    // front() below is evaluated only when the check fails, and then there is a frame to show.
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

// The command named is the one reached when the option is met. After "config set", --d fits both
// --dry-run and --device; before "set" has been read, --dry-run is simply unknown to config. The
// hint names the top command, so both rows point to 'kalmo config --help'.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoMalformedOption,
    ::testing::Values(
        Malformed{"LongWithoutItsValue",
                  {"watch", "--count"},
                  "kalmo: watch: option '--count' needs a value\nTry 'kalmo watch --help'.\n"},
        Malformed{"ShortWithoutItsValue",
                  {"watch", "-n"},
                  "kalmo: watch: option '-n' needs a value\nTry 'kalmo watch --help'.\n"},
        Malformed{"AFlagGivenAValue",
                  {"watch", "--csv=yes"},
                  "kalmo: watch: option '--csv' takes no value\nTry 'kalmo watch --help'.\n"},
        Malformed{"AnAmbiguousPrefix",
                  {"config", "set", "--d", "save-type=cpm"},
                  "kalmo: config set: option '--d' is ambiguous (--dry-run, --device); write "
                  "more of it\nTry 'kalmo config --help'.\n"},
        Malformed{"AnUnknownShortOption",
                  {"read", "-x"},
                  "kalmo: read: unknown option '-x'\nTry 'kalmo read --help'.\n"},
        Malformed{"AnOptionOfAnotherCommand",
                  {"info", "--csv"},
                  "kalmo: info: unknown option '--csv'\nTry 'kalmo info --help'.\n"},
        Malformed{"AWordForACommandThatTakesNone",
                  {"off", "now"},
                  "kalmo: off takes no arguments, not 'now'\nTry 'kalmo off --help'.\n"},
        Malformed{"AnOptionOfSetBeforeIt",
                  {"config", "--dry-run", "set", "save-type=cpm"},
                  "kalmo: config: unknown option '--dry-run'\nTry 'kalmo config --help'.\n"},
        Malformed{"DeviceWithoutItsValue",
                  {"info", "-d"},
                  "kalmo: info: option '-d' needs a value\nTry 'kalmo info --help'.\n"}),
    TestSupport::RowName());

}  // namespace
