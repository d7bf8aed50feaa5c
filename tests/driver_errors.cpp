// The words for every error code, and that turning a code into words touches nothing else.
#include <gtest/gtest.h>

#include <locale>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::tesk_error_t;

namespace {

struct TextCase {
    int code;
    std::string name;
    std::string text;
};

// Names the row in test listings and failure messages.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<TextCase>& textTable() {
    static const std::vector<TextCase> table = {
        {0, "eNo_Problem", ""},
        {1, "eUSB_Open_Failed", "The USB port did not open successfully.\n"},
        {2, "eOlder_Firmware",
         "Your Kalmo Tesk has older firmware.\nSome commands may not work.\n"},
        {3, "eGet_Version", "The command to read the version number of the firmware failed.\n"},
        {4, "eGet_Serial_Number", "The command to read the serial number failed.\n"},
        {5, "eGet_CPM", "The command to read the counts per minute failed.\n"},
        {6, "eGet_CPS", "The command to read the counts per second failed.\n"},
        {7, "eGet_Auto_CPS", "The command to read auto counts per second failed.\n"},
        {8, "eGet_Cfg_Data", "The command to get configuration data failed.\n"},
        {9, "eErase_Cfg_Data", "The command to erase configuration data failed.\n"},
        {10, "eUpdate_Cfg_Data", "The command to update configuration data failed.\n"},
        {11, "eWrite_Cfg_Data", "The command to write configuration data failed.\n"},
        {12, "eClear_USB",
         "Failed to clear USB input buffer. You should power cycle Kalmo Tesk.\n"},
        {13, "eGet_Battery_Voltage", "The command to read the battery voltage failed.\n"},
        {14, "eGet_History_Data", "The command to read the history data failed.\n"},
        {15, "eHistory_Length_Exceeded",
         "The requested data length of the history command cannot exceed 4096 bytes.\n"},
        {16, "eHistory_Address_Exceeded",
         "The address of the history command cannot exceed 65536 bytes.\n"},
        {17, "eHistory_Span_Exceeded",
         "The history data length added to the address cannot exceed 65536 bytes.\n"},
        {18, "eSet_Year", "The set year command failed.\n"},
        {19, "eSet_Month", "The set month command failed.\n"},
        {20, "eSet_Day", "The set day command failed.\n"},
        {21, "eSet_Hour", "The set hour command failed.\n"},
        {22, "eSet_Minute", "The set minute command failed.\n"},
        {23, "eSet_Second", "The set second command failed.\n"},
        {24, "past_the_last_code", ""},
        {-1, "negative_code", ""},
        {1000, "far_out_of_range", ""},
    };
    return table;
}

}  // namespace

class DriverErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(DriverErrorText, IsExactlyTheTableText) {
    const KalmoLab::KalmoTesk tesk;
    EXPECT_EQ(tesk.getErrorText(static_cast<tesk_error_t>(GetParam().code)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, DriverErrorText, testing::ValuesIn(textTable()),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             return info.param.name;
                         });

// Each case of the table runs in a process of its own, so only this sees what one call could leave
// for the next (a stream or buffer kept between calls).
TEST(DriverErrorTextStreams, EachCallGivesItsOwnTextWhateverCameBefore) {
    const KalmoLab::KalmoTesk tesk;
    const std::vector<TextCase>& table = textTable();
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
    std::string do_grouping() const override { return "\3"; }
};

// A caller's program-wide locale that groups digits, for the length of a test.
class GroupingGlobalLocale {
public:
    GroupingGlobalLocale()
        : previous_(
              std::locale::global(std::locale(std::locale::classic(), new GroupedThousands))) {}
    ~GroupingGlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

}  // namespace

TEST(DriverErrorTextStreams, HistoryLimitsStayExactUnderAGroupingGlobalLocale) {
    GroupingGlobalLocale grouping;
    const KalmoLab::KalmoTesk tesk;
    for (int code : {15, 16, 17}) {
        EXPECT_EQ(tesk.getErrorText(static_cast<tesk_error_t>(code)),
                  textTable()[static_cast<std::size_t>(code)].text)
            << "code " << code;
    }
}

using DriverErrorState = SimFixture<QuietDriver>;

TEST_F(DriverErrorState, TextDoesNotReadOrChangeTheCode) {
    startAndOpen();
    driver.getHistoryData(0, KalmoLab::kHistory_Data_Maxsize + 1);
    ASSERT_EQ(driver.getErrorCode(), KalmoLab::eHistory_Length_Exceeded);
    const KalmoLab::KalmoTesk& view = driver;
    EXPECT_EQ(view.getErrorText(KalmoLab::eGet_CPM), textTable()[5].text);
    EXPECT_EQ(view.getErrorText(KalmoLab::eNo_Problem), "");
    EXPECT_EQ(view.getErrorCode(), KalmoLab::eHistory_Length_Exceeded);
    EXPECT_EQ(framesAfterOpen(), std::vector<std::string>{});
}
