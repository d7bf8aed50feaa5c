// The child runner's pure parts: where the device path goes in the arguments and how a recorded
// command line is quoted for a shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "test_support.h"

namespace {

// These tests call commandText and childArguments directly, with no process started: one turns an
// argument list into text for a shell, the other puts the device path into an argument list.
struct QuotingCase : TestSupport::Named {
    std::vector<std::string> command;
    std::string text;
};

class SimCommandText : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(SimCommandText, ReadsAsTheShellWouldNeedIt) {
    EXPECT_EQ(KalmoSim::commandText(GetParam().command), GetParam().text);
}

// A single quote cannot stand inside single quotes, so they are closed, the quote is escaped and
// they are reopened: it's becomes 'it'\''s'. An empty argument needs '' or it would vanish.
INSTANTIATE_TEST_SUITE_P(
    Child, SimCommandText,
    ::testing::Values(
        QuotingCase{"PlainWordsStayBare", {"kalmo", "-d", "{}", "info"}, "kalmo -d {} info"},
        QuotingCase{"SpaceIsQuoted", {"sh", "-c", "echo hi"}, "sh -c 'echo hi'"},
        QuotingCase{"EmptyArgumentIsQuoted", {"printf", ""}, "printf ''"},
        QuotingCase{"QuoteInsideIsEscaped", {"echo", "it's"}, "echo 'it'\\''s'"},
        QuotingCase{"ShellCharactersAreQuoted", {"a", "x|y", "$HOME"}, "a 'x|y' '$HOME'"},
        QuotingCase{"NoCommandSaysSo", {}, "(none: the line was served until interrupted)"}),
    TestSupport::RowName());

// x{} stays as it is, and as other arguments took the path, nothing is appended.
TEST(SimChildPlaceholder, EveryBracePairAloneBecomesThePathAndNoneAppendsIt) {
    EXPECT_EQ(KalmoSim::childArguments({"k", "{}", "x{}", "{}"}, "/dev/pts/7"),
              (std::vector<std::string>{"k", "/dev/pts/7", "x{}", "/dev/pts/7"}));
    EXPECT_EQ(KalmoSim::childArguments({"k", "info"}, "/dev/pts/7"),
              (std::vector<std::string>{"k", "info", "/dev/pts/7"}));
}

}  // namespace
