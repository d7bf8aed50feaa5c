// QuickKalmoTesk: the KalmoTesk driver with a drain that waits for quiet instead of a timeout.
//
// KalmoTesk drains the line before every exchange by waiting out a whole 0.5 s read timeout, so an
// idle line costs half a second per command. This class discards what is waiting and then waits
// only until the line has been quiet for a short window (kQuiet_Window); a line that never goes
// quiet still ends in eClear_USB, within kDrain_Bound plus the base class's own drain. Reading a
// reply is unchanged: every reply byte keeps the 0.5 s timeout.
//
// It also keeps the device path that openUSB prints off standard output, so a program's standard
// output carries only its results. Everything else (lifecycle, error model, operations) is
// KalmoTesk's: see KalmoTesk.h.
#ifndef KALMOLAB_QUICKKALMOTESK_H
#define KALMOLAB_QUICKKALMOTESK_H

#include <chrono>
#include <string>

#include "KalmoTesk.h"

namespace KalmoLab {

// 40 ms: two and a half periods of the 16 ms latency timer of common USB serial adapters, so a
// byte the adapter still holds back arrives inside the window.
constexpr std::chrono::milliseconds kQuiet_Window{40};
// Longest the quick drain waits for quiet before it falls back to the base class's drain.
constexpr std::chrono::milliseconds kDrain_Bound{1000};

class QuickKalmoTesk : public KalmoTesk {
public:
    // As KalmoTesk::openUSB, without printing the path.
    void openUSB(std::string port) override;
    // Discards what is waiting until the line is quiet for kQuiet_Window. When it does not go
    // quiet within kDrain_Bound, KalmoTesk::clearUSB decides, and sets eClear_USB as it does.
    void clearUSB() override;

    // Discards what arrives until the line has been quiet for `quiet`; false when that did not
    // happen within `bound`. Nothing is sent and the error code is left alone, so a program can
    // let a line settle for longer after a reply went wrong. True at once on a closed or hung-up
    // line (nothing more can arrive).
    bool settle(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

    // "<GETCFG>>" as getConfigurationData, and the whole 256-byte image is copied to `image` as
    // well as kept as the driver's image (what updateConfigurationData writes back). False when
    // the reply was short; the words are then getErrorText(eGet_Cfg_Data), and the driver's image
    // is left as it was.
    bool readConfigurationImage(unsigned char (&image)[256]);
};

}  // namespace KalmoLab

#endif
