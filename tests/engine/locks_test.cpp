// The two hand-overs between threads keep to their locks: the application
// buffer's append and take hold `lock`, the accept tests the state and waits
// under `mutex`, and the dispatcher releases the accept under `mutex`. Each
// case holds the lock itself, starts the call on another thread, and sees
// it unable to finish until the lock is let go. No UDP port is opened: the
// endpoint is reported open already. (Under ThreadSanitizer the suite's
// concurrent cases also show a lock taken away as a report.)
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"

using engine_test::Background;
using engine_test::queued_messages;
using engine_test::wait_until;
using testing_support::CapturedStdout;

namespace {

constexpr uint16_t kPort = 1234;

// A server socket bound to kPort, in `state`, created with the trace silenced.
int socket_in(protocol_state state) {
    engine_test::pretend_endpoint_open();
    const char saved = debug;
    debug = 0;
    CapturedStdout cap;
    const int fd = kel_tcp_socket(SERVER);
    kel_tcp_bind(fd, {"127.0.0.1", 10, kPort});
    store_state(tab_sockets[fd], state);
    debug = saved;
    return fd;
}

kel_tcp_payload payload_of(const char *text) {
    return {const_cast<char *>(text), static_cast<int32_t>(std::char_traits<char>::length(text))};
}

struct LockRow {
    const char *name;
    pthread_mutex_t *held;
    // Sets the scene and returns the call to run on another thread.
    std::function<std::function<int()>()> prepare;
    // Done while the lock is held and the call has begun (may be empty).
    std::function<void()> while_held;
    // Checked once the call has returned.
    std::function<void(int result)> after;
};
void PrintTo(const LockRow &row, std::ostream *os) {
    *os << row.name;
}

class HandOverLock : public ::testing::TestWithParam<LockRow> {};

TEST_P(HandOverLock, CallCannotFinishWhileTheLockIsHeld) {
    const LockRow &row = GetParam();
    CapturedStdout cap;  // the calls' trace
    std::function<int()> call = row.prepare();
    ASSERT_EQ(pthread_mutex_lock(row.held), 0);
    Background running(call);
    if (row.while_held) {
        row.while_held();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool finished_while_held = running.returned();
    ASSERT_EQ(pthread_mutex_unlock(row.held), 0);
    EXPECT_FALSE(finished_while_held) << "the call does not take the lock";
    const auto result = running.wait(5000);
    ASSERT_TRUE(result.has_value()) << "the call did not finish once the lock was free";
    row.after(*result);
}

const LockRow kLockRows[] = {
    {"AppendHoldsTheBufferLock", &lock,
     [] {
         return [] {
             app_buffer_put(payload_of("ajout"));
             return 0;
         };
     },
     nullptr, [](int) { EXPECT_EQ(queued_messages(), std::vector<std::string>{"ajout"}); }},
    {"TakeHoldsTheBufferLock", &lock,
     [] {
         app_buffer_put(payload_of("prise"));
         return [] {
             char buffer[16] = {};
             const int n = app_buffer_get({buffer, sizeof buffer});
             return n == 5 && std::string(buffer, 5) == "prise" ? n : -1;
         };
     },
     nullptr,
     [](int result) {
         EXPECT_EQ(result, 5);
         EXPECT_TRUE(queued_messages().empty());
     }},
    {"AcceptTestsTheStateUnderTheHandOverLock", &mutex,
     [] {
         version = 4;
         const int fd = socket_in(WAITING);
         return [fd] {
             kel_tcp_sock_addr peer{};
             return kel_tcp_accept(fd, &peer);
         };
     },
     // The connection opens while the accept waits for the lock.
     [] {
         ASSERT_TRUE(wait_until([] { return load_state(tab_sockets[0]) == ACCEPTING; }, 5000));
         store_state(tab_sockets[0], ESTABLISHED);
     },
     [](int result) { EXPECT_EQ(result, 0); }},
    {"DispatcherReleasesTheAcceptUnderTheHandOverLock", &mutex,
     [] {
         version = 4;
         socket_in(SYN_RECEIVED);
         return [] {
             const kel_tcp_pdu ack{testing_support::header(4321, kPort, kNoNumber, 0, 0, 1), {nullptr, 0}};
             process_received_PDU(ack, {"localhost", 10, 4321});
             return 0;
         };
     },
     [] { ASSERT_TRUE(wait_until([] { return load_state(tab_sockets[0]) == ESTABLISHED; }, 5000)); },
     [](int) { EXPECT_EQ(load_state(tab_sockets[0]), ESTABLISHED); }},
};

INSTANTIATE_TEST_SUITE_P(Locks, HandOverLock, ::testing::ValuesIn(kLockRows),
                         [](const ::testing::TestParamInfo<LockRow> &info) { return std::string(info.param.name); });

}  // namespace
