// kalmod(8) and kalmod's bash completion, written by hand, against the options kalmod --help
// lists: a new option that one of them lacks fails here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

std::set<std::string> longOptionsIn(const std::string& text) {
    std::set<std::string> names;
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

TEST(KalmodSystem, ManualPageAndCompletionKnowEveryOptionOfTheUsage) {
    Program help({KALMOD_BIN, "--help"}, 10s);
    const Outcome o = help.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    const std::set<std::string> options = longOptionsIn(o.out);
    ASSERT_GE(options.size(), 8u) << o.out;
    const std::string completion =
        TestSupport::readFile(KALMOD_SOURCE_DIR "/completion/kalmod.bash");
    // The page writes "-" as \- for roff; each option is in its OPTIONS section.
    const std::string whole = std::regex_replace(
        TestSupport::readFile(KALMOD_SOURCE_DIR "/man/kalmod.8"), std::regex(R"(\\-)"), "-");
    const std::size_t start = whole.find(".SH OPTIONS");
    ASSERT_NE(start, std::string::npos);
    const std::string page = whole.substr(start, whole.find(".SH ", start + 1) - start);
    for (const std::string& name : options) {
        EXPECT_NE(completion.find(name), std::string::npos) << "completion/kalmod.bash: " << name;
        EXPECT_TRUE(std::regex_search(page, std::regex(name + "([^a-z-]|$)")))
            << "man/kalmod.8: " << name;
    }
}

}  // namespace
