// clock: setting the instrument's clock.
#include <algorithm>
#include <ctime>

#include "commands.h"
#include "device.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

bool sixDigits(const std::string& text) {
    return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

int field(const std::string& text, std::size_t pos) {
    return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

int daysIn(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

std::string twoDigits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// The host's clock as MMDDYY and HHMMSS, local or UTC.
void hostTime(bool utc, std::string& date, std::string& time) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (utc) {
        ::gmtime_r(&now, &parts);
    } else {
        ::localtime_r(&now, &parts);
    }
    date = twoDigits(parts.tm_mon + 1) + twoDigits(parts.tm_mday) + twoDigits(parts.tm_year % 100);
    // A leap second's 60 is not a second the instrument knows.
    time =
        twoDigits(parts.tm_hour) + twoDigits(parts.tm_min) + twoDigits(std::min(parts.tm_sec, 59));
}

int runClock(const Invocation& inv) {
    const bool utc = inv.given("utc");
    const std::vector<std::string>& given = inv.words;
    std::string date;
    std::string time;
    if (given.size() == 2) {
        if (utc) {
            throw Refused{"--utc is for the host's time, not with a date and time given"};
        }
        date = given[0];
        time = given[1];
        if (!sixDigits(date)) {
            throw Refused{"the date '" + date + "' is not six digits MMDDYY"};
        }
        if (!sixDigits(time)) {
            throw Refused{"the time '" + time + "' is not six digits HHMMSS"};
        }
        const int month = field(date, 0);
        const int day = field(date, 2);
        const int year = 2000 + field(date, 4);
        if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) {
            throw Refused{date + " is not a real date (MMDDYY)"};
        }
        if (field(time, 0) > 23 || field(time, 2) > 59 || field(time, 4) > 59) {
            throw Refused{time + " is not a real time of day (HHMMSS)"};
        }
    } else if (!given.empty()) {
        throw Refused{"give a date MMDDYY and a time HHMMSS, or nothing"};
    }

    Instrument s(chooseDevice(inv.device, inv.command));
    KalmoTesk& t = s.driver();
    if (given.empty()) {
        // Read once the line is open, so the time set is not behind by the open's exchanges.
        hostTime(utc, date, time);
    }
    t.setDate(date);
    const tesk_error_t dateResult = t.getErrorCode();
    t.setTime(time);
    const tesk_error_t timeResult = t.getErrorCode();
    const std::string set = date.substr(0, 2) + "/" + date.substr(2, 2) + "/" + date.substr(4, 2) +
                            " " + time.substr(0, 2) + ":" + time.substr(2, 2) + ":" +
                            time.substr(4, 2);
    if (dateResult != eNo_Problem || timeResult != eNo_Problem) {
        const tesk_error_t first = dateResult != eNo_Problem ? dateResult : timeResult;
        throw Failure{kExit_Failed, "setting the clock to " + set +
                                        " failed: " + errorWords(t, first) +
                                        " (every field was sent; the instrument's clock may be "
                                        "partly set)"};
    }
    emit("clock set to " + set + "\n");
    return kExit_Done;
}

}  // namespace

const CommandSpec kClock_Command{
    "clock",
    "[MMDDYY HHMMSS]",
    "set the clock to the host's time or the one given",
    "Sets the instrument's clock to the host's local time (UTC with --utc), or to the date\n"
    "and time given, and prints what it set.\n",
    "Sets the instrument's clock to the host's local time (UTC with\n"
    ".BR \\-\\-utc ),\n"
    "or to the date and time given, and prints what it set.\n",
    {{"utc", 0, nullptr, "the host's time in UTC, not local time", nullptr}},
    {},
    false,
    true,
    runClock,
    {},
};

}  // namespace Kalmo
