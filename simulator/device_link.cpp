/*
 * Keeps a symbolic link to a pseudo-terminal at a chosen path without touching what others put
 * there. lookAt() reads what stands at a path without following it, and judgeLinkSpot() turns that
 * into a verdict that check(), and through it point(), obeys. point() makes the new link under a
 * temporary name and renames it into place. The target it remembers is what later lets remove(),
 * also run by the destructor, recognise the link as its own.
 */
#include "device_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace KalmoSim {

namespace {

const std::string kPseudo_Terminals = "/dev/pts/";

struct Found {
    bool exists = false;
    bool isSymlink = false;
    std::string target;
    mode_t mode = 0;
};

Found lookAt(const std::string& path) {
    Found f;
    struct stat st {};
    // lstat looks at the link itself, so a link whose pseudo-terminal is gone still counts as
    // existing.
    if (::lstat(path.c_str(), &st) != 0) {
        return f;
    }
    f.exists = true;
    f.mode = st.st_mode;
    f.isSymlink = S_ISLNK(st.st_mode);
    if (f.isSymlink) {
        char buf[4096];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        // readlink adds no terminating zero, so its count gives the length. If it fails, the
        // target stays empty and the link is judged Taken.
        if (n > 0) {
            f.target.assign(buf, static_cast<std::size_t>(n));
        }
    }
    return f;
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    return "not a symbolic link";
}

std::string refusal(const std::string& path, const Found& f) {
    if (f.isSymlink) {
        return path + " is a symbolic link to " + f.target +
               " that kalmotesk-sim did not make; remove it or choose another --link PATH";
    }
    return path + " exists and is " + kindOf(f.mode) +
           "; kalmotesk-sim replaces only a link of its own: choose another --link PATH";
}

}  // namespace

LinkSpot judgeLinkSpot(bool exists, bool isSymlink, const std::string& target) {
    if (!exists) {
        return LinkSpot::Free;
    }
    if (isSymlink && target.compare(0, kPseudo_Terminals.size(), kPseudo_Terminals) == 0) {
        return LinkSpot::Replaceable;
    }
    return LinkSpot::Taken;
}

std::string linkDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary stays in the same directory because rename is atomic only within one filesystem:
// "/tmp/kt" with pid 42 gives "/tmp/.kt.kalmotesk-sim-42".
std::string linkTempName(const std::string& path, long pid) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + ".kalmotesk-sim-" + std::to_string(pid);
}

DeviceLink::DeviceLink(std::string path) : where(std::move(path)) {}

DeviceLink::~DeviceLink() {
    remove();
}

bool DeviceLink::check(std::string& error) const {
    const Found f = lookAt(where);
    if (judgeLinkSpot(f.exists, f.isSymlink, f.target) == LinkSpot::Taken) {
        error = refusal(where, f);
        return false;
    }
    return true;
}

bool DeviceLink::point(const std::string& to, std::string& error) {
    if (!check(error)) {
        return false;
    }
    const std::string temp = linkTempName(where, static_cast<long>(::getpid()));
    // A temporary left by a killed run of this process id is ours to drop.
    const Found left = lookAt(temp);
    // Anything else under the temporary name is left alone, and symlink() then fails because the
    // name exists.
    if (judgeLinkSpot(left.exists, left.isSymlink, left.target) == LinkSpot::Replaceable) {
        ::unlink(temp.c_str());
    }
    if (::symlink(to.c_str(), temp.c_str()) != 0) {
        error = "cannot make the link " + temp + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(temp.c_str(), where.c_str()) != 0) {
        error = "cannot put the link at " + where + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Set only after the rename, so a failed call leaves the earlier target, if there was one, for
    // remove() to match.
    target = to;
    return true;
}

void DeviceLink::remove() {
    if (target.empty()) {
        return;
    }
    const Found f = lookAt(where);
    if (f.isSymlink && f.target == target) {
        ::unlink(where.c_str());
    }
    target.clear();
}

}  // namespace KalmoSim
