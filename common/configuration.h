// Changing the instrument's configuration memory so that nothing corrupted is ever committed: the
// image it starts from is one two reads agree on, every step is checked, and the change counts
// only when two reads back agree with what was meant.
#ifndef KALMO_CONFIGURATION_H
#define KALMO_CONFIGURATION_H

#include <cstdint>
#include <optional>
#include <string>

#include "device.h"
#include "output.h"

namespace Kalmo {

using Image = unsigned char[256];

// The save data type (byte 32) and the data-save address (bytes 38 to 40, most significant
// first) as an image holds them.
int imageSaveType(const Image& image);
std::uint32_t imageAddress(const Image& image);

// The image as the instrument holds it, from two reads in a row that agree. False with the
// reason in `why` when that could not be had.
bool trustedImage(Instrument& s, Image& image, std::string& why);

// The image a caller believes the instrument holds, and whether it knows it.
struct HeldImage {
    bool known = false;
    Image image{};
};

// Sets the save data type and/or the data-save address. Returns what it did ("changed ...
// (read back and compared)", or "unchanged: ... (nothing written)"); throws Failure saying what
// was sent and what the instrument holds afterwards. A write-back that fails once the erase went
// out is followed by writing the original image back whole (erase, 256 bytes, commit), and the
// Failure says whether that was done. With `held`, returning or throwing, that
// is brought up to date with what the change read: the image read back after a write, or the
// one it started from when nothing was written; unknown when something was sent and nothing
// trusted could be read back; left alone when nothing was read or sent.
std::string changeConfiguration(Instrument& s, std::optional<int> saveType,
                                std::optional<std::uint32_t> address, HeldImage* held = nullptr);

}  // namespace Kalmo

#endif
