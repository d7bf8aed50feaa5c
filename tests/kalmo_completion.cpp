// kalmo's bash completion, in a real bash: the file installed is the one kalmo makes from its
// commands' definitions, and what it offers for a table of command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// KALMO_SOURCE_DIR must expand to a string literal, because it is joined to the rest at compile
// time. The path therefore leads to the file in the source tree, not to a copy installed on the
// host.
const std::string kCompletion_File = KALMO_SOURCE_DIR "/completion/kalmo.bash";

TEST(KalmoCompletion, TheInstalledFileIsTheOneMadeFromTheDefinitions) {
    Outcome made = kalmo({"--print-completion"});
    ASSERT_EQ(made.status, 0) << made.err;
    // A plain comparison inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print the two
    // scripts themselves.
    EXPECT_TRUE(made.out == E2e::readFile(kCompletion_File))
        << "completion/kalmo.bash differs from what kalmo makes from its definitions; run "
           "'cmake --build --preset default --target kalmo-docs' and commit the result";
}

// The words completion offers for the command line `words`, the last being completed, as bash
// hands them over (KEY=VALUE split at '=' unless `joined`), sorted.
std::vector<std::string> offered(const std::vector<std::string>& words) {
    // After -c and its script, bash takes the next argument as $0, here the completion file, and
    // the rest as $@. For kalmo, read, cps and "" there are four words, so COMP_CWORD is 3, the
    // index of the empty last one. --norc keeps the user's own bash settings out.
    std::vector<std::string> argv{"/bin/bash", "--norc", "-c",
                                  "source \"$0\" && COMP_WORDS=(\"$@\") && "
                                  "COMP_CWORD=$(($# - 1)) && _kalmo && "
                                  "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                  kCompletion_File};
    argv.insert(argv.end(), words.begin(), words.end());
    Program bash(argv, 20s);
    const Outcome o = bash.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    // Bash can complain on stderr and still end with 0, so the status alone would not show it.
    EXPECT_EQ(o.err, "");
    std::vector<std::string> lines;
    std::string line;
    for (char c : o.out) {
        if (c == '\n') {
            // With an empty COMPREPLY, printf still writes one bare newline. Dropping empty lines
            // turns that into an empty list, which the rows expecting no offers rely on.
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One row: the words typed so far, with "" last when the next word has not been started, and the
// full set of offers expected.
struct Case : TestSupport::Named {
    std::vector<std::string> words;  // "{}" stands for a directory holding sub/ and file.bin
    std::vector<std::string> offered;
};

class KalmoCompletionCase : public ::testing::TestWithParam<Case> {};

TEST_P(KalmoCompletionCase, OffersExactlyTheseWords) {
    TestSupport::TempDir dir;
    const std::string root = dir.file("");
    std::ofstream(dir.file("file.bin")) << "x";
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub")));
    auto place = [&](std::vector<std::string> words) {
        for (std::string& w : words) {
            const std::size_t at = w.find("{}/");
            if (at != std::string::npos) {
                // All three characters of "{}/" go, slash included, so root has to end in a slash
                // itself for "{}/sub/" to remain a valid path.
                w.replace(at, 3, root);
            }
        }
        return words;
    };
    std::vector<std::string> want = place(GetParam().offered);
    // Sorted only after the paths are filled in, to match the sorted list from offered(); the
    // order of the offers is not under test.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(offered(place(GetParam().words)), want);
}

// The offers must match exactly, so an extra word fails like a missing one. "save-type=" appears
// both whole and split, as both forms can arrive. In the last row "/dev/null" is the value of -d
// and must not be taken for the command, or "re" would not complete to "read".
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoCompletionCase,
    ::testing::Values(
        Case{"Commands",
             {"kalmo", ""},
             {"clock", "config", "history", "info", "key", "off", "ports", "read", "udev-rule",
              "watch"}},
        Case{"GlobalOptions", {"kalmo", "--"}, {"--device", "--help", "--json", "--version"}},
        Case{"ConfigSubcommands", {"kalmo", "config", ""}, {"set", "show"}},
        Case{"NoKeysBeforeSet", {"kalmo", "config", "save"}, {}},
        Case{"KeysAfterSet", {"kalmo", "config", "set", ""}, {"data-save-address=", "save-type="}},
        Case{"AKeyGivenIsNotOfferedAgain",
             {"kalmo", "config", "set", "save-type", "=", "cpm", ""},
             {"data-save-address="}},
        Case{"SaveTypesAfterTheKeyAsOneWord",
             {"kalmo", "config", "set", "save-type="},
             {"cph", "cpm", "cps", "off"}},
        Case{"SaveTypesAfterTheKeySplitAtTheEquals",
             {"kalmo", "config", "set", "save-type", "="},
             {"cph", "cpm", "cps", "off"}},
        Case{"SaveTypesBeginningWithC",
             {"kalmo", "config", "set", "save-type", "=", "c"},
             {"cph", "cpm", "cps"}},
        Case{"DryRunAfterSet", {"kalmo", "config", "set", "--dr"}, {"--dry-run"}},
        Case{"QuantitiesNotYetNamed", {"kalmo", "read", "cps", ""}, {"cpm", "volts"}},
        Case{"Keys", {"kalmo", "key", ""}, {"0", "1", "2", "3"}},
        Case{"WatchOptions", {"kalmo", "watch", "--p"}, {"--prometheus"}},
        Case{"HistoryFileWithDirectoriesEndingInASlash",
             {"kalmo", "history", "-o", "{}/"},
             {"{}/file.bin", "{}/sub/"}},
        Case{"PrometheusFileAfterTheEquals",
             {"kalmo", "watch", "--prometheus", "=", "{}/f"},
             {"{}/file.bin"}},
        Case{"DevicePathAfterMinusD", {"kalmo", "-d", "{}/s"}, {"{}/sub/"}},
        Case{"DevicePathAfterTheCommand",
             {"kalmo", "info", "--device", "{}/"},
             {"{}/file.bin", "{}/sub/"}},
        Case{"NoWordsAfterAValueOption", {"kalmo", "watch", "-n", ""}, {}},
        Case{"TheCommandAfterADevice", {"kalmo", "-d", "/dev/null", "re"}, {"read"}}),
    TestSupport::RowName());

// The table calls _kalmo directly and would pass even if the script never registered it. `complete
// -p` prints the registration that makes bash call the function for kalmo, and fails if there is
// none.
TEST(KalmoCompletion, IsRegisteredForKalmo) {
    Program bash(
        {"/bin/bash", "--norc", "-c", "source \"$0\" && complete -p kalmo", kCompletion_File}, 20s);
    const Outcome o = bash.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "complete -F _kalmo kalmo\n");
}

}  // namespace
