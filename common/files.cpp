/*
 * Wraps the system calls for examining a path, making a temporary file next to another, and
 * writing a whole buffer. Errors come back as errno values or a -1 descriptor, not as exceptions,
 * so the caller must test each result.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Kalmo {

Entry lookAt(const std::string& path) {
    Entry e;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing name is no error: `exists` false with `error` 0 means that nothing is there,
        // while another errno means that it could not be found out.
        e.error = errno == ENOENT ? 0 : errno;
        return e;
    }
    e.exists = true;
    e.regular = S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        e.kind = "a symbolic link";
    } else if (S_ISDIR(st.st_mode)) {
        e.kind = "a directory";
    } else if (S_ISCHR(st.st_mode)) {
        e.kind = "a character device";
    } else if (S_ISBLK(st.st_mode)) {
        e.kind = "a block device";
    } else if (S_ISFIFO(st.st_mode)) {
        e.kind = "a named pipe";
    } else if (S_ISSOCK(st.st_mode)) {
        e.kind = "a socket";
    } else if (!e.regular) {
        e.kind = "not a regular file";
    }
    return e;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", where cutting at the slash would leave nothing; "a/b/c" gives "a/b".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int makeBeside(const std::string& file, std::string& made) {
    // mkostemp overwrites the six X's in place, so it needs a writable, zero-terminated copy.
    // `made` is left alone on failure.
    std::vector<char> name(file.begin(), file.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        made = name.data();
    }
    return fd;
}

int probeBeside(const std::string& file) {
    std::string made;
    const int fd = makeBeside(file, made);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    ::unlink(made.c_str());
    return 0;
}

int writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    std::size_t done = 0;
    // A write may take only part: if 4 of 10 bytes go, the next starts at offset 4 with 6 left.
    // Size 0 returns 0 without a write.
    while (done < size) {
        const ssize_t n = ::write(fd, at + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            // Nothing of a non-empty write taken, and no reason given: nothing more fits.
            return ENOSPC;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace Kalmo
