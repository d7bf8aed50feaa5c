// Console helpers of the exerciser: the operator's pause, the waits between samples, and every
// line the walk prints (messages, results and errors).
#ifndef KALMOTESK_CONSOLE_H
#define KALMOTESK_CONSOLE_H

#include <string>

#include "KalmoTesk.h"

// Prompts, then waits for one character (the newline of ENTER); returns at once at end of input.
void mypause();

// Writes message as one line.
void Display_message(std::string message);

// Writes a result: its line followed by an empty line.
void Display_result(std::string result);

// Writes the text of device's current error code; a code without text gives an empty line.
void Display_error(const KalmoLab::KalmoTesk& device);

// How many times Display_error has shown a failure (a non-zero code) so far.
unsigned long errorsDisplayed();

// Waits seconds of wall time between samples.
void mysleep(unsigned seconds);

// Tests replace the wait so a walk need not sleep; returns the one it replaces. nullptr restores
// the real sleep.
using Sleeper = void (*)(unsigned seconds);
Sleeper setSleeper(Sleeper sleeper);

#endif
