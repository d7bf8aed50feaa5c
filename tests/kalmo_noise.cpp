// kalmo on a noisy or dying line, end to end: stray bytes at fixed moments of the simulator's
// replies and heartbeat, an instrument that stops answering, a line that hangs up. Whatever kalmo
// prints with status 0 is the instrument's true value; everything else fails and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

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

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return text;
}

// The simulator's configuration with save type `saveType`, as hex: byte i holds 0xff - i, the
// data-save address 0x000120.
std::string simulatorImage(int saveType) {
    std::string image(256, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(0xFF - i);
    image[32] = static_cast<char>(saveType);
    image[38] = 0x00;
    image[39] = 0x01;
    image[40] = 0x20;
    return hexOf(image);
}

// What the configuration memory holds by the frames the instrument received: the writes after the
// last erase, when a commit followed them with every address written; "erased" otherwise.
std::string committedByFrames(const std::vector<std::string>& frames) {
    std::size_t erase = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i] == "<ECFG>>")
            erase = i;
    std::string image(256, '\0');
    std::vector<bool> written(256, false);
    for (std::size_t i = erase; i < frames.size(); ++i) {
        const std::string& f = frames[i];
        // <WCFG\xAA\xDD>> as the simulator logs it.
        if (f.size() == 15 && f.rfind("<WCFG\\x", 0) == 0) {
            const std::size_t address = std::stoul(f.substr(7, 2), nullptr, 16);
            image[address] = static_cast<char>(std::stoul(f.substr(11, 2), nullptr, 16));
            written[address] = true;
        } else if (f == "<CFGUPDATE>>") {
            return std::find(written.begin(), written.end(), false) == written.end()
                       ? hexOf(image)
                       : "committed half written";
        }
    }
    return erase == frames.size() ? "never erased" : "erased";
}

std::string imageReadBack(const ServedSim& sim) {
    Outcome o = kalmo({"-d", sim.path(), "--json", "config"});
    EXPECT_EQ(o.status, 0) << o.err;
    return python("import json,sys; print(json.load(sys.stdin)['image'], end='')", o.out);
}

struct WriteBack : TestSupport::Named {
    std::vector<std::string> faults;
    int status;
    int holds;          // the save type the instrument ends with (cpm meant, cps its own)
    const char* says;   // in standard error; "" for nothing at all
    const char* frame;  // a frame the instrument gets `times` times
    std::size_t times;
};

class KalmoConfigWriteBack : public ::testing::TestWithParam<WriteBack> {};

// Whatever the line does to the acknowledgements, the memory ends committed whole: with the new
// image, or with the one it started from and status 1.
TEST_P(KalmoConfigWriteBack, EndsWithTheNewImageOrTheOriginalNeverErased) {
    ServedSim sim(GetParam().faults);
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cpm"}, 60s);
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    if (GetParam().status == 0) {
        EXPECT_EQ(o.out,
                  "changed save data type cps -> cpm, data-save address 0x000120 -> 0x000120 "
                  "(read back and compared)\n");
        EXPECT_EQ(o.err, "");
    } else {
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    }
    const std::string image = simulatorImage(GetParam().holds);
    EXPECT_EQ(imageReadBack(sim), image);
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    EXPECT_EQ(committedByFrames(f), image);
    EXPECT_EQ(countOf(f, GetParam().frame), GetParam().times);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KalmoConfigWriteBack,
    ::testing::Values(
        // The first write's acknowledgement comes with a stray byte twice; the third try is clean.
        WriteBack{"ANoisyAcknowledgementIsAskedAgain",
                  {"--stray", "WCFG:1", "--stray-times", "2"},
                  0,
                  2,
                  "",
                  "<WCFG\\x00\\xff>>",
                  3},
        // Open (3 commands), two reads and the erase: the write of byte 100 is command 107.
        WriteBack{"AMissingAcknowledgementMidImageIsAskedAgain",
                  {"--silent-after", "106", "--silent-for", "1"},
                  0,
                  2,
                  "",
                  "<WCFG\\x64\\x9b>>",
                  2},
        WriteBack{"ANoisyAcknowledgementThreeTimesBringsTheOriginalBack",
                  {"--stray", "WCFG:0", "--stray-times", "3"},
                  1,
                  1,
                  "writing configuration byte 0x00 failed: stray bytes came with the reply each "
                  "of the 3 times it was asked for, so none was used; check the cable and the "
                  "adapter; the erase was acknowledged; no byte was written, the write of byte "
                  "0x00 was sent but not acknowledged; no commit was sent; the original "
                  "configuration was written back and committed (read back and compared)",
                  "<ECFG>>",
                  2},
        WriteBack{"AWriteUnansweredThreeTimesMidImageBringsTheOriginalBack",
                  {"--silent-after", "106", "--silent-for", "3"},
                  1,
                  1,
                  "bytes 0x00 to 0x63 were written and acknowledged, the write of byte 0x64 was "
                  "sent but not acknowledged; no commit was sent; the original configuration was "
                  "written back and committed (read back and compared)",
                  "<WCFG\\x64\\x9b>>",
                  4}),
    TestSupport::RowName());

