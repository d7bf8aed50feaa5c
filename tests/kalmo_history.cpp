// kalmo history end to end: the hex dump, ranges that end in a part block or at the memory's
// end, a block that fails once, a download that keeps failing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

TEST(KalmoHistory, DumpsWithAddresses) {
    ServedSim sim;
    Outcome o = kalmo({"-d", sim.path(), "history", "--from", "0x101", "--length", "20"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "00000101  00 03 02 05 04 07 06 09  08 0b 0a 0d 0c 0f 0e 11  |................|\n"
              "00000111  10 13 12 15                                       |....|\n");
}

TEST(KalmoHistory, OnATerminalStandardErrorShowsProgressAndTheFileIsComplete) {
    ServedSim sim;
    const std::string file = sim.file("history.bin");
    Program run({KALMO_BIN, "-d", sim.path(), "history", "--length", "8192", "-o", file}, 30s, {},
                "", Output::ErrorTerminal);
    Outcome o = run.finish();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    // One redraw a block, then a newline; each with bytes, rate and time left.
    const std::regex progress(
        "\r\\[#{15}\\.{15}\\] 4096/8192 bytes  \\d+ B/s  \\d+:\\d\\d left "
        "\r\\[#{30}\\] 8192/8192 bytes  \\d+ B/s  0:00 left \n");
    EXPECT_TRUE(std::regex_match(o.err, progress)) << o.err;
    EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0, 8192));
}

TEST(KalmoHistory, ABlockThatFailsOnceIsRetriedAndTheFileIsComplete) {
    ServedSim sim({"--pace"});
    const std::string file = sim.file("history.bin");
    Program run({KALMO_BIN, "-d", sim.path(), "history", "--all", "-o", file}, 60s);
    // Once the first block is in, freeze the instrument for longer than a byte's timeout.
    const auto until = Clock::now() + 10s;
    std::error_code ec;
    auto partSize = [&] {
        const std::uintmax_t size = std::filesystem::file_size(file + ".part", ec);
        return ec ? 0 : size;
    };
    while (Clock::now() < until && partSize() < 4096)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(partSize(), 4096u);
    sim.signal(SIGSTOP);
    std::this_thread::sleep_for(1200ms);
    sim.signal(SIGCONT);
    Outcome o = run.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0, 65536));
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
    sim.stop();
    // Sixteen blocks, one of them sent twice.
    std::size_t reads = 0;
    for (const std::string& f : sim.frames())
        reads += f.rfind("<SPIR", 0) == 0;
    EXPECT_EQ(reads, 17u);
}

TEST(KalmoHistory, ABlockThatKeepsFailingLeavesOnlyThePartFile) {
    // Version, configuration, heartbeat off, three blocks; then the line hangs up.
    ServedSim sim({"--hangup-after", "6"});
    const std::string file = sim.file("history.bin");
    Outcome o = kalmo({"-d", sim.path(), "history", "--all", "-o", file});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("12288 bytes from 0 are good"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("0x3000"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("run again with --resume to continue"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(E2e::readFile(file + ".part") == expectedHistory(0, 12288));
}

TEST(KalmoHistory, AnOutputFileThatCannotBeWrittenIsRefusedBeforeAnythingIsSent) {
    ServedSim sim;
    const std::string file = sim.file("no-such-directory/history.bin");
    Outcome o = kalmo({"-d", sim.path(), "history", "-o", file});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("cannot write " + file + ".part: No such file or directory"),
              std::string::npos)
        << o.err;
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

struct HistoryRange : TestSupport::Named {
    std::vector<std::string> args;
    int status;
    std::size_t from;                // where the file's bytes start in the memory
    std::size_t length;              // the file's size; 0 for a usage error, which writes no file
    std::vector<std::string> reads;  // the SPIR frames the instrument receives, in order
};

class KalmoHistoryRange : public ::testing::TestWithParam<HistoryRange> {};

// A block is at most 4096 bytes; the memory ends at 65536.
TEST_P(KalmoHistoryRange, ReadsTheBlocksOfTheRangeIntoAFileOfItsLength) {
    const HistoryRange& row = GetParam();
    ServedSim sim;
    const std::string file = sim.file("history.bin");
    std::vector<std::string> args{"-d", sim.path(), "history", "-o", file};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome o = kalmo(args);
    EXPECT_EQ(o.status, row.status) << o.err;
    sim.stop();
    if (row.length == 0) {
        EXPECT_NE(o.err.find("runs past the end of the 65536-byte memory"), std::string::npos)
            << o.err;
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(file + ".part"));
        EXPECT_EQ(sim.frames(), std::vector<std::string>{});
        return;
    }
    const std::string got = E2e::readFile(file);
    EXPECT_EQ(got.size(), row.length);
    EXPECT_TRUE(got == expectedHistory(row.from, row.length));
    std::vector<std::string> reads;
    for (const std::string& f : sim.frames())
        if (f.rfind("<SPIR", 0) == 0)
            reads.push_back(f);
    EXPECT_EQ(reads, row.reads);
}

const HistoryRange kRanges[] = {
    {{"OneBlockAndAPart"},
     {"--length", "5000"},
     0,
     0,
     5000,
     {"<SPIR\\x00\\x00\\x00\\x10\\x00>>", "<SPIR\\x00\\x10\\x00\\x03\\x88>>"}},
    {{"ToTheEndOfTheMemory"},
     {"--from", "60000", "--length", "5536"},
     0,
     60000,
     5536,
     {"<SPIR\\x00\\xea\\x60\\x10\\x00>>", "<SPIR\\x00\\xfa\\x60\\x05\\xa0>>"}},
    {{"TheLastByte"},
     {"--from", "65535", "--length", "1"},
     0,
     65535,
     1,
     {"<SPIR\\x00\\xff\\xff\\x00\\x01>>"}},
    {{"OneBytePastTheEndIsAUsageErrorThatSendsNothing"},
     {"--from", "65535", "--length", "2"},
     2,
     0,
     0,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, KalmoHistoryRange, ::testing::ValuesIn(kRanges),
                         TestSupport::RowName());

}  // namespace
