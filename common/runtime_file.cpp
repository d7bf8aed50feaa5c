#include "runtime_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "files.h"

namespace Kalmo {

namespace {

std::string modeText(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return mode;
}

// Why `st` (from lstat or fstat of `path`) cannot be trusted, or "".
std::string distrust(const std::string& path, const struct stat& st, bool directory) {
    if (S_ISLNK(st.st_mode)) {
        return path + " is a symbolic link";
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return path + (directory ? " is not a directory" : " is not a regular file");
    }
    if (st.st_uid != ::getuid()) {
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & 077) != 0) {
        return path + " is open to others (mode " + modeText(st) + ", not " +
               (directory ? "0700" : "0600") + ")";
    }
    return "";
}

// Why `st` cannot be trusted in a service's directories, or "": only root or `owner` may own it,
// and no one else may write it, so no other user can have planted or changed it.
std::string distrustShared(const std::string& path, const struct stat& st, bool directory,
                           uid_t owner) {
    if (S_ISLNK(st.st_mode)) {
        return path + " is a symbolic link";
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return path + (directory ? " is not a directory" : " is not a regular file");
    }
    if (st.st_uid != 0 && st.st_uid != owner) {
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor uid " +
               std::to_string(owner);
    }
    if ((st.st_mode & 022) != 0) {
        return path + " may be written by others (mode " + modeText(st) + ")";
    }
    return "";
}

// A literal '-' is escaped because '-' stands for '/': /dev/a-b gives dev-a%2Db, while /dev/a/b
// gives dev-a-b. '%' itself becomes %25, which keeps the escapes unambiguous.
std::string escaped(const std::string& path) {
    std::string name;
    for (std::size_t i = path.rfind('/', 0) == 0 ? 1 : 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '/') {
            name += '-';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.') {
            name += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name;
}

std::string entryText(const RuntimeEntry& entry) {
    return "url=" + entry.url + "\ndata=" + entry.data + "\ndevice=" + entry.device +
           "\npid=" + std::to_string(entry.pid) + "\n";
}

RuntimeEntry parsed(const std::string& text) {
    RuntimeEntry entry;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        if (line.rfind("url=", 0) == 0) {
            entry.url = line.substr(4);
        } else if (line.rfind("data=", 0) == 0) {
            entry.data = line.substr(5);
        } else if (line.rfind("device=", 0) == 0) {
            entry.device = line.substr(7);
        } else if (line.rfind("pid=", 0) == 0) {
            entry.pid = std::strtol(line.c_str() + 4, nullptr, 10);
        }
        at = end + 1;
    }
    return entry;
}

// The same terminal now, whatever links lead to it.
bool sameDevice(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// The runtime files in `dir` but those named in `tried`.
std::vector<std::string> otherFiles(const std::string& dir, const std::vector<std::string>& tried) {
    std::vector<std::string> files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::string file = dir + "/" + name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".url") == 0 &&
            std::find(tried.begin(), tried.end(), file) == tried.end()) {
            files.push_back(file);
        }
    }
    ::closedir(d);
    return files;
}

std::string directoryPath() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value is passed over and the /tmp name is used.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/kalmod";
    }
    // A fixed name in a directory anyone may write: checked before any use.
    return "/tmp/kalmod-" + std::to_string(::getuid());
}

// The directory kalmod@.service gives each instance its own directory below.
std::string serviceRoot() {
    const char* given = std::getenv("KALMO_SERVICE_RUNTIME_DIR");
    return given != nullptr && given[0] == '/' ? given : "/run/kalmod";
}

// The service manager's directory for this kalmod ($RUNTIME_DIRECTORY, the first of a list), or "".
std::string serviceDirectory() {
    const char* given = std::getenv("RUNTIME_DIRECTORY");
    if (given == nullptr || given[0] != '/') {
        return "";
    }
    const std::string all = given;
    return all.substr(0, all.find(':'));
}

