/*
 * Turns a recorded conversation into text and back, and writes that text to disk while the
 * conversation runs. Going out, SessionLogWriter stamps an event with the time since open(),
 * formatEvent makes it a line and writeLine pushes it to the descriptor, all under the writer's
 * mutex. Coming back, readSessionLog hands the file's text to parseSessionLog, which tells header
 * fields from events by their first character and passes them to the line parsers. Both directions
 * spell out the same words and byte notation, so a change on one side needs its match on the
 * other. Before open() succeeds, record() does nothing.
 */
#include "session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "frames.h"

namespace KalmoSim {

const char* const kSession_Log_Magic = "kalmotesk-sim session log 1";

namespace {

// These words are compared literally in parseEventLine; a new kind needs its word in both places
// or its logs will not parse.
const char* kindWord(EventKind kind) {
    switch (kind) {
        case EventKind::HostToDevice:
            return "host->device";
        case EventKind::DeviceToHost:
            return "device->host";
        case EventKind::HangUp:
            return "hangup";
        case EventKind::End:
            return "end";
    }
    // Reached only by a value outside the enum; the parser refuses a line with this word.
    return "?";
}

// Takes an unsigned char so that 0xff prints as "ff"; a negative char would be widened to an int
// with more digits. The buffer holds two digits and the terminating NUL.
std::string hexByte(unsigned char c) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    return hex;
}

// Towards the device: whole commands as frames, the rest as hex.
std::string describeHostBytes(const std::string& bytes) {
    // Tokens are separated by one space and cover the bytes in order, so joining them again gives
    // the same string. A whole GETVER command followed by a line feed becomes "<GETVER>> 0a".
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        if (!out.empty()) {
            out += ' ';
        }
        Command cmd;
        // frameAt gives the length of the whole command starting at i, or 0 when none does. A
        // command cut off by the end of the chunk therefore goes out byte by byte as hex.
        if (const std::size_t n = frameAt(bytes, i, cmd)) {
            out += describeFrame(cmd);
            i += n;
        } else {
            out += hexByte(static_cast<unsigned char>(bytes[i++]));
        }
    }
    return out;
}

// The value 0 to 15 of a hex digit in either case, or -1, which hexPair uses to refuse a token.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The length test comes first, so a pair cut short by the end of the string is refused before its
// characters are looked at. "1e" gives 1 * 16 + 14 = 30.
bool hexPair(const std::string& s, std::size_t at, unsigned char& out) {
    if (at + 2 > s.size() || hexDigit(s[at]) < 0 || hexDigit(s[at + 1]) < 0) {
        return false;
    }
    out = static_cast<unsigned char>(hexDigit(s[at]) * 16 + hexDigit(s[at + 1]));
    return true;
}

// "<NAME\xHH...>>" back to its bytes; false when the token is not written that way.
bool parseFrameToken(const std::string& token, std::string& bytes) {
    // Four characters are the least a frame can have: "<", a one-letter name and ">>". The caller
    // has already seen the "<", so the name scan starts at 1.
    if (token.size() < 4 || token.compare(token.size() - 2, 2, ">>") != 0) {
        return false;
    }
    std::size_t i = 1;
    while (i < token.size() - 2 &&
           ((token[i] >= 'A' && token[i] <= 'Z') || (token[i] >= '0' && token[i] <= '9'))) {
        ++i;
    }
    if (i == 1) {
        return false;
    }
    std::string out = token.substr(0, i);
    while (i < token.size() - 2) {
        unsigned char c;
        // A '>' is no hex digit, so an escape that runs into the closing ">>" fails here and i
        // cannot step past the end of the parameters.
        if (token.compare(i, 2, "\\x") != 0 || !hexPair(token, i + 2, c)) {
            return false;
        }
        out.push_back(static_cast<char>(c));
        i += 4;
    }
    // Appended in one go after the whole token has passed, because the event's bytes may already
    // hold earlier tokens and a refused one must add nothing.
    bytes += out + ">>";
    return true;
}

// Works in integers throughout, so no microsecond is lost to rounding. "12.000345" gives 12 *
// 1000000 + 345 = 12000345; a time without a dot is whole seconds.
bool parseTime(const std::string& token, Micros& time) {
    const std::size_t dot = token.find('.');
    const std::string whole = token.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : token.substr(dot + 1);
    // Twelve digits of seconds times a million stay below 10^18, which fits a long long. A dot
    // must have digits on both sides: ".5" and "5." are refused.
    if (whole.empty() || whole.size() > 12 || fraction.size() > 6 ||
        (dot != std::string::npos && fraction.empty())) {
        return false;
    }
    Micros t = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') {
            return false;
        }
        t = t * 10 + (c - '0');
    }
    Micros frac = 0;
    // Missing decimals count as zeros on the right, so "7.25" reads as 250000 microseconds, not
    // 25.
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (c < '0' || c > '9') {
            return false;
        }
        frac = frac * 10 + (c - '0');
    }
    time = t * 1000000 + frac;
    return true;
}

