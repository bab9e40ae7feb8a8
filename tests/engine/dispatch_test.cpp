// The dispatcher of incoming PDUs, the passive open with its SYN-ACK
// resend thread (TESA), and delivery to the application. The server
// endpoint is opened for real; a scripted peer on the client's UDP port
// reads every datagram the server sends back. The loss emulator is off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"

using engine_test::Background;
using engine_test::Clock;
using engine_test::describe;
using engine_test::in_order;
using engine_test::queued_messages;
using engine_test::same_header;
using engine_test::wait_until;
using testing_support::CapturedStdout;
using testing_support::header;
using testing_support::ReceivedDatagram;
using testing_support::ScriptedPeer;

namespace {

constexpr uint16_t kPort = 1234;      // the server socket's KEL-TCP port
constexpr uint16_t kClient = 4321;    // the source port of the peer's PDUs
constexpr uint16_t kKnownPeer = 777;  // the peer port an open entry already holds
constexpr uint16_t kNowhere = 999;    // a port no socket is bound to
const std::string kRule = std::string(34, '-') + "\n";

kel_tcp_header data_pdu(uint32_t seq, uint16_t dport = kPort) {
    return header(kClient, dport, seq, kNoNumber, 0, 0);
}
kel_tcp_header syn_pdu(uint32_t seq = 0, uint8_t ack = 0) {
    return header(kClient, kPort, seq, kNoNumber, 1, ack);
}
kel_tcp_header ack_pdu(uint8_t ack = 1) {
    return header(kClient, kPort, kNoNumber, 0, 0, ack);
}
// What the server sends: the ACK of data `seq` and the SYN-ACK.
kel_tcp_header ack_of(uint32_t seq, uint16_t dport) {
    return header(kPort, dport, kNoNumber, seq, 0, 1);
}
kel_tcp_header syn_ack(uint32_t ack_num) {
    return header(kPort, kClient, 0, ack_num, 1, 1);
}

bool is_syn_ack(const ReceivedDatagram &d) {
    return d.header.syn == 1 && d.header.ack == 1;
}
bool is_data_ack(const ReceivedDatagram &d) {
    return d.header.syn == 0 && d.header.ack == 1;
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        loss_rate = 0;
        timeout = 10 * 1000 * 1000;  // TESA: its first resend, then a long pause
        peer_ = std::make_unique<ScriptedPeer>(kClientUdpPort, kServerUdpPort);
        ASSERT_TRUE(peer_->ok()) << "UDP port 13488 is taken";
    }

    // A server socket bound to `port`, as kel_tcp_bind leaves it.
    static int open_socket(uint16_t port = kPort) {
        CapturedStdout cap;
        const int fd = kel_tcp_socket(SERVER);
        if (fd >= 0) {
            kel_tcp_bind(fd, {"127.0.0.1", 10, port});
        }
        return fd;
    }

    // Runs the dispatcher on one PDU as the reception thread would (the
    // payload in a buffer of its own, the sender "localhost" with the
    // PDU's source port) and returns what it printed.
    static std::string dispatch(const kel_tcp_header &h, const std::string &payload = "") {
        CapturedStdout cap;
        deliver(h, payload);
        return cap.take();
    }
    // The same, printing wherever standard output goes at the moment.
    static void deliver(const kel_tcp_header &h, const std::string &payload = "") {
        std::vector<char> receive_buffer(payload.begin(), payload.end());
        receive_buffer.push_back('\0');
        const kel_tcp_pdu pdu{h, {receive_buffer.data(), int32_t(payload.size())}};
        process_received_PDU(pdu, {"localhost", 10, h.source_port});
    }

    std::unique_ptr<ScriptedPeer> peer_;
};

// ---- One PDU against one socket state ------------------------------------

// The entry before and after, as far as the dispatcher touches it.
struct Entry {
    protocol_state state;
    signed char seq_dist;  // NoSeqDist
    uint16_t dist_port;    // dist_addr.port (the text is "localhost" when set)
};

struct DispatchRow {
    const char *name;
    signed char level;
    Entry before;  // socket 0, bound to kPort, NoSeqLoc 1
    kel_tcp_header in;
    std::string payload;
    int branch;  // 0: level-1 delivery; 1 to 6: the dispatcher's row taken
    std::vector<kel_tcp_header> replies;
    std::vector<std::string> delivered;
    Entry after;                     // a passive open (row 1) also sets NoSeqLoc to 0
    std::vector<std::string> trace;  // in this order, after the PDU's own dump
};

