/*
 * Turns a device name into an opened, locked instrument. The lock opens the path first, so the
 * terminal's settings can be saved before the driver changes them and put back if the driver's
 * opening fails. The driver then opens the same path, and its overridden calls slip the heartbeat
 * switch-off in ahead of the first exchange or keep what a drain would discard. Driver errors
 * become Failure, worded from both the error code and the state of the line.
 */
#include "device.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "serial_ports.h"

namespace Kalmo {

using namespace KalmoLab;

std::string chooseDevice(const std::string& given, const std::string& command, std::string* note) {
    if (!given.empty()) {
        return given;
    }
    const char* env = std::getenv("KALMOTESK_DEVICE");
    // A variable that is set but empty counts as unset, and the search for ports goes on.
    if (env != nullptr && *env != '\0') {
        return env;
    }
    const std::vector<Port> ports = findPorts();
    if (ports.size() == 1) {
        if (note != nullptr) {
            *note = "using " + ports[0].path;
        } else {
            std::cerr << "kalmo: using " << ports[0].path << std::endl;
        }
        return ports[0].path;
    }
    std::string message;
    if (ports.empty()) {
        message =
            "no USB serial port found (looked in /dev/serial/by-id, /dev/ttyUSB*, /dev/ttyACM*); "
            "plug the adapter in, or name the device with -d";
    } else {
        message = "several USB serial ports found; choose one with -d:";
        for (const Port& p : ports) {
            message += "\n  " + p.path;
            if (!p.byId.empty()) {
                message += "  " + p.byId;
            }
        }
    }
    throw UsageError{message, command};
}

namespace {

// stat needs no read or write permission on the device itself, so it can still describe what open
// was refused. When it fails too, only the bracketed details are left out; an owner or group
// without a name is shown by number.
std::string permissionHint(const std::string& path) {
    std::string hint = path + ": permission denied";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const passwd* owner = ::getpwuid(st.st_uid);
        const group* grp = ::getgrgid(st.st_gid);
        char mode[8];
        // The mask leaves three octal digits at most, so the text fits: a mode of 0660 prints as
        // 660.
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        hint += std::string(" (owner ") + (owner ? owner->pw_name : std::to_string(st.st_uid)) +
                ", group " + (grp ? grp->gr_name : std::to_string(st.st_gid)) + ", mode " + mode +
                ")";
    }
    hint +=
        "; join the device's group, usually dialout: sudo usermod -aG dialout $USER, then log "
        "out and in again";
    return hint;
}

}  // namespace

DeviceLock::DeviceLock(const std::string& path) : fd(-1) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, O_NOCTTY keeps the line from
    // becoming the controlling terminal, and O_CLOEXEC keeps a program started later from
    // inheriting the descriptor and, with it, the lock.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENODEV || err == ENXIO) {
            throw Failure{kExit_Failed, path +
                                            ": no such device; plug the adapter in and run "
                                            "'kalmo ports' to see the serial ports present"};
        }
        if (err == EACCES || err == EPERM) {
            throw Failure{kExit_Failed, permissionHint(path)};
        }
        if (err == EISDIR) {
            throw Failure{kExit_Failed, path + ": not a serial device (a directory)"};
        }
        throw Failure{kExit_Failed, "cannot open " + path + ": " + std::strerror(err)};
    }
    // The destructor does not run when a constructor throws, so each failure from here on closes
    // the descriptor itself.
    if (!::isatty(fd)) {
        ::close(fd);
        fd = -1;
        throw Failure{kExit_Failed, path + ": not a serial device"};
    }
    // The lock goes with the open descriptor, so the kernel drops it even when the program is
    // killed. With LOCK_NB a lock held elsewhere is reported at once as EWOULDBLOCK.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        if (err == EWOULDBLOCK) {
            throw Failure{kExit_Busy,
                          path + ": device busy: another program holds it (a kalmo watch?)"};
        }
        throw Failure{kExit_Failed, "cannot lock " + path + ": " + std::strerror(err)};
    }
}

DeviceLock::~DeviceLock() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Line breaks become spaces and trailing ones are cut, so "No reply\n" gives "No reply". A text
// left empty gives way to the code's number.
std::string errorWords(const KalmoTesk& tesk, tesk_error_t code) {
    std::string text = tesk.getErrorText(code);
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.empty() ? "error code " + std::to_string(static_cast<int>(code)) : text;
}

const char* const kHung_Up =
    "the line hung up (the adapter was unplugged, or the instrument went away)";

void OpeningTesk::openUSB(std::string port) {
    // Armed only while the base class opens the line, so a later getVersion, such as
    // readIdentity's, does not switch the heartbeat off again.
    quietFirst = offFirst;
    straysAtQuiet = 0;
    QuickKalmoTesk::openUSB(std::move(port));
    quietFirst = false;
}

