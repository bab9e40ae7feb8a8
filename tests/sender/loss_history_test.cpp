// The sender's loss history: where addValueCircularBuff puts an outcome,
// and when accept_loss lets a lost message be given up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keltcp_engine.h"

namespace {

circularBuffer history(const std::string &slots, signed char last_index) {
    circularBuffer b{};
    for (int i = 0; i < 10; ++i) {
        b.table[i] = static_cast<signed char>(slots[i] - '0');
    }
    b.last_index = last_index;
    return b;
}

std::string slots_of(const circularBuffer &b) {
    std::string s;
    for (const signed char slot : b.table) {
        s += static_cast<char>('0' + slot);
    }
    return s;
}

// Each outcome goes to the slot after the one written last, wrapping from
// 9 to 0; after a reset (last_index 0) the first record lands in slot 1.
TEST(LossHistory, RecordGoesToTheSlotAfterTheLastOneWritten) {
    struct Row {
        const char *what;
        std::string before;
        signed char last_before;
        std::vector<signed char> records;
        std::string after;
        signed char last_after;
    };
    const std::vector<Row> rows = {
        {"first record after a reset", "0000000000", 0, {1}, "0100000000", 1},
        {"nine records fill slots 1 to 9", "0000000000", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1}, "0111111111", 9},
        {"the tenth wraps to slot 0", "0000000000", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "1111111111", 0},
        {"the eleventh replaces the first", "0000000000", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "1011111111", 1},
        {"from the middle", "1111111111", 4, {0, 0}, "1111100111", 6},
        {"from slot 9", "0000000000", 9, {1}, "1000000000", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        circularBuffer b = history(row.before, row.last_before);
        for (const signed char v : row.records) {
            addValueCircularBuff(&b, v);
        }
        EXPECT_EQ(slots_of(b), row.after);
        EXPECT_EQ(b.last_index, row.last_after);
    }
}

// A loss is accepted when eight or more of the ten slots hold 1 (not
// seven); where the last record went plays no part, and only the
// socket's own history counts.
TEST(LossHistory, AcceptLossNeedsEightAcknowledgedOfTen) {
    struct Row {
        std::string slots;
        signed char last_index;
        int expected;
    };
    const std::vector<Row> rows = {
        {"0000000000", 0, 0}, {"1111111000", 6, 0}, {"0001111111", 9, 0}, {"1111111100", 7, 1}, {"0011111111", 0, 1},
        {"1101111011", 5, 1}, {"1111111111", 3, 1}, {"1010101011", 9, 0}, {"1111111100", 0, 1}, {"1111111100", 9, 1},
    };
    constexpr int kSock = 5;
    tab_sockets[kSock - 1].buffer = history("1111111111", 0);  // a neighbour's history must not count
    tab_sockets[kSock + 1].buffer = history("1111111111", 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.slots + " last " + std::to_string(row.last_index));
        tab_sockets[kSock].buffer = history(row.slots, row.last_index);
        EXPECT_EQ(accept_loss(kSock), row.expected);
        EXPECT_EQ(slots_of(tab_sockets[kSock].buffer), row.slots) << "accept_loss only reads the history";
    }
}

// Recording and testing together, from a reset: the first eight messages
// must be acknowledged before a loss can be accepted; after that the
// window slides, so three accepted losses in a row close it again until
// the third of them has been pushed out by ten later records.
TEST(LossHistory, WindowSlidesOverTheTenLatestMessages) {
    struct Step {
        signed char record;
        int accept_after;
    };
    const std::vector<Step> steps = {
        {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 1},  // the eighth ack opens the window
        {1, 1}, {1, 1},                                                  // ten ones
        {0, 1}, {0, 1}, {0, 0},                                          // 9, 8, then 7 ones
        {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},          // each replaces a 1
        {1, 1},                                                          // replaces the first 0: 8 ones
        {1, 1}, {1, 1},
    };
    constexpr int kSock = 0;
    tab_sockets[kSock].buffer = history("0000000000", 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        addValueCircularBuff(&tab_sockets[kSock].buffer, steps[i].record);
        EXPECT_EQ(accept_loss(kSock), steps[i].accept_after) << slots_of(tab_sockets[kSock].buffer);
    }
}

}  // namespace
