// kalmo's one-shot commands end to end: each output form, the argument checks that send nothing,
// the device checks, the lock, and a heartbeat left on by a killed watch.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "kalmo_runs.h"

namespace {

using namespace KalmoRuns;

// The full `info` text for the simulator's default state, compared byte for byte, so the column
// padding counts too. The killed-watch test compares against it again, where heartbeat records
// leaking into a reply would show up as a difference.
const char* const kInfo_Text =
    "version:           KalmoTesk 4.20\n"
    "firmware:          current\n"
    "serial number:     4b54201905a73c\n"
    "battery:           4.2 V\n"
    "save data type:    cps\n"
    "data-save address: 0x000120\n";

TEST(KalmoCommands, InfoAndReadPrintOnlyTheirResults) {
    ServedSim sim;
    Outcome info = kalmo({"-d", sim.path(), "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, kInfo_Text);
    EXPECT_EQ(info.err, "");

    // Values are printed one per line in the order they were asked for: cpm 28, cps 1, volts 4.2.
    Outcome read = kalmo({"-d", sim.path(), "read", "cpm", "cps", "volts"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "28\n1\n4.2\n");

    // Without -d the device comes from KALMOTESK_DEVICE, and without a quantity `read` gives cpm,
    // the same 28 as the first line above.
    Outcome fallback = kalmo({"read"}, 30s, {{"KALMOTESK_DEVICE", sim.path()}});
    EXPECT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_EQ(fallback.out, "28\n");
}

// Python's own JSON parser reads each output, so text that only looks like JSON fails. Sorting the
// items leaves the order of the keys open while fixing their names, types and values; the address
// appears as the number 288, which is 0x000120.
TEST(KalmoCommands, JsonFormsParse) {
    ServedSim sim;
    Outcome info = kalmo({"-d", sim.path(), "--json", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); "
                     "print(sorted(d.items()))",
                     info.out),
              "[('battery_volts', 4.2), ('data_save_address', 288), ('firmware_current', True), "
              "('save_type', 'cps'), ('serial', '4b54201905a73c'), ('version', 'KalmoTesk "
              "4.20')]\n");

    Outcome read = kalmo({"-d", sim.path(), "--json", "read", "cps", "volts", "cpm"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(python("import json,sys; print(sorted(json.load(sys.stdin).items()))", read.out),
              "[('battery_volts', 4.2), ('cpm', 28), ('cps', 1)]\n");

    Outcome config = kalmo({"-d", sim.path(), "--json", "config"});
    ASSERT_EQ(config.status, 0) << config.err;
    // The simulator's image: byte i is 0xff - i, save type 1 at 32, address 0x000120 at 38..40.
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); im=bytes.fromhex(d['image']); "
                     "want=bytearray(0xff-i for i in range(256)); want[32]=1; "
                     "want[38:41]=b'\\x00\\x01\\x20'; "
                     "print(d['save_type'], d['data_save_address'], len(d['image']), "
                     "im==bytes(want), d['image']==d['image'].lower())",
                     config.out),
              "cps 288 512 True True\n");

    Outcome ports = kalmo({"--json", "ports"});
    ASSERT_EQ(ports.status, 0) << ports.err;
    // Which ports exist depends on the host, so only the shape is checked: a list whose entries
    // have exactly these three keys. all() is true for an empty list, so a machine without ports
    // passes as well.
    EXPECT_EQ(python("import json,sys; p=json.load(sys.stdin); "
                     "print(type(p).__name__, all(set(x)=={'path','by_id','usb_id'} for x in p))",
                     ports.out),
              "list True\n");
}

// One row: the version string the simulator is told to report, and whether kalmo should count it
// as current.
struct Firmware : TestSupport::Named {
    const char* version;
    bool current;
};

class KalmoFirmware : public ::testing::TestWithParam<Firmware> {};

TEST_P(KalmoFirmware, InfoSaysWhetherItIsCurrentAndOlderFirmwareIsAWarning) {
    ServedSim sim({"--firmware", GetParam().version});
    Outcome text = kalmo({"-d", sim.path(), "info"});
    EXPECT_EQ(text.status, 0) << text.err;
    // Only the first two lines are compared, as these are the ones the row decides.
    const std::string head =
        std::string("version:           ") + GetParam().version +
        "\nfirmware:          " + (GetParam().current ? "current\n" : "older than 2.23\n");
    EXPECT_EQ(text.out.substr(0, head.size()), head);
    // The warning belongs on stderr and leaves the status at 0, so a script reading stdout gets
    // the same layout from old firmware as from new.
    EXPECT_EQ(text.err, GetParam().current ? ""
                                           : "kalmo: warning: Your Kalmo Tesk has older firmware. "
                                             "Some commands may not work.\n");
    Outcome json = kalmo({"-d", sim.path(), "--json", "info"});
    EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); print(d['version'], "
                     "d['firmware_current'])",
                     json.out),
              std::string(GetParam().version) + (GetParam().current ? " True\n" : " False\n"));
}

