// The application buffer: a first-in, first-out queue of message copies,
// one message per read, readers waiting while it is empty. No endpoint is
// opened here. Readers that may block run on detached threads whose
// results the test waits for with a bounded wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"

// No endpoint is opened, so nothing may ever reach the engine.
void process_received_PDU(kel_tcp_pdu, kel_tcp_sock_addr) {
    ADD_FAILURE() << "no PDU may be received here";
}

namespace {

constexpr char kUntouched = '#';

void put(const std::string &message) {
    std::string copy = message;
    app_buffer_put({copy.data(), static_cast<int32_t>(copy.size())});
}

struct Read {
    int32_t result;
    std::string delivered;  // the first `result` bytes of the caller's buffer
    bool rest_untouched;    // nothing was written past them
};

// One read into a heap buffer of exactly `capacity` bytes.
Read get(int32_t capacity) {
    const auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
    std::fill(buffer.get(), buffer.get() + capacity, kUntouched);
    const int32_t result = app_buffer_get({buffer.get(), capacity});
    Read r{result, {}, true};
    if (result >= 0 && result <= capacity) {
        r.delivered.assign(buffer.get(), static_cast<std::size_t>(result));
        for (int32_t i = result; i < capacity; ++i) {
            r.rest_untouched = r.rest_untouched && buffer[i] == kUntouched;
        }
    }
    return r;
}

// Readers on detached threads; each records what it read.
class Readers {
  public:
    explicit Readers(int n) : state_(std::make_shared<State>()) {
        for (int i = 0; i < n; ++i) {
            std::thread([state = state_] {
                const Read r = get(64);
                {
                    const std::lock_guard<std::mutex> hold(state->mutex);
                    state->done.push_back(r.delivered);
                }
                state->changed.notify_all();
            }).detach();
        }
    }

    // Waits at most `timeout_ms` until `n` readers have returned; how many have.
    std::size_t wait_for(std::size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> hold(state_->mutex);
        state_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return state_->done.size() >= n; });
        return state_->done.size();
    }

    std::vector<std::string> results() {
        const std::lock_guard<std::mutex> hold(state_->mutex);
        return state_->done;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> done;
    };
    // Shared with the threads, which may outlive a failed test.
    std::shared_ptr<State> state_;
};

}  // namespace

// Each read takes exactly the oldest message. A capacity smaller than the
// message delivers its first bytes and discards the rest with it; a capacity
// of 0 consumes a message and gives 0; an empty message reads as 0. No
// terminator is ever added.
TEST(AppBuffer, ReadsTakeOneMessageEachOldestFirst) {
    const std::string with_nul("last\0x", 6);
    for (const std::string &m : {std::string("first"), std::string(), std::string("0123456789"), with_nul,
                                 std::string("consumed by a read of capacity 0"), std::string("after")}) {
        put(m);
    }
    struct Row {
        int32_t capacity;
        std::string delivered;
    };
    const Row rows[] = {
        {64, "first"}, {64, ""}, {4, "0123"}, {64, with_nul}, {0, ""}, {5, "after"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("read of capacity " + std::to_string(row.capacity) + ", expecting '" + row.delivered + "'");
        const Read r = get(row.capacity);
        EXPECT_EQ(r.result, static_cast<int32_t>(row.delivered.size()));
        EXPECT_EQ(r.delivered, row.delivered);
        EXPECT_TRUE(r.rest_untouched);
    }
    EXPECT_TRUE(TAILQ_EMPTY(&app_buffer_head));
}

// An appended message is a copy: the caller may reuse its bytes at once.
TEST(AppBuffer, AppendKeepsItsOwnCopyOfTheMessage) {
    std::string bytes = "original";
    app_buffer_put({bytes.data(), static_cast<int32_t>(bytes.size())});
    bytes.assign(bytes.size(), 'X');
    const Read r = get(64);
    EXPECT_EQ(r.delivered, "original");
}

// Readers of an empty buffer wait. One append wakes them all and exactly one
// of them gets the message; the others wait on for the next appends.
TEST(AppBuffer, OneAppendReleasesExactlyOneOfSeveralWaitingReaders) {
    Readers readers(3);
    EXPECT_EQ(readers.wait_for(1, 200), 0u) << "a read of an empty buffer returned";

    put("A");
    EXPECT_EQ(readers.wait_for(1, 5000), 1u);
    EXPECT_EQ(readers.wait_for(2, 200), 1u) << "one message released more than one reader";

    put("B");
    put("C");
    ASSERT_EQ(readers.wait_for(3, 5000), 3u);
    const std::vector<std::string> got = readers.results();
    EXPECT_EQ(got.front(), "A");
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), (std::multiset<std::string>{"A", "B", "C"}));
}

// Appends made while a reader takes messages keep their order and none is
// lost or read twice.
TEST(AppBuffer, ConcurrentAppendsAndReadsKeepTheOrder) {
    constexpr int kMessages = 2000;
    // The reader runs detached: were a message lost, it would wait forever.
    auto reader_done = std::make_shared<std::promise<int>>();
    std::future<int> in_order = reader_done->get_future();
    std::thread([reader_done] {
        int next = 0;
        while (next < kMessages && get(16).delivered == std::to_string(next)) {
            ++next;
        }
        reader_done->set_value(next);
    }).detach();
    std::thread producer([] {
        for (int i = 0; i < kMessages; ++i) {
            put(std::to_string(i));
        }
    });
    producer.join();  // the producer never waits
    ASSERT_EQ(in_order.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the reader is stuck";
    EXPECT_EQ(in_order.get(), kMessages);
}
