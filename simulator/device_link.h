// A stable name for the line, as /dev/serial/by-id gives a USB adapter one: a symbolic link at a
// path the user chose, pointing at the current pseudo-terminal, replaced atomically when the
// pseudo-terminal changes and removed when the line goes. Nothing at the path that is not such a
// link is ever followed or replaced.
#ifndef KALMOSIM_DEVICE_LINK_H
#define KALMOSIM_DEVICE_LINK_H

#include <string>

namespace KalmoSim {

// What stands at the link's path.
enum class LinkSpot { Free, Replaceable, Taken };

// The verdict on what lstat found at the path: nothing is free; a symbolic link into /dev/pts/
// (what kalmotesk-sim makes, perhaps left by one that was killed) may be replaced; anything else
// is someone else's.
LinkSpot judgeLinkSpot(bool exists, bool isSymlink, const std::string& target);

// The temporary name beside the path that the new link is made under before it is renamed over
// the path, so a reader sees the old link or the new one, never none.
std::string linkTempName(const std::string& path, long pid);

// The directory the link goes in ("." for a bare name).
std::string linkDirectory(const std::string& path);

class DeviceLink {
public:
    explicit DeviceLink(std::string path);
    ~DeviceLink();  // removes
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Whether the path may be used; false with the reason and what to do otherwise.
    bool check(std::string& error) const;
    // Makes the path point at target, replacing the link made before in one rename.
    bool point(const std::string& target, std::string& error);
    // Removes the link, if it is still the one made here; the path is then gone.
    void remove();
    const std::string& path() const { return where; }

private:
    std::string where;
    std::string target;  // what the link made here points at; empty while there is none
};

}  // namespace KalmoSim

#endif
