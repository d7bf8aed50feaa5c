/*
 * Turns values into the text that commands print, and writes finished text to standard output. The
 * formatting functions return strings and keep no state; emit() alone does output, straight to the
 * descriptor and without a buffer. The save type functions share one table of names, indexed by
 * the type's number.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <sstream>

#include "outcome.h"

namespace Kalmo {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            // The version text is raw bytes from the line: anything unprintable is escaped.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string decimal(double value, int digits) {
    std::ostringstream text;
    // The classic locale keeps the point as decimal sign and adds no digit grouping, whatever the
    // program's locale: decimal(0.5, 2) gives "0.50".
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

// Sixteen bytes a line, with a wider gap after the eighth. For 20 bytes the second line has 4
// cells and 12 blank ones, which keep the text column aligned; size 0 gives an empty string.
std::string hexDump(const unsigned char* data, std::size_t size, std::uint32_t address) {
    std::string out;
    char cell[16];
    for (std::size_t line = 0; line < size; line += 16) {
        std::snprintf(cell, sizeof cell, "%08x ", static_cast<unsigned>(address + line));
        out += cell;
        std::string ascii;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) {
                out += ' ';
            }
            if (line + i < size) {
                const unsigned char b = data[line + i];
                std::snprintf(cell, sizeof cell, " %02x", b);
                out += cell;
                ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  |" + ascii + "|\n";
    }
    return out;
}

std::string hexDigits(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

std::string isoUtc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Whole milliseconds are split into seconds and a remainder: 1500 gives second 1 and ".500".
    // This expects times from 1970 on, where the remainder is not negative.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string hexAddress(std::uint32_t address) {
    char text[16];
    // Six digits are a minimum width: 0x1000 appears as 0x001000, and a larger value would show
    // all its digits.
    std::snprintf(text, sizeof text, "0x%06x", static_cast<unsigned>(address));
    return text;
}

namespace {

// The position is the type's number, so the order matters, and the limit of 3 in the functions
// below must match the table.
const char* const kSave_Type_Names[] = {"off", "cps", "cpm", "cph"};

}  // namespace

std::string saveTypeName(int type) {
    if (type >= 0 && type <= 3) {
        return kSave_Type_Names[type];
    }
    // A number outside the table is shown as it is, so an unexpected byte such as 7 can still be
    // reported.
    return std::to_string(type);
}

int saveTypeNamed(const std::string& name) {
    for (int type = 0; type <= 3; ++type) {
        if (name == kSave_Type_Names[type]) {
            return type;
        }
    }
    // Names must match exactly, case included; -1 is no valid type, so callers can test for it.
    return -1;
}

// A known type becomes a quoted name and an unknown one a bare number, so a reader of the JSON
// must accept both.
std::string saveTypeJson(int type) {
    if (type >= 0 && type <= 3) {
        return jsonString(saveTypeName(type));
    }
    return std::to_string(type);
}

// Returns only when all the text is written; failures leave as exceptions. A closed pipe gets its
// own type, and is seen here only if SIGPIPE does not end the process first.
bool emit(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            throw OutputClosed{};
        }
        if (n <= 0) {
            // Nothing of a non-empty write taken, and no reason given: nothing more fits.
            const int e = n < 0 ? errno : ENOSPC;
            throw Failure{kExit_Failed,
                          std::string("writing to standard output failed: ") + std::strerror(e)};
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace Kalmo
