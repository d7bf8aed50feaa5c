// kalmod's log: one line on standard error for each thing a person running kalmod wants to find
// in the journal afterwards. Four levels, the journal's priorities; a line below the level set
// (--log-level) is not written. Written plain, a line reads "kalmod: TEXT". When standard error
// is the journal's own stream (systemd says so in JOURNAL_STREAM: the device and inode of that
// stream), a line is "<P>TEXT" instead: the journal takes P as the line's priority and names the
// program itself. Each line goes out in one write, so lines from several threads never mix.
#ifndef KALMOD_LOG_H
#define KALMOD_LOG_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Kalmod::Log {

// The values are the journal's priorities (syslog's).
enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// "error", "warning", "info" or "debug"; none for anything else.
std::optional<Level> levelNamed(const std::string& name);

// Before the threads start: the lowest level written (Info until then), and the form of the
// lines, taken from JOURNAL_STREAM and standard error.
void setLevel(Level level);
void useJournalIfThere();
bool shows(Level level);

// Whether `journalStream` (JOURNAL_STREAM's value, "DEVICE:INODE" in decimal) names the stream
// open at `fd`. A variable inherited by a kalmod whose standard error was redirected names
// another stream, and its lines stay plain.
bool isJournalStream(const char* journalStream, int fd);

// The line as it is written, with its newline. A text of several lines is prefixed line by line
// for the journal (each of its lines is an entry there).
std::string formatted(Level level, const std::string& text, bool journal);

void write(Level level, const std::string& text);
inline void error(const std::string& text) {
    write(Level::Error, text);
}
inline void warning(const std::string& text) {
    write(Level::Warning, text);
}
inline void info(const std::string& text) {
    write(Level::Info, text);
}
inline void debug(const std::string& text) {
    write(Level::Debug, text);
}

// A stretch of time as a person reads it: "850 ms", "2.6 s", "4 min 12 s", "3 h 5 min".
std::string durationText(std::chrono::milliseconds stretch);

// How often a kind of thing (a refusal, say) is written when it comes in a flood: the first at
// once, then at most one line an `every`, telling how many came since the line before. Not
// locked: its owner holds its own lock around it.
class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    explicit Throttle(Clock::duration every) : every(every) {}

    // One more came at `now`: how many a line is to tell of now, or 0 while the line waits.
    std::uint64_t add(Clock::time_point now);
    // Those that waited, once their line is due at `now`; 0 when none are or none waited.
    std::uint64_t due(Clock::time_point now);

private:
    Clock::duration every;
    std::optional<Clock::time_point> lastLine;
    std::uint64_t waiting = 0;
};

}  // namespace Kalmod::Log

#endif
