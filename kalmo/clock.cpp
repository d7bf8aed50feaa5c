// clock: setting the instrument's clock.
#include <algorithm>
#include <ctime>

#include "access.h"
#include "commands.h"
#include "output.h"

namespace Kalmo {

namespace {

// Six characters, digits alone: signs, blanks and shorter text fail here, so field() can index up
// to position 5 and subtract '0' without checks of its own.
bool sixDigits(const std::string& text) {
    return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Two digits from `pos` as a number: in "093024", position 2 gives 3 * 10 + 0 = 30. The text must
// have passed sixDigits first.
int field(const std::string& text, std::size_t pos) {
    return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

// `month` must be 1 to 12, since it indexes the table. For the years runClock can pass, 2000 to
// 2099, 2000 is a leap year by the 400 rule.
int daysIn(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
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
        // The month is tested before daysIn is called, which would otherwise read outside its
        // table. 022924 passes, while 022923 is refused because February 2023 has 28 days.
        if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) {
            throw Refused{date + " is not a real date (MMDDYY)"};
        }
        if (field(time, 0) > 23 || field(time, 2) > 59 || field(time, 4) > 59) {
            throw Refused{time + " is not a real time of day (HHMMSS)"};
        }
    } else if (!given.empty()) {
        throw Refused{"give a date MMDDYY and a time HHMMSS, or nothing"};
    }

    // The instrument is reached only after the arguments passed, so a mistyped date never opens
    // the device. With no words given, both strings are still empty, which makes setClock take the
    // host's time.
    emit(reach(inv)->setClock(date, time, utc) + "\n");
    return kExit_Done;
}

}  // namespace

const CommandDefinition kClock_Command{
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
