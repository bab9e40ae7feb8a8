// The receive call: one message per call from the application buffer, in
// order, cut to the caller's capacity. The messages are queued directly;
// no UDP port is opened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_test_util.h"

using engine_test::Background;
using engine_test::queued_messages;
using testing_support::CapturedStdout;

namespace {

const std::string kRecvBanner = "[KEL-TCP] Appel de la fonction: kel_tcp_recv\n";

void queue(const std::string &message) {
    app_buffer_put({const_cast<char *>(message.data()), int32_t(message.size())});
}

class RecvCall : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test::pretend_endpoint_open();
        debug = 0;
        CapturedStdout cap;
        fd_ = kel_tcp_socket(SERVER);  // stays IDLE: any state may read
        debug = 1;
    }
    int fd_ = -1;
};

// Each call takes the oldest message whole, or its first `capacity` bytes
// with the rest lost; no terminator is written after the bytes copied; a
// capacity of 0 still consumes a message; an empty message reads as 0.
TEST_F(RecvCall, TakesOneMessagePerCallInOrderCutToTheCapacity) {
    ASSERT_EQ(fd_, 0);
    for (const char *m : {"a message of 25 bytes....", "second", "", "third", "last"}) {
        queue(m);
    }
    struct Row {
        int capacity;
        int result;
        std::string delivered;
    };
    const Row rows[] = {
        {10, 10, "a message "}, {100, 6, "second"}, {100, 0, ""}, {0, 0, ""}, {4, 4, "last"},
    };
    for (const Row &row : rows) {
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        CapturedStdout cap;
        Background recv([this, &buf, &row]() { return kel_tcp_recv(fd_, buf, row.capacity); });
        const auto result = recv.wait(2000);
        const std::string out = cap.take();
        ASSERT_TRUE(result.has_value()) << "capacity " << row.capacity;
        EXPECT_EQ(*result, row.result);
        EXPECT_EQ(std::string(buf, row.delivered.size()), row.delivered);
        EXPECT_EQ(buf[row.delivered.size()], '#') << "wrote past the bytes delivered";
        EXPECT_EQ(out, kRecvBanner + "procède au app_buffer_get\npayload récupéré\n");
    }
    EXPECT_TRUE(queued_messages().empty());
}

// A negative capacity, or a null buffer with room claimed, is refused at
// once after the banner and consumes nothing; a null buffer of capacity 0
// is a plain read of 0 bytes.
TEST_F(RecvCall, RefusesANegativeCapacityOrANullBufferWithRoom) {
    queue("keep");
    queue("drop");
    char buf[16] = {};
    for (const auto &[mesg, capacity] : {std::pair<char *, int>{buf, -1}, {nullptr, 5}, {buf, INT32_MIN}}) {
        CapturedStdout cap;
        Background recv([this, mesg, capacity]() { return kel_tcp_recv(fd_, mesg, capacity); });
        const auto result = recv.wait(2000);
        const std::string out = cap.take();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, -1) << capacity;
        EXPECT_EQ(out, kRecvBanner);
    }
    EXPECT_EQ(queued_messages(), (std::vector<std::string>{"keep", "drop"}));
    {
        CapturedStdout cap;
        EXPECT_EQ(kel_tcp_recv(fd_, buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "keep");
        EXPECT_EQ(kel_tcp_recv(fd_, nullptr, 0), 0);
    }
    EXPECT_TRUE(queued_messages().empty());
}

// With the buffer empty the call waits; the next message appended ends
// the wait and is the one delivered.
TEST_F(RecvCall, WaitsUntilAMessageArrives) {
    char buf[16] = {};
    CapturedStdout cap;
    Background recv([this, &buf]() { return kel_tcp_recv(fd_, buf, sizeof buf); });
    EXPECT_FALSE(recv.wait(100).has_value()) << "returned with nothing queued";
    queue("late");
    const auto result = recv.wait(2000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

}  // namespace
