// Setting the instrument's clock, to a date and time given or to the host's.
#ifndef KALMO_CLOCK_SET_H
#define KALMO_CLOCK_SET_H

#include <string>

#include "device.h"

namespace Kalmo {

// The host's clock now as MMDDYY and HHMMSS, local or UTC.
void hostTime(bool utc, std::string& date, std::string& time);

// Sends the date and the time (six fields); returns "clock set to MM/DD/YY HH:MM:SS", or throws
// Failure naming the first field the instrument did not acknowledge.
std::string setClock(Instrument& s, const std::string& date, const std::string& time);

}  // namespace Kalmo

#endif
