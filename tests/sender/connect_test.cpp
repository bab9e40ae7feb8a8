// The active open, against a scripted fake server on the server's UDP
// port: the exact SYN and ACK, the SYN repeated after silence, every
// SYN-ACK answered, other PDUs ignored, the lower levels, and descriptors
// that were never handed out.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "keltcp_engine.h"
#include "sender_support.h"

namespace {

using namespace sender_support;
using testing_support::count;
using testing_support::header;

constexpr const char *kResendLine = "SYN ACK pas encore recu, envoi d'un doublon du syn\n";

// A client body: scrambles the fields that connect must set, connects and
// reports the entry.
int connect_and_report(int sock) {
    enhanced_socket &es = tab_sockets[sock];
    es.NoSeqLoc = 1;
    es.NoSeqDist = 1;
    for (signed char &slot : es.buffer.table) {
        slot = 1;
    }
    es.buffer.last_index = 5;
    const int r = kel_tcp_connect(sock, server_address());
    print_summary("connect", sock, r);
    return 0;
}

int count_where(const std::vector<ReceivedDatagram> &all, bool (*pred)(const ReceivedDatagram &)) {
    int n = 0;
    for (const ReceivedDatagram &d : all) {
        n += pred(d) ? 1 : 0;
    }
    return n;
}

struct SynAckRow {
    uint32_t seq;       // the SYN-ACK's seq_num
    int expected_dist;  // NoSeqDist it leaves: its low byte, signed
};

void PrintTo(const SynAckRow &row, std::ostream *os) {
    *os << "seq " << row.seq;
}

class ConnectHandshake : public ::testing::TestWithParam<SynAckRow> {};

// Level 4: an unbound client sends the SYN 00 00 D2 04 | 0 | all ones |
// 1 0 0, whatever NoSeqLoc held; it answers the SYN-ACK with an ACK that
// carries the SYN-ACK's seq_num unchanged, takes NoSeqDist from its low
// byte, resets the loss history and ends ESTABLISHED with result 0. Every
// SYN beyond the first follows a silent attempt.
TEST_P(ConnectHandshake, SendsTheExactSynAndAckAndEndsEstablished) {
    const SynAckRow row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_process({}, connect_and_report);

    std::vector<ReceivedDatagram> all;
    const auto syn = peer.receive_where(is_syn, 5000);
    ASSERT_TRUE(syn);
    all.push_back(*syn);
    EXPECT_EQ(syn->bytes, header_bytes(0, kServerPort, 0, kAllOnes, 1, 0));
    EXPECT_EQ(syn->bytes.size(), 15u);

    peer.send(syn_ack(row.seq, 0));
    const auto ack = peer.receive_where(is_ack, 5000, &all);
    ASSERT_TRUE(ack);
    all.push_back(*ack);
    EXPECT_EQ(ack->bytes, header_bytes(0, kServerPort, kAllOnes, row.seq, 0, 1));

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    for (const ReceivedDatagram &d : peer.drain(200)) {
        all.push_back(d);
    }
    const std::string out = client.output();
    const auto s = find_summary(out, "connect");
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->result, 0);
    EXPECT_EQ(s->state, ESTABLISHED);
    EXPECT_EQ(s->seq, 0);
    EXPECT_EQ(s->dist, row.expected_dist);
    EXPECT_EQ(s->hist, "0000000000");
    EXPECT_EQ(s->last, 0);
    EXPECT_EQ(count(out, "Bon PDU SYN ACK recu \n"), 1);
    EXPECT_EQ(count_where(all, is_ack), 1);
    EXPECT_EQ(count_where(all, is_syn), 1 + count(out, kResendLine));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(count_where(all, is_ack) + count_where(all, is_syn)));
    EXPECT_EQ(count(out, "État du socket aprés l'établissement de la connection :"), 1);
}