// The line by which each row of the dispatcher shows itself.
const char *const kBranchMarks[7] = {
    nullptr,
    "[KEL-TCP] Appel de la fonction: process_syn_pdu\n",
    "Doublon PDU SYN recu\n",
    "PDU ACK recu \n",
    "PDU data recu \n",
    "PDU data recu (Doublon)\n",
    "PDU inattendu recu :\n",
};

const std::string kEmptyEntryDump = kRule +
                                    "l'état du socket\n"
                                    "Socket File Descriptor: 0\n"
                                    "Socket Protocol State: IDLE\n"
                                    "Socket Address IP: \n"
                                    "Socket Address Port: 0\n";
const std::vector<std::string> kNewData = {
    "PDU data recu \n",        "creation du pdu ACK:\n", "envoi du pdu ACK vers l'adresse :\n",
    "IP Address: localhost\n", "Port: 4321\n",           "data in the buffer\n"};
const std::vector<std::string> kDuplicate = {"PDU data recu (Doublon)\n", "recreation du pdu ACK:\n",
                                             "renvoi du pdu ACK vers l'adresse :\n", "Port: 4321\n"};
const std::vector<std::string> kOpen = {"[KEL-TCP] Appel de la fonction: process_syn_pdu\n",
                                        "Construction du Pdu SYN ACK : \n\n",
                                        "Envoi du PDU SYN ACK à l'adresse:\n",
                                        "IP Address: localhost\n",
                                        "Port: 4321\n",
                                        "avant creation thread TESA\n",
                                        "aprés creation thread TESA\n"};
const std::vector<std::string> kNoSocket = {"socket non trouvé\n", "PDU inattendu recu :\n", kEmptyEntryDump};
std::vector<std::string> unexpected_in(const char *state) {
    return {"PDU inattendu recu :\n", kRule + "l'état du socket\n",
            std::string("Socket Protocol State: ") + state + "\n"};
}

const std::string kClientMessage("bonjour\n\0", 9);
const kel_tcp_header kSynFlagTwo = header(kClient, kPort, 0, kNoNumber, 2, 0);
const kel_tcp_header kDataAckTwo = header(kClient, kPort, 0, kNoNumber, 0, 2);
const kel_tcp_header kSynNowhere = header(kClient, kNowhere, 0, kNoNumber, 1, 0);

