// The history read: the command's bytes, the bound checks, and the buffer it returns.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver_fixture.h"

using namespace DriverTest;
using KalmoLab::eNo_Problem;
using KalmoLab::kHistory_Addr_Maxsize;
using KalmoLab::kHistory_Data_Maxsize;

namespace {

// History memory where every byte differs from its neighbours and none of the first ones is 0.
KalmoSim::InstrumentState patternedHistory() {
    KalmoSim::InstrumentState state;
    // The memory is sized to the address limit, so address 65535 is the last valid one.
    state.history.assign(kHistory_Addr_Maxsize, 0);
    // The remainder lies between 0 and 250, so the stored bytes run from 1 to 251: address 0 holds
    // 2 and address 1 holds 15. No byte is 0, which makes the buffer's zero fill recognisable. The
    // pattern repeats every 251 bytes, not every 256, so an error in the upper address bytes gives
    // different data.
    for (std::size_t i = 0; i < state.history.size(); ++i)
        state.history[i] = static_cast<std::uint8_t>((i * 13 + 1) % 251 + 1);
    return state;
}

// Copies the full buffer whatever length was requested, so leftovers past the requested bytes are
// compared too. data must point to kHistory_Data_Maxsize readable bytes.
std::vector<int> bufferOf(const unsigned char* data) {
    return std::vector<int>(data, data + kHistory_Data_Maxsize);
}

// What the buffer must hold after reading `length` bytes at `address`: those, then zeros.
std::vector<int> expectedBuffer(const KalmoSim::InstrumentState& state, std::uint32_t address,
                                std::uint32_t length) {
    // length must not exceed kHistory_Data_Maxsize, because out is indexed without a check; a
    // range beyond the history memory makes at() throw.
    std::vector<int> out(kHistory_Data_Maxsize, 0);
    for (std::uint32_t i = 0; i < length; ++i)
        out[i] = state.history.at(address + i);
    return out;
}

}  // namespace

namespace {

struct SpirCase : TestSupport::Named {
    std::uint32_t address;
    std::uint32_t length;
    // Three address bytes followed by two length bytes, most significant first. Address 291 with
    // length 256 becomes 00 01 23 01 00.
    std::string params;
};

}  // namespace

using DriverHistoryCommand = SimTable<SpirCase>;

TEST_P(DriverHistoryCommand, SendsTwelveBytesAndFillsTheBuffer) {
    const KalmoSim::InstrumentState state = patternedHistory();
    startAndOpen(state);
    const unsigned char* data = driver.getHistoryData(GetParam().address, GetParam().length);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    const std::string expected = frame("SPIR", GetParam().params);
    // Twelve is the opening bracket, four letters, five parameter bytes and two closing brackets.
    // The check guards the expected value itself, since a parameter string cut at a zero byte
    // would be shorter.
    ASSERT_EQ(expected.size(), 12u);
    // A zero length reads nothing, so the frame may still be on its way.
    EXPECT_EQ(waitFramesAfterOpen(1), std::vector<std::string>{expected});
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bufferOf(data), expectedBuffer(state, GetParam().address, GetParam().length));
}

// The rows sit on the limits that are still allowed: 65535 + 1 and 61440 + 4096 both give exactly
// 65536. Address 65536 is the case that needs the third address byte. In the last row the
// parameters contain the codes of '<' and '>', which must be sent as they are, without escaping.
INSTANTIATE_TEST_SUITE_P(
    Requests, DriverHistoryCommand,
    testing::Values(
        SpirCase{"whole_block_at_zero", 0, 4096, bytes({0x00, 0x00, 0x00, 0x10, 0x00})},
        SpirCase{"address_291_length_256", 291, 256, bytes({0x00, 0x01, 0x23, 0x01, 0x00})},
        SpirCase{"last_byte", 65535, 1, bytes({0x00, 0xFF, 0xFF, 0x00, 0x01})},
        SpirCase{"last_whole_block", 61440, 4096, bytes({0x00, 0xF0, 0x00, 0x10, 0x00})},
        SpirCase{"end_of_memory_nothing_to_read", 65536, 0, bytes({0x01, 0x00, 0x00, 0x00, 0x00})},
        SpirCase{"angle_bracket_bytes", 0x3C3E, 0x3E, bytes({0x00, 0x3C, 0x3E, 0x00, 0x3E})}),
    TestSupport::RowName());

namespace {

struct BoundCase : TestSupport::Named {
    std::uint32_t address;
    std::uint32_t length;
    KalmoLab::tesk_error_t code;
};

}  // namespace

using DriverHistoryBounds = SimTable<BoundCase>;

