/*
 * Turns a message into bytes on standard error and holds back floods of them. A message is first
 * checked against the lowest level shown, then laid out in the plain or the journal form, and only
 * then written under the lock. The level and the form are process-wide atomics, so writers read
 * them without that lock. Throttle stands apart: it only counts, and its caller writes the line
 * when given a number above 0.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace Kalmod::Log {

namespace {

std::atomic<int> lowest{static_cast<int>(Level::Info)};
std::atomic<bool> toJournal{false};
// Around the write as well: a write cut short by a signal goes on before another line starts.
std::mutex writing;

}  // namespace

std::optional<Level> levelNamed(const std::string& name) {
    if (name == "error") {
        return Level::Error;
    }
    if (name == "warning") {
        return Level::Warning;
    }
    if (name == "info") {
        return Level::Info;
    }
    if (name == "debug") {
        return Level::Debug;
    }
    return std::nullopt;
}

void setLevel(Level level) {
    lowest = static_cast<int>(level);
}

bool shows(Level level) {
    // A smaller number is more severe: with Info (6) set, Warning (4) passes and Debug (7) does
    // not.
    return static_cast<int>(level) <= lowest.load();
}

bool isJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr || *journalStream == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good value.
    errno = 0;
    const unsigned long long device = std::strtoull(journalStream, &end, 10);
    if (errno != 0 || end == journalStream || *end != ':') {
        return false;
    }
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (errno != 0 || end == inodeText || *end != '\0') {
        return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void useJournalIfThere() {
    toJournal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
}

std::string formatted(Level level, const std::string& text, bool journal) {
    if (!journal) {
        return "kalmod: " + text + "\n";
    }
    const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
    std::string line;
    std::size_t from = 0;
    for (;;) {
        const std::size_t cut = text.find('\n', from);
        // Without a further newline cut is npos, and substr stops at the end of the text. "a\nb"
        // at Info becomes "<6>a\n<6>b\n".
        line += prefix + text.substr(from, cut - from) + "\n";
        if (cut == std::string::npos) {
            return line;
        }
        from = cut + 1;
    }
}

void write(Level level, const std::string& text) {
    if (!shows(level)) {
        return;
    }
    const std::string line = formatted(level, text, toJournal.load());
    std::lock_guard<std::mutex> lock(writing);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to say it
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string durationText(std::chrono::milliseconds stretch) {
    const long long ms = std::max<long long>(0, stretch.count());
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    // Below what rounds to 60.0 s.
    if (ms < 59950) {
        // Rounded to the nearest tenth: 2649 ms gives 26 tenths, "2.6 s".
        const long long tenths = (ms + 50) / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }
    const long long s = ms / 1000;
    if (s < 3600) {
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    }
    if (s < 86400) {
        // The rest below a minute is dropped, not rounded: 11159 s gives "3 h 5 min".
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    }
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

std::uint64_t Throttle::add(Clock::time_point now) {
    ++waiting;
    return due(now);
}

std::uint64_t Throttle::due(Clock::time_point now) {
    // The interval runs from the last line told, not the last arrival. With an interval of 10 s,
    // adds at 0, 3 and 7 s return 1, 0 and 0, and due at 10 s returns 2.
    if (waiting == 0 || (lastLine && now - *lastLine < every)) {
        return 0;
    }
    lastLine = now;
    const std::uint64_t told = waiting;
    waiting = 0;
    return told;
}

}  // namespace Kalmod::Log
