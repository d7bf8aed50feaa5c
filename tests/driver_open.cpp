// Opening and closing the line: the path, the line settings, the version and configuration
// handshake, the firmware check, and what happens to descriptors.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <ostream>
#include <set>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eGet_Cfg_Data;
using KalmoLab::eGet_Version;
using KalmoLab::eNo_Problem;
using KalmoLab::eOlder_Firmware;
using KalmoLab::eUSB_Open_Failed;
using TestSupport::openDescriptors;

namespace {

// Values wrap at 256. As 7 is odd, no value repeats within an image, so a shifted byte shows up,
// and images with seeds 1 and 100 differ at every position.
std::array<std::uint8_t, 256> patterned(int seed) {
    std::array<std::uint8_t, 256> cfg{};
    for (int i = 0; i < 256; ++i)
        cfg[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return cfg;
}

// The text is passed on as given, so a caller can make the reply shorter than the fourteen
// characters the driver reads.
KalmoSim::InstrumentState stateWithVersion(const std::string& version) {
    KalmoSim::InstrumentState state;
    state.version = version;
    return state;
}

}  // namespace

using DriverOpen = SimFixture<QuietDriver>;

// Paths that are no serial line: the open fails with the system's reason, creates nothing and
// writes nothing.
enum class PathKind { Missing, RegularFile, DeviceNode };

struct NotALineCase : TestSupport::Named {
    PathKind kind;
    const char* device;  // for DeviceNode
    // The errno value that getOpenErrno() must report.
    int reason;
};

class DriverOpenNotALine : public ::testing::TestWithParam<NotALineCase> {};

// Runs without a simulated instrument, since no path in the table gets as far as a handshake.
// Besides the error code it checks the printed path, the descriptors and the directory, so a
// failed open must leave no trace.
TEST_P(DriverOpenNotALine, FailsWithTheSystemsReasonAndLeavesThePathAsItWas) {
    const NotALineCase& c = GetParam();
    const TestSupport::TempDir dir;
    const std::string content = "notes of the day\n";
    std::string path = dir.file("ttyUSB9");
    if (c.kind == PathKind::RegularFile) {
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the driver opens the path.
        std::ofstream(path) << content;
    } else if (c.kind == PathKind::DeviceNode) {
        path = c.device;
    }
    const std::set<int> fdsBefore = openDescriptors();
    {
        // The inner block makes the destructor run before the descriptors are compared, so the
        // comparison covers the failed open, both closes and the destruction.
        KalmoLab::KalmoTesk tesk;
        testing::internal::CaptureStdout();
        tesk.openUSB(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), path + "\n");
        EXPECT_EQ(tesk.getErrorCode(), eUSB_Open_Failed);
        EXPECT_EQ(tesk.getOpenErrno(), c.reason);
        tesk.closeUSB();
        tesk.closeUSB();
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
    if (c.kind == PathKind::Missing) {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "open must not create the device node";
    }
    if (c.kind == PathKind::RegularFile) {
        EXPECT_EQ(TestSupport::readFile(path), content) << "the file must be left as it was";
        // Removed so that the directory check below finds only what the driver itself might have
        // created.
        std::remove(path.c_str());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the open left something behind";
}

// A missing path already fails in the open call with ENOENT. The other three can be opened but are
// no terminals, so the failure comes from the terminal calls as ENOTTY, with a descriptor that has
// to be closed again.
INSTANTIATE_TEST_SUITE_P(
    DriverOpen, DriverOpenNotALine,
    ::testing::Values(NotALineCase{"Missing", PathKind::Missing, "", ENOENT},
                      NotALineCase{"RegularFile", PathKind::RegularFile, "", ENOTTY},
                      NotALineCase{"DevNull", PathKind::DeviceNode, "/dev/null", ENOTTY},
                      NotALineCase{"DevZero", PathKind::DeviceNode, "/dev/zero", ENOTTY}),
    TestSupport::RowName());

TEST(DriverOpenFresh, ConstructorGivesEveryMemberAValue) {
    const std::set<int> fdsBefore = openDescriptors();
    {
        QuietDriver tesk;
        EXPECT_EQ(tesk.getErrorCode(), eNo_Problem);
        EXPECT_EQ(tesk.getSaveDataType(), 0);
        // Only an object that has never been opened can show this, as an open reads the
        // configuration and overwrites such values.
        EXPECT_EQ(tesk.getDataSaveAddress(), 0u);
        // The byte order is known before any open: a host-order value goes in as that value.
        tesk.writeConfigurationData(KalmoLab::eCfg_Data_Save_Address,
                                    KalmoLab::eCfg_Data_Save_Address_Size,
                                    hostOrderBytes(0x123456).data());
        EXPECT_EQ(tesk.getDataSaveAddress(), 0x123456u);
        tesk.closeUSB();  // no descriptor yet: must close nothing
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST_F(DriverOpen, PrintsThePathAndReadsVersionThenConfiguration) {
    start();
    testing::internal::CaptureStdout();
    driver.openUSB(host->path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), host->path() + "\n");
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(host->frames(), (std::vector<std::string>{"<GETVER>>", "<GETCFG>>"}));
}

// The first open leaves ENOTTY behind. Without a reset, the good open would report success
// together with the old reason.
TEST_F(DriverOpen, GoodOpenAfterAFailedOneClearsTheSystemsReason) {
    start();
    testing::internal::CaptureStdout();
    driver.openUSB("/dev/null");
    ASSERT_EQ(driver.getOpenErrno(), ENOTTY);
    driver.openUSB(host->path());
    // Ends the capture and drops the two printed paths, which are not the subject here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(driver.getOpenErrno(), 0);
}

TEST_F(DriverOpen, SetsARawLineAt57600WhateverItWasBefore) {
    start();
    {
        // Leave the line cooked and slow, as another program might.
        const int fd = ::open(host->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios cooked{};
        ASSERT_EQ(tcgetattr(fd, &cooked), 0);
        // These flags are the opposite of what the driver needs: line buffering, echo, signal
        // characters, translated line ends and software flow control. Setting them first proves
        // that the driver clears them and does not rely on the defaults.
        cooked.c_lflag |= ICANON | ECHO | ISIG;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_cc[VMIN] = 1;
        cooked.c_cc[VTIME] = 0;
        cfsetispeed(&cooked, B9600);
        cfsetospeed(&cooked, B9600);
        // Settings belong to the terminal and not to the descriptor, so what is set here is what
        // the driver finds on the line when it opens it.
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
        ::close(fd);
    }
    open();
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    const int fd = ::open(host->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Read through a second descriptor while the driver still holds the line, so these are the
    // settings in force for the driver.
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    ::close(fd);
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B57600));
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(now.c_cflag & CREAD, 0u);
    EXPECT_NE(now.c_cflag & CLOCAL, 0u);
    // No parity, one stop bit and no hardware flow control.
    EXPECT_EQ(now.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(now.c_iflag, 0u);
    EXPECT_EQ(now.c_oflag, 0u);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // VTIME counts tenths of a second, so 5 is the 0.5 s read timeout that the timing tests rely
    // on. With VMIN at 0 a read returns nothing when that time runs out, where VMIN at 1 would
    // block until a byte came.
    EXPECT_EQ(now.c_cc[VTIME], 5);
    EXPECT_EQ(now.c_cc[VMIN], 0);
}

TEST_F(DriverOpen, ThirteenByteVersionGivesInvalidAndSkipsTheConfiguration) {
    // Thirteen characters, one fewer than the driver reads, so the last attempt finds an empty
    // line.
    start(stateWithVersion("KalmoTesk 4.2"));
    const auto t0 = Clock::now();
    open();
    EXPECT_GE(secondsSince(t0), 0.45) << "the fourteenth attempt must time out";
    EXPECT_EQ(driver.getErrorCode(), eGet_Version);
    EXPECT_EQ(host->frames(), std::vector<std::string>{"<GETVER>>"});
    // Asking again meets the same short reply, so the placeholder text and the code are not
    // specific to the open.
    EXPECT_EQ(driver.getVersion(), "invalidinvalid");
    EXPECT_EQ(driver.getErrorCode(), eGet_Version);
}

TEST_F(DriverOpen, VersionIsTheFourteenCharactersAsSent) {
    startAndOpen(stateWithVersion("KalmoTesk 4.20"));
    EXPECT_EQ(driver.getVersion(), "KalmoTesk 4.20");
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
}

// Two opens with different images show which bytes were replaced. Position 249 must come from the
// second image, while position 250 keeps the first one's 215 (250 * 7 + 1, modulo 256) and not the
// second one's 58.
TEST_F(DriverOpen, ShortConfigurationKeepsTheBytesThatArrived) {
    KalmoSim::InstrumentState first;
    first.config = patterned(1);
    KalmoSim::PtyHost& firstHost = another(first);
    driver.openUSB(firstHost.path());
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);

    KalmoSim::InstrumentState second;
    second.config = patterned(100);
    KalmoSim::LineFaults faults;
    faults.shortReply["GETCFG"] = 250;
    startAndOpen(second, faults);
    EXPECT_EQ(driver.getErrorCode(), eGet_Cfg_Data);

    std::vector<int> expected;
    for (int i = 0; i < 256; ++i)
        expected.push_back(i < 250 ? second.config[i] : first.config[i]);
    EXPECT_EQ(imageThroughLoad(), expected);
}

// Version 2.22 alone would give eOlder_Firmware. Here one byte of the 256 is missing as well, and
// the failed read must be the code that remains.
TEST_F(DriverOpen, OlderFirmwareGivesWayToAFailedConfigurationRead) {
    KalmoSim::LineFaults faults;
    faults.shortReply["GETCFG"] = 255;
    startAndOpen(stateWithVersion("KalmoTesk 2.22"), faults);
    EXPECT_EQ(driver.getErrorCode(), eGet_Cfg_Data);
}

TEST_F(DriverOpen, SecondOpenClosesTheOldDescriptor) {
    KalmoSim::PtyHost& firstHost = another();
    // Counted before the open because the simulated host may hold descriptors on the line itself.
    // Only the difference belongs to the driver.
    const int onFirstBefore = descriptorsOn(firstHost.path());
    driver.openUSB(firstHost.path());
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    ASSERT_EQ(descriptorsOn(firstHost.path()), onFirstBefore + 1);

    start();
    const int onSecondBefore = descriptorsOn(host->path());
    open();
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(descriptorsOn(firstHost.path()), onFirstBefore);
    EXPECT_EQ(descriptorsOn(host->path()), onSecondBefore + 1);
    driver.getCPM();
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{"<GETCPM>>"});
    // Two frames are the first open's handshake. A third would mean that the reading went to the
    // old line.
    EXPECT_EQ(firstHost.frames().size(), 2u);
}

TEST_F(DriverOpen, CloseTwiceNeverClosesAnotherFile) {
    startAndOpen();
    const int onLine = descriptorsOn(host->path());
    driver.closeUSB();
    EXPECT_EQ(descriptorsOn(host->path()), onLine - 1);
    // Whatever number the line had is now likely handed to this file.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Taken while the unrelated file is open. If the driver remembered its old number, the second
    // close would remove that file from the set.
    const std::set<int> before = openDescriptors();
    driver.closeUSB();
    EXPECT_EQ(openDescriptors(), before);
    ::close(other);
}

TEST_F(DriverOpen, DestructorClosesAPortLeftOpen) {
    start();
    const int before = descriptorsOn(host->path());
    {
        // No closeUSB() call follows, so only the destructor can bring the count back.
        QuietDriver tesk;
        tesk.openUSB(host->path());
        ASSERT_EQ(tesk.getErrorCode(), eNo_Problem);
        EXPECT_EQ(descriptorsOn(host->path()), before + 1);
    }
    EXPECT_EQ(descriptorsOn(host->path()), before);
}

namespace {

// Runs body in a child that leads a new session (so it has no controlling terminal) and returns
// the child's exit status, or -1 when it did not end in time.
int inNewSession(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A forked child is not a process group leader, which setsid() requires. Status 3 keeps a
        // failure here apart from the 0, 1 and 2 that the bodies return.
        if (setsid() < 0)
            _exit(3);
        // _exit skips exit handlers and the flushing of inherited output buffers, which belong to
        // the parent's test run.
        _exit(body());
    }
    if (pid < 0)
        return -1;
    int status = 0;
    // 400 polls of 50 ms give the child about 20 s. WNOHANG keeps a stuck child from blocking the
    // test forever.
    for (int i = 0; i < 400; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

// 0: no controlling terminal; 1: the process has one.
int controllingTerminalState() {
    // Opening /dev/tty succeeds only for a process that has a controlling terminal, so the open
    // itself is the test.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty < 0)
        return 0;
    ::close(tty);
    return 1;
}

}  // namespace

// A session leader without a terminal is the one process that can acquire one by merely opening a
// line, so the check has to run in such a child.
TEST_F(DriverOpen, LineDoesNotBecomeTheControllingTerminalOfASessionLeader) {
    start();
    const std::string path = host->path();
    const int status = inNewSession([&] {
        QuietDriver tesk;
        tesk.openUSB(path);
        if (tesk.getErrorCode() != eNo_Problem)
            return 2;
        return controllingTerminalState();
    });
    EXPECT_EQ(status, 0) << "2: the open failed in the child; 1: the line became its terminal";

    // The same check sees a plain open take the line as controlling terminal.
    KalmoSim::PtyHost& other = another();
    const std::string otherPath = other.path();
    const int plain = inNewSession([&] {
        // O_NOCTTY is left out on purpose. A result of 1 here shows that the check can detect the
        // effect, so the 0 above is not just a blind test.
        if (::open(otherPath.c_str(), O_RDWR) < 0)
            return 2;
        return controllingTerminalState();
    });
    EXPECT_EQ(plain, 1);
}

namespace {

struct FirmwareCase : TestSupport::Named {
    std::string version;
    KalmoLab::tesk_error_t code;
};

}  // namespace

using DriverOpenFirmware = SimTable<FirmwareCase>;

// An old version is a warning and not an early exit, so both handshake frames are expected in
// every row.
TEST_P(DriverOpenFirmware, VersionNumberDecidesOlderFirmware) {
    startAndOpen(stateWithVersion(GetParam().version));
    EXPECT_EQ(driver.getErrorCode(), GetParam().code);
    EXPECT_EQ(host->frames(), (std::vector<std::string>{"<GETVER>>", "<GETCFG>>"}))
        << "the configuration is read whatever the version";
}

// 2.22 and 2.23 sit on either side of the limit. The trailing spaces in "2.2 " and "3.0 " pad the
// reply to fourteen characters; without them the version would count as short and fail with
// another code.
INSTANTIATE_TEST_SUITE_P(
    Versions, DriverOpenFirmware,
    testing::Values(FirmwareCase{"v2_22_is_older", "KalmoTesk 2.22", eOlder_Firmware},
                    FirmwareCase{"v2_23_is_current", "KalmoTesk 2.23", eNo_Problem},
                    FirmwareCase{"v4_20_is_current", "KalmoTesk 4.20", eNo_Problem},
                    FirmwareCase{"v2_2_is_older", "KalmoTesk 2.2 ", eOlder_Firmware},
                    FirmwareCase{"v3_0_is_current", "KalmoTesk 3.0 ", eNo_Problem},
                    FirmwareCase{"not_a_number_is_older", "KalmoTesk x.yz", eOlder_Firmware}),
    TestSupport::RowName());

namespace {

// A decimal comma, as many national locales write numbers.
struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

}  // namespace

TEST_F(DriverOpen, VersionNumberIsReadWithADecimalPointWhateverTheGlobalLocale) {
    // The locale takes ownership of the facet and deletes it, so nothing is freed here. The
    // previous global locale is kept to be put back.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
    // With a decimal comma in force, number parsing would stop at the point and yield 2, which is
    // below 2.23 and would be reported as older firmware.
    startAndOpen(stateWithVersion("KalmoTesk 2.23"));
    // Restored before the check, so that later tests in this process do not inherit the decimal
    // comma.
    std::locale::global(previous);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem) << "2.23 must not be read as 2";
}
