// kalmo's files and standard output end to end: history -o and the Prometheus file never write
// through a link nor replace what is not a regular file, a failed download resumes from its
// whole blocks, and a standard output that is full or closed ends the run the way it should.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    EXPECT_EQ(std::fclose(f), 0);
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::size_t historyReads(const std::vector<std::string>& frames) {
    std::size_t reads = 0;
    for (const std::string& f : frames)
        reads += f.rfind("<SPIR", 0) == 0;
    return reads;
}

const char* const kPrecious = "someone else's file\n";

// Whether process pid has a descriptor on path.
bool holds(pid_t pid, const std::string& path) {
    // With an error code, the listing of a process that has already ended is empty instead of
    // throwing. A descriptor closed between the listing and read_symlink gives an empty path,
    // which matches nothing. /proc shows names with their links resolved, so path must be the
    // device's real name.
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec) == path)
            return true;
    return false;
}

// A link found at FILE.part before the run is refused (see the table below); one planted once
// the checks passed, while the device opens, is removed, and its target is never written.
TEST(KalmoFiles, ALinkPlantedAtThePartFileDuringTheOpenIsReplacedNeverWrittenThrough) {
    ServedSim sim;
    const std::string file = sim.file("history.bin"), outside = sim.file("outside");
    writeFile(outside, kPrecious);
    // Frozen, the instrument holds its reply to the version while the link is planted; well
    // within the half-second a reply may take.
    sim.signal(SIGSTOP);
    Program run({KALMO_BIN, "-d", sim.path(), "history", "--length", "8192", "-o", file}, 30s);
    const auto until = Clock::now() + 5s;
    // The link may be planted only once kalmo has the device open: earlier, the check before the
    // open would find it and refuse the run with status 2, as in the table's part-file rows. The
    // deadline keeps a kalmo that never opens the device from hanging the test.
    while (!holds(run.id(), sim.path()) && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    // Both results are kept and asserted only after SIGCONT, since a failed ASSERT leaves the test
    // at once and would skip the thaw.
    const bool opened = holds(run.id(), sim.path());
    const int planted = ::symlink(outside.c_str(), (file + ".part").c_str());
    sim.signal(SIGCONT);
    ASSERT_TRUE(opened);
    ASSERT_EQ(planted, 0) << std::strerror(errno);
    Outcome o = run.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(E2e::readFile(outside), kPrecious);
    EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0, 8192));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file + ".part")));
}

// Makes what is to be refused inside the test's directory; the -o FILE to give.
struct Refused : TestSupport::Named {
    // A plain function pointer, so the rows' lambdas capture nothing and reach the test's
    // directory through sim. It returns FILE even in the rows where the thing to refuse sits at
    // FILE.part.
    std::string (*make)(const ServedSim& sim);
    const char* says;
};

class KalmoRefusedOutput : public ::testing::TestWithParam<Refused> {};

TEST_P(KalmoRefusedOutput, IsRefusedWithStatusTwoAndNothingSent) {
    ServedSim sim;
    writeFile(sim.file("outside"), kPrecious);
    const std::string file = GetParam().make(sim);
    Outcome o = kalmo({"-d", sim.path(), "history", "-o", file});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("choose another -o FILE"), std::string::npos) << o.err;
    EXPECT_EQ(E2e::readFile(sim.file("outside")), kPrecious);
    sim.stop();
    // The text after << is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, KalmoRefusedOutput,
    ::testing::Values(
        Refused{"ASymbolicLink",
                [](const ServedSim& sim) {
                    const std::string file = sim.file("history.bin");
                    EXPECT_EQ(::symlink(sim.file("outside").c_str(), file.c_str()), 0);
                    return file;
                },
                "history.bin is a symbolic link, not a regular file"},
        Refused{"ADirectory",
                [](const ServedSim& sim) {
                    const std::string file = sim.file("history.bin");
                    EXPECT_EQ(::mkdir(file.c_str(), 0755), 0);
                    return file;
                },
                "history.bin is a directory"},
        Refused{"ANamedPipe",
                [](const ServedSim& sim) {
                    const std::string file = sim.file("history.bin");
                    // Nobody reads this pipe, and a plain open for writing would block until
                    // somebody did, so its kind has to be found without such an open.
                    EXPECT_EQ(::mkfifo(file.c_str(), 0644), 0);
                    return file;
                },
                "history.bin is a named pipe"},
        Refused{"ADeviceNode", [](const ServedSim&) { return std::string("/dev/null"); },
                "/dev/null is a character device"},
        Refused{"APartFileThatIsALink",
                [](const ServedSim& sim) {
                    const std::string file = sim.file("history.bin");
                    EXPECT_EQ(::symlink("/dev/null", (file + ".part").c_str()), 0);
                    return file;
                },
                "history.bin.part is a symbolic link"},
        Refused{"APartFileThatIsALinkToAFileOutside",
                [](const ServedSim& sim) {
                    const std::string file = sim.file("history.bin");
                    // The target is an ordinary file, so a check that followed the link would find
                    // nothing to refuse, and the download could overwrite the target.
                    EXPECT_EQ(::symlink(sim.file("outside").c_str(), (file + ".part").c_str()), 0);
                    return file;
                },
                "history.bin.part is a symbolic link"}),
    TestSupport::RowName());

