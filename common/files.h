// The files kalmo writes beside the user's own (history -o, the Prometheus file): looking at a
// path without following a link, probing a directory, and writes that check every byte.
#ifndef KALMO_FILES_H
#define KALMO_FILES_H

#include <cstddef>
#include <string>

namespace Kalmo {

// What lstat finds at a path; a symbolic link is itself, never its target.
struct Entry {
    bool exists = false;
    bool regular = false;
    std::string kind;  // "a symbolic link", "a directory", ... when it exists and is not regular
    int error = 0;     // lstat's errno, other than ENOENT
};
Entry lookAt(const std::string& path);

// The directory a file name is in: "." for a bare name.
std::string directoryOf(const std::string& path);

// Makes a unique file `file`.XXXXXX beside `file` (mode 0600, close-on-exec); its descriptor, or
// -1 with errno set. `made` receives its name.
int makeBeside(const std::string& file, std::string& made);

// Whether a new file can be made beside `file`: 0, or the errno of the attempt. The probe file
// is removed again.
int probeBeside(const std::string& file);

// Writes all of data; 0, or the errno of the write that failed.
int writeAll(int fd, const void* data, std::size_t size);

}  // namespace Kalmo

#endif