// Splits on runs of whitespace, so events lined up by hand with extra spaces or tabs parse the
// same.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

bool parseHeaderLine(const std::string& line, LogHeader& header, std::string& why) {
    // Splits at the first colon, which the caller has made sure exists; later ones, as in a time
    // of day, stay in the value.
    const std::size_t colon = line.find(':');
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // Drops the spaces after the colon. With nothing but spaces there, the search gives npos and
    // the value becomes empty, which is accepted.
    value.erase(0, value.find_first_not_of(' '));
    if (key == "command") {
        header.command = value;
    } else if (key == "device") {
        header.device = value;
    } else if (key == "recorded") {
        header.recorded = value;
    } else if (key == "program") {
        header.program = value;
    } else if (key == "note") {
        // Notes add up in file order, while a repeated field of another name replaces the earlier
        // value.
        header.notes.push_back(value);
    } else {
        why =
            "unknown header field '" + key + "' (known: command, device, recorded, program, note)";
        return false;
    }
    return true;
}

bool parseEventLine(const std::string& line, LogEvent& event, std::string& why) {
    const std::vector<std::string> w = words(line);
    // w[0] exists because the caller sends only lines that start with a digit.
    if (!parseTime(w[0], event.time)) {
        why = "'" + w[0] + "' is not a time (seconds, at most six decimals: 12.000345)";
        return false;
    }
    if (w.size() < 2) {
        why =
            "an event needs a direction after its time (host->device, device->host, hangup, "
            "end)";
        return false;
    }
    const std::string& kind = w[1];
    if (kind == "hangup" || kind == "end") {
        event.kind = kind == "end" ? EventKind::End : EventKind::HangUp;
        if (w.size() > 2) {
            why = "'" + kind + "' takes no bytes, but '" + w[2] + "' follows it";
            return false;
        }
        return true;
    }
    if (kind == "host->device") {
        event.kind = EventKind::HostToDevice;
    } else if (kind == "device->host") {
        event.kind = EventKind::DeviceToHost;
    } else {
        why = "'" + kind + "' is not a direction (host->device, device->host, hangup, end)";
        return false;
    }
    if (w.size() < 3) {
        why = "'" + kind + "' needs at least one byte";
        return false;
    }
    // Frames and hex bytes may be mixed in either direction; all tokens end up in one byte string,
    // so the grouping is not kept.
    for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string& token = w[i];
        if (token[0] == '<') {
            if (!parseFrameToken(token, event.bytes)) {
                why = "'" + token + "' is not a frame (<NAME, then \\xHH for each parameter " +
                      "byte, then >>)";
                return false;
            }
            continue;
        }
        unsigned char c;
        if (token.size() != 2 || !hexPair(token, 0, c)) {
            why = "'" + token + "' is not a hex byte (two hex digits, such as 0a or ff)";
            return false;
        }
        event.bytes.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

// The padding to six digits carries the value: 12000345 must print as "12.000345", since "12.345"
// would read back as 345000 microseconds.
std::string formatTime(Micros time) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", time / 1000000, time % 1000000);
    return text;
}

std::string formatHeader(const LogHeader& header) {
    std::string out = std::string(kSession_Log_Magic) + "\n";
    out += "command: " + header.command + "\n";
    out += "device: " + header.device + "\n";
    out += "recorded: " + header.recorded + "\n";
    out += "program: " + header.program + "\n";
    for (const std::string& note : header.notes) {
        out += "note: " + note + "\n";
    }
    return out;
}

std::string formatEvent(const LogEvent& event) {
    std::string out = formatTime(event.time) + " " + kindWord(event.kind);
    // Commands are shown as frames towards the device only; replies are plain hex. A hang-up or
    // end stays at time and word, as the parser refuses bytes after those.
    if (event.kind == EventKind::HostToDevice) {
        out += " " + describeHostBytes(event.bytes);
    } else if (event.kind == EventKind::DeviceToHost) {
        for (unsigned char c : event.bytes) {
            out += " " + hexByte(c);
        }
    }
    return out;
}