// The rows sit on both sides of the limit: 2.22 is older, and 2.23 itself already counts as
// current. 4.20 guards the comparison of the major number, since its minor part, 20, is below 23
// and would look older on its own.
INSTANTIATE_TEST_SUITE_P(Table, KalmoFirmware,
                         ::testing::Values(Firmware{"Older", "KalmoTesk 2.22", false},
                                           Firmware{"TheFirstCurrent", "KalmoTesk 2.23", true},
                                           Firmware{"Newer", "KalmoTesk 4.20", true}),
                         TestSupport::RowName());

TEST(KalmoCommands, ConfigShowsTheImageAsAHexDump) {
    ServedSim sim;
    Outcome o = kalmo({"-d", sim.path(), "config", "show"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Bytes count down from 0xff, so row 0x10 starts with 0xff - 0x10 = 0xef. In row 0x20 the
    // first byte is the save type, 01, and offsets 0x26 to 0x28 hold the address 00 01 20. That
    // last 0x20 is a printable space, hence the one gap among the dots.
    const std::string head =
        "save data type:    cps\n"
        "data-save address: 0x000120\n"
        "image:\n"
        "00000000  ff fe fd fc fb fa f9 f8  f7 f6 f5 f4 f3 f2 f1 f0  |................|\n"
        "00000010  ef ee ed ec eb ea e9 e8  e7 e6 e5 e4 e3 e2 e1 e0  |................|\n"
        "00000020  01 de dd dc db da 00 01  20 d6 d5 d4 d3 d2 d1 d0  |........ .......|\n";
    EXPECT_EQ(o.out.substr(0, head.size()), head);
    // The comparison above sees only the start of the output. 256 bytes at 16 a row make 16 rows,
    // which with the three lines before them gives 19 newlines, so a missing or extra row fails
    // here.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3 + 16);
}

TEST(KalmoCommands, ClockKeyAndOffSendWhatTheySay) {
    ServedSim sim;
    // The arguments are MMDDYY and HHMMSS. February 29 is accepted because 2024 is a leap year;
    // the table of bad input holds a February 30 that is not.
    Outcome clock = kalmo({"-d", sim.path(), "clock", "022924", "235958"});
    EXPECT_EQ(clock.status, 0) << clock.err;
    EXPECT_EQ(clock.out, "clock set to 02/29/24 23:59:58\n");
    Outcome key = kalmo({"-d", sim.path(), "key", "3"});
    EXPECT_EQ(key.status, 0) << key.err;
    Outcome off = kalmo({"-d", sim.path(), "off"});
    EXPECT_EQ(off.status, 0) << off.err;
    // POWEROFF has no reply, so kalmo can end before the simulator has read it; stopping the
    // simulator reads and logs what is still waiting.
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    // Each field travels as one binary byte, shown in hex in the log: day 29 is \x1d, year 24 is
    // \x18, minute 59 is \x3b. The count must be exactly one, so a command sent twice fails as
    // well as one never sent.
    for (const char* sent :
         {"<SETDATEMM\\x02>>", "<SETDATEDD\\x1d>>", "<SETDATEYY\\x18>>", "<SETTIMEHH\\x17>>",
          "<SETTIMEMM\\x3b>>", "<SETTIMESS\\x3a>>", "<KEY\\x03>>", "<POWEROFF>>"})
        EXPECT_EQ(countOf(f, sent), 1u) << sent;
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), "<POWEROFF>>");
}