std::string OpeningTesk::getVersion() {
    if (quietFirst) {
        // The line is open and set up by now: the open's first exchange is this one.
        quietFirst = false;
        turnOffCPS();
        // Counted after the switch-off's drain, so heartbeat bytes discarded there are not taken
        // for noise in the exchanges that follow.
        straysAtQuiet = strayBytes();
    }
    return QuickKalmoTesk::getVersion();
}

void OpeningTesk::clearUSB() {
    if (keeping != nullptr) {
        using Clock = std::chrono::steady_clock;
        // A heartbeat that never pauses for a whole quiet window would hold the loop forever; this
        // bound ends it.
        const Clock::time_point until = Clock::now() + kDrain_Bound;
        char bytes[256];
        while (Clock::now() < until) {
            const Wait got = waitForLine(kQuiet_Window, nullptr);
            if (got == Wait::Timeout || got == Wait::HungUp) {
                break;
            }
            if (got == Wait::Readable) {
                const std::size_t n = takeWaiting(bytes, sizeof bytes);
                if (lineHungUp()) {
                    break;
                }
                if (n > 0) {
                    keeping->push_back({std::string(bytes, n), Clock::now()});
                }
            }
        }
        keeping = nullptr;
    }
    // Quiet now, unless the bound ran out: the drain then gives its usual verdict.
    QuickKalmoTesk::clearUSB();
}

// The override of clearUSB fills the local vector through the member pointer. The pointer is
// cleared again before returning, as it would otherwise outlive the vector it points to.
std::vector<OpeningTesk::Arrival> OpeningTesk::turnOffCPSKeeping() {
    std::vector<Arrival> kept;
    keeping = &kept;
    turnOffCPS();
    keeping = nullptr;
    return kept;
}

void Instrument::openDriver() {
    tesk.openUSB(device);
    const tesk_error_t opened = tesk.getErrorCode();
    if (opened == eUSB_Open_Failed) {
        throw Failure{kExit_Failed,
                      "cannot open " + device + ": " + std::strerror(tesk.getOpenErrno())};
    }
    if (opened != eNo_Problem && opened != eOlder_Firmware) {
        throw Failure{kExit_Failed, failure("opening " + device)};
    }
    // Older firmware is a verdict, not a failure. A second opening overwrites the first one's
    // verdict.
    older = opened == eOlder_Firmware;
}

// Members are built in declaration order, so the lock is held before the driver touches the line.
Instrument::Instrument(const std::string& device, Opening opening) : device(device), lock(device) {
    termios before{};
    const bool saved = ::tcgetattr(lock.descriptor(), &before) == 0;
    try {
        tesk.switchOffFirst(opening == Opening::HeartbeatOffFirst);
        openDriver();
        if (opening == Opening::Checked) {
            tesk.turnOffCPS();
            check("switching the heartbeat off");
        }
        // Bytes that were no reply ran through the opening exchanges (noise, or a record that
        // was on its way still): they are made again on the line now quiet, so the firmware
        // verdict and everything a command prints come from a quiet line.
        if (tesk.straysSinceQuiet() > 0) {
            // Repeated once at most: the count is not looked at again afterwards.
            openDriver();
        }
    } catch (const Failure&) {
        // The lock's descriptor is still open here, since members are destroyed only after this
        // handler. Without a successful save there is nothing meaningful to restore.
        if (saved) {
            ::tcsetattr(lock.descriptor(), TCSANOW, &before);
        }
        throw;
    }
}

Instrument::~Instrument() {
    // The driver lets go of the line first; the lock member is released after this body, so no
    // other kalmo gets in between.
    tesk.closeUSB();
}

std::string Instrument::failure(const std::string& step) {
    const tesk_error_t code = tesk.getErrorCode();
    // Asked before anything else, because a hang-up explains whatever code the driver was left
    // with.
    if (tesk.lineHungUp()) {
        return step + ": " + kHung_Up;
    }
    switch (tesk.lineTrouble()) {
        case LineTrouble::Noisy:
            // This code comes from the drain rather than from a reply, so the wording about
            // repeated tries would not fit.
            if (code == eClear_USB) {
                return "the line is noisy: " + step + " failed: " + errorWords(tesk, code);
            }
            return "the line is noisy: " + step +
                   " failed: stray bytes came with the reply each of the " +
                   std::to_string(kTries) +
                   " times it was asked for, so none was used; check the cable and the adapter";
        case LineTrouble::Silent:
            return step + " failed: " + errorWords(tesk, code) + " (the reply stopped coming, " +
                   std::to_string(kTries) + " tries)";
        case LineTrouble::HungUp:
        case LineTrouble::None:
            break;
    }
    return step + " failed: " + errorWords(tesk, code);
}

void Instrument::check(const std::string& step) {
    // The hang-up is tested separately, so a line that went away counts as a failure even when the
    // code reports no problem.
    if (tesk.getErrorCode() != eNo_Problem || tesk.lineHungUp()) {
        throw Failure{kExit_Failed, failure(step)};
    }
}

}  // namespace Kalmo
