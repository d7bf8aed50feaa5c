// QuickKalmoTesk: the KalmoTesk driver for tools, with a quick drain and checked exchanges.
//
// Quick drain. KalmoTesk drains the line before every exchange by waiting out a whole 0.5 s read
// timeout, so an idle line costs half a second per command. This class discards what is waiting
// and then waits only until the line has been quiet for a short window (kQuiet_Window); a line
// that never goes quiet still ends in eClear_USB, within kDrain_Bound.
//
// Checked exchanges. The instrument's replies carry no framing and no checksum, so a stray byte
// inside a reply cannot be seen in the reply itself; it can be seen around it. The readings of
// this class (version, serial number, counts, battery, history, configuration) accept a reply only
// when nothing but it arrived: the drain before the command found nothing waiting, exactly the
// reply's length came, and nothing followed within kQuiet_Window. A noise byte landing inside a
// reply shifts the rest, so one byte is left over and shows after it. A suspect reply is asked for
// again, up to kTries times in all; when it stays suspect the operation fails with its usual code
// and lineTrouble() says why. A reply that stops coming ends after one read timeout of silence
// (kSilence), not one timeout per missing byte.
//
// Everything else (lifecycle, error model, the operations not listed here) is KalmoTesk's: see
// KalmoTesk.h. The error code of the last operation is getErrorCode(), as there.
#ifndef KALMOLAB_QUICKKALMOTESK_H
#define KALMOLAB_QUICKKALMOTESK_H

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "KalmoTesk.h"

namespace KalmoLab {

// 40 ms: two and a half periods of the 16 ms latency timer of common USB serial adapters, so a
// byte the adapter still holds back arrives inside the window.
constexpr std::chrono::milliseconds kQuiet_Window{40};
// Longest the quick drain waits for quiet before it gives the line up as never quiet.
constexpr std::chrono::milliseconds kDrain_Bound{1000};
// A reply is over once no byte came for the line's own read timeout.
constexpr std::chrono::milliseconds kSilence{500};
// Tries of one checked exchange: a line that hiccups once costs one more exchange, not the run.
constexpr int kTries = 3;

// Why the last checked exchange did not succeed.
enum class LineTrouble {
    None,    // it succeeded, or the operation was not a checked one
    Noisy,   // stray bytes came with the reply on every try, or the line never went quiet
    Silent,  // the reply stopped coming on every try
    HungUp   // the line hung up: the adapter was unplugged or the instrument went away
};

// What a whole configuration write-back did, step by step, so a caller can say what it left.
struct ImageWrite {
    bool eraseSent = false;
    bool erased = false;      // the erase was acknowledged
    std::size_t written = 0;  // bytes 0 to written-1 were sent and acknowledged
    bool writeSent = false;   // byte `written` was sent (it failed)
    bool commitSent = false;
    bool committed = false;  // the commit was acknowledged
};

// Standard output goes nowhere for the object's life: KalmoTesk::openUSB prints the device path
// there, which a program whose standard output carries its results (or a table) must not show.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    std::streambuf* saved;
};

class QuickKalmoTesk : public KalmoTesk {
public:
    // ---- connection ----
    // As KalmoTesk::openUSB, without printing the path; its version and configuration reads are
    // the checked ones below.
    void openUSB(std::string port) override;
    // Discards what is waiting until the line is quiet for kQuiet_Window. When it does not go
    // quiet within kDrain_Bound, KalmoTesk::clearUSB decides, and sets eClear_USB as it does.
    void clearUSB() override;
    tesk_error_t getErrorCode() const override;

    // ---- checked readings (see above); failure codes as KalmoTesk's ----
    std::string getVersion() override;
    std::string getSerialNumber() override;
    std::uint16_t getCPM() override;
    std::uint16_t getCPS() override;
    float getBatteryVoltage() override;
    // Out-of-range requests are KalmoTesk's (refused unsent with their codes).
    unsigned char* getHistoryData(std::uint32_t address, std::uint32_t length) override;
    void getConfigurationData() override;

    // KalmoTesk's own, unchecked; overridden only so that their code is the one that holds.
    void turnOnCPS() override;
    std::uint16_t getAutoCPS() override;
    void turnOffPower() override;
    void setDate(std::string date) override;
    void setTime(std::string time) override;

    // ---- what tools need beyond the class ----
    // Why the last checked exchange failed; None after a success.
    LineTrouble lineTrouble() const { return trouble; }
    // True once any exchange or drain saw the line hang up.
    bool lineHungUp() const { return hungUp; }
    // Bytes discarded as not belonging to any reply since the line was opened.
    std::size_t strayBytes() const { return strays; }

    // Discards what arrives until the line has been quiet for `quiet`; false when that did not
    // happen within `bound`. Nothing is sent and the error code is left alone. True at once on a
    // closed or hung-up line (nothing more can arrive).
    bool settle(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

    // "<GETCFG>>", checked: the whole 256-byte image into `image` and into the driver's image
    // (what getSaveDataType and the others read). False, with eGet_Cfg_Data, when it failed; the
    // driver's image is then left as it was.
    bool readConfigurationImage(unsigned char (&image)[256]);
    // Writes `image` to the instrument's configuration memory: the erase, 256 writes and the
    // commit, each checked and acknowledged by exactly one byte, stopping at the first step that
    // fails (eErase_Cfg_Data, eWrite_Cfg_Data or eUpdate_Cfg_Data). The image becomes the
    // driver's. What was sent and acknowledged is in the result.
    ImageWrite writeConfigurationImage(const unsigned char (&image)[256]);

    // For a reader of the heartbeat stream: waits until bytes wait on the line, it hangs up or
    // `timeout` passes, with `mask` as the signal mask meanwhile (ppoll).
    enum class Wait { Readable, Timeout, HungUp, Interrupted };
    Wait waitForLine(std::chrono::milliseconds timeout, const sigset_t* mask);
    // The bytes waiting on the line now, at most `size`; never waits. 0 when none.
    std::size_t takeWaiting(char* buffer, std::size_t size);

private:
    struct Evidence;
    Evidence exchangeOnce(const std::string& frame, unsigned char* reply, std::size_t length);
    bool exchange(const std::string& frame, unsigned char* reply, std::size_t length,
                  tesk_error_t failure);
    bool drainBeforeExchange(std::size_t& discarded);
    bool readReply(unsigned char* reply, std::size_t length);
    std::size_t countAfterReply();
    bool sendFrame(const std::string& frame);
    std::uint16_t readCount(const std::string& frame, tesk_error_t failure);
    void adoptImage(const unsigned char* image);

    // The outcome of the last checked operation; empty while a KalmoTesk operation's code holds.
    std::optional<tesk_error_t> outcome;
    LineTrouble trouble = LineTrouble::None;
    bool hungUp = false;
    std::size_t strays = 0;
    // When the line was last seen quiet for a whole window: an exchange right after one needs
    // no second wait.
    std::chrono::steady_clock::time_point quietAt{};
    bool frameSent = false;  // the last checked exchange's frame went out at least once
    bool opening = false;
    std::optional<tesk_error_t> openFailure;
    std::vector<unsigned char> historyBlock;
};

}  // namespace KalmoLab

#endif
