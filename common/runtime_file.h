// Where a running kalmod says how to reach it, so that kalmo finding the device busy can find the
// kalmod that holds it: one file a device in the user's runtime directory, written by kalmod
// while it serves and removed when it ends.
//
//   $XDG_RUNTIME_DIR/kalmod/NAME.url, else /tmp/kalmod-UID/NAME.url (the directory mode 0700)
//   NAME: the device's real path without its first '/', each '/' as '-', and every byte but
//         letters, digits, '_' and '.' as %XX, so no two devices share a name (dev-ttyUSB0)
//   url=http://127.0.0.1:PORT/
//   data=/the/data/directory     (where control.token is)
//
// A directory or file that is a symbolic link, is not the user's or is open to others is never
// trusted: kalmod refuses to write there and kalmo ignores it, saying why.
#ifndef KALMO_RUNTIME_FILE_H
#define KALMO_RUNTIME_FILE_H

#include <optional>
#include <string>

namespace Kalmo {

struct RuntimeEntry {
    std::string url;     // http://HOST:PORT/
    std::string data;    // kalmod's data directory, absolute
    std::string device;  // as kalmod was given it, absolute
    long pid = 0;
};

// The directory the files are in ("" when there is none to be had, with the reason in `why`);
// `make` creates it (mode 0700) when it is missing. The directory found is checked either way.
std::string runtimeDirectory(bool make, std::string& why);

// NAME for `device`: the runtime file's name without .url, and kalmod's default data directory's.
std::string deviceName(const std::string& device);

// kalmod: writes the entry for `device` (a temporary beside it, mode 0600, renamed over it).
// The file's path, or "" with the reason in `why`.
std::string writeRuntimeFile(const std::string& device, const RuntimeEntry& entry,
                             std::string& why);

// kalmod, losing the device or ending: removes `file` if it still holds `entry` (another kalmod
// that held the device meanwhile may have replaced it with its own).
void removeRuntimeFile(const std::string& file, const RuntimeEntry& entry);

// kalmo: the entry for `device`, when a trustworthy one is there: the file named after `device`,
// else after its real path, else any file whose device= is the same device now. A file that is
// present but not trusted or not well formed gives nothing and says why in `note`.
std::optional<RuntimeEntry> readRuntimeFile(const std::string& device, std::string& note);

// A file the user owns, mode 0600 or stricter, read without following a link (the token, the
// runtime file). Nothing, with the reason in `why`, when it is anything else.
std::optional<std::string> readPrivateFile(const std::string& path, std::string& why);

}  // namespace Kalmo

#endif