TEST(KalmoCommands, ClockWithoutADateSetsTheHostsTime) {
    ServedSim sim;
    Outcome o = kalmo({"-d", sim.path(), "clock", "--utc"});
    ASSERT_EQ(o.status, 0) << o.err;
    // strptime raises unless the whole line has this layout, and then no "True" is printed. The
    // five seconds allow for the time between kalmo reading the clock and Python reading it again;
    // both use UTC, so the host's zone does not matter.
    EXPECT_EQ(
        python("import sys,datetime as d\n"
               "s=d.datetime.strptime(sys.stdin.read(), 'clock set to %m/%d/%y %H:%M:%S\\n')\n"
               "print(abs((d.datetime.utcnow()-s).total_seconds()) < 5)\n",
               o.out),
        "True\n")
        << o.out;
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    // The loop below indexes from f.size() - 6, which is unsigned and would wrap to a huge index
    // with fewer than six frames, so the test has to stop here.
    ASSERT_GE(f.size(), 6u);
    // The six fields as printed, in the order month, day, year, hour, minute, second.
    const std::string shown = o.out.substr(13, 17);
    // Offsets of the two-digit fields in "MM/DD/YY HH:MM:SS", stepping over the separators. The 17
    // characters were cut out after "clock set to ", which is 13 long.
    const std::size_t at[] = {0, 3, 6, 9, 12, 15};
    const char* const names[] = {"DATEMM", "DATEDD", "DATEYY", "TIMEHH", "TIMEMM", "TIMESS"};
    for (std::size_t i = 0; i < 6; ++i) {
        char frame[32];
        // stoi reads decimal, leading zero included, so "08" becomes 8 and is written \x08, while
        // "26" becomes \x1a.
        std::snprintf(frame, sizeof frame, "<SET%s\\x%02x>>", names[i],
                      std::stoi(shown.substr(at[i], 2)));
        // Counting from the end skips whatever was sent to open the line: with nine frames logged,
        // the month is f[3] and the seconds are f[8].
        EXPECT_EQ(f[f.size() - 6 + i], frame);
    }
}

