/*
 * Cuts a byte stream into commands using a fixed table of names and parameter counts. matchName()
 * compares what follows a "<" with the table; both frameAt(), which looks at one position of a
 * string, and FrameParser::feed(), which keeps unfinished input in its buffer between calls, build
 * on it. feed() either holds bytes back, takes a whole command off the front, or drops one byte
 * and searches again.
 */
#include "frames.h"

#include <cstdio>
#include <cstring>

namespace KalmoSim {

namespace {

struct KnownCommand {
    const char* name;
    int params;
};

// No name is a prefix of another, so a frame's name ends as soon as it matches one entry.
const KnownCommand kCommands[] = {
    {"GETVER", 0},    {"GETCFG", 0},     {"GETSERIAL", 0},  {"GETCPM", 0},    {"GETCPS", 0},
    {"GETVOLT", 0},   {"HEARTBEAT1", 0}, {"HEARTBEAT0", 0}, {"SPIR", 5},      {"ECFG", 0},
    {"WCFG", 2},      {"CFGUPDATE", 0},  {"SETDATEMM", 1},  {"SETDATEDD", 1}, {"SETDATEYY", 1},
    {"SETTIMEHH", 1}, {"SETTIMEMM", 1},  {"SETTIMESS", 1},  {"KEY", 1},       {"POWEROFF", 0},
};

enum class Match { None, Partial, Whole };

// How the bytes after the "<" at buf[at] (possibly only the start of a frame) relate to a known
// name.
Match matchName(const std::string& buf, std::size_t at, const KnownCommand*& found) {
    const std::size_t avail = buf.size() - at - 1;
    for (const KnownCommand& c : kCommands) {
        const std::size_t len = std::strlen(c.name);
        const std::size_t n = avail < len ? avail : len;
        if (buf.compare(at + 1, n, c.name, n) != 0) {
            continue;
        }
        // A lone "<" or "<SET" ends here: everything so far fits, but more bytes must decide.
        if (n < len) {
            return Match::Partial;
        }
        found = &c;
        return Match::Whole;
    }
    return Match::None;
}

}  // namespace

int parameterCount(const std::string& name) {
    for (const KnownCommand& c : kCommands) {
        if (name == c.name) {
            return c.params;
        }
    }
    return -1;
}

std::string frameBytes(const Command& cmd) {
    return "<" + cmd.name + cmd.params + ">>";
}

std::string describeFrame(const Command& cmd) {
    std::string out = "<" + cmd.name;
    // unsigned char keeps bytes from 0x80 up from turning negative where char is signed, which
    // would print extra f digits.
    for (unsigned char c : cmd.params) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out + ">>";
}

std::size_t frameAt(const std::string& bytes, std::size_t at, Command& cmd) {
    const KnownCommand* known = nullptr;
    if (bytes[at] != '<' || matchName(bytes, at, known) != Match::Whole) {
        return 0;
    }
    const std::size_t nameLen = std::strlen(known->name);
    // "<", the name, the parameters and ">>": SPIR takes 1 + 4 + 5 + 2 = 12 bytes.
    const std::size_t total = 1 + nameLen + static_cast<std::size_t>(known->params) + 2;
    if (bytes.size() - at < total || bytes.compare(at + total - 2, 2, ">>") != 0) {
        return 0;
    }
    cmd = Command{known->name,
                  bytes.substr(at + 1 + nameLen, static_cast<std::size_t>(known->params))};
    return total;
}

std::vector<Command> FrameParser::feed(const std::string& bytes) {
    return feed(bytes.data(), bytes.size());
}

std::vector<Command> FrameParser::feed(const char* data, std::size_t size) {
    buffer.append(data, size);
    std::vector<Command> out;
    for (;;) {
        const std::size_t start = buffer.find('<');
        if (start == std::string::npos) {
            skippedCount += buffer.size();
            buffer.clear();
            break;
        }
        skippedCount += start;
        buffer.erase(0, start);

        const KnownCommand* cmd = nullptr;
        const Match m = matchName(buffer, 0, cmd);
        if (m == Match::Partial) {
            break;
        }
        if (m == Match::Whole) {
            const std::size_t nameLen = std::strlen(cmd->name);
            const std::size_t total = 1 + nameLen + static_cast<std::size_t>(cmd->params) + 2;
            // The longest command is 13 bytes, so at most 12 stay held back after a call.
            if (buffer.size() < total) {
                break;
            }
            // The end is checked at its fixed place, not searched for, since a parameter byte may
            // itself be ">": "<KEY>>>" is one whole command of 7 bytes.
            if (buffer[total - 2] == '>' && buffer[total - 1] == '>') {
                out.push_back(Command{cmd->name, buffer.substr(1 + nameLen, cmd->params)});
                buffer.erase(0, total);
                continue;
            }
        }
        // Give up on this "<" only: the next frame may start inside what followed it.
        ++skippedCount;
        // "<GET<KEY\x01>>" loses "<" here and "GET" at the next search, 4 skipped bytes, and still
        // yields KEY.
        buffer.erase(0, 1);
    }
    return out;
}

}  // namespace KalmoSim
