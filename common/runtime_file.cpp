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
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
        return path + " is open to others (mode " + mode + ", not " +
               (directory ? "0700" : "0600") + ")";
    }
    return "";
}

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
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/kalmod";
    }
    // A fixed name in a directory anyone may write: checked before any use.
    return "/tmp/kalmod-" + std::to_string(::getuid());
}

}  // namespace

std::string runtimeDirectory(bool make, std::string& why) {
    const std::string dir = directoryPath();
    if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return "";
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        why = dir + ": " + std::strerror(errno);
        return "";
    }
    why = distrust(dir, st, true);
    return why.empty() ? dir : "";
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
    const std::string dir = runtimeDirectory(true, why);
    if (dir.empty()) {
        return "";
    }
    const std::string file = dir + "/" + deviceName(device) + ".url";
    std::string made;
    const int fd = makeBeside(file, made);
    if (fd < 0) {
        why = "cannot make a file in " + dir + ": " + std::strerror(errno);
        return "";
    }
    const std::string text = entryText(entry);
    int error = ::fchmod(fd, 0600) == 0 ? writeAll(fd, text.data(), text.size()) : errno;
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
    if (readPrivateFile(file, why) == entryText(entry)) {
        ::unlink(file.c_str());
    }
}

std::optional<std::string> readPrivateFile(const std::string& path, std::string& why) {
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
    why = distrust(path, st, false);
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

std::optional<RuntimeEntry> readRuntimeFile(const std::string& device, std::string& note) {
    note.clear();
    // No directory is the usual case, with no kalmod ever run: nothing to note.
    if (!lookAt(directoryPath()).exists) {
        return std::nullopt;
    }
    std::string why;
    const std::string dir = runtimeDirectory(false, why);
    if (dir.empty()) {
        note = why;
        return std::nullopt;
    }
    // kalmod names its file after the device as it was given; kalmo may have been given the link
    // or where it leads.
    std::vector<std::string> named{dir + "/" + deviceName(device) + ".url"};
    char real[PATH_MAX];
    if (::realpath(device.c_str(), real) != nullptr) {
        const std::string resolved = dir + "/" + deviceName(real) + ".url";
        if (resolved != named.front()) {
            named.push_back(resolved);
        }
    }
    for (const std::string& file : named) {
        if (!lookAt(file).exists) {
            continue;
        }
        const std::optional<std::string> text = readPrivateFile(file, why);
        if (!text) {
            note = why;
            return std::nullopt;
        }
        const RuntimeEntry entry = parsed(*text);
        if (entry.url.rfind("http://", 0) != 0 || entry.data.rfind('/', 0) != 0) {
            note = file + " holds no url=http://... and data=/... lines";
            return std::nullopt;
        }
        return entry;
    }
    // A kalmod given another link to the same device: its file says which device it holds.
    for (const std::string& file : otherFiles(dir, named)) {
        const std::optional<std::string> text = readPrivateFile(file, why);
        const RuntimeEntry entry = text ? parsed(*text) : RuntimeEntry{};
        if (entry.url.rfind("http://", 0) == 0 && entry.data.rfind('/', 0) == 0 &&
            !entry.device.empty() && sameDevice(entry.device, device)) {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace Kalmo