bool parseSessionLog(const std::string& text, SessionLog& log, LogParseError& error) {
    // Clears what the caller passed in. After a failure the log still holds what was read before
    // the bad line.
    log = SessionLog();
    std::istringstream in(text);
    std::string line;
    bool sawMagic = false;
    std::size_t number = 0;
    auto fail = [&](const std::string& what) {
        error = LogParseError{number, what};
        return false;
    };
    while (std::getline(in, line)) {
        // Counts skipped lines too, so the number in an error is the line's place in the file.
        ++number;
        // Lets a log saved with CRLF line ends parse; otherwise the magic line would not compare
        // equal.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        line.erase(0, first);
        if (!sawMagic) {
            if (line != kSession_Log_Magic) {
                return fail("not a session log: its first line must be '" +
                            std::string(kSession_Log_Magic) + "'");
            }
            sawMagic = true;
            continue;
        }
        std::string why;
        if (line[0] < '0' || line[0] > '9') {
            const std::size_t colon = line.find(':');
            // A space before the colon means the text up to it is no field name, so such a line is
            // reported as bad rather than as an unknown field.
            if (colon == std::string::npos || line.find(' ') < colon) {
                return fail(
                    "bad line: neither an event (TIME DIRECTION BYTES) nor a header "
                    "field (NAME: VALUE)");
            }
            if (!log.events.empty()) {
                return fail("header field after the first event");
            }
            if (!parseHeaderLine(line, log.header, why)) {
                return fail(why);
            }
            continue;
        }
        LogEvent event;
        if (!parseEventLine(line, event, why)) {
            return fail(why);
        }
        // Equal times pass, as two events can fall in the same microsecond.
        if (!log.events.empty() && event.time < log.events.back().time) {
            return fail("time " + formatTime(event.time) + " goes back before " +
                        formatTime(log.events.back().time) + ", the previous event's");
        }
        // A hang-up or end closes the event list; comments and blank lines may still follow, since
        // they are skipped earlier.
        if (!log.events.empty() && (log.events.back().kind == EventKind::HangUp ||
                                    log.events.back().kind == EventKind::End)) {
            return fail("an event after the recording's last ('" +
                        std::string(kindWord(log.events.back().kind)) + "')");
        }
        log.events.push_back(event);
    }
    // Also catches a file holding nothing but comments and blank lines. For empty text the
    // reported line is 0.
    if (!sawMagic) {
        return fail("empty: not a session log (its first line must be '" +
                    std::string(kSession_Log_Magic) + "')");
    }
    return true;
}

bool readSessionLog(const std::string& file, SessionLog& log, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    LogParseError e;
    if (parseSessionLog(all.str(), log, e)) {
        return true;
    }
    error = file + ":" + std::to_string(e.line) + ": " + e.what;
    return false;
}

std::string wallClockNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// Closes without writing a last event; the file still parses, because the parser does not ask for
// an end or hang-up.
SessionLogWriter::~SessionLogWriter() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool SessionLogWriter::open(const std::string& file, const LogHeader& header) {
    std::lock_guard<std::mutex> lock(mu);
    // O_CLOEXEC keeps the log's descriptor from passing to a program this process executes.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = file + ": " + std::strerror(errno);
        return false;
    }
    start = std::chrono::steady_clock::now();
    writeLine(formatHeader(header));
    // writeLine returns nothing and leaves its reason in problem, so a header that could not be
    // written shows up here.
    return problem.empty();
}

void SessionLogWriter::record(EventKind kind, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu);
    if (fd < 0) {
        return;
    }
    // The time is taken after the lock, so the order of times is the order of lines, which the
    // parser insists on.
    const auto since = std::chrono::steady_clock::now() - start;
    const LogEvent event{std::chrono::duration_cast<std::chrono::microseconds>(since).count(), kind,
                         bytes};
    writeLine(formatEvent(event) + "\n");
}

void SessionLogWriter::finish(EventKind last) {
    // record() takes the mutex itself and a std::mutex cannot be locked twice by one thread, so
    // the lock here comes after it.
    record(last);
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) {
        ::close(fd);
    }
    // Marks the log closed: later calls to record() or finish() and the destructor then leave the
    // descriptor number alone, which may belong to another file by then.
    fd = -1;
}

void SessionLogWriter::writeLine(const std::string& line) {
    std::size_t done = 0;
    // write() may take part of the line, so the rest is sent from done onwards. An interrupted
    // call is repeated; another failure drops the rest of the line and is kept in problem.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            problem = std::string("write: ") + std::strerror(errno);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace KalmoSim