INSTANTIATE_TEST_SUITE_P(SynAckSeq, ConnectHandshake,
                         ::testing::Values(SynAckRow{0, 0}, SynAckRow{256, 0}, SynAckRow{255, -1}, SynAckRow{1, 1}),
                         [](const ::testing::TestParamInfo<SynAckRow> &info) {
                             return "Seq" + std::to_string(info.param.seq);
                         });

// Level 4 with a silent server: after every silent attempt the same SYN
// leaves again and the resend line is printed; connect does not return.
// Once a SYN-ACK comes it still ends with 0.
TEST(Connect, SilentServerGetsTheSameSynAfterEveryAttempt) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_process({}, connect_and_report);

    const auto first = peer.receive_where(is_syn, 5000);
    ASSERT_TRUE(first);
    for (int i = 0; i < 4; ++i) {
        const auto again = peer.receive(5000);
        ASSERT_TRUE(again) << "SYN " << i + 2 << " did not come";
        EXPECT_EQ(again->bytes, first->bytes);
    }
    EXPECT_FALSE(client.wait_exit(0)) << "connect returned without a SYN-ACK";
    EXPECT_GE(count(client.output(), kResendLine), 3);
    EXPECT_FALSE(find_summary(client.output(), "connect"));

    peer.send(syn_ack(0, 0));
    ASSERT_TRUE(peer.receive_where(is_ack, 5000));
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    const auto s = find_summary(client.output(), "connect");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->result, 0);
    EXPECT_EQ(s->state, ESTABLISHED);
}

// A SYN-ACK that comes twice (the passive side repeats it until it has
// the ACK) is answered twice with the same ACK; the open then ends.
TEST(Connect, RepeatedSynAckIsAnsweredWithTheSameAck) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_process({}, connect_and_report);

    ASSERT_TRUE(peer.receive_where(is_syn, 5000));
    peer.send(syn_ack(0, 0));
    peer.send(syn_ack(0, 0));
    const auto ack1 = peer.receive_where(is_ack, 5000);
    const auto ack2 = peer.receive_where(is_ack, 5000);
    ASSERT_TRUE(ack1);
    ASSERT_TRUE(ack2);
    EXPECT_EQ(ack1->bytes, header_bytes(0, kServerPort, kAllOnes, 0, 0, 1));
    EXPECT_EQ(ack2->bytes, ack1->bytes);

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    EXPECT_EQ(count_where(peer.drain(200), is_ack), 0);
    const std::string out = client.output();
    EXPECT_EQ(count(out, "Bon PDU SYN ACK recu \n"), 2);
    const auto s = find_summary(out, "connect");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, ESTABLISHED);
}

struct OtherPduRow {
    const char *name;
    kel_tcp_header h;
    std::string payload;
};

void PrintTo(const OtherPduRow &row, std::ostream *os) {
    *os << row.name;
}

class ConnectOtherPdu : public ::testing::TestWithParam<OtherPduRow> {};

