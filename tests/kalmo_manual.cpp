// kalmo(1): the page installed is the one kalmo makes from its commands' definitions, and it
// renders with each command's synopsis whole, as the one-line tag of its entry.
#include <gtest/gtest.h>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

const std::string kManual_File = KALMO_SOURCE_DIR "/man/kalmo.1";

TEST(KalmoManual, TheInstalledPageIsTheOneMadeFromTheDefinitions) {
    Outcome made = kalmo({"--print-man"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.out == E2e::readFile(kManual_File))
        << "man/kalmo.1 differs from what kalmo makes from its definitions; run "
           "'cmake --build --preset default --target kalmo-docs' and commit the result";
}

TEST(KalmoManual, RendersEverySynopsisOfTheUsageTextAsAOneLineTag) {
    Program man({"/bin/sh", "-c", "man -l \"$0\" | col -b", kManual_File}, 30s,
                {{"MANWIDTH", "100"}});
    const Outcome page = man.finish();
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.err, "");
    for (const char* command :
         {"ports", "info", "read", "watch", "history", "config", "clock", "key", "off"}) {
        const Outcome usage = kalmo({command, "--help"});
        ASSERT_EQ(usage.status, 0) << command;
        // Each "usage:" line ends with the synopsis after "kalmo [-d DEVICE] [--json] ".
        std::size_t from = 0;
        while (from < usage.out.size() && (usage.out.compare(from, 7, "usage: ") == 0 ||
                                           usage.out.compare(from, 7, "       ") == 0)) {
            const std::size_t end = usage.out.find('\n', from);
            std::string line = usage.out.substr(from, end - from);
            line = line.substr(line.find(command));
            // A short tag has the text after it on the same line, a long one below it.
            const std::size_t at = page.out.find("\n       " + line);
            const std::size_t after = at + 8 + line.size();
            EXPECT_TRUE(at != std::string::npos && after < page.out.size() &&
                        (page.out[after] == '\n' || page.out.compare(after, 2, "  ") == 0))
                << "kalmo(1) does not show '" << line << "' as a one-line tag";
            from = end + 1;
        }
    }
}

TEST(KalmoManual, HasNoRoffWarnings) {
    Program groff({"/usr/bin/groff", "-man", "-ww", "-z", kManual_File}, 30s);
    const Outcome o = groff.finish();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

}  // namespace