// clang-format off
const DispatchRow kDispatchRows[] = {
    // Level 1: every payload is delivered; nothing is looked at or answered.
    {"L1_DataIsDelivered", 1, {WAITING, 0, 0}, data_pdu(0), "hello",
     0, {}, {"hello"}, {WAITING, 0, 0}, {"data in the buffer\n"}},
    {"L1_SynAckForNoSocketIsDelivered", 1, {ESTABLISHED, 0, 0}, header(kClient, kNowhere, 0, 0, 1, 1), "x",
     0, {}, {"x"}, {ESTABLISHED, 0, 0}, {"socket non trouvé\n", "data in the buffer\n"}},
    {"L1_EmptyAckIsAMessageOfSizeZero", 1, {ACCEPTING, 0, 0}, ack_pdu(), "",
     0, {}, {""}, {ACCEPTING, 0, 0}, {"data in the buffer\n"}},

    // Levels 2 and 3: no handshake, so the peer's port is not known (0).
    {"L2_NewDataIsAckedAndDelivered", 2, {ESTABLISHED, 0, 0}, data_pdu(0), "m0",
     4, {ack_of(0, 0)}, {"m0"}, {ESTABLISHED, 1, 0}, kNewData},
    {"L3_NewDataWithSeqOne", 3, {ESTABLISHED, 1, 0}, data_pdu(1), "m1",
     4, {ack_of(1, 0)}, {"m1"}, {ESTABLISHED, 0, 0}, kNewData},
    {"L2_DuplicateIsAckedAgainNotDelivered", 2, {ESTABLISHED, 1, 0}, data_pdu(0), "m0",
     5, {ack_of(0, 0)}, {}, {ESTABLISHED, 1, 0}, kDuplicate},
    {"L3_Seq257IsADuplicateOfOne", 3, {ESTABLISHED, 1, 0}, data_pdu(257), "m",
     5, {ack_of(257, 0)}, {}, {ESTABLISHED, 1, 0}, kDuplicate},
    {"L2_DataBeforeTheAcceptIsUnexpected", 2, {WAITING, 0, 0}, data_pdu(0), "m0",
     6, {}, {}, {WAITING, 0, 0}, unexpected_in("WAITING")},
    {"L2_UnknownPortMeetsAnEmptyIdleEntry", 2, {ESTABLISHED, 0, 0}, data_pdu(0, kNowhere), "m0",
     6, {}, {}, {ESTABLISHED, 0, 0}, kNoSocket},

    // Level 4, ACCEPTING: the SYN-ACK leaves twice (the open's, then TESA's).
    {"L4_SynOnAcceptingOpens", 4, {ACCEPTING, 1, 0}, syn_pdu(0), "",
     1, {syn_ack(0), syn_ack(0)}, {}, {SYN_RECEIVED, 0, kClient}, kOpen},
    {"L4_SynSeq255ExpectsMinusOne", 4, {ACCEPTING, 0, 0}, syn_pdu(255), "",
     1, {syn_ack(4294967295u), syn_ack(4294967295u)}, {}, {SYN_RECEIVED, -1, kClient}, kOpen},
    {"L4_SynSeq256ExpectsZero", 4, {ACCEPTING, 1, 0}, syn_pdu(256), "",
     1, {syn_ack(0), syn_ack(0)}, {}, {SYN_RECEIVED, 0, kClient}, kOpen},
    {"L4_SynWithAckTwoStillOpens", 4, {ACCEPTING, 0, 0}, syn_pdu(0, 2), "",
     1, {syn_ack(0), syn_ack(0)}, {}, {SYN_RECEIVED, 0, kClient}, kOpen},
    {"L4_SynFlagTwoIsNoSyn", 4, {ACCEPTING, 0, 0}, kSynFlagTwo, "",
     6, {}, {}, {ACCEPTING, 0, 0}, unexpected_in("ACCEPTING")},
    {"L4_DataOnAcceptingIsUnexpected", 4, {ACCEPTING, 0, 0}, data_pdu(0), "m0",
     6, {}, {}, {ACCEPTING, 0, 0}, unexpected_in("ACCEPTING")},
    {"L4_SynForNoSocketOpensNothing", 4, {ACCEPTING, 0, 0}, kSynNowhere, "",
     6, {}, {}, {ACCEPTING, 0, 0}, kNoSocket},

    // Level 4, SYN_RECEIVED.
    {"L4_RepeatedSynIsNotAnswered", 4, {SYN_RECEIVED, 0, kClient}, syn_pdu(0), "",
     2, {}, {}, {SYN_RECEIVED, 0, kClient}, {"Doublon PDU SYN recu\n"}},
    {"L4_SynAckIsARepeatedSyn", 4, {SYN_RECEIVED, 0, kClient}, syn_pdu(0, 1), "",
     2, {}, {}, {SYN_RECEIVED, 0, kClient}, {"Doublon PDU SYN recu\n"}},
    {"L4_HandshakeAckEstablishes", 4, {SYN_RECEIVED, 0, kClient}, ack_pdu(), "",
     3, {}, {}, {ESTABLISHED, 0, kClient}, {"PDU ACK recu \n", "Connexion établie\n"}},
    {"L4_DataBeforeTheHandshakeAckIsUnexpected", 4, {SYN_RECEIVED, 0, kClient}, data_pdu(0), "m0",
     6, {}, {}, {SYN_RECEIVED, 0, kClient}, unexpected_in("SYN_RECEIVED")},
    {"L4_AckFlagTwoIsNoAck", 4, {SYN_RECEIVED, 0, kClient}, ack_pdu(2), "",
     6, {}, {}, {SYN_RECEIVED, 0, kClient}, unexpected_in("SYN_RECEIVED")},

    // Level 4, ESTABLISHED: the ACK goes to the peer port the entry holds.
    {"L4_NewDataIsAckedAndDelivered", 4, {ESTABLISHED, 0, kKnownPeer}, data_pdu(0), kClientMessage,
     4, {ack_of(0, kKnownPeer)}, {kClientMessage}, {ESTABLISHED, 1, kKnownPeer}, kNewData},
    {"L4_DuplicateIsAckedAgainNotDelivered", 4, {ESTABLISHED, 1, kKnownPeer}, data_pdu(0), kClientMessage,
     5, {ack_of(0, kKnownPeer)}, {}, {ESTABLISHED, 1, kKnownPeer}, kDuplicate},
    // A SYN (a new client's connect) is never data, whatever its sequence
    // number: neither acknowledged nor delivered, and the bit stays.
    {"L4_SynInSequenceIsUnexpected", 4, {ESTABLISHED, 0, kKnownPeer}, syn_pdu(0), "",
     6, {}, {}, {ESTABLISHED, 0, kKnownPeer}, unexpected_in("ESTABLISHED")},
    {"L4_SynOutOfSequenceIsUnexpected", 4, {ESTABLISHED, 1, kKnownPeer}, syn_pdu(0), "m0",
     6, {}, {}, {ESTABLISHED, 1, kKnownPeer}, unexpected_in("ESTABLISHED")},
    {"L4_DataWithSynFlagTwoIsUnexpected", 4, {ESTABLISHED, 0, kKnownPeer}, kSynFlagTwo, "m0",
     6, {}, {}, {ESTABLISHED, 0, kKnownPeer}, unexpected_in("ESTABLISHED")},
    {"L2_SynIsUnexpected", 2, {ESTABLISHED, 0, 0}, syn_pdu(0), "m0",
     6, {}, {}, {ESTABLISHED, 0, 0}, unexpected_in("ESTABLISHED")},
    {"L4_AckIsUnexpected", 4, {ESTABLISHED, 0, kKnownPeer}, ack_pdu(), "",
     6, {}, {}, {ESTABLISHED, 0, kKnownPeer}, unexpected_in("ESTABLISHED")},
    {"L4_DataWithAckFlagTwoIsUnexpected", 4, {ESTABLISHED, 0, kKnownPeer}, kDataAckTwo, "m0",
     6, {}, {}, {ESTABLISHED, 0, kKnownPeer}, unexpected_in("ESTABLISHED")},

    // Level 4, the other states.
    {"L4_SynOnIdleIsUnexpected", 4, {IDLE, 0, 0}, syn_pdu(0), "",
     6, {}, {}, {IDLE, 0, 0}, unexpected_in("IDLE")},
    {"L4_SynOnWaitingIsUnexpected", 4, {WAITING, 0, 0}, syn_pdu(0), "",
     6, {}, {}, {WAITING, 0, 0}, unexpected_in("WAITING")},
    {"L4_SynOnSynSentIsUnexpected", 4, {SYN_SENT, 0, 0}, syn_pdu(0), "",
     6, {}, {}, {SYN_SENT, 0, 0}, unexpected_in("SYN_SENT")},
    {"L4_DataOnClosedIsUnexpected", 4, {CLOSED, 0, kKnownPeer}, data_pdu(0), "m0",
     6, {}, {}, {CLOSED, 0, kKnownPeer}, unexpected_in("CLOSED")},
    {"L4_DataOnClosingIsUnexpected", 4, {CLOSING, 0, kKnownPeer}, data_pdu(0), "m0",
     6, {}, {}, {CLOSING, 0, kKnownPeer}, unexpected_in("CLOSING")},
};
// clang-format on

