/*
 * Reads the host's clock into MMDDYY and HHMMSS strings, and sends two such strings to the
 * instrument through its driver. The strings pass between the two functions by way of the caller,
 * and setClock cuts its reply out of them by position, so both must be six characters long.
 */
#include "clock_set.h"

#include <algorithm>
#include <ctime>

namespace Kalmo {

using namespace KalmoLab;

namespace {

// Needs n from 0 to 99, as the tens digit is made by plain division: 7 gives "07", 42 gives "42".
std::string twoDigits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

}  // namespace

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

std::string setClock(Instrument& s, const std::string& date, const std::string& time) {
    KalmoTesk& t = s.driver();
    t.setDate(date);
    // Each result is taken before the next driver call can replace it; the time is sent even when
    // the date failed.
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
    return "clock set to " + set;
}

}  // namespace Kalmo
