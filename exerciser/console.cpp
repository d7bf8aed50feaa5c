#include "console.h"

#include <unistd.h>

#include <iostream>
#include <sstream>

namespace {

// The exit status tells a script whether any step failed, so the failures shown are counted.
unsigned long errorCount = 0;

void realSleep(unsigned seconds) {
    sleep(seconds);
}

Sleeper currentSleeper = realSleep;

}  // namespace

void mypause() {
    // The prompt has no newline, so it must be flushed before we block on the operator.
    std::cout << "Paused: to continue, press ENTER.. " << std::flush;
    std::cin.ignore(1, '\n');
}

void Display_message(std::string message) {
    std::cout << message << std::endl;
}

void Display_result(std::string result) {
    std::ostringstream line;
    line << result << std::endl;
    Display_message(line.str());
}

void Display_error(const KalmoLab::KalmoTesk& device) {
    KalmoLab::tesk_error_t code = device.getErrorCode();
    if (code != KalmoLab::eNo_Problem) {
        ++errorCount;
    }
    std::ostringstream text;
    text << device.getErrorText(code);
    Display_message(text.str());
}

unsigned long errorsDisplayed() {
    return errorCount;
}

void mysleep(unsigned seconds) {
    currentSleeper(seconds);
}

Sleeper setSleeper(Sleeper sleeper) {
    const Sleeper previous = currentSleeper;
    currentSleeper = sleeper != nullptr ? sleeper : realSleep;
    return previous;
}