TEST(KalmoCommands, HelpAndVersionAnswerWithoutADevice) {
    Outcome help = kalmo({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("exit status: 0 done; 1 the device could not be opened"),
              std::string::npos)
        << help.out;
    for (const char* command :
         {"ports", "info", "read", "watch", "history", "config", "clock", "key", "off"}) {
        Outcome o = kalmo({command, "-h"});
        EXPECT_EQ(o.status, 0) << command;
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage line.
        EXPECT_EQ(o.out.rfind(std::string("usage: kalmo "), 0), 0u) << command;
        EXPECT_NE(o.out.find(command), std::string::npos) << command;
    }
    Outcome version = kalmo({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match has to cover the whole output, so a second line or a missing newline fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kalmo \\d+\\.\\d+\\.\\d+\n")))
        << version.out;
}

TEST(KalmoCommands, ClockFailsWhenTheInstrumentDoesNotAcknowledge) {
    // Answers the open (version, configuration) and the heartbeat switch-off, then nothing.
    ServedSim sim({"--silent-after", "3"});
    Outcome o = kalmo({"-d", sim.path(), "clock", "010226", "101010"});
    // The month is the first field sent, so it is the one left unanswered and named in the error.
    // The empty stdout shows that no "clock set to" line was printed for a clock that was not set.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("The set month command failed."), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

// One row: the arguments placed after the device option, and a fragment the message on stderr must
// contain.
struct BadInput : TestSupport::Named {
    std::vector<std::string> args;
    const char* says;
};

class KalmoBadInput : public ::testing::TestWithParam<BadInput> {};

// The simulator offers a working device, so a refusal can only come from the arguments. Status 2
// keeps such mistakes apart from a device that fails, which is status 1.
TEST_P(KalmoBadInput, IsRefusedWithStatusTwoAndNothingSent) {
    ServedSim sim;
    std::vector<std::string> args{"-d", sim.path()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = kalmo(args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    sim.stop();
    // front() is evaluated only when the expectation fails, that is, when there is at least one
    // frame to show.
    EXPECT_TRUE(sim.frames().empty()) << sim.frames().front();
}

// Many rows lie just past a limit: key 4, save type 256 for a single byte, address 0x1000000 for
// three bytes. In others each part is valid alone and only the combination is wrong: 65000 + 4096
// = 69096 runs past 65536, and day 30 exists, though not in February. "12k" starts with digits, so
// reading just a numeric prefix would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Table, KalmoBadInput,
    ::testing::Values(
        BadInput{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        BadInput{"UnknownOption", {"--loud", "info"}, "unknown option '--loud'"},
        BadInput{"NoCommand", {}, "no command"},
        BadInput{"KeyOutOfRange", {"key", "4"}, "not a key"},
        BadInput{"KeyNotANumber", {"key", "x"}, "not a key"},
        BadInput{"ReadUnknownQuantity", {"read", "cph"}, "unknown quantity 'cph'"},
        BadInput{"ReadQuantityTwice", {"--json", "read", "cps", "cpm", "cps"}, "named twice"},
        BadInput{"HistoryAddressOutOfRange", {"history", "--from", "0x10000"}, "out of range"},
        BadInput{"HistoryLengthNotANumber", {"history", "--length", "12k"}, "not a number"},
        BadInput{"HistorySpanPastTheEnd",
                 {"history", "--from", "65000", "--length", "4096"},
                 "runs past the end"},
        BadInput{"HistoryZeroLength", {"history", "--length", "0"}, "at least 1"},
        BadInput{"HistoryResumeWithoutAFile", {"history", "--resume"}, "give -o FILE"},
        BadInput{"ClockMonth13", {"clock", "130126", "120000"}, "not a real date"},
        BadInput{"ClockFebruary30", {"clock", "023025", "120000"}, "not a real date"},
        BadInput{"ClockMinute61", {"clock", "010126", "126100"}, "not a real time"},
        BadInput{"ClockDateNotSixDigits", {"clock", "0101", "120000"}, "not six digits"},
        BadInput{"ConfigUnknownKey", {"config", "set", "colour=red"}, "unknown key 'colour'"},
        BadInput{"ConfigKeyTwice",
                 {"config", "set", "save-type=cpm", "save-type=cps"},
                 "config set: save-type is given twice"},
        BadInput{"ConfigSaveTypeTooLarge", {"config", "set", "save-type=256"}, "out of range"},
        BadInput{"ConfigSaveTypeNotAName",
                 {"config", "set", "save-type=hourly"},
                 "not off, cps, cpm, cph or a number"},
        BadInput{"ClockHasNoJson", {"--json", "clock"}, "clock has no JSON form"},
        BadInput{"HistoryHasNoJson", {"--json", "history"}, "history has no JSON form"},
        BadInput{"ConfigAddressTooLarge",
                 {"config", "set", "data-save-address=0x1000000"},
                 "out of range"},
        BadInput{"WatchCountNotANumber", {"watch", "-n", "many"}, "not a number"},
        BadInput{"WatchCsvAndJson", {"--json", "watch", "--csv"}, "not both"}),
    TestSupport::RowName());

struct BadDevice : TestSupport::Named {
    const char* path;
    const char* says;
};

class KalmoBadDevice : public ::testing::TestWithParam<BadDevice> {};

// The arguments are well formed here and the device is at fault, hence status 1 and not 2.
TEST_P(KalmoBadDevice, IsRefusedWithStatusOneAndAHint) {
    Outcome o = kalmo({"-d", GetParam().path, "info"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, KalmoBadDevice,
    ::testing::Values(BadDevice{"Missing", "/dev/ttyUSB-kalmo-absent", "kalmo ports"},
                      BadDevice{"NotATerminal", "/dev/null", "not a serial device"},
                      BadDevice{"ADirectory", "/dev", "not a serial device"}),
    TestSupport::RowName());

// The outcome depends on the machine running the test, so the ports are counted first and the
// expectation follows from the count.
TEST(KalmoCommands, WithoutADeviceItChoosesTheOnlyPortOrListsThem) {
    std::size_t present = 0;
    // With an error_code a missing directory yields an empty range instead of an exception, and
    // the count stays 0.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/serial/by-id", ec)) {
        (void)e;
        ++present;
    }
    // The /dev names are counted only if by-id gave nothing; otherwise one adapter would count
    // twice and turn "the only port" into "several".
    if (present == 0)
        for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string n = e.path().filename().string();
            present += n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0;
        }
    Outcome o = kalmo({"info"}, 30s);
    // With a single port the real device behind it is unknown, so only the notice of the choice is
    // checked, not the status.
    if (present == 1) {
        EXPECT_NE(o.err.find("kalmo: using /dev/"), std::string::npos) << o.err;
    } else {
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(present == 0 ? "no USB serial port" : "several"), std::string::npos)
            << o.err;
    }
}

TEST(KalmoCommands, ASecondRunWhileOneHoldsTheLineIsBusy) {
    ServedSim sim;
    Program watch({KALMO_BIN, "-d", sim.path(), "watch", "-n", "3"}, 20s);
    // The first line of output proves that the watch already holds the device. Without this wait
    // the second run could get there first, and the busy check would depend on timing.
    ASSERT_TRUE(watch.waitForLines(1, 5000ms)) << watch.finish().err;
    Outcome busy = kalmo({"-d", sim.path(), "info"});
    EXPECT_EQ(busy.status, 3) << busy.err;
    EXPECT_NE(busy.err.find("device busy"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out, "");
    // The refused run must not have disturbed the watch, which still ends normally. finish() also
    // has to come before the last read, which needs the line free.
    EXPECT_EQ(watch.finish().status, 0);
    // Free again once the watch has ended.
    EXPECT_EQ(kalmo({"-d", sim.path(), "read"}).out, "28\n");
}

TEST(KalmoCommands, AWatchKilledWithTheHeartbeatOnDoesNotSpoilTheNextRun) {
    ServedSim sim;
    {
        Program watch({KALMO_BIN, "-d", sim.path(), "watch"}, 20s);
        ASSERT_TRUE(watch.waitForLines(1, 5000ms)) << watch.finish().err;
        // SIGKILL cannot be caught, so the watch gets no chance to switch the heartbeat off.
        watch.signal(SIGKILL);
        EXPECT_EQ(watch.finish().status, 128 + SIGKILL);
    }
    // Records keep coming every second while the next runs open the line.
    for (int run = 0; run < 3; ++run) {
        Outcome info = kalmo({"-d", sim.path(), "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.out, kInfo_Text);
    }
    Outcome read = kalmo({"-d", sim.path(), "read", "cpm", "volts"});
    EXPECT_EQ(read.out, "28\n4.2\n");
    // Every run switched the heartbeat off before its first reading.
    sim.stop();
    const std::vector<std::string> f = sim.frames();
    std::size_t offs = 0;
    // Set by a switch-off and used up by the next reading, so that one switch-off cannot vouch for
    // two runs.
    bool off = false;
    for (const std::string& frame : f) {
        if (frame == "<HEARTBEAT0>>")
            off = true;
        // These are the frames that mark a run's reading: GETSERIAL for `info`, GETCPM for `read
        // cpm`.
        if (frame == "<GETSERIAL>>" || frame == "<GETCPM>>") {
            EXPECT_TRUE(off) << "a reading before the switch-off: " << frame;
            offs += off;
            off = false;
        }
    }
    // Three `info` runs and one `read` make four. The total also catches a run whose reading never
    // reached the log, which the check inside the loop could not notice.
    EXPECT_EQ(offs, 4u);
}

TEST(KalmoCommands, ALineThatNeverGoesQuietFailsWithinTheDrainBound) {
    // A byte every 2 ms: even a simulator scheduled late leaves no 40 ms of quiet.
    ServedSim sim({"--noisy", "--noise-period", "2"});
    Outcome o = kalmo({"-d", sim.path(), "read"}, 30s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Failed to clear USB input buffer"), std::string::npos) << o.err;
    // Three drains (version, configuration, heartbeat off), each at most a second plus the
    // base drain's ten stray bytes at one every 20 ms.
    EXPECT_LT(o.seconds, 6.0);
}

}  // namespace