// Reads `path` without following a link, when what was opened passes the user's own rules
// (`shared` false) or a service's, owned by root or `owner`.
std::optional<std::string> readChecked(const std::string& path, bool shared, uid_t owner,
                                       std::string& why) {
    // O_NONBLOCK: a pipe planted there must not hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? path + " is a symbolic link" : path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    why = shared ? distrustShared(path, st, false, owner) : distrust(path, st, false);
    std::string text;
    char block[1024];
    // Both are a few lines; anything much longer is not one of them.
    while (why.empty() && text.size() < 65536) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
        }
        if (n <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!why.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<RuntimeEntry> parseEntry(const std::string& file, const std::string& text,
                                       std::string& note) {
    const RuntimeEntry entry = parsed(text);
    if (entry.url.rfind("http://", 0) != 0 || entry.data.rfind('/', 0) != 0) {
        note = file + " holds no url=http://... and data=/... lines";
        return std::nullopt;
    }
    return entry;
}

// The names kalmod may have given the device's file: kalmod names it after the device as it was
// given, and kalmo may have been given the link or where it leads.
std::vector<std::string> fileNames(const std::string& device) {
    std::vector<std::string> names{runtimeFileName(device)};
    char real[PATH_MAX];
    if (::realpath(device.c_str(), real) != nullptr && runtimeFileName(real) != names.front()) {
        names.push_back(runtimeFileName(real));
    }
    return names;
}

// The entry in the user's own directory, if there is a trustworthy one.
void readOwn(const std::string& device, const std::vector<std::string>& names,
             std::vector<RuntimeEntry>& entries, std::vector<std::string>& notes) {
    // No directory is the usual case, with no kalmod ever run: nothing to note.
    if (!lookAt(directoryPath()).exists) {
        return;
    }
    std::string why;
    const std::string dir = runtimeDirectory(false, why);
    if (dir.empty()) {
        notes.push_back(why);
        return;
    }
    std::vector<std::string> tried;
    for (const std::string& name : names) {
        const std::string file = dir + "/" + name;
        tried.push_back(file);
        if (!lookAt(file).exists) {
            continue;
        }
        const std::optional<std::string> text = readChecked(file, false, 0, why);
        std::optional<RuntimeEntry> entry = text ? parseEntry(file, *text, why) : std::nullopt;
        if (entry) {
            entries.push_back(*entry);
        } else {
            notes.push_back(why);
        }
        return;
    }
    // A kalmod given another link to the same device: its file says which device it holds.
    for (const std::string& file : otherFiles(dir, tried)) {
        const std::optional<std::string> text = readChecked(file, false, 0, why);
        const std::optional<RuntimeEntry> entry =
            text ? parseEntry(file, *text, why) : std::nullopt;
        if (entry && !entry->device.empty() && sameDevice(entry->device, device)) {
            entries.push_back(*entry);
            return;
        }
    }
}

// The entries in the services' directories, each instance's own below the root.
void readServices(const std::vector<std::string>& names, std::vector<RuntimeEntry>& entries,
                  std::vector<std::string>& notes) {
    const std::string root = serviceRoot();
    struct stat st {};
    // No directory: no kalmod has run as a service since the system started.
    if (::lstat(root.c_str(), &st) != 0) {
        return;
    }
    if (const std::string why = distrustShared(root, st, true, ::getuid()); !why.empty()) {
        notes.push_back(why);
        return;
    }
    DIR* listing = ::opendir(root.c_str());
    if (listing == nullptr) {
        notes.push_back(root + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> instances;
    // One directory a device kalmod serves: a few; a listing far longer is not kalmod's.
    while (instances.size() < 4096) {
        const dirent* e = ::readdir(listing);
        if (e == nullptr) {
            break;
        }
        const std::string instance = e->d_name;
        if (instance != "." && instance != "..") {
            instances.push_back(instance);
        }
    }
    ::closedir(listing);
    std::sort(instances.begin(), instances.end());
    for (const std::string& instance : instances) {
        const std::string dir = root + "/" + instance;
        std::string file;
        struct stat fileSt {};
        for (const std::string& name : names) {
            if (::lstat((dir + "/" + name).c_str(), &fileSt) == 0) {
                file = dir + "/" + name;
                break;
            }
        }
        // Another device's instance, or a stray entry: not this device's kalmod.
        if (file.empty()) {
            continue;
        }
        struct stat dirSt {};
        std::string why = ::lstat(dir.c_str(), &dirSt) != 0
                              ? dir + ": " + std::strerror(errno)
                              : distrustShared(dir, dirSt, true, dirSt.st_uid);
        std::optional<RuntimeEntry> entry;
        if (why.empty()) {
            const std::optional<std::string> text = readChecked(file, true, dirSt.st_uid, why);
            entry = text ? parseEntry(file, *text, why) : std::nullopt;
        }
        if (entry) {
            entries.push_back(*entry);
        } else {
            notes.push_back(why);
        }
    }
}

}  // namespace

std::string runtimeDirectory(bool make, std::string& why) {
    const std::string dir = directoryPath();
    // EEXIST is no failure here: whatever already has the name is judged by the checks below.
    if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return "";
    }
    // lstat, not stat: stat would follow a link and describe its target, and distrust would never
    // see the link.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        why = dir + ": " + std::strerror(errno);
        return "";
    }
    why = distrust(dir, st, true);
    return why.empty() ? dir : "";
}