// An instrument that never acknowledges some step cannot be given its original back either: the
// failure says so, and no half-written memory is ever committed.
struct NoWriteBack : TestSupport::Named {
    std::vector<std::string> faults;
    const char* says;
    const char* frame;  // a frame the instrument gets `times` times
    std::size_t times;
};

class KalmoConfigNoWriteBack : public ::testing::TestWithParam<NoWriteBack> {};

TEST_P(KalmoConfigNoWriteBack, SaysTheOriginalCouldNotBeWrittenBackAndNeverCommits) {
    ServedSim sim(GetParam().faults);
    Outcome o = kalmo({"-d", sim.path(), "config", "set", "save-type=cpm"}, 60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("writing the original configuration back failed too ("), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("; the instrument still reads back its previous configuration; its "
                         "configuration memory may be left erased: set the configuration again "
                         "once the line is sound"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(imageReadBack(sim), simulatorImage(1));
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    EXPECT_EQ(countOf(f, "<CFGUPDATE>>"), 0u);
    EXPECT_EQ(countOf(f, GetParam().frame), GetParam().times);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KalmoConfigNoWriteBack,
    ::testing::Values(
        NoWriteBack{"EveryWriteNoisy",
                    {"--stray", "WCFG:0"},
                    "the line is noisy: writing configuration byte 0x00 failed: stray bytes came "
                    "with the reply each of the 3 times it was asked for, so none was used; "
                    "check the cable and the adapter; the erase was acknowledged; no byte was "
                    "written, the write of byte 0x00 was sent but not acknowledged; no commit "
                    "was sent; writing the original",
                    "<WCFG\\x00\\xff>>",
                    6},
        // Every erase is sent three times, and no write follows an unacknowledged one.
        NoWriteBack{"TheEraseNeverAcknowledged",
                    {"--short", "ECFG:0"},
                    "erasing the configuration memory failed: The command to erase configuration "
                    "data failed. (the reply stopped coming, 3 tries); the erase was sent but not "
                    "acknowledged; nothing was written and no commit was sent; writing the "
                    "original",
                    "<ECFG>>",
                    6}),
    TestSupport::RowName());

std::size_t historyReads(const std::vector<std::string>& frames) {
    std::size_t reads = 0;
    for (const std::string& f : frames)
        reads += f.rfind("<SPIR", 0) == 0;
    return reads;
}

// The first block of the memory, and its last, which ends where the memory does.
TEST(KalmoNoise, AHistoryBlockWithAStrayIsAskedAgainAndOneThatStaysNoisyStopsTheDownload) {
    for (const auto& [from, length, reads] :
         {std::tuple<std::size_t, std::size_t, std::size_t>{0, 8192, 3}, {61440, 4096, 2}}) {
        ServedSim sim({"--stray", "SPIR:100", "--stray-times", "1"});
        const std::string file = sim.file("h.bin");
        Outcome o = kalmo({"-d", sim.path(), "history", "--from", std::to_string(from), "--length",
                           std::to_string(length), "-o", file});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(E2e::readFile(file) == expectedHistory(from, length)) << from;
        sim.stop();
        EXPECT_EQ(historyReads(sim.frames()), reads) << from;
    }
    ServedSim sim({"--stray", "SPIR:100"});
    const std::string file = sim.file("h.bin");
    Outcome o = kalmo({"-d", sim.path(), "history", "--length", "8192", "-o", file});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("the line is noisy: reading history block at 0x0000"), std::string::npos)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    sim.stop();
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
