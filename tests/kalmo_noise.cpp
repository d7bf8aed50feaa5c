// kalmo on a noisy or dying line, end to end: stray bytes at fixed moments of the simulator's
// replies and heartbeat, an instrument that stops answering, a line that hangs up. Whatever kalmo
// prints with status 0 is the instrument's true value; everything else fails and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

struct NoisyRead : TestSupport::Named {
    // Options for the simulator. A fault such as GETVOLT:1 names a command and the place in its
    // reply where the stray byte goes, counted from 0; it strikes every such reply unless
    // --stray-times limits it.
    std::vector<std::string> faults;
    std::vector<std::string> args;
    int status;
    const char* out;   // all of standard output
    const char* says;  // in standard error; "" for nothing at all
};

class KalmoNoisyRead : public ::testing::TestWithParam<NoisyRead> {};

TEST_P(KalmoNoisyRead, PrintsTrueValuesOrNothing) {
    ServedSim sim(GetParam().faults);
    std::vector<std::string> args{"-d", sim.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = kalmo(args);
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    // The whole output is compared, so a failing row must not have printed what it read before the
    // failure: info already has its version when the serial number fails.
    EXPECT_EQ(o.out, GetParam().out);
    if (*GetParam().says == '\0')
        EXPECT_EQ(o.err, "");
    else
        EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
}

// The true reply for the counts per minute is 0x00 0x1c, which is 28. With 0x55 ahead, the first
// two bytes are 0x55 0x00, and 0x5500 without its top two bits is 0x1500, the 5376 of the note
// below. The rows with --stray-times stay within the three tries a reply gets, so they end with
// the true values.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoNoisyRead,
    ::testing::Values(
        // A stray byte ahead of every reply shifts it by one: 0x55 0x00 would read as 5376.
        NoisyRead{"AStrayAheadOfEveryCountsReplyFails",
                  {"--stray", "GETCPM:0"},
                  {"--json", "read", "cpm", "cps", "volts"},
                  1,
                  "",
                  "kalmo: the line is noisy: reading the counts per minute failed: stray bytes"},
        NoisyRead{"AStrayAfterEveryVoltageReplyFails",
                  {"--stray", "GETVOLT:1"},
                  {"read", "volts"},
                  1,
                  "",
                  "the line is noisy: reading the battery voltage failed"},
        NoisyRead{"AStrayInsideEverySerialNumberFailsInfo",
                  {"--stray", "GETSERIAL:3"},
                  {"info"},
                  1,
                  "",
                  "the line is noisy: reading the serial number failed"},
        NoisyRead{"AStrayOnceIsAskedAgainAndTheTrueValuesPrint",
                  {"--stray", "GETCPM:0", "--stray-times", "1"},
                  {"--json", "read", "cpm", "cps", "volts"},
                  0,
                  "{\"cpm\": 28, \"cps\": 1, \"battery_volts\": 4.2}\n",
                  ""},
        NoisyRead{"StraysInTheOpeningRepliesAreAskedAgain",
                  {"--stray", "0", "--stray-times", "2"},
                  {"read", "cpm", "cps", "volts"},
                  0,
                  "28\n1\n4.2\n",
                  ""},
        NoisyRead{"AVersionReplyAlwaysNoisyFailsTheOpen",
                  {"--stray", "GETVER:5"},
                  {"read"},
                  1,
                  "",
                  "the line is noisy: opening "}),
    TestSupport::RowName());

// The order cps, cpm, volts lets three cases be told apart: a clean reply is asked for once, the
// noisy one three times (the first try and two more), and what follows the failure not at all.
TEST(KalmoNoise, EachNoisyReplyIsAskedForThreeTimesAtMost) {
    ServedSim sim({"--stray", "GETCPM:0"});
    Outcome o = kalmo({"-d", sim.path(), "read", "cps", "cpm", "volts"});
    EXPECT_EQ(o.status, 1) << o.err;
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    EXPECT_EQ(countOf(f, "<GETCPS>>"), 1u);
    EXPECT_EQ(countOf(f, "<GETCPM>>"), 3u);
    // The step that failed ends the command: nothing after it is asked for.
    EXPECT_EQ(countOf(f, "<GETVOLT>>"), 0u);
}

