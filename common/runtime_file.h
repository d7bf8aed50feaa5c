// Where a running kalmod says how to reach it, so that kalmo finding the device busy can find the
// kalmod that holds it: one file a device, written by kalmod while it serves and removed when it
// ends.
//
//   kalmod run by hand:   $XDG_RUNTIME_DIR/kalmod/NAME.url, else /tmp/kalmod-UID/NAME.url
//                         (the directory mode 0700, the file 0600: the user's own)
//   kalmod as a service:  $RUNTIME_DIRECTORY/NAME.url, which kalmod@.service makes
//                         /run/kalmod/INSTANCE/ (the file mode 0640, in the device's group)
//   NAME: the device's real path without its first '/', each '/' as '-', and every byte but
//         letters, digits, '_' and '.' as %XX, so no two devices share a name (dev-ttyUSB0)
//   url=http://127.0.0.1:PORT/
//   data=/the/data/directory     (where control.token is)
//
// kalmo looks in the user's own directory, then in each directory below /run/kalmod
// ($KALMO_SERVICE_RUNTIME_DIR instead, for tests). What is not trusted is ignored with the reason,
// and kalmod refuses to write there: in the user's own directory, a directory or file that is a
// symbolic link, is not the user's or is open to others; below /run/kalmod, one that is a
// symbolic link or writable by anyone but its owner, /run/kalmod itself not root's (or the
// user's), and a file owned by neither root nor the owner of its directory.
#ifndef KALMO_RUNTIME_FILE_H
#define KALMO_RUNTIME_FILE_H

#include <optional>
#include <string>
#include <vector>

namespace Kalmo {

struct RuntimeEntry {
    std::string url;     // http://HOST:PORT/
    std::string data;    // kalmod's data directory, absolute
    std::string device;  // as kalmod was given it, absolute
    long pid = 0;
};

// The user's own directory for the files ("" when there is none to be had, with the reason in
// `why`); `make` creates it (mode 0700) when it is missing. The directory found is checked either
// way.
std::string runtimeDirectory(bool make, std::string& why);

// NAME for `device`: the runtime file's name without .url, and kalmod's default data directory's.
std::string deviceName(const std::string& device);
// NAME.url: the runtime file's name for `device` as it was given.
std::string runtimeFileName(const std::string& device);

// kalmod: writes the entry for `device` (a temporary beside it, renamed over it) into
// $RUNTIME_DIRECTORY when the service manager gave one, else into the user's own directory.
// The file's path, or "" with the reason in `why`.
std::string writeRuntimeFile(const std::string& device, const RuntimeEntry& entry,
                             std::string& why);

// kalmod, losing the device or ending: removes `file` if it still holds `entry` (another kalmod
// that held the device meanwhile may have replaced it with its own).
void removeRuntimeFile(const std::string& file, const RuntimeEntry& entry);

// kalmo: the entries for `device` that are trustworthy, the user's own first, then the services'
// in the order of their directories' names. In each directory: the file named after `device`,
// else after its real path; in the user's own also any file whose device= is the same device now.
// Each file present but not trusted or not well formed gives nothing and adds why to `notes`.
std::vector<RuntimeEntry> readRuntimeFiles(const std::string& device,
                                           std::vector<std::string>& notes);

// A file the user owns, mode 0600 or stricter, read without following a link (the token, the
// runtime file). Nothing, with the reason in `why`, when it is anything else.
std::optional<std::string> readPrivateFile(const std::string& path, std::string& why);

}  // namespace Kalmo

#endif
