// --link PATH: a stable name for the line, as /dev/serial/by-id gives one; the program and the
// serving form see PATH, the link points at the pseudo-terminal, and nothing at PATH that is not
// such a link is ever followed or replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "device_link.h"
#include "sim_process.h"
#include "sim_shell.h"
#include "test_support.h"

namespace {

using KalmoSim::LinkSpot;
using SimShell::Outcome;
using SimShell::sim;
using SimShell::SimUsageErrors;
using SimShell::UsageCase;
using TestSupport::isPseudoTerminalPath;
using TestSupport::linkTarget;
using TestSupport::standsThere;
using TestSupport::TempDir;

// --- the pure verdicts
// ----------------------------------------------------------------------------

struct SpotCase : TestSupport::Named {
    // When this is false the other two facts carry nothing; the row for an empty spot gives false
    // and an empty target.
    bool exists;
    bool isSymlink;
    // The text of the link as it was written, not resolved, which is why a relative target can be
    // told from an absolute one.
    std::string target;
    // Free means nothing is there, Replaceable a link that may be put aside, and Taken something
    // that must be left alone.
    LinkSpot verdict;
};

class LinkSpotVerdict : public ::testing::TestWithParam<SpotCase> {};

// The verdict is asked for with plain values, so a row can name /dev/ttyUSB0 without such a device
// or any link on disk.
TEST_P(LinkSpotVerdict, OnlyALinkIntoThePseudoTerminalsIsReplaced) {
    EXPECT_EQ(KalmoSim::judgeLinkSpot(GetParam().exists, GetParam().isSymlink, GetParam().target),
              GetParam().verdict);
}

// The match must take in the slash after /dev/pts: /dev/ptsx/1 begins with the same letters and is
// still Taken. The relative pts/7 is Taken as well, though from within /dev it would lead to a
// pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(
    Spots, LinkSpotVerdict,
    ::testing::Values(SpotCase{"NothingThere", false, false, "", LinkSpot::Free},
                      SpotCase{"LinkLeftByAKilledRun", true, true, "/dev/pts/7",
                               LinkSpot::Replaceable},
                      SpotCase{"LinkToARealAdapter", true, true, "/dev/ttyUSB0", LinkSpot::Taken},
                      SpotCase{"RelativeLink", true, true, "pts/7", LinkSpot::Taken},
                      SpotCase{"LinkToThePseudoTerminalDirectoryAlike", true, true, "/dev/ptsx/1",
                               LinkSpot::Taken},
                      SpotCase{"RegularFileOrDirectory", true, false, "", LinkSpot::Taken}),
    TestSupport::RowName());

struct NameCase : TestSupport::Named {
    std::string path;
    std::string directory;
    // The last part of the path with a dot before it and .kalmotesk-sim-42 after it. The process
    // id keeps two simulators running at once from choosing the same name.
    std::string temp;  // for process id 42
};

class LinkNames : public ::testing::TestWithParam<NameCase> {};

// Directory and temporary name are checked together because the second has to lie in the first:
// a/dev gives a and a/.dev.kalmotesk-sim-42.
TEST_P(LinkNames, TemporaryNameStandsBesideThePath) {
    EXPECT_EQ(KalmoSim::linkDirectory(GetParam().path), GetParam().directory);
    EXPECT_EQ(KalmoSim::linkTempName(GetParam().path, 42), GetParam().temp);
}

// The edges are a path with no slash and one directly under the root. For dev the directory is "."
// but the temporary name gets no "./", and for /dev0 the root's slash must not be doubled.
INSTANTIATE_TEST_SUITE_P(
    Paths, LinkNames,
    ::testing::Values(NameCase{"Absolute", "/run/kalmo/dev", "/run/kalmo",
                               "/run/kalmo/.dev.kalmotesk-sim-42"},
                      NameCase{"BareName", "dev", ".", ".dev.kalmotesk-sim-42"},
                      NameCase{"Relative", "a/dev", "a", "a/.dev.kalmotesk-sim-42"},
                      NameCase{"InTheRoot", "/dev0", "/", "/.dev0.kalmotesk-sim-42"}),
    TestSupport::RowName());