// The simulator's records: 2, 1, 0, 3, 0, 0, 1, then eight 0s, over and over.
TEST(KalmoNoise, WatchCountsStraysAsNoiseAndASpoiledRecordAsNull) {
    // A stray 300 ms after record 1, and one in the same write as record 2.
    ServedSim sim({"--stray-heartbeat", "1:300,2"});
    const std::string file = sim.file("k.prom");
    Outcome o = kalmo({"-d", sim.path(), "--json", "watch", "-n", "4", "--prometheus", file}, 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    // Records count from 0. The stray 300 ms after record 1 falls in the pause and spoils nothing,
    // while record 2, truly 0, arrives with a stray and becomes None, since a doubtful value is
    // not printed as a number. Record 3 shows that the stream is in step again.
    EXPECT_EQ(python("import json,sys; print([json.loads(l)['cps'] for l in sys.stdin])", o.out),
              "[2, 1, None, 3]\n");
    EXPECT_NE(o.err.find("kalmo: noise on the line: 1 stray byte between records\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("was spoiled by stray bytes"), std::string::npos) << o.err;
    // The Prometheus client's own parser reads the file. The last good value is 3; four records
    // less the spoiled one make 3; the spoiled one did arrive, so none is missed; and the lone
    // stray and the spoiled record make 2 line errors.
    EXPECT_EQ(
        python("import sys\n"
               "from prometheus_client.parser import text_string_to_metric_families as p\n"
               "v={s.name: s.value for f in p(sys.stdin.read()) for s in f.samples}\n"
               "print(v['kalmotesk_cps'], v['kalmotesk_records_total'],\n"
               "      v['kalmotesk_missed_records_total'], v['kalmotesk_line_errors_total'])\n",
               E2e::readFile(file)),
        "3.0 3.0 0.0 2.0\n");
}

// The change goes through an erase, the writes and a commit, and CFGUPDATE is the step that makes
// the new image count. As no write is acknowledged cleanly, the commit must be withheld.
TEST(KalmoNoise, ConfigSetNeverCommitsWhenEveryWriteIsNoisy) {
    ServedSim sim({"--stray", "WCFG:0"});
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cpm"}, 60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("the line is noisy: writing configuration byte 0x00 failed"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("the erase was acknowledged; no byte was written, the write of byte "
                         "0x00 was sent but not acknowledged; no commit was sent; the instrument "
                         "still holds its previous configuration"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
    // A second run asks the same instrument, so the message's claim is checked against what it
    // really holds: still cps and 0x120.
    Outcome after = kalmo({"-d", sim.path(), "--json", "config"});
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); "
                     "print(d['save_type'], hex(d['data_save_address']))",
                     after.out),
              "cps 0x120\n");
    sim.stop();
    EXPECT_EQ(countOf(sim.frames(), "<CFGUPDATE>>"), 0u);
}

TEST(KalmoNoise, ConfigSetAsksAgainForANoisyAcknowledgementAndCommitsTheTrueImage) {
    // The first write's acknowledgement comes with a stray byte twice; the third try is clean.
    ServedSim sim({"--stray", "WCFG:1", "--stray-times", "2"});
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cpm"}, 60s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "changed save data type cps -> cpm, data-save address 0x000120 -> 0x000120 (read "
              "back and compared)\n");
    Outcome after = kalmo({"-d", sim.path(), "--json", "config"});
    // Byte i of the image is 0xff - i, so a byte written to the wrong address would show. The
    // exceptions are the save type at 32, now 2 for cpm, and the address 0x000120 at 38 to 40,
    // high byte first.
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); im=bytes.fromhex(d['image']); "
                     "want=bytearray(0xff-i for i in range(256)); want[32]=2; "
                     "want[38:41]=b'\\x00\\x01\\x20'; print(im==bytes(want))",
                     after.out),
              "True\n");
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    // This is address 0x00 with its value 0xff: two noisy acknowledgements, then the clean third.
    // A write can be repeated because its frame carries both address and value, so the same byte
    // just gets the same value again.
    EXPECT_EQ(countOf(f, "<WCFG\\x00\\xff>>"), 3u);
    EXPECT_EQ(countOf(f, "<CFGUPDATE>>"), 1u);
}

TEST(KalmoNoise, AMissingEraseAcknowledgementSendsNoWriteAndSaysSo) {
    // ECFG:0 cuts the reply to no bytes at all, so kalmo cannot know whether the erase happened.
    // It tries three times, and without an acknowledgement no write may follow.
    ServedSim sim({"--short", "ECFG:0"});
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cph"}, 60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("erasing the configuration memory failed: The command to erase "
                         "configuration data failed."),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("the erase was sent but not acknowledged; nothing was written and no "
                         "commit was sent; the instrument still holds its previous configuration"),
              std::string::npos)
        << o.err;
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    EXPECT_EQ(countOf(f, "<ECFG>>"), 3u);
    EXPECT_EQ(countOf(f, "<CFGUPDATE>>"), 0u);
    for (const std::string& frame : f)
        EXPECT_NE(frame.rfind("<WCFG", 0), 0u) << frame;
}

std::size_t historyReads(const std::vector<std::string>& frames) {
    std::size_t reads = 0;
    for (const std::string& f : frames)
        reads += f.rfind("<SPIR", 0) == 0;
    return reads;
}

