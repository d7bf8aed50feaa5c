// Regression cases from recorded sessions: every NAME.ktlog in tests/recordings/ is replayed by
// kalmotesk-sim through the real program it was recorded with, and the run must give exactly
// what NAME.expected holds:
//
//   $ kalmotesk-sim --replay LOG [--fast] [--strict] -- PROGRAM ARGS...
//   the program's standard output, device paths written as {}
//   --- kalmotesk-sim reports ---
//   the divergence report on standard error, one line each (usually none)
//   --- exit status N ---
//
// PROGRAM is kalmotesk or kalmo, run from the build; standard input is at end of file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_runner.h"

namespace {

// Holds the newline as well, so the text after it starts on the first report line.
const std::string kReports = "--- kalmotesk-sim reports ---\n";

// The folder is found from the source path compiled in, so the source tree must still be there
// when the tests run.
std::string recordingsDir() {
    return std::filesystem::path(__FILE__).parent_path() / "recordings";
}

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code a folder that cannot be opened gives an empty list instead of an
    // exception; the folder test below turns that into a failure.
    for (const auto& entry : std::filesystem::directory_iterator(recordingsDir(), ignored))
        if (entry.path().extension() == ".ktlog")
            names.push_back(entry.path().stem().string());
    // Directory order is unspecified; sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

// When problem is not empty the other fields may be unset, so it has to be checked before they are
// used.
struct Expected {
    std::vector<std::string> options;  // between the log and --
    std::vector<std::string> command;
    std::string out;
    std::string reports;
    int status = -1;
    std::string problem;  // the file is not written as the header above says
};

// Splits on white space alone and knows no quotes, so an argument in an expected file cannot
// contain a space.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

Expected readExpected(const std::string& text) {
    Expected e;
    const std::size_t firstEnd = text.find('\n');
    const std::vector<std::string> words = splitWords(text.substr(0, firstEnd));
    const auto dashes = std::find(words.begin(), words.end(), "--");
    // The size test comes first because it guards the indexing after it. The first four words are
    // fixed and none is "--", so the separator found is at index 4 or later and the options range
    // below cannot run backwards. Any later "--" belongs to the program.
    if (words.size() < 5 || words[0] != "$" || words[1] != "kalmotesk-sim" ||
        words[2] != "--replay" || words[3] != "LOG" || dashes == words.end() ||
        dashes + 1 == words.end()) {
        e.problem = "first line is not '$ kalmotesk-sim --replay LOG [OPTIONS] -- PROGRAM ...'";
        return e;
    }
    e.options.assign(words.begin() + 4, dashes);
    e.command.assign(dashes + 1, words.end());
    const std::size_t reports = text.find(kReports, firstEnd + 1);
    // Searched from the end, so that a similar line in the program's own output is not taken for
    // the closing one. Requiring it to come after the reports line keeps the lengths below from
    // wrapping round.
    const std::size_t statusAt = text.rfind("--- exit status ");
    if (reports == std::string::npos || statusAt == std::string::npos || statusAt < reports) {
        e.problem = "the '" + kReports.substr(0, kReports.size() - 1) +
                    "' and '--- exit status N ---' lines are missing";
        return e;
    }
    e.out = text.substr(firstEnd + 1, reports - firstEnd - 1);
    e.reports = text.substr(reports + kReports.size(), statusAt - reports - kReports.size());
    // 16 is the length of "--- exit status "; atoi stops at the space after the number.
    e.status = std::atoi(text.c_str() + statusAt + 16);
    return e;
}

// Maps the two known names to the built binaries; another name is passed on unchanged.
std::string program(const std::string& name) {
    if (name == "kalmotesk")
        return KALMOTESK_BIN;
    if (name == "kalmo")
        return KALMO_BIN;
    return name;
}

class Recordings : public ::testing::TestWithParam<std::string> {};

TEST_P(Recordings, ReplayGivesTheRecordedOutput) {
    const std::string base = recordingsDir() + "/" + GetParam();
    const Expected e = readExpected(E2e::readFile(base + ".expected"));
    // Has to stop the test here, because a refused file may leave command empty and command[0] is
    // read below.
    ASSERT_TRUE(e.problem.empty()) << base << ".expected: " << e.problem;

    // The word LOG in the expected file is only a placeholder; the real path of the recording
    // takes its place.
    std::vector<std::string> argv{KALMOTESK_SIM_BIN, "--replay", base + ".ktlog"};
    argv.insert(argv.end(), e.options.begin(), e.options.end());
    argv.push_back("--");
    argv.push_back(program(e.command[0]));
    argv.insert(argv.end(), e.command.begin() + 1, e.command.end());
    const E2e::Outcome r = E2e::run(argv);
    ASSERT_FALSE(r.killed) << "still running after " << r.seconds << " s";

    // The terminal number changes between runs, so "/dev/pts/7" becomes "{}" before comparing.
    const std::string out = std::regex_replace(r.out, std::regex("/dev/pts/[0-9]+"), "{}");
    EXPECT_EQ(out, e.out);
    std::string reports;
    std::istringstream err(r.err);
    // Keeps only lines that begin with the replay prefix; the rest of standard error is shown on
    // failure but not compared. getline drops the newline, so it is put back.
    for (std::string line; std::getline(err, line);)
        if (line.rfind("kalmotesk-sim: replay ", 0) == 0)
            reports += line + "\n";
    EXPECT_EQ(reports, e.reports) << "standard error:\n" << r.err;
    EXPECT_EQ(r.status, e.status) << "standard error:\n" << r.err;
}

// Test names may hold only letters, digits and underscores, so "a-b.1" becomes "a_b_1". Recordings
// that differ only in punctuation would get the same name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(Folder, Recordings, ::testing::ValuesIn(caseNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(RecordingsFolder, EveryLogHasItsExpectedOutput) {
    const std::vector<std::string> names = caseNames();
    // Without this an empty or missing folder would pass unnoticed, with no recording replayed.
    EXPECT_FALSE(names.empty()) << recordingsDir();
    for (const std::string& name : names)
        EXPECT_TRUE(std::filesystem::exists(recordingsDir() + "/" + name + ".expected")) << name;
}

TEST(RecordingsFolder, ExpectedFileThatIsNotWrittenAsSaidIsRefused) {
    // This line has five words and passes the size test, but lacks the leading "$"; the next has a
    // good first line and no closing sections.
    EXPECT_FALSE(readExpected("kalmotesk-sim --replay LOG -- kalmo\n").problem.empty());
    EXPECT_FALSE(readExpected("$ kalmotesk-sim --replay LOG -- kalmo\nout\n").problem.empty());
    const Expected e = readExpected(
        "$ kalmotesk-sim --replay LOG --fast -- kalmo -d {} info\n"
        "a\nb\n" +
        kReports + "r\n--- exit status 3 ---\n");
    EXPECT_EQ(e.problem, "");
    EXPECT_EQ(e.options, std::vector<std::string>{"--fast"});
    EXPECT_EQ(e.command, (std::vector<std::string>{"kalmo", "-d", "{}", "info"}));
    EXPECT_EQ(e.out, "a\nb\n");
    EXPECT_EQ(e.reports, "r\n");
    EXPECT_EQ(e.status, 3);
}

}  // namespace
