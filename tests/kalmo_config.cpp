// kalmo config set end to end: the write-back read back and compared, a refused write, a dry run.
#include <gtest/gtest.h>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

TEST(KalmoConfig, SetWritesCommitsAndReadsBack) {
    ServedSim sim;
    Outcome o = kalmo(
        {"-d", sim.path(), "config", "set", "save-type=cph", "data-save-address=0xabcdef"}, 60s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "changed save data type cps -> cph, data-save address 0x000120 -> 0xabcdef (read "
              "back and compared)\n");
    Outcome info = kalmo({"-d", sim.path(), "--json", "info"});
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); "
                     "print(d['save_type'], hex(d['data_save_address']))",
                     info.out),
              "cph 0xabcdef\n");
    sim.stop();
    EXPECT_EQ(countOf(sim.frames(), "<CFGUPDATE>>"), 1u);
}

TEST(KalmoConfig, ARefusedWriteFailsAndSendsNoCommit) {
    ServedSim sim({"--refuse-cfg-write-from", "100"});
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=0"}, 60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("The command to write configuration data failed."), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("no commit was sent"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("writing the original configuration back failed too"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("still reads back its previous configuration"), std::string::npos)
        << o.err;
    sim.stop();
    EXPECT_EQ(countOf(sim.frames(), "<CFGUPDATE>>"), 0u);
}

// An instrument that acknowledges the write of a byte without keeping it: the erased byte is
// committed, only the read-back can tell, and it must look at every byte, not only those the
// change is about.
struct Forgotten : TestSupport::Named {
    const char* address;
    const char* instead;  // what the read-back holds, as the message says
};

class KalmoConfigForgotten : public ::testing::TestWithParam<Forgotten> {};

TEST_P(KalmoConfigForgotten, AWriteAcknowledgedButNotKeptFailsTheReadBack) {
    ServedSim sim({"--forget-cfg-write-at", GetParam().address});
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cph"}, 60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(std::string("the configuration read back differs from what was written "
                                     "in 1 of 256 bytes (") +
                         GetParam().instead),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    sim.stop();
    EXPECT_EQ(countOf(sim.frames(), "<CFGUPDATE>>"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, KalmoConfigForgotten,
    ::testing::Values(Forgotten{{"TheSaveDataTypeThatChanged"}, "32", "save data type cph -> 255,"},
                      Forgotten{{"AByteTheChangeLeavesAsItWas"},
                                "100",
                                "save data type cph -> cph, data-save address 0x000120 -> "
                                "0x000120 instead)"}),
    TestSupport::RowName());

TEST(KalmoConfig, ADryRunShowsTheChangeAndSendsNothing) {
    ServedSim sim;
    Outcome o = kalmo(
        {"-d", sim.path(), "config", "set", "--dry-run", "save-type=7", "data-save-address=16"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "would set save data type 7, data-save address 0x000010 (dry run: nothing sent)\n");
    sim.stop();
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

}  // namespace