TEST(KalmoFiles, ThePartFileOfAnEarlierRunIsUntouchedWhenTheDeviceIsMissingOrBusy) {
    ServedSim sim;
    const std::string file = sim.file("history.bin"), part = file + ".part";
    writeFile(part, expectedHistory(0, 8192));
    // Equal bytes alone would not show a part file that was deleted and written anew, so the inode
    // is compared too.
    const ino_t before = inodeOf(part);
    Outcome missing = kalmo({"-d", "/dev/ttyUSB-kalmo-absent", "history", "--all", "-o", file});
    EXPECT_EQ(missing.status, 1) << missing.err;

    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "-n", "3"}, 20s);
    // The first line shows that watch has the device open, so the next run meets a busy one. The
    // status 0 of watch at the end shows that the refused run did not disturb it.
    ASSERT_TRUE(watch.waitForLines(1, 5000ms)) << watch.finish().err;
    Outcome busy = kalmo({"-d", sim.path(), "history", "--all", "-o", file});
    EXPECT_EQ(busy.status, 3) << busy.err;
    EXPECT_EQ(watch.finish().status, 0);

    EXPECT_EQ(inodeOf(part), before);
    EXPECT_TRUE(E2e::readFile(part) == expectedHistory(0, 8192));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The part file holds 8292 bytes: 8292 / 4096 gives two whole blocks, so 8192 bytes are kept and
// the last 100 are read again with their block. Of the 16384 bytes asked for, 8192 remain, which
// is two requests.
TEST(KalmoFiles, ResumeKeepsTheWholeBlocksAndReadsOnlyTheRest) {
    ServedSim sim;
    const std::string file = sim.file("history.bin");
    // Two good blocks and the start of a third, as a download that failed in its write leaves.
    writeFile(file + ".part", expectedHistory(0, 8192 + 100));
    Outcome o = kalmo({"-d", sim.path(), "history", "--length", "16384", "-o", file, "--resume"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "kalmo: resuming " + file + ".part: 8192 bytes kept, 8192 to read\n");
    EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0, 16384));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    EXPECT_EQ(historyReads(f), 2u);
    // Frames are kept as text, with the binary argument bytes written as \x and two digits. After
    // SPIR come three address bytes and two length bytes, high byte first: 0x002000 is 8192, where
    // the kept bytes end, and 0x1000 is 4096. The next block therefore starts at 0x003000.
    EXPECT_EQ(countOf(f, "<SPIR\\x00\\x20\\x00\\x10\\x00>>"), 1u);
    EXPECT_EQ(countOf(f, "<SPIR\\x00\\x30\\x00\\x10\\x00>>"), 1u);
}

TEST(KalmoFiles, ResumeWithoutAPartFileDownloadsFromTheStart) {
    ServedSim sim;
    const std::string file = sim.file("history.bin");
    // 5000 bytes from 0x100 are a block of 4096 and a part block of 904, hence the two reads
    // below. A missing part file is no error for --resume, only a notice on standard error.
    Outcome o = kalmo({"-d", sim.path(), "history", "--from", "0x100", "--length", "5000", "-o",
                       file, "--resume"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "kalmo: " + file + ".part not found; downloading from the start\n");
    EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0x100, 5000));
    sim.stop();
    EXPECT_EQ(historyReads(sim.frames()), 2u);
}

// kalmo ARGS with standard output on /dev/full, a disk with no space left.
Outcome kalmoOnAFullDisk(const std::vector<std::string>& args) {
    // The shell takes KALMO_BIN as $0 and the arguments as $@, so none of them needs quoting, and
    // exec puts kalmo in the shell's place, so the status is kalmo's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", KALMO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(argv, 20s, {{"KALMOTESK_DEVICE", ""}});
    return p.finish();
}

struct FullOutput : TestSupport::Named {
    std::vector<std::string> args;
};

class KalmoFullOutput : public ::testing::TestWithParam<FullOutput> {};

