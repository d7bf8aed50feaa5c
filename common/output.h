// The forms results are written in: JSON values, hex dumps, time stamps, the instrument's names.
#ifndef KALMO_OUTPUT_H
#define KALMO_OUTPUT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Kalmo {

// A JSON string literal, quotes included.
std::string jsonString(const std::string& text);
// A number in the classic locale, as JSON and CSV want it ("4.2", never "4,2").
std::string decimal(double value, int digits);

// Lines of "ADDRESS  16 hex bytes  |ASCII|", addresses counted from `address`.
std::string hexDump(const unsigned char* data, std::size_t size, std::uint32_t address);
// Lower-case hex digits, two a byte.
std::string hexDigits(const unsigned char* data, std::size_t size);

// UTC, ISO 8601 with milliseconds: 2026-12-20T10:00:00.123Z.
std::string isoUtc(std::chrono::system_clock::time_point t);

// A data-save address as six hex digits: 0x000120.
std::string hexAddress(std::uint32_t address);

// off, cps, cpm, cph; any other byte as its number.
std::string saveTypeName(int type);
// The type a name stands for; -1 for anything but off, cps, cpm and cph.
int saveTypeNamed(const std::string& name);
// The same as a JSON value: the name as a string, or the number.
std::string saveTypeJson(int type);

// Standard output's reader went away (EPIPE, as with `| head`): kalmo ends quietly, status 141.
struct OutputClosed {};

// Writes all of text to standard output. Throws OutputClosed when the reader is gone and
// Failure (status 1, the system's reason) on any other failed write; true when it returns.
bool emit(const std::string& text);

}  // namespace Kalmo

#endif