// During the handshake a PDU that is not a SYN-ACK (both flags exactly 1)
// is traced and reported, and neither answered nor taken as a reason to
// send the SYN again; only a silent attempt resends it. The open goes on
// until a real SYN-ACK.
TEST_P(ConnectOtherPdu, IsIgnoredWithoutResendingTheSyn) {
    const OtherPduRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_process({}, connect_and_report);

    std::vector<ReceivedDatagram> all;
    const auto syn = peer.receive_where(is_syn, 5000);
    ASSERT_TRUE(syn);
    all.push_back(*syn);
    peer.send(row.h, row.payload);
    ASSERT_TRUE(client.wait_output("Le pdu recu n'est pas un SYN ACK\n", 5000)) << client.output();
    EXPECT_FALSE(find_summary(client.output(), "connect")) << "the open ended without a SYN-ACK";

    peer.send(syn_ack(0, 0));
    const auto ack = peer.receive_where(is_ack, 5000, &all);
    ASSERT_TRUE(ack);
    all.push_back(*ack);
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    for (const ReceivedDatagram &d : peer.drain(200)) {
        all.push_back(d);
    }
    const std::string out = client.output();
    EXPECT_EQ(count(out, "Le pdu recu n'est pas un SYN ACK\n"), 1);
    EXPECT_EQ(count_where(all, is_syn), 1 + count(out, kResendLine));
    EXPECT_EQ(count_where(all, is_ack), 1) << "only the SYN-ACK is answered";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(count_where(all, is_ack) + count_where(all, is_syn)));
    const auto s = find_summary(out, "connect");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, ESTABLISHED);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, ConnectOtherPdu,
    ::testing::Values(OtherPduRow{"BareAck", header(kServerPort, 0, kAllOnes, 0, 0, 1), ""},
                      OtherPduRow{"SynWithoutAck", header(kServerPort, 0, 0, kAllOnes, 1, 0), ""},
                      OtherPduRow{"SynWithAckFlagTwo", header(kServerPort, 0, 0, 0, 1, 2), ""},
                      OtherPduRow{"Data", header(kServerPort, 0, 0, kAllOnes, 0, 0), std::string("x\n\0", 3)}),
    [](const ::testing::TestParamInfo<OtherPduRow> &info) { return std::string(info.param.name); });

class ConnectBelowLevelFour : public ::testing::TestWithParam<int> {};

// Below level 4 connect sends nothing and starts no wait: the socket is
// ESTABLISHED at once with NoSeqLoc 0; level 3 also resets the loss
// history, levels 1 and 2 leave it as it was.
TEST_P(ConnectBelowLevelFour, IsEstablishedAtOnceWithoutAnyPdu) {
    const int level = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    settings.version = static_cast<signed char>(level);
    Child client = client_process(settings, connect_and_report);

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    EXPECT_TRUE(peer.drain(200).empty());
    const std::string out = client.output();
    const auto s = find_summary(out, "connect");
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->result, 0);
    EXPECT_EQ(s->state, ESTABLISHED);
    EXPECT_EQ(s->seq, 0);
    EXPECT_EQ(s->hist, level >= 3 ? "0000000000" : "1111111111");
    EXPECT_EQ(s->last, level >= 3 ? 0 : 5);
    EXPECT_EQ(count(out, "État du socket aprés l'établissement de la connection :"), 1);
    EXPECT_EQ(count(out, "avant creation thread TAA"), 0);
}

INSTANTIATE_TEST_SUITE_P(Level, ConnectBelowLevelFour, ::testing::Values(1, 2, 3));

// kel_tcp_connect and kel_tcp_send given a negative descriptor or one not
// yet handed out return -1 at once: nothing is sent, the process goes on,
// and no entry changes.
TEST(Descriptor, NegativeOrNotYetHandedOutIsRefusedByConnectAndSend) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_process({}, [](int sock) {
        for (const int d : {-1, sock + 1, 1023, -1000}) {
            std::printf("@refused %d connect=%d send=%d\n", d, kel_tcp_connect(d, server_address()),
                        kel_tcp_send(d, "x\n", 3));
        }
        std::printf("@next entry port=%u\n", static_cast<unsigned>(tab_sockets[sock + 1].dist_addr.port));
        print_summary("after", sock, 0);
        return 0;
    });

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    const std::string out = client.output();
    const auto refused = after_marker(out, "@refused ");
    ASSERT_EQ(refused.size(), 4u) << out;
    for (const std::string &line : refused) {
        EXPECT_NE(line.find("connect=-1 send=-1"), std::string::npos) << line;
    }
    EXPECT_EQ(after_marker(out, "@next entry "), std::vector<std::string>{"port=0"});
    const auto s = find_summary(out, "after");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, IDLE);
    EXPECT_EQ(count(out, "Packet envoye"), 0);
    EXPECT_TRUE(peer.drain(200).empty());
}

}  // namespace