TEST_P(DriverHistoryBounds, RefusedUnsentWithAZeroedBuffer) {
    startAndOpen(patternedHistory());
    // Fills the entire buffer with nonzero bytes first, so the zeros expected after the refusal
    // can only come from the refused call.
    const unsigned char* earlier = driver.getHistoryData(0, kHistory_Data_Maxsize);
    ASSERT_EQ(driver.getErrorCode(), eNo_Problem);
    ASSERT_NE(earlier[0], 0);
    const std::size_t receivedBefore = host->received().size();

    const unsigned char* data = driver.getHistoryData(GetParam().address, GetParam().length);
    EXPECT_EQ(driver.getErrorCode(), GetParam().code);
    // Callers get a pointer to storage that the next read overwrites, even a refused one, so data
    // needed later must be copied.
    EXPECT_EQ(data, earlier) << "the same buffer every time";
    EXPECT_EQ(bufferOf(data), std::vector<int>(kHistory_Data_Maxsize, 0));
    EXPECT_EQ(host->received().size(), receivedBefore) << "nothing may be sent";
}

// Sums are 32-bit and can wrap. Address 0xFFFFFFFF plus length 1 gives 0, which passes the span
// check and leaves the address code; length 0xFFFFFFFF at address 0 gives 4294967295 without
// wrapping, so the span code replaces the length code. Length 4097 at address 0 breaks the length
// limit alone.
INSTANTIATE_TEST_SUITE_P(
    Limits, DriverHistoryBounds,
    testing::Values(
        BoundCase{"length_one_over", 0, kHistory_Data_Maxsize + 1,
                  KalmoLab::eHistory_Length_Exceeded},
        // The span check comes last and overwrites, so only a wrapped sum leaves the address code.
        BoundCase{"address_one_over_breaks_the_span_too", kHistory_Addr_Maxsize + 1, 0,
                  KalmoLab::eHistory_Span_Exceeded},
        BoundCase{"span_over_at_the_end", 65535, 2, KalmoLab::eHistory_Span_Exceeded},
        BoundCase{"span_one_over_with_whole_block", 61441, 4096, KalmoLab::eHistory_Span_Exceeded},
        BoundCase{"all_three_leave_span", kHistory_Addr_Maxsize + 1, kHistory_Data_Maxsize + 1,
                  KalmoLab::eHistory_Span_Exceeded},
        BoundCase{"largest_address_wraps_the_span", 0xFFFFFFFFu, 1,
                  KalmoLab::eHistory_Address_Exceeded},
        BoundCase{"largest_length_wraps_the_span", 1, 0xFFFFFFFFu,
                  KalmoLab::eHistory_Length_Exceeded},
        BoundCase{"largest_length_at_zero", 0, 0xFFFFFFFFu, KalmoLab::eHistory_Span_Exceeded}),
    TestSupport::RowName());

using DriverHistory = SimFixture<QuietDriver>;

TEST_F(DriverHistory, ShortReplyKeepsTheBytesThatArrived) {
    const KalmoSim::InstrumentState state = patternedHistory();
    KalmoSim::LineFaults faults;
    // Five of the eight requested bytes arrive. They stay at the front of the buffer with zeros
    // behind them, so the error code is what tells a caller that the data is incomplete.
    faults.shortReply["SPIR"] = 5;
    startAndOpen(state, faults);
    const unsigned char* data = driver.getHistoryData(100, 8);
    EXPECT_EQ(driver.getErrorCode(), KalmoLab::eGet_History_Data);
    EXPECT_EQ(bufferOf(data), expectedBuffer(state, 100, 5));
}

TEST_F(DriverHistory, LaterReadZeroesWhatAnEarlierLongerOneLeft) {
    const KalmoSim::InstrumentState state = patternedHistory();
    startAndOpen(state);
    // The first read fills 64 bytes and the second only 16, so positions 16 to 63 would still show
    // old data if the buffer were not cleared.
    driver.getHistoryData(1000, 64);
    const unsigned char* data = driver.getHistoryData(2000, 16);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(bufferOf(data), expectedBuffer(state, 2000, 16));
}

TEST_F(DriverHistory, ZeroLengthSucceedsEvenAfterAFailedRead) {
    startAndOpenAfterAFailedReading(patternedHistory());
    // Address 65536 is past the last byte but within the limit, and adding a length of 0 keeps the
    // span at 65536. The call has no data to wait for, yet it must still replace the code left by
    // the failed reading.
    const unsigned char* data = driver.getHistoryData(kHistory_Addr_Maxsize, 0);
    EXPECT_EQ(driver.getErrorCode(), eNo_Problem);
    EXPECT_EQ(bufferOf(data), std::vector<int>(kHistory_Data_Maxsize, 0));
}
