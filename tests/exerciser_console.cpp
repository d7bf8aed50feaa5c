// The exerciser's console helpers: the pause prompt and what it consumes, and how results and
// error texts reach standard output.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KalmoTesk.h"
#include "console.h"
#include "exerciser_console_capture.h"
#include "test_support.h"

namespace {

const char kPrompt[] = "Paused: to continue, press ENTER.. ";

// Output that remembers what had been flushed when, so a missing flush shows.
class FlushWatch : public std::streambuf {
public:
    std::string written;
    std::string flushed;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            written += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        flushed = written;
        return 0;
    }
};

// Input that notes what the operator could see on the screen at the moment it was asked for a key.
class ScreenAtKeypress : public std::streambuf {
public:
    explicit ScreenAtKeypress(const FlushWatch& screen) : output(screen) {}
    std::vector<std::string> seen;

protected:
    int_type underflow() override {
        seen.push_back(output.flushed);
        setg(&newline, &newline, &newline + 1);
        return traits_type::to_int_type(newline);
    }

private:
    const FlushWatch& output;
    char newline = '\n';
};

class RedirectedCout {
public:
    explicit RedirectedCout(std::streambuf* to) : saved(std::cout.rdbuf(to)) {}
    ~RedirectedCout() { std::cout.rdbuf(saved); }

private:
    std::streambuf* saved;
};

TEST(Pause, PromptIsOnScreenBeforeTheKeyIsReadEvenWhenInputIsNotTied) {
    FlushWatch screen;
    ScreenAtKeypress keys(screen);
    ConsoleCapture restore(&keys);
    RedirectedCout redirect(&screen);
    // Untied, nothing but the pause's own flush can put the prompt on the screen.
    std::cin.tie(nullptr);

    mypause();

    ASSERT_EQ(keys.seen.size(), 1u);
    EXPECT_EQ(keys.seen[0], kPrompt);
    EXPECT_EQ(screen.written, kPrompt);
}

TEST(Pause, ConsumesExactlyOneCharacterSoExtraKeysSatisfyLaterPauses) {
    std::istringstream typed("ab\nrest");
    ConsoleCapture console(typed.rdbuf());

    mypause();
    EXPECT_EQ(std::cin.peek(), 'b');
    mypause();
    mypause();
    EXPECT_EQ(std::cin.peek(), 'r');
    EXPECT_EQ(console.text(), std::string(kPrompt) + kPrompt + kPrompt);
}

TEST(Pause, ReturnsAtOnceAtEndOfInputEveryTime) {
    std::istringstream nothing("");
    ConsoleCapture console(nothing.rdbuf());

    for (int i = 0; i < 3; ++i) {
        mypause();
    }
    EXPECT_EQ(console.text(), std::string(kPrompt) + kPrompt + kPrompt);
}

TEST(DisplayMessage, WritesTheMessageAsAFlushedLine) {
    FlushWatch screen;
    RedirectedCout redirect(&screen);

    Display_message("USB is opened\n");

    EXPECT_EQ(screen.flushed, "USB is opened\n\n");
}

// A driver whose current code and texts are chosen by the test.
class CodeOnlyDriver : public KalmoLab::KalmoTesk {
public:
    KalmoLab::tesk_error_t current = KalmoLab::eNo_Problem;
    std::string text;
    mutable std::vector<KalmoLab::tesk_error_t> askedFor;

    KalmoLab::tesk_error_t getErrorCode() const override { return current; }
    std::string getErrorText(KalmoLab::tesk_error_t code) const override {
        askedFor.push_back(code);
        return text;
    }
};

struct ErrorCase : TestSupport::Named {
    KalmoLab::tesk_error_t code;
    std::string text;
    std::string printed;
};

class DisplayError : public testing::TestWithParam<ErrorCase> {};

TEST_P(DisplayError, PrintsTheTextOfTheCurrentCodeFollowedByAnEmptyLine) {
    CodeOnlyDriver driver;
    driver.current = GetParam().code;
    driver.text = GetParam().text;
    std::istringstream nothing("");
    ConsoleCapture console(nothing.rdbuf());
    // The caller's base must not matter: the text passes through unchanged.
    std::cout << std::hex;

    Display_error(driver);

    EXPECT_EQ(console.text(), GetParam().printed);
    EXPECT_EQ(driver.askedFor, std::vector<KalmoLab::tesk_error_t>{GetParam().code});
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DisplayError,
    testing::Values(ErrorCase{{"NoProblemIsOneEmptyLine"}, KalmoLab::eNo_Problem, "", "\n"},
                    ErrorCase{{"OneLineText"},
                              KalmoLab::eGet_CPM,
                              "The command to read the counts per minute failed.\n",
                              "The command to read the counts per minute failed.\n\n"},
                    ErrorCase{
                        {"TwoLineText"},
                        KalmoLab::eOlder_Firmware,
                        "Your Kalmo Tesk has older firmware.\nSome commands may not work.\n",
                        "Your Kalmo Tesk has older firmware.\nSome commands may not work.\n\n"}),
    TestSupport::RowName());

}  // namespace
