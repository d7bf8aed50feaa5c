#include "QuickKalmoTesk.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace KalmoLab {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The checked exchanges speak for themselves on the line, so they need the frames they send;
// KalmoTesk keeps its own table private to its source.
const std::string get_version_cmd = "<GETVER>>";
const std::string get_serial_cmd = "<GETSERIAL>>";
const std::string get_cpm_cmd = "<GETCPM>>";
const std::string get_cps_cmd = "<GETCPS>>";
const std::string get_voltage_cmd = "<GETVOLT>>";
const std::string get_cfg_cmd = "<GETCFG>>";
const std::string erase_cfg_cmd = "<ECFG>>";
const std::string update_cfg_cmd = "<CFGUPDATE>>";
const std::string write_cfg_cmd = "<WCFG";
const std::string history_cmd = "<SPIR";
const std::string kFrame_End = ">>";

constexpr std::size_t kVersion_Size = 14;
constexpr std::size_t kSerial_Size = 7;
constexpr std::size_t kImage_Size = 256;

// An exchange that starts this soon after the line was seen quiet needs only a look, not a wait:
// what arrived since is waiting already.
constexpr milliseconds kBack_To_Back{5};
// Before asking again for a reply that stopped coming, its rest must be over: a reply that stalled
// for longer than the silence that ended it may still resume, so a whole second of quiet (two
// read timeouts) is waited for.
constexpr milliseconds kSettle_Quiet{1000};
constexpr milliseconds kSettle_Bound{3000};

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

NullBuffer discarded;

int waitMs(Clock::time_point deadline, milliseconds most) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, std::min(most, left).count()));
}

}  // namespace

QuietStdout::QuietStdout() : saved(std::cout.rdbuf(&discarded)) {}

QuietStdout::~QuietStdout() {
    std::cout.rdbuf(saved);
}

struct QuickKalmoTesk::Evidence {
    std::size_t before = 0;  // stray bytes the drain found
    std::size_t after = 0;   // bytes that followed the reply within the quiet window
    bool sent = false;
    bool complete = false;
    bool hungUp = false;
    bool neverQuiet = false;  // the drain gave up; nothing was sent
};

// ---- connection ----

void QuickKalmoTesk::openUSB(std::string port) {
    outcome.reset();
    trouble = LineTrouble::None;
    hungUp = false;
    strays = 0;
    quietAt = Clock::time_point{};
    openFailure.reset();
    // An empty send writes nothing and marks the last reply good, so KalmoTesk's open goes on to
    // the configuration whatever an earlier operation left behind; the checked reads decide.
    sendCmd(std::string());
    {
        const QuietStdout quiet;
        opening = true;
        KalmoTesk::openUSB(port);
        opening = false;
    }
    if (KalmoTesk::getErrorCode() == eUSB_Open_Failed) {
        return;
    }
    // The checked reads' successes do not hide KalmoTesk's verdict on the firmware.
    outcome = openFailure;
}

void QuickKalmoTesk::clearUSB() {
    // Only KalmoTesk's own operations drain through here: their code holds from now on.
    outcome.reset();
    trouble = LineTrouble::None;
    if (!settle(kQuiet_Window, kDrain_Bound)) {
        // The base drain gives a chattering line the verdict it always had.
        KalmoTesk::clearUSB();
    }
}

tesk_error_t QuickKalmoTesk::getErrorCode() const {
    return outcome ? *outcome : KalmoTesk::getErrorCode();
}