std::string runtimeFileName(const std::string& device) {
    return deviceName(device) + ".url";
}

std::string deviceName(const std::string& device) {
    std::error_code ec;
    const std::filesystem::path given(device);
    const std::filesystem::path path =
        given.is_absolute() ? given : std::filesystem::absolute(given, ec);
    return escaped(path.lexically_normal().string());
}

std::string writeRuntimeFile(const std::string& device, const RuntimeEntry& entry,
                             std::string& why) {
    std::string dir = serviceDirectory();
    const bool shared = !dir.empty();
    if (shared) {
        struct stat st {};
        why = ::lstat(dir.c_str(), &st) != 0 ? dir + ": " + std::strerror(errno)
                                             : distrustShared(dir, st, true, ::getuid());
        if (!why.empty()) {
            return "";
        }
    } else {
        dir = runtimeDirectory(true, why);
    }
    if (dir.empty()) {
        return "";
    }
    const std::string file = dir + "/" + runtimeFileName(device);
    std::string made;
    const int fd = makeBeside(file, made);
    if (fd < 0) {
        why = "cannot make a file in " + dir + ": " + std::strerror(errno);
        return "";
    }
    struct stat node {};
    // A service runs as a user of its own: the device's group (those who may use the
    // instrument) reads the file. A group kalmod is not in cannot be given: then it stays private.
    const bool grouped = shared && ::stat(device.c_str(), &node) == 0 &&
                         ::fchown(fd, static_cast<uid_t>(-1), node.st_gid) == 0;
    const std::string text = entryText(entry);
    int error =
        ::fchmod(fd, grouped ? 0640 : 0600) == 0 ? writeAll(fd, text.data(), text.size()) : errno;
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(made.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(made.c_str());
        why = "cannot write " + file + ": " + std::strerror(error);
        return "";
    }
    return file;
}

void removeRuntimeFile(const std::string& file, const RuntimeEntry& entry) {
    std::string why;
    // kalmod's own file, in whichever of its directories it wrote it.
    if (readChecked(file, true, ::getuid(), why) == entryText(entry)) {
        ::unlink(file.c_str());
    }
}

std::optional<std::string> readPrivateFile(const std::string& path, std::string& why) {
    return readChecked(path, false, 0, why);
}

std::vector<RuntimeEntry> readRuntimeFiles(const std::string& device,
                                           std::vector<std::string>& notes) {
    notes.clear();
    const std::vector<std::string> names = fileNames(device);
    std::vector<RuntimeEntry> entries;
    readOwn(device, names, entries, notes);
    readServices(names, entries, notes);
    return entries;
}

}  // namespace Kalmo
