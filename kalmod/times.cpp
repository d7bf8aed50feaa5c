#include "times.h"

#include <ctime>

namespace Kalmod {

namespace {

constexpr std::int64_t kMs_Per_Day = 86400000;

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool digits(const std::string& t, std::size_t at, std::size_t n, int& value) {
    if (at + n > t.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        value = value * 10 + (t[i] - '0');
    }
    return true;
}

// At `i`, optionally a point and one to three digits: `ms` milliseconds, `i` past them. False for
// a point without a digit.
bool fraction(const std::string& t, std::size_t& i, int& ms) {
    ms = 0;
    if (i >= t.size() || t[i] != '.') {
        return true;
    }
    int scale = 100;
    std::size_t j = i + 1;
    for (; j < t.size() && j < i + 4 && t[j] >= '0' && t[j] <= '9'; ++j) {
        ms += (t[j] - '0') * scale;
        scale /= 10;
    }
    if (j == i + 1) {
        return false;
    }
    i = j;
    return true;
}

// Digits, then optionally a point and one to three digits: milliseconds.
std::optional<std::int64_t> unixSeconds(const std::string& t) {
    std::size_t i = 0;
    std::int64_t seconds = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i < 12) {
        seconds = seconds * 10 + (t[i] - '0');
        ++i;
    }
    if (i == 0) {
        return std::nullopt;
    }
    int ms = 0;
    if (!fraction(t, i, ms)) {
        return std::nullopt;
    }
    if (i != t.size()) {
        return std::nullopt;
    }
    return seconds * 1000 + ms;
}

}  // namespace

std::string isoUtc(std::int64_t ms) {
    std::int64_t days = ms / kMs_Per_Day;
    std::int64_t rest = ms % kMs_Per_Day;
    // Division truncates toward zero, so times before 1970 need a step down: -1 gives day 0, rest
    // -1, which becomes day -1, rest 86399999 (23:59:59.999).
    if (rest < 0) {
        rest += kMs_Per_Day;
        --days;
    }
    // The civil date of a day number, by whole 400-year eras (146097 days each) from
    // 0000-03-01; gmtime_r and printf cost more than the rest of a day's read.
    const std::int64_t z = days + 719468;
    // Rounds down for negative z too. Years start in March, which puts the leap day last. Day 0: z
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January 1970.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) {
        return "out of range";
    }
    char text[] = "0000-00-00T00:00:00.000Z";
    const auto put = [&text](int at, std::int64_t value, int width) {
        for (int i = at + width - 1; i >= at; --i) {
            text[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, rest / 3600000, 2);
    put(14, rest / 60000 % 60, 2);
    put(17, rest / 1000 % 60, 2);
    put(20, rest % 1000, 3);
    return text;
}

std::optional<std::int64_t> parseTime(const std::string& t) {
    if (t.find('-') == std::string::npos) {
        return unixSeconds(t);
    }
    // YYYY-MM-DDTHH:MM:SS[.f{1,3}]Z
    int y, mo, d, h, mi, s;
    if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) ||
        t[7] != '-' || !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) ||
        t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    std::size_t i = 19;
    int ms = 0;
    if (!fraction(t, i, ms)) {
        return std::nullopt;
    }
    if (i + 1 != t.size() || t[i] != 'Z') {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = y - 1900;
    utc.tm_mon = mo - 1;
    utc.tm_mday = d;
    utc.tm_hour = h;
    utc.tm_min = mi;
    utc.tm_sec = s;
    return static_cast<std::int64_t>(::timegm(&utc)) * 1000 + ms;
}

}  // namespace Kalmod
