// kalmod's data directory: which one, made private, and held. One kalmod a directory: the lock
// file DIR/lock (flock, held for the whole run) names the holder's pid and device.
#ifndef KALMOD_DATA_DIRECTORY_H
#define KALMOD_DATA_DIRECTORY_H

#include <string>

namespace Kalmod {

struct DataChoice {
    std::string path;
    // When `path` is the per-device default: the directory under which it is, where kalmods
    // before per-device directories kept the one store of every device. Else "".
    std::string earlier;
};

// `given` (--data), else $STATE_DIRECTORY's first entry, else $XDG_STATE_HOME/kalmod/NAME, else
// ~/.local/state/kalmod/NAME, NAME the device as its runtime file names it (dev-ttyUSB0).
DataChoice chooseData(const std::string& given, const std::string& device);

// Makes the directory (mode 0700) when missing and holds its lock until kalmod exits; from here
// on everything kalmod makes is private to its user (umask 077), and a store left open to others
// is made 0600. 0, or kalmod's exit status with what to do in `message`: 1 when the directory
// cannot be used (or holds no store yet while the earlier default does), 3 when another kalmod
// holds it. `notes` may say what was tightened, a line each (for the log, without its prefix).
int takeData(const DataChoice& choice, const std::string& device, std::string& message,
             std::string& notes);

}  // namespace Kalmod

#endif
