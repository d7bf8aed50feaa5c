#include "console.h"

#include <iostream>
#include <sstream>

namespace {

// The exit status tells a script whether any step failed, so the failures shown are counted.
unsigned long errorCount = 0;

}  // namespace

void mypause() {
    // The prompt has no newline, so it must be flushed before we block on the operator.
    std::cout << "Paused: to continue, press ENTER.. " << std::flush;
    std::cin.ignore(1, '\n');
}

void Display_message(std::string message) {
    std::cout << message << std::endl;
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