bool QuickKalmoTesk::settle(milliseconds quiet, milliseconds bound) {
    const int fd = lineDescriptor();
    if (fd < 0) {
        return true;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    char discard[256];
    for (;;) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // Never past the bound: a window that starts late is cut at the deadline.
        const int wait = waitMs(deadline, quiet);
        pollfd line = {fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (ready == 0) {
            if (wait == quiet.count()) {
                quietAt = Clock::now();
                return true;
            }
            continue;
        }
        if (line.revents & POLLIN) {
            // VMIN 0: returns at once with what is waiting, never waits out VTIME here.
            const ssize_t n = ::read(fd, discard, sizeof discard);
            if (n > 0) {
                strays += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        // Hung up or failed: nothing more will arrive.
        hungUp = true;
        return true;
    }
}

// ---- the checked exchange ----

bool QuickKalmoTesk::drainBeforeExchange(std::size_t& discarded) {
    const int fd = lineDescriptor();
    if (fd >= 0 && Clock::now() - quietAt <= kBack_To_Back) {
        pollfd line = {fd, POLLIN, 0};
        if (::poll(&line, 1, 0) == 0) {
            return true;
        }
    }
    const std::size_t before = strays;
    const bool quiet = settle(kQuiet_Window, kDrain_Bound);
    discarded = strays - before;
    return quiet;
}

bool QuickKalmoTesk::sendFrame(const std::string& frame) {
    const int fd = lineDescriptor();
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            // A terminal refuses writes once it has hung up (EIO).
            hungUp = true;
            return false;
        }
    }
    return true;
}

bool QuickKalmoTesk::readReply(unsigned char* reply, std::size_t length) {
    const int fd = lineDescriptor();
    std::size_t got = 0;
    // One timeout of silence ends the reply, however many bytes are still missing.
    Clock::time_point deadline = Clock::now() + kSilence;
    while (got < length) {
        if (Clock::now() >= deadline) {
            return false;
        }
        pollfd line = {fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, waitMs(deadline, kSilence));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            continue;
        }
        if (ready > 0 && (line.revents & POLLIN)) {
            const ssize_t n = ::read(fd, reply + got, length - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                deadline = Clock::now() + kSilence;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        hungUp = true;
        return false;
    }
    return true;
}

std::size_t QuickKalmoTesk::countAfterReply() {
    // A stray byte inside the reply pushed its last byte out: it shows here.
    const std::size_t before = strays;
    settle(kQuiet_Window, kDrain_Bound);
    return strays - before;
}

QuickKalmoTesk::Evidence QuickKalmoTesk::exchangeOnce(const std::string& frame,
                                                      unsigned char* reply, std::size_t length) {
    Evidence e;
    if (!drainBeforeExchange(e.before)) {
        e.neverQuiet = true;
        return e;
    }
    if (hungUp || !sendFrame(frame)) {
        e.hungUp = true;
        return e;
    }
    e.sent = true;
    e.complete = readReply(reply, length);
    if (hungUp) {
        e.hungUp = true;
        return e;
    }
    if (e.complete) {
        e.after = countAfterReply();
        e.hungUp = hungUp;
    }
    return e;
}

bool QuickKalmoTesk::exchange(const std::string& frame, unsigned char* reply, std::size_t length,
                              tesk_error_t failure) {
    frameSent = false;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt > 0 && trouble == LineTrouble::Silent) {
            settle(kSettle_Quiet, kSettle_Bound);
        }
        const Evidence e = exchangeOnce(frame, reply, length);
        frameSent = frameSent || e.sent;
        if (e.hungUp) {
            trouble = LineTrouble::HungUp;
            outcome = failure;
            return false;
        }
        if (e.neverQuiet) {
            // Asking again cannot help a line that did not go quiet for a whole second.
            trouble = LineTrouble::Noisy;
            outcome = eClear_USB;
            return false;
        }
        if (!e.complete) {
            trouble = LineTrouble::Silent;
            continue;
        }
        if (e.before + e.after > 0) {
            trouble = LineTrouble::Noisy;
            continue;
        }
        trouble = LineTrouble::None;
        outcome = eNo_Problem;
        return true;
    }
    outcome = failure;
    return false;
}

// ---- checked readings ----

std::string QuickKalmoTesk::getVersion() {
    unsigned char reply[kVersion_Size];
    if (!exchange(get_version_cmd, reply, sizeof reply, eGet_Version)) {
        if (opening) {
            openFailure = outcome;
        }
        return "invalidinvalid";
    }
    return std::string(reinterpret_cast<const char*>(reply), sizeof reply);
}

