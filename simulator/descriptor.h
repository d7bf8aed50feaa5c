// Small helpers on file descriptors, shared by the line and the relay.
#ifndef KALMOSIM_DESCRIPTOR_H
#define KALMOSIM_DESCRIPTOR_H

#include <cstddef>
#include <string>

namespace KalmoSim {

// "what: the system's reason" for the errno of the call that just failed.
std::string systemError(const char* what);

// Closes fd unless it is already closed, and marks it closed.
void closeFd(int& fd);

// Writes all of bytes to a non-blocking fd, waiting a little for room when the other side is slow
// to read; returns how many bytes went out. Gives up on a line that stays full, so a reader that
// stopped reading cannot hold its writer forever.
std::size_t writePatiently(int fd, const std::string& bytes);

}  // namespace KalmoSim

#endif