TEST_P(KalmoFullOutput, FailsWithStatusOneAndTheSystemsReason) {
    ServedSim sim;
    std::vector<std::string> args{"-d", sim.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = kalmoOnAFullDisk(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "kalmo: writing to standard output failed: No space left on device\n");
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    // The instrument answered: it is the write of the result that failed.
    ASSERT_FALSE(f.empty());
    if (GetParam().args[0] == "watch") {
        // The heartbeat goes on once, and switching it off is the last frame: watch stops the
        // stream even when it cannot print.
        EXPECT_EQ(countOf(f, "<HEARTBEAT1>>"), 1u);
        EXPECT_EQ(f.back(), "<HEARTBEAT0>>");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KalmoFullOutput,
                         ::testing::Values(FullOutput{"Info", {"info"}},
                                           FullOutput{"Read", {"read", "cps"}},
                                           FullOutput{"Config", {"config"}},
                                           FullOutput{"Clock", {"clock", "022924", "235958"}},
                                           FullOutput{"Watch", {"watch", "-n", "2"}}),
                         TestSupport::RowName());

// 141 is 128 + 13, the status a shell gives for a process ended by SIGPIPE. There is no -n here,
// so it is the loss of its reader that ends the watch: head leaves after one line, and a later
// write meets the closed pipe.
TEST(KalmoFiles, AWatchWhoseReaderGoesAwayEndsQuietlyWithStatus141AndTheHeartbeatOff) {
    ServedSim sim;
    // pipefail: the status is kalmo's, since head's is 0.
    Program p({"/bin/bash", "-o", "pipefail", "-c", "\"$0\" \"$@\" | head -n 1", KALMO_BIN, "-d",
               sim.path(), "watch"},
              20s, {{"KALMOTESK_DEVICE", ""}});
    Outcome o = p.finish();
    EXPECT_EQ(o.status, 141) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    // A kalmo killed by SIGPIPE would show 141 too, but would not switch the heartbeat off.
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), "<HEARTBEAT0>>");
}

TEST(KalmoFiles, APrometheusFileInAMissingDirectoryIsRefusedBeforeAnythingIsSent) {
    ServedSim sim;
    const std::string file = sim.file("no-such-directory/kalmotesk.prom");
    Outcome o = kalmo({"-d", sim.path(), "watch", "-n", "1", "--prometheus", file}, 20s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err,
              "kalmo: cannot write " + file + ": No such file or directory; nothing was sent\n");
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

TEST(KalmoFiles, APrometheusFileThatIsALinkIsRefusedWithStatusTwo) {
    ServedSim sim;
    const std::string file = sim.file("kalmotesk.prom"), outside = sim.file("outside");
    writeFile(outside, kPrecious);
    // A rename onto the link would replace the link and leave its target alone, so the unchanged
    // target does not prove the refusal by itself; the status, the message and the empty frame
    // list do.
    ASSERT_EQ(::symlink(outside.c_str(), file.c_str()), 0);
    Outcome o = kalmo({"-d", sim.path(), "watch", "-n", "1", "--prometheus", file}, 20s);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(file + " is a symbolic link, not a regular file"), std::string::npos)
        << o.err;
    EXPECT_EQ(E2e::readFile(outside), kPrecious);
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

// Waits (bounded) until the file at path has an inode other than `other`; that inode, or 0.
ino_t waitForAnotherInode(const std::string& path, ino_t other) {
    const auto until = Clock::now() + 5s;
    ino_t now = 0;
    // One inode is taken on each pass and tested for both cases: no file yet, or still the old
    // one. With other = 0 this simply waits for the file to appear. After a timeout now is either
    // 0 or other, and both are returned as 0.
    while (((now = inodeOf(path)) == 0 || now == other) && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return now == other ? 0 : now;
}

TEST(KalmoFiles, EveryVersionOfThePrometheusFileReplacesTheLastByRename) {
    ServedSim sim;
    E2e::TempDir dir;
    const std::string file = dir.file("kalmotesk.prom");
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "-n", "3", "--prometheus", file}, 20s);
    const ino_t first = waitForAnotherInode(file, 0);
    ASSERT_NE(first, 0u);
    // Writing in place would keep the inode. A new file renamed over the old one exists beside it
    // first, so the two cannot have the same number.
    EXPECT_NE(waitForAnotherInode(file, first), 0u);
    Outcome o = watch.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. Other users must be able to read
    // the file, which a temporary file made with mode 0600 would not allow.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kalmotesk.prom"});
}

TEST(KalmoFiles, APrometheusFileThatCannotBeReplacedStopsTheWatch) {
    ServedSim sim;
    E2e::TempDir dir;
    const std::string folder = dir.file("textfiles"), file = folder + "/kalmotesk.prom";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "--prometheus", file}, 20s);
    // The first version must be in place before the directory moves; otherwise the run could be
    // refused at its start, as with a missing directory, and no replacement would be tried.
    ASSERT_NE(waitForAnotherInode(file, 0), 0u) << watch.finish().err;
    // Moving the directory away fails the next replacement as it would for root too, for whom a
    // read-only mode stops nothing.
    ASSERT_EQ(std::rename(folder.c_str(), dir.file("moved").c_str()), 0);
    Outcome o = watch.finish();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("watch stopped after "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("cannot replace " + file + ": No such file or directory"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(o.killed);
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), "<HEARTBEAT0>>");
}

}  // namespace