// --- over the real line
// ---------------------------------------------------------------------------

TEST(SimLink, ChildGetsTheLinkThatPointsAtThePseudoTerminalAndItGoesAtTheEnd) {
    const TempDir dir;
    const std::string link = dir.file("kalmo");
    // The child prints its $0 and KALMOTESK_DEVICE, each with a space after it, then the link's
    // target on the same line, and last the 14 bytes of the version read through the link.
    const Outcome r =
        SimShell::run(sim() + " --link " + link +
                      " -- sh -c 'printf \"%s %s \" \"$0\" \"$KALMOTESK_DEVICE\"; readlink \"$0\"; "
                      "exec 3<>\"$0\"; printf \"<GETVER>>\" >&3; head -c 14 <&3'");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string prefix = link + " " + link + " ";
    // Both names must be the link itself; a simulator that handed out the pseudo-terminal's own
    // path in either place would fail here.
    ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    const std::size_t cut = r.out.find('\n');
    ASSERT_NE(cut, std::string::npos) << r.out;
    // What lies between the two names and the newline is readlink's output, the link's target.
    EXPECT_TRUE(isPseudoTerminalPath(r.out.substr(prefix.size(), cut - prefix.size()))) << r.out;
    EXPECT_EQ(r.out.substr(cut + 1), "KalmoTesk 4.20");
    // By now run has returned, so the simulator has ended and its clean-up is over.
    EXPECT_FALSE(standsThere(link)) << "the link outlived the simulator";
}

TEST(SimLink, ServingFormPrintsTheLinkAndRemovesItWhenEnded) {
    const TempDir dir;
    const std::string link = dir.file("kalmo");
    SimProcess::Served served({"--link", link});
    // Waiting for this line comes first: once the path is printed the link is in place, and the
    // checks below may read and open it.
    ASSERT_EQ(served.nextLine(), link);
    EXPECT_TRUE(isPseudoTerminalPath(linkTarget(link))) << linkTarget(link);
    SimProcess::Held line(link);
    ASSERT_TRUE(line.isOpen());
    ASSERT_TRUE(line.send("<GETVER>>"));
    EXPECT_EQ(line.read(14), "KalmoTesk 4.20");
    // The link is removed when the simulator ends, so the check that it is gone has to follow
    // stop.
    EXPECT_EQ(served.stop(), 0);
    EXPECT_FALSE(standsThere(link));
}

TEST(SimLink, LinkLeftByAKilledRunIsReplaced) {
    const TempDir dir;
    const std::string link = dir.file("kalmo");
    // Stands for what a killed run leaves behind: a link of the right form whose number is too
    // high to be a terminal likely to be open.
    ASSERT_EQ(::symlink("/dev/pts/999999", link.c_str()), 0);
    SimProcess::Served served({"--link", link});
    ASSERT_EQ(served.nextLine(), link);
    const std::string target = linkTarget(link);
    // The old target also has the form of a pseudo-terminal path, so the first condition alone
    // could pass with the stale link still in place.
    EXPECT_TRUE(isPseudoTerminalPath(target) && target != "/dev/pts/999999") << target;
}

// Something at PATH that kalmotesk-sim did not make: status 1, the reason, the thing untouched
// and the command never run.
struct TakenCase : TestSupport::Named {
    std::string make;  // a shell command making @ (the link's path)
    std::string says;
    std::string check;  // a shell test that @ is as it was
};

// A shell command with each @ replaced by the path `p`.
std::string placed(std::string text, const std::string& p) {
    // The step goes past the path just put in, so an @ within the path is not replaced again. With
    // p as /t/k, "rm @" matches at 3, becomes "rm /t/k", and the search goes on from 7.
    for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += p.size()) {
        text.replace(at, 1, p);
    }
    return text;
}

class SimLinkTaken : public ::testing::TestWithParam<TakenCase> {};