// A row shows under its name in test listings.
void PrintTo(const DispatchRow &row, std::ostream *os) {
    *os << row.name;
}

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<DispatchRow> {};

// One PDU reaches socket 0 in a given state at a given level: the row of
// the dispatcher that it takes (and no other), the datagrams sent back,
// the messages delivered, and the state and sequence bits afterwards.
TEST_P(DispatchTable, RowTakenRepliesDeliveryAndStateAfter) {
    const DispatchRow &row = GetParam();
    version = row.level;
    const int fd = open_socket();
    ASSERT_EQ(fd, 0);
    enhanced_socket &es = tab_sockets[fd];
    store_state(es, row.before.state);
    store_seq(es.NoSeqDist, row.before.seq_dist);
    store_seq(es.NoSeqLoc, 1);
    if (row.before.dist_port != 0) {
        store_addr(es.dist_addr, {"localhost", 10, row.before.dist_port});
    }

    const std::string out = dispatch(row.in, row.payload);
    const auto replies = peer_->drain(150);

    EXPECT_TRUE(in_order(out, {std::string(42, '-') + "\npdu reçu\n"}));
    EXPECT_EQ(testing_support::count(out, "socket non trouvé\n"), row.in.dest_port == kPort ? 0 : 1);
    EXPECT_TRUE(in_order(out, row.trace));
    for (int b = 1; b <= 6; ++b) {
        EXPECT_EQ(testing_support::count(out, kBranchMarks[b]), b == row.branch ? 1 : 0) << "row " << b << " mark in:\n"
                                                                                         << out;
    }

    ASSERT_EQ(replies.size(), row.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(same_header(replies[i].header, row.replies[i]))
            << "reply " << i << ": " << describe(replies[i].header) << ", expected " << describe(row.replies[i]);
        EXPECT_EQ(replies[i].bytes.size(), std::size_t(kHeaderSize)) << "a reply carries no payload";
    }
    EXPECT_EQ(queued_messages(), row.delivered);

    EXPECT_EQ(load_state(es), row.after.state);
    EXPECT_EQ(int(load_seq(es.NoSeqDist)), int(row.after.seq_dist));
    EXPECT_EQ(int(load_seq(es.NoSeqLoc)), row.branch == 1 ? 0 : 1);
    const kel_tcp_sock_addr peer = load_addr(es.dist_addr);
    EXPECT_EQ(peer.port, row.after.dist_port);
    if (row.after.dist_port != 0) {
        EXPECT_STREQ(peer.ip_addr, "localhost");
        EXPECT_EQ(peer.ip_addr_size, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, DispatchTable, ::testing::ValuesIn(kDispatchRows),
                         [](const ::testing::TestParamInfo<DispatchRow> &info) { return info.param.name; });

// ---- The expected sequence bit over a connection --------------------------

struct SequenceStep {
    uint32_t seq;
    bool is_new;
    signed char seq_dist_after;
};
struct SequenceRow {
    const char *name;
    uint32_t syn_seq;
    uint32_t syn_ack_ack_num;
    signed char seq_dist;
    std::vector<SequenceStep> steps;
};

// clang-format off
const SequenceRow kSequenceRows[] = {
    // -1 matches 4294967295 only; after it the bit runs 0, 1, 0.
    {"Syn255", 255, 4294967295u, -1,
     {{0, false, -1}, {4294967295u, true, 0}, {0, true, 1}, {1, true, 0}, {1, false, 0}}},
    {"Syn5", 5, 5, 5, {{5, true, 0}, {0, true, 1}, {0, false, 1}}},
    {"Syn254", 254, 4294967294u, -2, {{4294967294u, true, -1}, {4294967295u, true, 0}, {0, true, 1}}},
    {"Syn256", 256, 0, 0, {{256, false, 0}, {0, true, 1}, {1, true, 0}}},
};
// clang-format on

void PrintTo(const SequenceRow &row, std::ostream *os) {
    *os << row.name;
}

class SequenceFromSyn : public Dispatch, public ::testing::WithParamInterface<SequenceRow> {};

// The SYN's low byte, read as a signed number, is the sequence number the
// first new data must carry; each new data PDU then moves the bit to
// (bit + 1) mod 2, drawing any other value back into 0 and 1. Each data
// PDU is acknowledged with its own seq_num; only new ones are delivered.
TEST_P(SequenceFromSyn, SynSetsTheExpectedBitAndNewDataMovesIt) {
    const SequenceRow &row = GetParam();
    const int fd = open_socket();
    ASSERT_EQ(fd, 0);
    enhanced_socket &es = tab_sockets[fd];
    store_state(es, ACCEPTING);

    dispatch(syn_pdu(row.syn_seq));
    const auto first = peer_->receive_where(is_syn_ack, 2000);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(same_header(first->header, syn_ack(row.syn_ack_ack_num))) << describe(first->header);
    EXPECT_EQ(int(load_seq(es.NoSeqDist)), int(row.seq_dist));
    dispatch(ack_pdu());
    ASSERT_EQ(load_state(es), ESTABLISHED);

    std::vector<std::string> expected_delivered;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const SequenceStep &step = row.steps[i];
        const std::string payload = "step" + std::to_string(i);
        const std::string out = dispatch(data_pdu(step.seq), payload);
        EXPECT_EQ(testing_support::count(out, step.is_new ? "PDU data recu \n" : "PDU data recu (Doublon)\n"), 1)
            << "step " << i << " seq " << step.seq;
        const auto ack = peer_->receive_where(is_data_ack, 2000);
        ASSERT_TRUE(ack.has_value()) << "no ACK for step " << i;
        EXPECT_TRUE(same_header(ack->header, ack_of(step.seq, kClient))) << describe(ack->header);
        EXPECT_EQ(int(load_seq(es.NoSeqDist)), int(step.seq_dist_after)) << "step " << i;
        if (step.is_new) {
            expected_delivered.push_back(payload);
        }
        EXPECT_EQ(queued_messages(), expected_delivered) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, SequenceFromSyn, ::testing::ValuesIn(kSequenceRows),
                         [](const ::testing::TestParamInfo<SequenceRow> &info) { return info.param.name; });

// A client started again once the first one has sent its messages opens
// with a SYN whose seq_num is 0. The server socket stays ESTABLISHED and
// takes it for nothing: no reply, no message, and the bit the first client
// left is still the one expected, so its next message is delivered.
TEST_F(Dispatch, SynAfterMessagesDeliversNothingAndKeepsTheExpectedBit) {
    const int fd = open_socket();
    ASSERT_EQ(fd, 0);
    enhanced_socket &es = tab_sockets[fd];
    store_state(es, ACCEPTING);
    dispatch(syn_pdu(0));
    ASSERT_TRUE(peer_->receive_where(is_syn_ack, 2000).has_value());
    dispatch(ack_pdu());
    ASSERT_EQ(load_state(es), ESTABLISHED);
    dispatch(data_pdu(0), std::string("bonjour\n\0", 9));
    dispatch(data_pdu(1), std::string("salut\n\0", 7));
    ASSERT_EQ(int(load_seq(es.NoSeqDist)), 0);
    (void)peer_->drain(150);  // the ACKs, and TESA's SYN-ACK

    const std::string out = dispatch(syn_pdu(0));
    EXPECT_TRUE(in_order(out, unexpected_in("ESTABLISHED"))) << out;
    EXPECT_TRUE(peer_->drain(150).empty()) << "the SYN was answered";
    EXPECT_EQ(int(load_seq(es.NoSeqDist)), 0);
    EXPECT_EQ(load_state(es), ESTABLISHED);

    const std::string next = dispatch(data_pdu(0), std::string("encore\n\0", 8));
    EXPECT_EQ(testing_support::count(next, "PDU data recu \n"), 1) << next;
    const auto ack = peer_->receive_where(is_data_ack, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(same_header(ack->header, ack_of(0, kClient))) << describe(ack->header);
    EXPECT_EQ(queued_messages(), (std::vector<std::string>{std::string("bonjour\n\0", 9), std::string("salut\n\0", 7),
                                                           std::string("encore\n\0", 8)}));
}

// ---- Several sockets, the real reception path, TESA ------------------------

// The lookup takes the lowest index bound to the PDU's port, whatever its
// state: a later socket on the same port never sees a PDU, even once the
// first one is closed.
TEST_F(Dispatch, TwoSocketsOnOnePortLowerIndexWins) {
    const int first = open_socket();
    const int second = open_socket();
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    for (const int fd : {first, second}) {
        store_state(tab_sockets[fd], ESTABLISHED);
    }

    dispatch(data_pdu(0), "to the first");
    const auto ack = peer_->receive_where(is_data_ack, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(int(load_seq(tab_sockets[first].NoSeqDist)), 1);
    EXPECT_EQ(int(load_seq(tab_sockets[second].NoSeqDist)), 0);

    {
        CapturedStdout cap;
        ASSERT_EQ(kel_tcp_close(first), 0);
    }
    const std::string out = dispatch(data_pdu(1), "to nobody");
    EXPECT_TRUE(
        in_order(out, {"PDU inattendu recu :\n", "Socket File Descriptor: -1\nSocket Protocol State: CLOSED\n"}));
    EXPECT_TRUE(peer_->drain(150).empty());
    EXPECT_EQ(int(load_seq(tab_sockets[second].NoSeqDist)), 0);
    EXPECT_EQ(load_state(tab_sockets[second]), ESTABLISHED);
    EXPECT_EQ(queued_messages(), std::vector<std::string>{"to the first"});
}

// The passive open through the endpoint: the reception thread answers a
// SYN with SYN-ACKs, ignores the repeated SYN, and the handshake's ACK
// releases the waiting accept exactly once; a later ACK is unexpected and
// releases nothing. TESA then ends, and data flows to kel_tcp_recv.
TEST_F(Dispatch, PassiveOpenThroughTheEndpointReleasesTheAcceptOnce) {
    version = 4;  // the handshake, whatever the build's level
    timeout = 20 * 1000;
    CapturedStdout cap;
    const int fd = open_socket();
    ASSERT_EQ(fd, 0);
    Background accept([fd]() {
        kel_tcp_sock_addr peer{};
        return kel_tcp_accept(fd, &peer);
    });
    ASSERT_TRUE(wait_until([fd]() { return load_state(tab_sockets[fd]) == ACCEPTING; }, 2000));

    peer_->send(syn_pdu(0));
    const auto answer = peer_->receive_where(is_syn_ack, 2000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(same_header(answer->header, syn_ack(0))) << describe(answer->header);

    peer_->send(syn_pdu(0));
    ASSERT_TRUE(wait_until([&cap]() { return cap.peek().find("Doublon PDU SYN recu\n") != std::string::npos; }, 2000));
    EXPECT_FALSE(accept.returned()) << "accept returned before the handshake's ACK";

    peer_->send(ack_pdu());
    const auto result = accept.wait(2000);
    ASSERT_TRUE(result.has_value()) << "the ACK did not release the accept";
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(load_state(tab_sockets[fd]), ESTABLISHED);
    EXPECT_EQ(load_addr(tab_sockets[fd].dist_addr).port, kClient);

    peer_->send(ack_pdu());  // as the client answers a late SYN-ACK
    ASSERT_TRUE(wait_until([&cap]() { return cap.peek().find("PDU inattendu recu :\n") != std::string::npos; }, 2000));
    ASSERT_TRUE(wait_until([&cap]() { return cap.peek().find("!Destruction du TESA!") != std::string::npos; }, 2000));

    (void)peer_->drain(50);  // the SYN-ACKs sent before ESTABLISHED
    peer_->send(data_pdu(0), "bonjour");
    const auto ack = peer_->receive_where(is_data_ack, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(same_header(ack->header, ack_of(0, kClient))) << describe(ack->header);
    char buf[32] = {};
    Background recv([fd, &buf]() { return kel_tcp_recv(fd, buf, sizeof buf); });
    const auto got = recv.wait(2000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    EXPECT_EQ(std::string(buf, 7), "bonjour");

    const std::string out = cap.take();
    EXPECT_EQ(testing_support::count(out, "PDU ACK recu \n"), 1);
    EXPECT_EQ(testing_support::count(out, "Connexion établie\n"), 1);
    EXPECT_EQ(testing_support::count(out, "État du socket aprés la connection :\n"), 1);
    EXPECT_EQ(testing_support::count(out, "!Destruction du TESA!"), 1);
}

class TesaAtDebug : public Dispatch, public ::testing::WithParamInterface<int> {};

// TESA sends the SYN-ACK again every `timeout` µs while the socket is
// SYN_RECEIVED - right after the open's own, then at a steady period, not a
// growing one - pauses (neither sending nor ending) in any other state but
// ESTABLISHED, and at its first check after ESTABLISHED prints
// "!Destruction du TESA!" and sends no more. Its start line, its resend
// line and its dumps print only when debug is on; the address dump's
// first rule, its end and the lines around its creation always print.
TEST_P(TesaAtDebug, RepeatsTheSynAckAtASteadyPeriodUntilEstablished) {
    debug = static_cast<char>(GetParam());
    constexpr int kPeriodMs = 20;
    constexpr int kTimedResends = 10;
    timeout = kPeriodMs * 1000;
    const int fd = open_socket();
    enhanced_socket &es = tab_sockets[fd];
    store_state(es, ACCEPTING);
    CapturedStdout cap;
    deliver(syn_pdu(0));

    // The open's SYN-ACK and TESA's first leave together; then one per period.
    for (int n = 0; n < 2; ++n) {
        const auto d = peer_->receive(2000);
        ASSERT_TRUE(d.has_value()) << "only " << n << " SYN-ACKs";
        EXPECT_TRUE(same_header(d->header, syn_ack(0))) << describe(d->header);
    }
    const auto first_resend = Clock::now();
    for (int n = 0; n < kTimedResends; ++n) {
        const auto d = peer_->receive(2000);
        ASSERT_TRUE(d.has_value()) << "only " << n << " resends";
        EXPECT_TRUE(same_header(d->header, syn_ack(0))) << describe(d->header);
    }
    const auto resends_took = Clock::now() - first_resend;
    EXPECT_GE(resends_took, std::chrono::milliseconds((kTimedResends - 1) * kPeriodMs));
    EXPECT_LT(resends_took, std::chrono::milliseconds(kTimedResends * kPeriodMs + 500)) << "the period grows";

    // A resend decided before the change may still leave: let it, then
    // take everything queued so far.
    store_state(es, WAITING);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriodMs));
    (void)peer_->drain(0);
    EXPECT_FALSE(peer_->receive(200).has_value()) << "TESA went on sending while WAITING";
    EXPECT_EQ(testing_support::count(cap.peek(), "!Destruction du TESA!"), 0);
    store_state(es, SYN_RECEIVED);
    ASSERT_TRUE(peer_->receive_where(is_syn_ack, 2000).has_value()) << "TESA did not resume";

    // The trace as the threads write it: each puts or printf is one whole
    // line, but lines of two threads can interleave. Up to the ACK, TESA's
    // blocks are whole but for the one line that this thread writes once
    // TESA runs, "aprés creation thread TESA", which may land inside the
    // first of them. TESA is paused again while the trace so far is read,
    // so that no dump of its is cut there.
    store_state(es, WAITING);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriodMs));
    (void)peer_->drain(0);
    const std::string before_ack = cap.peek();
    store_state(es, SYN_RECEIVED);
    deliver(ack_pdu());
    ASSERT_EQ(load_state(es), ESTABLISHED);
    // TESA prints its end after its last send: all it sent is queued by now.
    ASSERT_TRUE(wait_until([&cap]() { return cap.peek().find("!Destruction du TESA!") != std::string::npos; }, 2000));
    (void)peer_->drain(0);
    EXPECT_FALSE(peer_->receive(200).has_value()) << "SYN-ACKs after the end of TESA";

    const std::string out = cap.take();
    ASSERT_EQ(out.compare(0, before_ack.size(), before_ack), 0);
    const int on = debug != 0 ? 1 : 0;
    EXPECT_EQ(testing_support::count(out, "avant creation thread TESA\n"), 1);
    EXPECT_EQ(testing_support::count(out, "aprés creation thread TESA\n"), 1);
    EXPECT_EQ(testing_support::count(out, "début du TESA : thread d'envoi de SYN ACK'\n"), on);
    const int resends = testing_support::count(out, "TESA: je renvoie le Syn ack\n");
    // TESA's blocks before the ACK, with this thread's one line taken out.
    std::string tesa_before_ack = before_ack;
    const std::string created = "aprés creation thread TESA\n";
    const std::size_t created_at = tesa_before_ack.find(created);
    ASSERT_NE(created_at, std::string::npos);
    tesa_before_ack.erase(created_at, created.size());
    // After it, the dispatcher's lines for the ACK may meet a dump that TESA
    // began just before the state changed: that dump's lines are counted
    // one by one.
    const std::string after_ack = out.substr(before_ack.size());
    const int dumps = testing_support::count(tesa_before_ack, "renvoi du pdu syn ack\nACK Flag: 1\n") +
                      testing_support::count(after_ack, "renvoi du pdu syn ack\n");
    const int addresses =
        testing_support::count(tesa_before_ack, kRule + "a l'adresse\nIP Address: localhost\nPort: 4321\n") +
        testing_support::count(after_ack, "a l'adresse\n");
    if (on) {
        EXPECT_GE(resends, 1 + kTimedResends + 1);
        EXPECT_EQ(dumps, resends);
        EXPECT_EQ(addresses, resends);
    } else {
        EXPECT_EQ(resends, 0);
        EXPECT_EQ(dumps, 0);
        EXPECT_EQ(addresses, 0);
        EXPECT_EQ(testing_support::count(out, "a l'adresse"), 0);
        EXPECT_GE(testing_support::count(out, kRule), 1 + kTimedResends + 1) << "the address dumps' rules";
    }
    EXPECT_EQ(testing_support::count(out, "!Destruction du TESA!"), 1);
    const std::size_t end = out.find("!Destruction du TESA!");
    EXPECT_EQ(out.find("TESA: je renvoie le Syn ack\n", end), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, TesaAtDebug, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Debug" + std::to_string(info.param);
                         });

}  // namespace

// Each trace line is written whole, even while another thread prints: the
// receive's call banner, printed thousands of times while the reception
// thread prints a line for every datagram of a flood, is never cut by one
// of its lines.
TEST_F(Dispatch, CallBannerIsNeverSplitByTheReceptionThreadsLines) {
    version = 2;
    const int fd = open_socket();
    ASSERT_EQ(fd, 0);
    constexpr int kCalls = 20000;
    for (int i = 0; i < kCalls; ++i) {
        app_buffer_put({const_cast<char *>("m"), 1});
    }
    CapturedStdout cap;
    std::atomic<bool> flooding{true};
    std::thread flood([this, &flooding]() {
        // Too short for a header: each one prints the reception thread's
        // four lines and nothing else.
        while (flooding.load()) {
            peer_->send_bytes({1, 2, 3});
        }
    });
    ASSERT_TRUE(wait_until([&cap]() { return cap.peek().find("Error in recv\n") != std::string::npos; }, 2000));
    char buf[4];
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(kel_tcp_recv(fd, buf, sizeof buf), 1);
    }
    flooding.store(false);
    flood.join();
    const std::string out = cap.take();
    EXPECT_GT(testing_support::count(out, "Error in recv\n"), 0) << "the reception thread printed nothing meanwhile";
    EXPECT_EQ(testing_support::count(out, "[KEL-TCP] Appel de la fonction: kel_tcp_recv\n"), kCalls);
}
