// libFuzzer target: the fuzzer's bytes are what the instrument sends, put on a real
// pseudo-terminal for the driver, which runs every operation once per input.
//
// Input layout (missing bytes read as 0):
//   byte 0        history length (the address is the data-save address less 16, as the exerciser
//   does) bytes 1..6    the save data type, then a configuration write: offset, byte count, three
//                 source bytes
//   bytes 7..12   the date text, bytes 13..18 the time text, byte 19 the soft key
//   then chunks   each drain (and switching the heartbeat on) puts the next chunk on the line: a
//                 length byte and that many bytes; a length of 255 runs on into the next chunk.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "KalmoTesk.h"

namespace {

constexpr std::size_t kMaxInput = 2048;
constexpr std::size_t kHeaderSize = 20;

// The pseudo-terminal lives for the whole run; each input starts from an empty line.
struct Line {
    int master = -1;
    int slave = -1;
    std::string path;
};

Line& line() {
    static Line l;
    return l;
}

void die(const char* what) {
    std::perror(what);
    std::abort();
}

Line openLine() {
    Line l;
    l.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.master < 0 || grantpt(l.master) != 0 || unlockpt(l.master) != 0)
        die("posix_openpt");
    const char* name = ptsname(l.master);
    if (name == nullptr)
        die("ptsname");
    l.path = name;
    // Held open for the whole run, so the driver's close never hangs the line up.
    l.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.slave < 0)
        die(name);
    termios t{};
    if (tcgetattr(l.slave, &t) != 0)
        die("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(l.slave, TCSANOW, &t) != 0)
        die("tcsetattr");
    if (fcntl(l.master, F_SETFL, O_NONBLOCK) != 0)
        die("fcntl");
    return l;
}

int waiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Reads away the commands the driver wrote, so its writes never block.
void discardCommands() {
    char buf[4096];
    while (read(line().master, buf, sizeof buf) > 0) {
    }
}

// Puts bytes on the line and waits until the driver's side can read them: the pseudo-terminal
// hands them over asynchronously, and a byte still in transit would make a run unrepeatable.
void putOnLine(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    const int target = waiting(line().slave) + static_cast<int>(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(line().master, data + done, size - done);
        if (n <= 0)
            die("write to the line");
        done += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (waiting(line().slave) < target) {
        if (std::chrono::steady_clock::now() > deadline)
            die("bytes never reached the line");
        std::this_thread::yield();
    }
}

class FuzzDriver : public KalmoLab::KalmoTesk {
public:
    FuzzDriver(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // A fuzzer must run many inputs a second, not one per minute of timeouts: a missing byte
    // costs nothing instead of the line's 0.5 s (the timeout itself is tested elsewhere).
    std::string getVersion() override {
        termios t{};
        tcgetattr(line().slave, &t);
        t.c_cc[VTIME] = 0;
        t.c_cc[VMIN] = 0;
        tcsetattr(line().slave, TCSANOW, &t);
        return KalmoTesk::getVersion();
    }
    // The instrument answers after the drain, so each reply is one chunk of the input.
    void clearUSB() override {
        KalmoTesk::clearUSB();
        discardCommands();
        nextChunk();
    }
    void turnOnCPS() override {
        KalmoTesk::turnOnCPS();
        nextChunk();
    }

private:
    void nextChunk() {
        std::size_t length = 255;
        while (length == 255 && pos_ < size_) {
            length = data_[pos_++];
            const std::size_t n = std::min(length, size_ - pos_);
            putOnLine(data_ + pos_, n);
            pos_ += n;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = kHeaderSize;
};

std::string text(const std::uint8_t* header, std::size_t from) {
    return std::string(reinterpret_cast<const char*>(header + from), 6);
}

// Uses the outcome the way a program would, so a wrong code or text is touched too.
void look(const KalmoLab::KalmoTesk& driver) {
    const std::string words = driver.getErrorText(driver.getErrorCode());
    if (!words.empty() && words.back() != '\n')
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    line() = openLine();
    // openUSB prints the path for every input; the fuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        die("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    size = std::min(size, kMaxInput);
    std::uint8_t header[kHeaderSize] = {};
    for (std::size_t i = 0; i < kHeaderSize && i < size; ++i)
        header[i] = data[i];

    tcflush(line().slave, TCIOFLUSH);
    discardCommands();

    FuzzDriver driver(data, size);
    driver.openUSB(line().path);
    look(driver);
    driver.getVersion();
    look(driver);
    driver.getSerialNumber();
    look(driver);
    driver.getCPM();
    look(driver);
    driver.getCPS();
    look(driver);
    driver.getBatteryVoltage();
    look(driver);
    const unsigned char* history =
        driver.getHistoryData(driver.getDataSaveAddress() - 16, header[0]);
    unsigned sum = 0;
    for (std::size_t i = 0; i < KalmoLab::kHistory_Data_Maxsize; ++i)
        sum += history[i];
    look(driver);
    driver.turnOnCPS();
    driver.getAutoCPS();
    look(driver);
    driver.getAutoCPS();
    look(driver);
    driver.turnOffCPS();
    look(driver);
    // Whatever byte the instrument holds, and whatever value a caller passes, goes through.
    driver.setSaveDataType(driver.getSaveDataType());
    driver.setSaveDataType(static_cast<KalmoLab::saveDataType_t>(header[1] + sum));
    driver.resetDataSaveAddress();
    driver.writeConfigurationData(static_cast<KalmoLab::cfg_param_t>(header[2]),
                                  static_cast<KalmoLab::cfg_bytecnt_t>(header[3] & 3), header + 4);
    driver.eraseConfigurationData();
    look(driver);
    driver.loadConfigurationData();
    look(driver);
    driver.updateConfigurationData();
    look(driver);
    driver.setDate(text(header, 7));
    look(driver);
    driver.setTime(text(header, 13));
    look(driver);
    driver.sendKey(static_cast<KalmoLab::softkey_t>(header[19]));
    driver.turnOffPower();
    look(driver);
    driver.closeUSB();
    discardCommands();
    return 0;
}
