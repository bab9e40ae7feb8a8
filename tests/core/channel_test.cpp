// The channel behind the loss emulator: the chain of bursts of losses on
// its draws alone, and the delay line seen from the peer's socket and from
// the event log (no datagram before its due time, due order, nothing left
// behind by channel_drain, no thread when there is no delay).
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/keltcp_core.h"
#include "test_support.h"

// A client-mode endpoint has no reception thread; nothing calls this.
void process_received_PDU(kel_tcp_pdu, kel_tcp_sock_addr) {}

namespace {

using testing_support::ScriptedPeer;

// ---- The chain, on its draws alone ----------------------------------------

struct ChainRow {
    uint16_t loss;
    uint32_t burst;
    double mean_burst;  // what theory gives: the burst, or p / (1 - p) where the loss is too high for it
};
void PrintTo(const ChainRow &row, std::ostream *os) {
    *os << "loss " << row.loss << " burst " << row.burst;
}

class LossChain : public ::testing::TestWithParam<ChainRow> {};

// Over four million draws of a 31-bit generator, the share of datagrams
// dropped is the loss rate and a run of drops lasts the burst on average.
// The bounds are some six standard deviations of these estimates: runs
// of drops are geometric, so the share's deviation grows with the burst.
TEST_P(LossChain, LongRunRateAndMeanBurstMatchTheory) {
    const ChainRow &row = GetParam();
    loss_chain chain = make_loss_chain(row.loss, row.burst);
    std::mt19937 draws(12345);
    constexpr int kDraws = 4000000;
    long dropped = 0, bursts = 0;
    bool in_burst = false;
    for (int i = 0; i < kDraws; ++i) {
        const bool drop = loss_chain_drops(&chain, static_cast<int>(draws() >> 1));
        dropped += drop ? 1 : 0;
        bursts += drop && !in_burst ? 1 : 0;
        in_burst = drop;
    }
    const double p = row.loss / 100.0;
    EXPECT_NEAR(static_cast<double>(dropped) / kDraws, p, 0.006 + 0.002 * row.mean_burst / 4);
    ASSERT_GT(bursts, 0);
    const double mean = static_cast<double>(dropped) / static_cast<double>(bursts);
    EXPECT_NEAR(mean, row.mean_burst, 0.03 * row.mean_burst);
    EXPECT_NEAR(loss_chain_mean_burst(row.loss, row.burst), row.mean_burst, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Draws, LossChain,
                         ::testing::Values(ChainRow{10, 2, 2.0}, ChainRow{10, 8, 8.0}, ChainRow{30, 4, 4.0},
                                           ChainRow{50, 3, 3.0}, ChainRow{50, 20, 20.0},
                                           // Too high a loss for bursts of 2: the shortest it allows.
                                           ChainRow{80, 2, 4.0}),
                         [](const ::testing::TestParamInfo<ChainRow> &info) {
                             return "Loss" + std::to_string(info.param.loss) + "Burst" +
                                    std::to_string(info.param.burst);
                         });

// The ends of the scale: loss 0 drops only on a draw of 0, as today's
// threshold does, and loss 100 drops every datagram, whatever the burst.
TEST(LossChainEnds, LossZeroAndLossHundred) {
    loss_chain none = make_loss_chain(0, 5);
    EXPECT_FALSE(loss_chain_drops(&none, 1));
    EXPECT_FALSE(loss_chain_drops(&none, 2147483647));
    EXPECT_TRUE(loss_chain_drops(&none, 0));
    loss_chain all = make_loss_chain(100, 5);
    for (const int d : {0, 1, 1 << 30, 2147483647}) {
        EXPECT_TRUE(loss_chain_drops(&all, d));
    }
}

// ---- The delay line ---------------------------------------------------------

// The threads of this process named as the delay line's thread is (the
// sanitizers' runtimes start threads of their own, so a plain count of
// the process's threads would not do).
int delay_threads() {
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name == "keltcp-delay" ? 1 : 0;
    }
    closedir(tasks);
    return n;
}

kel_tcp_pdu data_pdu(uint32_t seq) {
    static char payload[] = "x";
    return {{0, 1234, seq, 4294967295u, 0, 0, 0}, {payload, 1}};
}

uint64_t now_us() {
    return monotonic_usec();
}

// One event line's integer member, or -1.
long long member(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size()));
}