std::string QuickKalmoTesk::getSerialNumber() {
    unsigned char reply[kSerial_Size];
    if (!exchange(get_serial_cmd, reply, sizeof reply, eGet_Serial_Number)) {
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string serial;
    for (const unsigned char byte : reply) {
        serial += digits[byte >> 4];
        serial += digits[byte & 0x0F];
    }
    return serial;
}

std::uint16_t QuickKalmoTesk::readCount(const std::string& frame, tesk_error_t failure) {
    unsigned char reply[2];
    if (!exchange(frame, reply, sizeof reply, failure)) {
        return 0;
    }
    // 14 bits: the top two bits of the first byte are not part of the count.
    return static_cast<std::uint16_t>(((reply[0] & 0x3F) << 8) | reply[1]);
}

std::uint16_t QuickKalmoTesk::getCPM() {
    return readCount(get_cpm_cmd, eGet_CPM);
}

std::uint16_t QuickKalmoTesk::getCPS() {
    return readCount(get_cps_cmd, eGet_CPS);
}

float QuickKalmoTesk::getBatteryVoltage() {
    unsigned char reply[1];
    if (!exchange(get_voltage_cmd, reply, sizeof reply, eGet_Battery_Voltage)) {
        return 0.0f;
    }
    return static_cast<float>(static_cast<std::int8_t>(reply[0])) / 10.0f;
}

unsigned char* QuickKalmoTesk::getHistoryData(std::uint32_t address, std::uint32_t length) {
    if (length > kHistory_Data_Maxsize || address > kHistory_Addr_Maxsize ||
        std::uint64_t{address} + length > kHistory_Addr_Maxsize) {
        outcome.reset();
        trouble = LineTrouble::None;
        return KalmoTesk::getHistoryData(address, length);
    }
    historyBlock.assign(kHistory_Data_Maxsize, 0);
    std::string command = history_cmd;
    command += static_cast<char>((address >> 16) & 0xFF);
    command += static_cast<char>((address >> 8) & 0xFF);
    command += static_cast<char>(address & 0xFF);
    command += static_cast<char>((length >> 8) & 0xFF);
    command += static_cast<char>(length & 0xFF);
    command += kFrame_End;
    exchange(command, historyBlock.data(), length, eGet_History_Data);
    return historyBlock.data();
}

void QuickKalmoTesk::getConfigurationData() {
    // As KalmoTesk's open: no configuration is asked for after the version failed.
    if (opening && openFailure) {
        return;
    }
    unsigned char image[kImage_Size];
    if (!readConfigurationImage(image) && opening) {
        openFailure = outcome;
    }
}

// ---- KalmoTesk's operations that set their code without draining first ----

void QuickKalmoTesk::turnOnCPS() {
    outcome.reset();
    trouble = LineTrouble::None;
    KalmoTesk::turnOnCPS();
}

std::uint16_t QuickKalmoTesk::getAutoCPS() {
    outcome.reset();
    trouble = LineTrouble::None;
    return KalmoTesk::getAutoCPS();
}

void QuickKalmoTesk::turnOffPower() {
    outcome.reset();
    trouble = LineTrouble::None;
    KalmoTesk::turnOffPower();
}

void QuickKalmoTesk::setDate(std::string date) {
    outcome.reset();
    trouble = LineTrouble::None;
    KalmoTesk::setDate(date);
}

void QuickKalmoTesk::setTime(std::string time) {
    outcome.reset();
    trouble = LineTrouble::None;
    KalmoTesk::setTime(time);
}

// ---- the configuration image ----

void QuickKalmoTesk::adoptImage(const unsigned char* image) {
    // Into the driver's image a byte at a time: one byte has no host order to undo.
    for (std::size_t i = 0; i < kImage_Size; ++i) {
        writeConfigurationData(static_cast<cfg_param_t>(i), static_cast<cfg_bytecnt_t>(1),
                               image + i);
    }
}

bool QuickKalmoTesk::readConfigurationImage(unsigned char (&image)[256]) {
    unsigned char reply[kImage_Size];
    if (!exchange(get_cfg_cmd, reply, sizeof reply, eGet_Cfg_Data)) {
        return false;
    }
    std::memcpy(image, reply, sizeof reply);
    adoptImage(reply);
    return true;
}

ImageWrite QuickKalmoTesk::writeConfigurationImage(const unsigned char (&image)[256]) {
    ImageWrite w;
    adoptImage(image);
    // Every step is safe to repeat: an erase, a write of one byte to one address, a commit.
    unsigned char ack[1];
    w.erased = exchange(erase_cfg_cmd, ack, sizeof ack, eErase_Cfg_Data);
    w.eraseSent = frameSent;
    if (!w.erased) {
        return w;
    }
    for (std::size_t address = 0; address < kImage_Size; ++address) {
        std::string command = write_cfg_cmd;
        command += static_cast<char>(address);
        command += static_cast<char>(image[address]);
        command += kFrame_End;
        if (!exchange(command, ack, sizeof ack, eWrite_Cfg_Data)) {
            w.writeSent = frameSent;
            return w;
        }
        w.written = address + 1;
    }
    w.committed = exchange(update_cfg_cmd, ack, sizeof ack, eUpdate_Cfg_Data);
    w.commitSent = frameSent;
    return w;
}

// ---- the heartbeat stream ----

QuickKalmoTesk::Wait QuickKalmoTesk::waitForLine(milliseconds timeout, const sigset_t* mask) {
    const int fd = lineDescriptor();
    if (fd < 0 || hungUp) {
        return Wait::HungUp;
    }
    const long long ms = std::max<long long>(0, timeout.count());
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    pollfd line = {fd, POLLIN, 0};
    const int ready = ::ppoll(&line, 1, &wait, mask);
    if (ready < 0) {
        if (errno == EINTR) {
            return Wait::Interrupted;
        }
        hungUp = true;
        return Wait::HungUp;
    }
    if (ready == 0) {
        return Wait::Timeout;
    }
    // Bytes that came before a hang-up are read first; the read after them tells.
    if (line.revents & POLLIN) {
        return Wait::Readable;
    }
    hungUp = true;
    return Wait::HungUp;
}

std::size_t QuickKalmoTesk::takeWaiting(char* buffer, std::size_t size) {
    const int fd = lineDescriptor();
    pollfd line = {fd, POLLIN, 0};
    if (fd < 0 || ::poll(&line, 1, 0) <= 0) {
        return 0;
    }
    if (line.revents & POLLIN) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            return 0;
        }
    }
    // Readable, yet nothing to read: the line hung up.
    hungUp = true;
    return 0;
}

}  // namespace KalmoLab
