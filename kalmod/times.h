// Times as kalmod's clients write and read them: ISO 8601 UTC or Unix seconds, kept as
// milliseconds since the Unix epoch. No clock is read here.
#ifndef KALMOD_TIMES_H
#define KALMOD_TIMES_H

#include <cstdint>
#include <optional>
#include <string>

namespace Kalmod {

// 2026-12-20T10:00:00.123Z.
std::string isoUtc(std::int64_t ms);

// "2026-12-20T10:00:00Z", "2026-12-20T10:00:00.5Z" (up to three digits of a second), or Unix
// seconds ("1797760800", "1797760800.25"); nothing for anything else.
std::optional<std::int64_t> parseTime(const std::string& text);

}  // namespace Kalmod

#endif
