// The words for every error code, and that turning a code into words touches nothing else.
#include <gtest/gtest.h>

#include <locale>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::tesk_error_t;

namespace {

// The code is a plain int so that rows can also hold numbers with no enumerator, such as 24 and
// -1.
struct TextCase : TestSupport::Named {
    int code;
    std::string text;
};

// Rows 0 to 23 stand at the index equal to their code, and other tests look texts up that way:
// textTable()[5] must be the row for code 5. New codes therefore belong in numeric order, before
// the out-of-range rows. The table is built on first use and shared by reference afterwards.
const std::vector<TextCase>& textTable() {
    static const std::vector<TextCase> table = {
        {"eNo_Problem", 0, ""},
        {"eUSB_Open_Failed", 1, "The USB port did not open successfully.\n"},
        {"eOlder_Firmware", 2,
         "Your Kalmo Tesk has older firmware.\nSome commands may not work.\n"},
        {"eGet_Version", 3, "The command to read the version number of the firmware failed.\n"},
        {"eGet_Serial_Number", 4, "The command to read the serial number failed.\n"},
        {"eGet_CPM", 5, "The command to read the counts per minute failed.\n"},
        {"eGet_CPS", 6, "The command to read the counts per second failed.\n"},
        {"eGet_Auto_CPS", 7, "The command to read auto counts per second failed.\n"},
        {"eGet_Cfg_Data", 8, "The command to get configuration data failed.\n"},
        {"eErase_Cfg_Data", 9, "The command to erase configuration data failed.\n"},
        {"eUpdate_Cfg_Data", 10, "The command to update configuration data failed.\n"},
        {"eWrite_Cfg_Data", 11, "The command to write configuration data failed.\n"},
        {"eClear_USB", 12,
         "Failed to clear USB input buffer. You should power cycle Kalmo Tesk.\n"},
        {"eGet_Battery_Voltage", 13, "The command to read the battery voltage failed.\n"},
        {"eGet_History_Data", 14, "The command to read the history data failed.\n"},
        {"eHistory_Length_Exceeded", 15,
         "The requested data length of the history command cannot exceed 4096 bytes.\n"},
        {"eHistory_Address_Exceeded", 16,
         "The address of the history command cannot exceed 65536 bytes.\n"},
        {"eHistory_Span_Exceeded", 17,
         "The history data length added to the address cannot exceed 65536 bytes.\n"},
        {"eSet_Year", 18, "The set year command failed.\n"},
        {"eSet_Month", 19, "The set month command failed.\n"},
        {"eSet_Day", 20, "The set day command failed.\n"},
        {"eSet_Hour", 21, "The set hour command failed.\n"},
        {"eSet_Minute", 22, "The set minute command failed.\n"},
        {"eSet_Second", 23, "The set second command failed.\n"},
        {"past_the_last_code", 24, ""},
        {"negative_code", -1, ""},
        {"far_out_of_range", 1000, ""},
    };
    return table;
}

}  // namespace

// No simulated instrument is started, since the text depends on the code alone and needs no open
// port.
class DriverErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(DriverErrorText, IsExactlyTheTableText) {
    // The object is const, so this compiles only while getErrorText stays a const method.
    const KalmoLab::KalmoTesk tesk;
    EXPECT_EQ(tesk.getErrorText(static_cast<tesk_error_t>(GetParam().code)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, DriverErrorText, testing::ValuesIn(textTable()),
                         TestSupport::RowName());

// Each case of the table runs in a process of its own, so only this sees what one call could leave
// for the next (a stream or buffer kept between calls).
TEST(DriverErrorTextStreams, EachCallGivesItsOwnTextWhateverCameBefore) {
    const KalmoLab::KalmoTesk tesk;
    const std::vector<TextCase>& table = textTable();
    // The first pass runs forwards and the second backwards, so a code is asked for after
    // different neighbours. Code 0, for example, comes first in pass one but after code 1 in pass
    // two, where text left from the previous call would spoil its empty result.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const TextCase& c = table[pass == 0 ? i : table.size() - 1 - i];
            EXPECT_EQ(tesk.getErrorText(static_cast<tesk_error_t>(c.code)), c.text) << c.name;
        }
    }
}

namespace {

// Digits grouped in threes, as many national locales write them.
struct GroupedThousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string holds the byte value 3, not the character '3', and the last group size repeats.
    // Under this facet a stream prints 4096 as 4,096 and 65536 as 65,536.
    std::string do_grouping() const override { return "\3"; }
};

// A caller's program-wide locale that groups digits, for the length of a test.
class GroupingGlobalLocale {
public:
    // std::locale::global installs the new locale and returns the one it replaces, which is kept
    // for the destructor. The locale takes ownership of the facet created with new, so it needs no
    // delete here.
    GroupingGlobalLocale()
        : previous_(
              std::locale::global(std::locale(std::locale::classic(), new GroupedThousands))) {}
    // The global locale belongs to the whole process, so leaving the grouping in place would
    // affect any test run after this one.
    ~GroupingGlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

}  // namespace

TEST(DriverErrorTextStreams, HistoryLimitsStayExactUnderAGroupingGlobalLocale) {
    // This must come before the driver object and the calls: a stream picks up the global locale
    // when it is constructed, so one made earlier would not show the grouping.
    GroupingGlobalLocale grouping;
    const KalmoLab::KalmoTesk tesk;
    // These are the three texts that contain limits. The expected strings are literals, which no
    // locale can change, so a comma in the result makes the comparison fail.
    for (int code : {15, 16, 17}) {
        EXPECT_EQ(tesk.getErrorText(static_cast<tesk_error_t>(code)),
                  textTable()[static_cast<std::size_t>(code)].text)
            << "code " << code;
    }
}

using DriverErrorState = SimFixture<QuietDriver>;

TEST_F(DriverErrorState, TextDoesNotReadOrChangeTheCode) {
    startAndOpen();
    // One byte over the limit is refused before sending, which gives a known code other than
    // eNo_Problem without any traffic.
    driver.getHistoryData(0, KalmoLab::kHistory_Data_Maxsize + 1);
    ASSERT_EQ(driver.getErrorCode(), KalmoLab::eHistory_Length_Exceeded);
    const KalmoLab::KalmoTesk& view = driver;
    // Texts are requested for codes other than the current one. A method that used the stored code
    // would return the history text, and one that stored its argument would change the last check.
    EXPECT_EQ(view.getErrorText(KalmoLab::eGet_CPM), textTable()[5].text);
    EXPECT_EQ(view.getErrorText(KalmoLab::eNo_Problem), "");
    EXPECT_EQ(view.getErrorCode(), KalmoLab::eHistory_Length_Exceeded);
    // The empty list covers both parts: neither the refused read nor the text calls sent a
    // command.
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{});
}
