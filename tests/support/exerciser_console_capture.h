// Standard input and output redirected for one test: output into a string, input from a given
// buffer; the caller's buffers, number base and stream state come back at the end.
#ifndef KALMOTESK_TESTS_EXERCISER_CONSOLE_CAPTURE_H
#define KALMOTESK_TESTS_EXERCISER_CONSOLE_CAPTURE_H

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

class ConsoleCapture {
public:
    explicit ConsoleCapture(std::streambuf* input)
        : savedOut(std::cout.rdbuf(captured.rdbuf())),
          savedIn(std::cin.rdbuf(input)),
          savedFlags(std::cout.flags()),
          savedTie(std::cin.tie()) {
        std::cin.clear();
    }
    ~ConsoleCapture() {
        std::cout.rdbuf(savedOut);
        std::cin.rdbuf(savedIn);
        std::cout.flags(savedFlags);
        std::cin.tie(savedTie);
        std::cin.clear();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* savedOut;
    std::streambuf* savedIn;
    std::ios::fmtflags savedFlags;
    std::ostream* savedTie;
};

// An operator who presses ENTER whenever asked, noting each press in the event log.
class EnterPresses : public std::streambuf {
public:
    explicit EnterPresses(std::vector<std::string>& eventLog) : events(eventLog) {}

protected:
    int_type underflow() override {
        events.push_back("ENTER");
        setg(&newline, &newline, &newline + 1);
        return traits_type::to_int_type(newline);
    }

private:
    std::vector<std::string>& events;
    char newline = '\n';
};

#endif
