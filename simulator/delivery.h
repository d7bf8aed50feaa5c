// How an answer becomes timed bytes on the line: the line faults (silence, short replies, stray
// bytes, gaps, noise, lost heartbeat records, the hang-up) and the wire-speed pacing, as plain
// functions of the faults. The serve loop carries out what they decide; they never touch a
// descriptor.
#ifndef KALMOSIM_DELIVERY_H
#define KALMOSIM_DELIVERY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace KalmoSim {

constexpr std::uint8_t kStray_Byte = 0x55;  // what a noisy line or an extra-bytes fault puts on it
// The older name, still used by tests outside the simulator.
constexpr std::uint8_t kStrayByte = kStray_Byte;
constexpr long kBytes_Per_Second = 5760;  // 57600 baud, a start bit, 8 data bits, a stop bit
constexpr std::chrono::milliseconds kNoise_Period{20};

// A pause before one byte of a reply.
struct ReplyGap {
    std::size_t index;  // the reply byte held back
    long milliseconds;
};

// Misbehaviour of the line; each field is named after its kalmotesk-sim option, and every field
// combines with every other. A negative count means "off". In the maps a command name wins over
// the "" entry, which stands for every command. A silent line still lets the instrument act on
// what it receives; only nothing comes back, heartbeat records included.
struct LineFaults {
    bool neverAnswer = false;  // --never-answer: receive and log commands, answer nothing
    long silentAfter = -1;     // --silent-after N: answer the first N commands, then nothing
    long silentFor = -1;       // --silent-for M: the silence after N lasts M commands, not forever
    std::map<std::string, std::size_t> shortReply;  // --short [NAME:]K: the first K reply bytes
    std::map<std::string, std::size_t> extra;  // --extra [NAME:]N: N stray bytes after the reply
    std::map<std::string, ReplyGap> gap;       // --gap [NAME:]INDEX:MS
    // --stray [NAME:]INDEX: one stray byte before reply byte INDEX (past the end: after the last);
    // a "" entry only reaches replies of one byte or more, a named one every reply of that name
    std::map<std::string, std::size_t> stray;
    long strayTimes = -1;  // --stray-times K: only the first K replies that would get one do
    // --stray-heartbeat N[:MS],...: a stray byte with record N (MS 0: in the record's own write,
    // ahead of it) or MS after record N fell due, on its own
    std::map<long, std::chrono::milliseconds> strayHeartbeat;
    bool noisy = false;  // --noisy: a stray byte every noisePeriod, for the whole run
    std::chrono::milliseconds noisePeriod = kNoise_Period;  // --noise-period MS
    std::set<long> dropHeartbeat;  // --drop-heartbeat N[,N...]: records never sent (0 = first)
    long hangupAfter = -1;         // --hangup-after N: command N+1 hangs the line up unanswered
    bool pace = false;             // --pace: send at kBytes_Per_Second
};

// Part of a transmission: its bytes, written `delay` after the previous part was due (the first
// part: after the line became free). Deadlines chain, so sleeping late once does not delay the
// rest.
struct Chunk {
    std::chrono::nanoseconds delay;
    std::string bytes;
};

// Time on the wire of the first n bytes of a paced transmission; computed whole so it never
// drifts.
std::chrono::nanoseconds wireTime(std::size_t n);

// Whether the line carries nothing back once `received` commands have arrived (1 = the first).
bool silent(const LineFaults& faults, long received);

// Whether command number `received` (1 = the first) hangs the line up instead of being answered.
bool hangsUp(const LineFaults& faults, long received);

// Whether heartbeat record n (0 = the first) reaches the line when the line speaks.
bool heartbeatSent(const LineFaults& faults, long n);

// What the instrument's answer to `command` puts on the line, in this order: cut short, a stray
// byte put among the bytes left, the extra bytes after them, then split by a gap whose INDEX
// counts all of those, and paced as the faults say. Empty when nothing is sent. `strays` counts
// the replies that got a stray byte so far (for --stray-times); one that gets it adds to it.
std::vector<Chunk> replyChunks(const std::string& answer, const std::string& command,
                               const LineFaults& faults, long& strays);
// The same on a line that has put no stray byte into a reply yet.
std::vector<Chunk> replyChunks(const std::string& answer, const std::string& command,
                               const LineFaults& faults);

// What goes on the line in one write when heartbeat record n (0 = the first) falls due and the
// line speaks: the record's bytes unless dropped, led by a stray byte when one goes with it.
// Empty when nothing is sent.
std::string heartbeatBytes(const LineFaults& faults, long n, const std::string& record);

// When a lone stray byte follows heartbeat record n that fell due at `due`; nothing when none
// does (none at all, or one that goes in the record's own write).
std::optional<std::chrono::steady_clock::time_point> heartbeatStrayAt(
    const LineFaults& faults, long n, std::chrono::steady_clock::time_point due);

// Bytes the instrument sends unasked (a heartbeat record, a noise byte): one chunk that, paced,
// is due when its bytes have crossed the wire.
Chunk unaskedChunk(const std::string& bytes, const LineFaults& faults);

// The first point of the noise grid (every `period` from `due`) later than `now`.
std::chrono::steady_clock::time_point nextNoise(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period);

}  // namespace KalmoSim

#endif