// With delay and jitter 0 a datagram leaves on the sending thread, at
// once: no thread is made. With a delay it reaches the peer no sooner than
// the delay after IP_send was called, and the delay line is one thread.
TEST(DelayLine, ZeroDelayIsTheDirectPathAndADelayIsNeverShort) {
    ScriptedPeer peer(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(peer.ok()) << "UDP port 13487 is taken";
    set_loss_rate(0);
    set_channel(0, 0, 1, 0, 1);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    for (uint32_t seq = 0; seq < 3; ++seq) {
        ASSERT_EQ(IP_send(data_pdu(seq), {}), 1);
    }
    EXPECT_EQ(delay_threads(), 0);
    EXPECT_EQ(peer.drain(100).size(), 3u);

    constexpr uint32_t kDelay = 30000;
    set_channel(kDelay, 0, 1, 0, 1);
    for (uint32_t seq = 10; seq < 13; ++seq) {
        const uint64_t sent = now_us();
        ASSERT_EQ(IP_send(data_pdu(seq), {}), 1);
        const auto got = peer.receive(5000);
        const uint64_t arrived = now_us();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->header.seq_num, seq);
        EXPECT_GE(arrived - sent, kDelay) << "datagram " << seq << " came early";
    }
    EXPECT_EQ(delay_threads(), 1);
}

// With jitter and duplication, from the event log: every copy goes on the
// socket no sooner than its due time, due at least the delay after its
// send, in due order, and the peer gets them in that order; every copy
// decided reaches the peer, and channel_drain returns only once they are
// all out.
TEST(DelayLine, JitteredCopiesLeaveInDueOrderAndDrainLeavesNoneBehind) {
    ScriptedPeer peer(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(peer.ok()) << "UDP port 13487 is taken";
    char path[] = "/tmp/keltcp-channel-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(events_open(path, "client", "settings test"));
    constexpr uint32_t kDelay = 2000, kJitter = 8000;
    set_loss_rate(0);
    set_channel(kDelay, kJitter, 1, 30, 7);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    constexpr uint32_t kSends = 40;
    for (uint32_t seq = 0; seq < kSends; ++seq) {
        ASSERT_EQ(IP_send(data_pdu(seq), {}), 1);
    }
    channel_drain();
    events_close();
    // Drained: every copy is on the socket already.
    const std::vector<testing_support::ReceivedDatagram> got = peer.drain(50);

    std::ifstream in(path);
    std::map<long long, long long> sent_at;  // seq -> t_us of its send
    std::vector<long long> wire_seqs;
    long long last_due = 0, dups = 0, copies = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"ev\":\"send\"") != std::string::npos) {
            sent_at[member(line, "seq")] = member(line, "t_us");
        } else if (line.find("\"ev\":\"dup\"") != std::string::npos) {
            ++dups;
        } else if (line.find("\"ev\":\"wire\"") != std::string::npos) {
            const long long seq = member(line, "seq"), due = member(line, "due_us"), t = member(line, "t_us");
            ASSERT_TRUE(sent_at.count(seq)) << line;
            EXPECT_GE(due, sent_at[seq] + kDelay) << line;
            EXPECT_GE(t, due) << "put on the socket before its due time: " << line;
            EXPECT_GE(due, last_due) << "out of due order: " << line;
            last_due = due;
            copies += member(line, "copy");
            wire_seqs.push_back(seq);
        }
    }
    std::remove(path);
    EXPECT_EQ(copies, dups);
    EXPECT_GT(dups, 0) << "30 % of 40 datagrams duplicated, and none was";
    EXPECT_EQ(wire_seqs.size(), kSends + static_cast<std::size_t>(dups));
    std::vector<long long> peer_seqs;
    for (const auto &d : got) {
        peer_seqs.push_back(d.header.seq_num);
    }
    EXPECT_EQ(peer_seqs, wire_seqs);
}

}  // namespace