// Preparing, running and checking use the same path p. The command is a touch of a second file, so
// that file's absence shows the command was never started.
TEST_P(SimLinkTaken, RefusedWithStatusOneAndLeftAlone) {
    const TempDir dir;
    const std::string p = dir.file("kalmo");
    auto place = [&p](const std::string& text) { return placed(text, p); };
    // Fatal, since without the obstacle in place the simulator would have nothing to refuse.
    ASSERT_EQ(SimShell::run(place(GetParam().make)).status, 0);
    const Outcome r =
        SimShell::run(sim() + " --link " + p + " -- touch " + dir.file("ran") + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("choose another --link PATH"), std::string::npos) << r.out;
    EXPECT_FALSE(standsThere(dir.file("ran")));
    // Run after the simulator has ended, so it also catches a change made on the way out.
    EXPECT_EQ(SimShell::run(place(GetParam().check)).status, 0) << "PATH was changed";
}

// The checks for the file and the directory include test ! -L because cat and test -d follow
// links; a link to a like thing would otherwise pass as the original.
INSTANTIATE_TEST_SUITE_P(
    Taken, SimLinkTaken,
    ::testing::Values(
        TakenCase{"RegularFile", "echo keep > @", "exists and is a regular file",
                  "test ! -L @ && test \"$(cat @)\" = keep"},
        TakenCase{"Directory", "mkdir @", "exists and is a directory", "test -d @ && test ! -L @"},
        TakenCase{"LinkToSomethingElse", "ln -s /dev/null @", "a symbolic link to /dev/null",
                  "test \"$(readlink @)\" = /dev/null"}),
    TestSupport::RowName());

// PATH replaced while the simulator serves: no longer its link, it stays when the simulator ends.
struct ReplacedCase : TestSupport::Named {
    std::string make;   // a shell command putting something else at @
    std::string check;  // a shell test that @ is still that
};

class SimLinkReplaced : public ::testing::TestWithParam<ReplacedCase> {};

// The swap happens between the printed path and stop, while the simulator is serving. On its way
// out it must look at what is at the path now instead of trusting that it once made a link there.
TEST_P(SimLinkReplaced, IsLeftWhereItIsAtTheEnd) {
    const TempDir dir;
    const std::string p = dir.file("kalmo");
    SimProcess::Served served({"--link", p});
    ASSERT_EQ(served.nextLine(), p);
    // The && makes a missing link an error: if rm finds nothing to remove, the command fails and
    // the test stops.
    ASSERT_EQ(SimShell::run(placed("rm @ && " + GetParam().make, p)).status, 0);
    EXPECT_EQ(served.stop(), 0);
    EXPECT_EQ(SimShell::run(placed(GetParam().check, p)).status, 0) << "PATH was changed";
}

// In the first row the newcomer is also a link to a pseudo-terminal, so finding that kind of link
// is not enough to remove it; the target has to be the simulator's own terminal.
INSTANTIATE_TEST_SUITE_P(Replaced, SimLinkReplaced,
                         ::testing::Values(ReplacedCase{"ByALinkToAnotherPseudoTerminal",
                                                        "ln -s /dev/pts/999999 @",
                                                        "test \"$(readlink @)\" = /dev/pts/999999"},
                                           ReplacedCase{"ByARegularFile", "echo keep > @",
                                                        "test ! -L @ && test \"$(cat @)\" = keep"}),
                         TestSupport::RowName());

// These are wrong command lines and end with status 2, unlike an occupied path, which ends with 1.
// The path /tmp/ ends in a slash, so it has no last part that could be the link's name.
INSTANTIATE_TEST_SUITE_P(
    LinkOptions, SimUsageErrors,
    ::testing::Values(UsageCase{"LinkInADirectoryThatIsNot",
                                "--link /nonexistent/dir/kalmo -- true",
                                "there is no directory /nonexistent/dir to put it in"},
                      UsageCase{"LinkThatIsADirectoryPath", "--link /tmp/ -- true",
                                "--link needs the path of a link to make"},
                      UsageCase{"LinkWithoutPath", "--link", "--link needs a value"},
                      UsageCase{"LinkWithReplay", "--replay y --link /tmp/k -- true",
                                "--link names the virtual instrument's line only, not --replay's"}),
    TestSupport::RowName());

}  // namespace