TEST(KalmoNoise, AHistoryBlockWithAStrayIsAskedAgainAndOneThatStaysNoisyStopsTheDownload) {
    {
        // The inner scope ends this simulator before the second one starts. Two blocks and one
        // repeat make three reads.
        ServedSim sim({"--stray", "SPIR:100", "--stray-times", "1"});
        const std::string file = sim.file("h.bin");
        Outcome o = kalmo({"-d", sim.path(), "history", "--length", "8192", "-o", file});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(E2e::readFile(file) == expectedHistory(0, 8192));
        sim.stop();
        EXPECT_EQ(historyReads(sim.frames()), 3u);
    }
    ServedSim sim({"--stray", "SPIR:100"});
    const std::string file = sim.file("h.bin");
    Outcome o = kalmo({"-d", sim.path(), "history", "--length", "8192", "-o", file});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("the line is noisy: reading history block at 0x0000"), std::string::npos)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    sim.stop();
    // Three again, but for another reason: the first block is asked for three times, and the
    // second never.
    EXPECT_EQ(historyReads(sim.frames()), 3u);
}

struct Silence : TestSupport::Named {
    std::vector<std::string> faults;
    std::vector<std::string> args;
    double within;  // seconds
    const char* says;
};

class KalmoSilence : public ::testing::TestWithParam<Silence> {};

// One timeout of silence ends a reply however long it was meant to be.
TEST_P(KalmoSilence, EndsWithStatusOneWithinSeconds) {
    ServedSim sim(GetParam().faults);
    std::vector<std::string> args{"-d", sim.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = kalmo(args, 30s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_LT(o.seconds, GetParam().within);
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    // The history rows have no -o and would print a dump; the hundred bytes that did arrive must
    // not be shown as if they were a block.
    EXPECT_EQ(o.out, "");
}

// The open uses up three replies, so --silent-after 3 lets it succeed and strikes the command's
// own first request. --short SPIR:100 ends a 4096-byte reply after 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoSilence,
    ::testing::Values(
        // Version, configuration and the heartbeat switch-off answered, then nothing.
        Silence{"HistoryAllFromAnInstrumentSilentAfterItsOpen",
                {"--silent-after", "3"},
                {"history", "--all"},
                10.0,
                "reading history block at 0x0000 (4096 bytes) failed"},
        Silence{"ABlockThatStopsAfterAHundredBytes",
                {"--short", "SPIR:100"},
                {"history", "--length", "4096"},
                5.0,
                "the reply stopped coming"},
        Silence{"ACountThatNeverComes",
                {"--silent-after", "3"},
                {"read", "cpm"},
                5.0,
                "reading the counts per minute failed: The command to read the counts per minute "
                "failed."}),
    TestSupport::RowName());

struct HangUp : TestSupport::Named {
    const char* after;
};

class KalmoHangUp : public ::testing::TestWithParam<HangUp> {};

TEST_P(KalmoHangUp, IsReportedAsAHangUpWhateverStepItHits) {
    ServedSim sim({"--hangup-after", GetParam().after});
    Outcome o = kalmo({"-d", sim.path(), "info"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("the line hung up (the adapter was unplugged, or the instrument went "
                         "away)"),
              std::string::npos)
        << o.err;
    // The version is what info asks for first, so even the latest hang-up comes before the serial
    // number; naming that would mean kalmo had gone on after the line was lost.
    EXPECT_EQ(o.err.find("serial number"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

// The open asks for the version, the configuration and the heartbeat off, in this order. One
// answer lets the version through, two the configuration as well, and after three the hang-up
// meets the first request of info itself.
INSTANTIATE_TEST_SUITE_P(Table, KalmoHangUp,
                         ::testing::Values(HangUp{"AtTheConfiguration", "1"},
                                           HangUp{"AtTheHeartbeatSwitchOff", "2"},
                                           HangUp{"AtTheVersionOfInfo", "3"}),
                         TestSupport::RowName());

TEST(KalmoNoise, ATerminalThatIsNotTheInstrumentGetsItsSettingsBack) {
    // A pseudo-terminal nobody answers on, in the settings a terminal starts with.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    // Kept open through the run, so that the settings read afterwards are the ones kalmo left and
    // not those of a terminal opened afresh. O_CLOEXEC keeps kalmo from inheriting it.
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // The terminal must start in line mode, which a binary exchange has to switch off; if it were
    // raw already, equal settings afterwards would prove little.
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    Outcome o = kalmo({"-d", path, "info"}, 30s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("The command to read the version number of the firmware failed."),
              std::string::npos)
        << o.err;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    // The fields are compared one by one, since a termios may hold padding bytes. VMIN and VTIME
    // decide when a raw read returns, so they count among the settings to be given back.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    ::close(slave);
    ::close(master);
}

}  // namespace
