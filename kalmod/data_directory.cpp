/*
 * Picks kalmod's data directory and takes it for this process. chooseData() only works out paths;
 * takeData() then makes the directory, locks DIR/lock, writes the pid and device into it and
 * narrows the modes of the store's files. An empty choice.earlier means the directory was named
 * from outside: then no older store is looked for and the directory's own mode is left alone. The
 * lock comes before the store's files are touched, so a second process changes none of them.
 */
#include "data_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "outcome.h"
#include "runtime_file.h"

namespace Kalmod {

namespace {

// Makes a path one word for a POSIX shell, for the commands in a message. A quote inside closes
// the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& path) {
    std::string q = "'";
    for (const char c : path) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Only the nine permission bits are shown, after a leading zero: 0100644 gives 0644.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
    return text;
}

// Links are not followed, so a dangling one counts as present; any failure of lstat() counts as
// absent.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Made 0600 when it is the user's own regular file and open to others.
void tighten(const std::string& file, std::string& notes) {
    // st keeps the mode from before chmod(), which the note reports. 0644 & 077 is 044, so such a
    // file is narrowed; 0600 gives 0 and is left.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) == 0) {
        notes += "made " + file + " private (mode " + modeText(st.st_mode) + " to 0600)\n";
    }
}

std::string earlierStore(const DataChoice& choice, const std::string& device) {
    const std::string& e = choice.earlier;
    return e +
           "/kalmod.sqlite holds the store of an earlier kalmod, which kept one store for "
           "every device; kalmod now keeps one a device, in " +
           choice.path +
           ", and does not move records by itself. With no kalmod running on it, either move "
           "them to " +
           device + "'s directory:\n  mkdir -m 0700 " + quoted(choice.path) + " && mv " +
           quoted(e) + "/kalmod.sqlite* " + quoted(e) + "/control.token " + quoted(choice.path) +
           "/\nor go on using them where they are with --data " + quoted(e) +
           ", or start afresh: mkdir -m 0700 " + quoted(choice.path);
}

// Who holds the lock in `fd`, as the holder wrote it.
std::string holder(int fd) {
    char text[512];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const std::string all(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string pid;
    std::string device;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end;
        const std::string line = all.substr(at, end - at);
        if (line.rfind("pid=", 0) == 0) {
            pid = line.substr(4);
        } else if (line.rfind("device=", 0) == 0) {
            device = line.substr(7);
        }
        at = end + 1;
    }
    // The lock is taken before the pid is written, so a holder may have none to show yet.
    if (pid.empty()) {
        return "another kalmod, starting";
    }
    return "another kalmod (pid " + pid + (device.empty() ? "" : ", serving " + device) + ")";
}

}  // namespace

// The first source that is set and not empty wins. With XDG_STATE_HOME=/s and a device named
// dev-ttyUSB0, path is /s/kalmod/dev-ttyUSB0 and earlier is /s/kalmod.
DataChoice chooseData(const std::string& given, const std::string& device) {
    if (!given.empty()) {
        return {given, ""};
    }
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
        // systemd may list several, separated by colons: the first is ours.
        const std::string all = state;
        return {all.substr(0, all.find(':')), ""};
    }
    std::string base;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        base = std::string(xdg) + "/kalmod";
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw != nullptr ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.local/state/kalmod";
    }
    return {base + "/" + Kalmo::deviceName(device), base};
}

int takeData(const DataChoice& choice, const std::string& device, std::string& message,
             std::string& notes) {
    const std::string& dir = choice.path;
    // Records are the user's: the store, its -wal and -shm (SQLite gives them the store's mode),
    // the token and the lock are made for the user alone.
    ::umask(077);
    // Tested before the directory is made: once it exists this no longer stops a start, which is
    // how the mkdir offered in the message lets the user start afresh.
    if (!choice.earlier.empty() && !present(dir) && present(choice.earlier + "/kalmod.sqlite")) {
        message = earlierStore(choice, device);
        return Kalmo::kExit_Failed;
    }
    std::error_code ec;
    // Missing parents are made under the umask set above, so they are private too. A bare name
    // such as data has no parent to make.
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    if (ec || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
        message = "cannot make the data directory " + dir + ": " +
                  (ec ? ec.message() : std::strerror(errno)) + "; choose another with --data";
        return Kalmo::kExit_Failed;
    }
    struct stat st {};
    // Only a directory kalmod chose for itself is tightened: one named with --data may be shared
    // on purpose, and under systemd the unit's StateDirectoryMode decides.
    if (!choice.earlier.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) == 0) {
        notes += "made " + dir + " private (mode " + modeText(st.st_mode) + " to 0700)\n";
    }
    const std::string file = dir + "/lock";
    // Never closed: the lock goes with the process, however it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        message = "cannot open " + file + ": " + std::strerror(errno) +
                  "; choose another data directory with --data";
        return Kalmo::kExit_Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, since holder() and close() may change errno.
        const int err = errno;
        if (err == EWOULDBLOCK) {
            message = dir + " is in use by " + holder(fd) +
                      ": one data directory serves one kalmod. Stop that one, or give this one "
                      "a directory of its own with --data DIR";
            ::close(fd);
            return Kalmo::kExit_Busy;
        }
        ::close(fd);
        message = "cannot lock " + file + ": " + std::strerror(err);
        return Kalmo::kExit_Failed;
    }
    const std::string text = "pid=" + std::to_string(::getpid()) + "\ndevice=" + device + "\n";
    // Emptied only with the lock held, as the open does not truncate: a refused process leaves the
    // holder's text whole, and a shorter new text leaves no tail of the old.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        message = "cannot write " + file + ": " + std::strerror(errno);
        return Kalmo::kExit_Failed;
    }
    // Done for a directory given with --data too. tighten() skips a file that does not exist.
    for (const char* name : {"/kalmod.sqlite", "/kalmod.sqlite-wal", "/kalmod.sqlite-shm"}) {
        tighten(dir + name, notes);
    }
    return 0;
}

}  // namespace Kalmod
