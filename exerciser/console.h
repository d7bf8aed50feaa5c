// Console helpers of the exerciser: the operator's pause and the printing of results and errors.
#ifndef KALMOTESK_CONSOLE_H
#define KALMOTESK_CONSOLE_H

#include <string>

#include "KalmoTesk.h"

// Prompts, then waits for one character (the newline of ENTER); returns at once at end of input.
void mypause();

// Writes message as one line.
void Display_message(std::string message);

// Writes the text of device's current error code; a code without text gives an empty line.
void Display_error(const KalmoLab::KalmoTesk& device);

// How many times Display_error has shown a failure (a non-zero code) so far.
unsigned long errorsDisplayed();

#endif
