// Attempts that end at their answer (early_end) against attempts that last
// their whole timeout, with a long timeout and a scripted fake server, so
// that what is checked does not hang on the machine's speed: the answered
// attempt's length on either side of the timeout, the trace line by line,
// and silent attempts, which early_end leaves as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "keltcp_engine.h"
#include "sender_support.h"

namespace {

using namespace sender_support;
using testing_support::count;

// Long enough that even a loaded machine answers within a small part of it.
constexpr int32_t kLongTimeoutUs = 2 * 1000 * 1000;
constexpr const char *kAfterCreation = "aprés creation thread TAA\n";
constexpr const char *kThreadStart = "début du TAA: thread d'attente de ACK'";
const std::string kMessage = std::string("bonjour\n") + '\0';

// A level-2 client that sends kMessage once with `early` as its early_end
// setting and prints how long the send took, in µs, as "@took N".
Child timed_send(bool early) {
    ClientSettings settings;
    settings.version = 2;
    settings.timeout_us = kLongTimeoutUs;
    return client_process(settings, [early](int sock) {
        early_end = early;
        kel_tcp_connect(sock, server_address());
        const auto start = std::chrono::steady_clock::now();
        const int r = kel_tcp_send(sock, kMessage.data(), static_cast<int>(kMessage.size()));
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("@took %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        return r == static_cast<int>(kMessage.size()) ? 0 : 1;
    });
}

long long took_us(const std::string &out) {
    const auto rest = after_marker(out, "@took ");
    return rest.empty() ? -1 : std::stoll(rest.front());
}

// The client's trace without the test's own lines and without the TAA
// thread's first line, which the thread may print before or after its
// starter's "aprés creation thread TAA".
std::vector<std::string> trace_lines(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind('@', 0) != 0 && line.find(kThreadStart) == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

struct AnsweredRun {
    long long took_us = -1;
    std::string output;
};

// The peer answers the data PDU once the attempt's thread is created.
AnsweredRun answered_send(bool early) {
    AnsweredRun run;
    ScriptedPeer peer(13487, 13488);
    EXPECT_TRUE(peer.ok());
    Child client = timed_send(early);
    EXPECT_TRUE(peer.receive_where(is_data, 10000));
    EXPECT_TRUE(client.wait_output(kAfterCreation, 10000)) << client.output();
    peer.send(data_ack(0));
    EXPECT_EQ(client.wait_exit(20000), 0) << client.output();
    run.output = client.output();
    run.took_us = took_us(run.output);
    return run;
}

// An acknowledged attempt lasts at least its timeout by default; with
// early_end it ends when the ACK is in, well within a quarter of it. Both
// print the same lines in the same order.
TEST(EarlyEnd, AnsweredAttemptEndsAtItsAnswerWithTheSameTrace) {
    const AnsweredRun whole = answered_send(false);
    const AnsweredRun early = answered_send(true);
    EXPECT_GE(whole.took_us, kLongTimeoutUs);
    EXPECT_GE(early.took_us, 0) << early.output;
    EXPECT_LT(early.took_us, kLongTimeoutUs / 4);
    for (const AnsweredRun *run : {&whole, &early}) {
        EXPECT_EQ(count(run->output, "avant creation thread TAA\n"), 1);
        EXPECT_EQ(count(run->output, "TAA: reception effectuee, autodestruction entamee\n"), 1);
        EXPECT_EQ(count(run->output, "le bon Ack a été reçu\n"), 1);
        EXPECT_EQ(count(run->output, kThreadStart), 1);
    }
    EXPECT_EQ(trace_lines(early.output), trace_lines(whole.output));
}

struct SilentRow {
    const char *name;
    std::vector<uint8_t> first_answer;  // sent in the first attempt; empty: nothing
    int taa_lines;                      // "TAA: reception effectuee" lines expected
};
void PrintTo(const SilentRow &row, std::ostream *os) {
    *os << row.name;
}

class EarlyEndSilentAttempt : public ::testing::TestWithParam<SilentRow> {};

// With early_end, an attempt that brought no PDU still lasts its whole
// timeout, also when its thread ended early on a datagram too short to be
// one (its receive fails); then the data leaves again, and the answer to
// the copy ends the next attempt.
TEST_P(EarlyEndSilentAttempt, StillLastsTheWholeTimeout) {
    const SilentRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = timed_send(true);
    ASSERT_TRUE(peer.receive_where(is_data, 10000));
    ASSERT_TRUE(client.wait_output(kAfterCreation, 10000)) << client.output();
    if (!row.first_answer.empty()) {
        peer.send_bytes(row.first_answer);
    }
    const auto copy = peer.receive_where(is_data, 2 * kLongTimeoutUs / 1000 + 10000);
    ASSERT_TRUE(copy) << client.output();
    ASSERT_TRUE(testing_support::wait_until([&client] { return count(client.output(), kAfterCreation) == 2; }, 10000))
        << client.output();
    peer.send(data_ack(0));
    ASSERT_EQ(client.wait_exit(20000), 0) << client.output();
    const std::string out = client.output();
    EXPECT_GE(took_us(out), kLongTimeoutUs);
    EXPECT_EQ(count(out, "Pas de pdu recu, envoi d'un doublon\n"), 1);
    EXPECT_EQ(count(out, "TAA: reception effectuee, autodestruction entamee\n"), row.taa_lines);
    EXPECT_EQ(count(out, "le bon Ack a été reçu\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(FirstAttempt, EarlyEndSilentAttempt,
                         ::testing::Values(SilentRow{"NothingComes", {}, 1},
                                           SilentRow{"ShortDatagram", {1, 2, 3, 4, 5}, 2}),
                         [](const ::testing::TestParamInfo<SilentRow> &info) { return info.param.name; });

}  // namespace
