// The sender, against a scripted fake server on the server's UDP port:
// each level, retransmission, the PDUs that are not the awaited ACK, the
// loss history at work, the messages it refuses and the fatal state test.
// The wait threads' reclaiming is in wait_attempt_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "keltcp_engine.h"
#include "sender_support.h"

namespace {

using namespace sender_support;
using testing_support::count;
using testing_support::header;

constexpr const char *kResendLine = "Pas de pdu recu, envoi d'un doublon\n";
constexpr const char *kRightAck = "le bon Ack a été reçu\n";
constexpr const char *kAccepted = "===========Perte Acceptée============\n";
constexpr const char *kRefused = "============Perte inacceptable=============\n";

// A message as the text client passes it: the text and its NUL.
std::string msg(const std::string &text) {
    return text + std::string(1, '\0');
}

void set_history(int sock, const std::string &slots, signed char last) {
    for (int i = 0; i < 10; ++i) {
        tab_sockets[sock].buffer.table[i] = static_cast<signed char>(slots[i] - '0');
    }
    tab_sockets[sock].buffer.last_index = last;
}

// Sends each message in turn and reports the entry after each, as
// "@summary send<i> ...".
int send_messages(int sock, const std::vector<std::string> &msgs) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const int r = kel_tcp_send(sock, msgs[i].data(), static_cast<int>(msgs[i].size()));
        print_summary("send" + std::to_string(i), sock, r);
    }
    return 0;
}

std::vector<uint8_t> data_bytes(uint32_t seq, const std::string &payload) {
    return with_payload(header_bytes(0, kServerPort, seq, kAllOnes, 0, 0), payload);
}

std::function<bool(const ReceivedDatagram &)> data_of(const std::string &payload) {
    return [payload](const ReceivedDatagram &d) { return is_data(d) && d.payload == payload; };
}

int copies_of(const std::vector<ReceivedDatagram> &all, const std::string &payload) {
    int n = 0;
    for (const ReceivedDatagram &d : all) {
        n += data_of(payload)(d) ? 1 : 0;
    }
    return n;
}

// The part of the client's trace that belongs to send number i: from the
// summary of the previous send (or the start) to its own summary.
std::string segment_of_send(const std::string &out, int i) {
    const std::size_t begin = i == 0 ? 0 : out.find("@summary send" + std::to_string(i - 1) + " ");
    const std::size_t end = out.find("@summary send" + std::to_string(i) + " ");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return "";
    }
    return out.substr(begin, end - begin);
}

void collect(std::vector<ReceivedDatagram> &all, const std::vector<ReceivedDatagram> &more) {
    all.insert(all.end(), more.begin(), more.end());
}

// Level 1: each message leaves once, with seq_num 0 every time, and the
// call returns the payload size without waiting for anything; state,
// NoSeqLoc and loss history stay as they were.
TEST(Send, LevelOneSendsEachMessageOnceWithoutWaiting) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::vector<std::string> msgs = {msg("un\n"), msg("deux\n")};
    ClientSettings settings;
    settings.version = 1;
    Child client = client_process(settings, [msgs](int sock) {
        set_history(sock, "1010101010", 3);
        kel_tcp_connect(sock, server_address());
        return send_messages(sock, msgs);
    });

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    const auto all = peer.drain(200);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].bytes, data_bytes(0, msgs[0]));
    EXPECT_EQ(all[1].bytes, data_bytes(0, msgs[1]));
    const std::string out = client.output();
    for (int i = 0; i < 2; ++i) {
        const auto s = find_summary(out, "send" + std::to_string(i));
        ASSERT_TRUE(s) << out;
        EXPECT_EQ(s->result, static_cast<int>(msgs[i].size()));
        EXPECT_EQ(s->state, ESTABLISHED);
        EXPECT_EQ(s->seq, 0);
        EXPECT_EQ(s->hist, "1010101010");
        EXPECT_EQ(s->last, 3);
    }
    EXPECT_EQ(count(out, "Packet envoye\n"), 2);
    EXPECT_EQ(count(out, "avant creation thread TAA"), 0);
}

// Level 2: after every silent attempt the same data PDU leaves again,
// unchanged, until the ACK carrying its sequence bit comes; then the bit
// flips. No loss is ever given up at this level, even with a loss
// history full of ones, and nothing is recorded in it.
TEST(Send, LevelTwoResendsTheSamePduUntilAcknowledged) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::vector<std::string> msgs = {msg("bonjour\n"), msg("salut\n")};
    ClientSettings settings;
    settings.version = 2;
    Child client = client_process(settings, [msgs](int sock) {
        set_history(sock, "1111111111", 2);
        kel_tcp_connect(sock, server_address());
        return send_messages(sock, msgs);
    });

    std::vector<ReceivedDatagram> all;
    for (int copy = 0; copy < 3; ++copy) {
        const auto d = peer.receive_where(is_data, 5000);
        ASSERT_TRUE(d) << "copy " << copy + 1;
        all.push_back(*d);
        EXPECT_EQ(d->bytes, data_bytes(0, msgs[0])) << "copy " << copy + 1;
    }
    peer.send(data_ack(0));
    const auto second = peer.receive_where(data_of(msgs[1]), 5000, &all);
    ASSERT_TRUE(second);
    all.push_back(*second);
    EXPECT_EQ(second->bytes, data_bytes(1, msgs[1]));
    peer.send(data_ack(1));

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    collect(all, peer.drain(200));
    const std::string out = client.output();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto s = find_summary(out, "send" + std::to_string(i));
        ASSERT_TRUE(s) << out;
        EXPECT_EQ(s->result, static_cast<int>(msgs[i].size()));
        EXPECT_EQ(s->state, ESTABLISHED);
        EXPECT_EQ(s->seq, i == 0 ? 1 : 0);
        EXPECT_EQ(s->hist, "1111111111");
        EXPECT_EQ(s->last, 2);
        EXPECT_EQ(copies_of(all, msgs[i]), 1 + count(segment_of_send(out, i), kResendLine));
    }
    EXPECT_GE(count(segment_of_send(out, 0), kResendLine), 2);
    EXPECT_EQ(count(out, kRightAck), 2);
    EXPECT_EQ(count(out, "Perte"), 0);
}

struct OtherPduRow {
    const char *name;
    kel_tcp_header h;
    std::string payload;
};
void PrintTo(const OtherPduRow &row, std::ostream *os) {
    *os << row.name;
}

class SendOtherPdu : public ::testing::TestWithParam<OtherPduRow> {};

// While the second message (sequence bit 1) waits, a PDU that is neither
// the right ACK nor a SYN-ACK - a late ACK of the first message, an ACK
// flag of 2, a wrong ack_num, data from the peer - prints "mauvais pdu
// reçu", is not answered, does not end the send and does not make the
// data leave again: the next attempt just starts.
TEST_P(SendOtherPdu, IsReportedAndNeitherEndsTheSendNorResendsTheData) {
    const OtherPduRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::vector<std::string> msgs = {msg("premier\n"), msg("second\n")};
    ClientSettings settings;
    settings.version = 2;
    Child client = client_process(settings, [msgs](int sock) {
        kel_tcp_connect(sock, server_address());
        return send_messages(sock, msgs);
    });

    std::vector<ReceivedDatagram> all;
    const auto first = peer.receive_where(data_of(msgs[0]), 5000);
    ASSERT_TRUE(first);
    all.push_back(*first);
    peer.send(data_ack(0));
    const auto second = peer.receive_where(data_of(msgs[1]), 5000, &all);
    ASSERT_TRUE(second);
    all.push_back(*second);
    peer.send(row.h, row.payload);
    ASSERT_TRUE(client.wait_output("mauvais pdu reçu\n", 5000)) << client.output();
    EXPECT_FALSE(find_summary(client.output(), "send1")) << "taken for the acknowledgement";
    peer.send(data_ack(1));

    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    collect(all, peer.drain(200));
    const std::string out = client.output();
    const auto s = find_summary(out, "send1");
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->result, static_cast<int>(msgs[1].size()));
    EXPECT_EQ(s->state, ESTABLISHED);
    EXPECT_EQ(s->seq, 0);
    EXPECT_EQ(count(out, "mauvais pdu reçu\n"), 1);
    EXPECT_EQ(copies_of(all, msgs[1]), 1 + count(segment_of_send(out, 1), kResendLine));
    // Between the report and the next attempt nothing leaves.
    const std::size_t at = out.find("mauvais pdu reçu\n");
    const std::string until_next = out.substr(at, out.find("avant creation thread TAA", at) - at);
    EXPECT_EQ(count(until_next, "Packet envoye"), 0);
    EXPECT_EQ(count(until_next, kResendLine), 0);
    for (const ReceivedDatagram &d : all) {
        EXPECT_TRUE(is_data(d)) << "the client answered something";
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhileWaiting, SendOtherPdu,
    ::testing::Values(OtherPduRow{"LateAckOfThePreviousMessage", data_ack(0), ""},
                      OtherPduRow{"AckFlagTwo", header(kServerPort, 0, kAllOnes, 1, 0, 2), ""},
                      OtherPduRow{"AckNumberedAllOnes", data_ack(kAllOnes), ""},
                      OtherPduRow{"DataFromThePeer", header(kServerPort, 0, 1, kAllOnes, 0, 0), "z"}),
    [](const ::testing::TestParamInfo<OtherPduRow> &info) { return std::string(info.param.name); });

struct SynAckRow {
    const char *name;
    int seq_bit;  // NoSeqLoc of the message that waits
    uint32_t synack_seq;
    uint32_t synack_ack_num;
};
void PrintTo(const SynAckRow &row, std::ostream *os) {
    *os << row.name;
}

class SendRepeatedSynAck : public ::testing::TestWithParam<SynAckRow> {};

// Level 4: a SYN-ACK that reaches the sender while a message waits is the
// passive side repeating itself (the handshake's ACK was lost). It is
// answered with an ACK (seq_num all ones, ack_num the SYN-ACK's seq_num)
// and never taken for the data's acknowledgement, even when its ack_num
// equals the message's sequence bit; the data does not leave again for
// it, and the send goes on waiting for the real ACK.
TEST_P(SendRepeatedSynAck, IsAnsweredAndNotTakenForTheAck) {
    const SynAckRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::vector<std::string> msgs = {msg("alpha\n"), msg("beta\n")};
    const int under_test = row.seq_bit;  // message 0 waits with bit 0, message 1 with bit 1
    Child client = client_process({}, [msgs](int sock) {
        kel_tcp_connect(sock, server_address());
        return send_messages(sock, msgs);
    });

    ASSERT_TRUE(accept_handshake(peer)) << client.output();
    std::vector<ReceivedDatagram> all;
    if (under_test == 1) {
        ASSERT_TRUE(peer.receive_where(data_of(msgs[0]), 5000, &all));
        peer.send(data_ack(0));
    }
    const auto waiting = peer.receive_where(data_of(msgs[under_test]), 5000, &all);
    ASSERT_TRUE(waiting);
    all.push_back(*waiting);
    EXPECT_EQ(waiting->bytes, data_bytes(static_cast<uint32_t>(row.seq_bit), msgs[under_test]));

    peer.send(syn_ack(row.synack_seq, row.synack_ack_num));
    const auto ack = peer.receive_where(is_ack, 5000, &all);
    ASSERT_TRUE(ack) << "the repeated SYN-ACK was not answered\n" << client.output();
    all.push_back(*ack);
    EXPECT_EQ(ack->bytes, header_bytes(0, kServerPort, kAllOnes, row.synack_seq, 0, 1));
    EXPECT_FALSE(find_summary(client.output(), "send" + std::to_string(under_test)))
        << "the SYN-ACK was taken for the acknowledgement";
    peer.send(data_ack(static_cast<uint32_t>(row.seq_bit)));

    if (under_test == 0) {
        // The second message still has to go through.
        ASSERT_TRUE(peer.receive_where(data_of(msgs[1]), 5000, &all));
        peer.send(data_ack(1));
    }
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    collect(all, peer.drain(200));
    const std::string out = client.output();
    const auto s = find_summary(out, "send" + std::to_string(under_test));
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->result, static_cast<int>(msgs[under_test].size()));
    EXPECT_EQ(s->state, ESTABLISHED);
    EXPECT_EQ(s->seq, 1 - row.seq_bit);
    EXPECT_EQ(count(out, "PDU SYN ACK recu a nouveau (Doublon) \n"), 1);
    EXPECT_EQ(copies_of(all, msgs[under_test]), 1 + count(segment_of_send(out, under_test), kResendLine));
    int acks = 0;
    for (const ReceivedDatagram &d : all) {
        acks += is_ack(d) ? 1 : 0;
    }
    EXPECT_EQ(acks, 1);
}

INSTANTIATE_TEST_SUITE_P(WhileWaiting, SendRepeatedSynAck,
                         ::testing::Values(SynAckRow{"BitZeroAckNumZero", 0, 0, 0},
                                           SynAckRow{"BitOneAckNumZero", 1, 0, 0},
                                           SynAckRow{"BitOneAckNumOne", 1, 0, 1},
                                           SynAckRow{"SeqNumCopiedIntoTheAck", 0, 7, 0}),
                         [](const ::testing::TestParamInfo<SynAckRow> &info) { return std::string(info.param.name); });

struct HistoryRow {
    const char *name;
    std::string slots;
    signed char last;
    bool accepted;
    std::string slots_after;
    signed char last_after;
};
void PrintTo(const HistoryRow &row, std::ostream *os) {
    *os << row.name;
}

class SendLossHistory : public ::testing::TestWithParam<HistoryRow> {};

// Level 3, first transmission lost: with eight acknowledged messages of
// ten the loss is accepted at once - 0 recorded after the last slot
// written, the call returns the payload size, NoSeqLoc stays; with seven
// the loss is refused and the same PDU leaves again until acknowledged,
// and the 1 is recorded.
TEST_P(SendLossHistory, DecidesBetweenGivingUpAndResending) {
    const HistoryRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::string m = msg("perdu?\n");
    ClientSettings settings;
    settings.version = 3;
    Child client = client_process(settings, [row, m](int sock) {
        kel_tcp_connect(sock, server_address());
        set_history(sock, row.slots, row.last);
        return send_messages(sock, {m});
    });

    std::vector<ReceivedDatagram> all;
    const auto first = peer.receive_where(is_data, 5000);
    ASSERT_TRUE(first);
    all.push_back(*first);
    EXPECT_EQ(first->bytes, data_bytes(0, m));
    if (!row.accepted) {
        const auto again = peer.receive_where(is_data, 5000);
        ASSERT_TRUE(again) << client.output();
        all.push_back(*again);
        EXPECT_EQ(again->bytes, first->bytes);
        peer.send(data_ack(0));
    }
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    collect(all, peer.drain(200));

    const std::string out = client.output();
    const auto s = find_summary(out, "send0");
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->result, static_cast<int>(m.size()));
    EXPECT_EQ(s->state, ESTABLISHED);
    EXPECT_EQ(s->seq, row.accepted ? 0 : 1);
    EXPECT_EQ(s->hist, row.slots_after);
    EXPECT_EQ(s->last, row.last_after);
    if (row.accepted) {
        EXPECT_EQ(all.size(), 1u);
        EXPECT_EQ(count(out, kAccepted), 1);
        EXPECT_EQ(count(out, kRefused), 0);
        EXPECT_EQ(count(out, kResendLine), 0);
    } else {
        EXPECT_EQ(count(out, kAccepted), 0);
        EXPECT_GE(count(out, kRefused), 1);
        EXPECT_EQ(count(out, kRefused), count(out, kResendLine));
        EXPECT_LT(out.find(kRefused), out.find(kResendLine));
        EXPECT_EQ(static_cast<int>(all.size()), 1 + count(out, kResendLine));
    }
}

INSTANTIATE_TEST_SUITE_P(Level3, SendLossHistory,
                         ::testing::Values(HistoryRow{"EightOfTenAcknowledged", "1111111100", 3, true, "1111011100", 4},
                                           HistoryRow{"SevenOfTenAcknowledged", "1111111000", 6, false, "1111111100",
                                                      7}),
                         [](const ::testing::TestParamInfo<HistoryRow> &info) { return std::string(info.param.name); });

// Level 4, every first transmission lost: after the connection's reset
// the first eight messages are sent until acknowledged, whatever the
// losses; the ninth is the first that can be given up, and it is given
// up at its first silent attempt.
TEST(Send, FirstEightMessagesOfAConnectionAreSentUntilAcknowledged) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    std::vector<std::string> msgs;
    for (int i = 0; i < 9; ++i) {
        msgs.push_back(msg("ligne " + std::to_string(i) + "\n"));
    }
    Child client = client_process({}, [msgs](int sock) {
        kel_tcp_connect(sock, server_address());
        return send_messages(sock, msgs);
    });

    ASSERT_TRUE(accept_handshake(peer)) << client.output();
    std::vector<ReceivedDatagram> all;
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto lost = peer.receive_where(data_of(msgs[i]), 5000, &all);
        ASSERT_TRUE(lost);
        all.push_back(*lost);
        if (i == 8) {
            break;
        }
        const auto again = peer.receive_where(data_of(msgs[i]), 5000, &all);
        ASSERT_TRUE(again) << client.output();
        all.push_back(*again);
        EXPECT_EQ(again->bytes, data_bytes(static_cast<uint32_t>(i % 2), msgs[i]));
        peer.send(data_ack(static_cast<uint32_t>(i % 2)));
    }
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    collect(all, peer.drain(200));

    const std::string out = client.output();
    EXPECT_EQ(count(out, kRightAck), 8);
    EXPECT_EQ(count(out, kAccepted), 1);
    EXPECT_GE(count(out, kRefused), 8);
    EXPECT_EQ(count(segment_of_send(out, 8), kAccepted), 1);
    EXPECT_EQ(copies_of(all, msgs[8]), 1);
    const auto eighth = find_summary(out, "send7");
    ASSERT_TRUE(eighth) << out;
    EXPECT_EQ(eighth->hist, "0111111110");
    EXPECT_EQ(eighth->last, 8);
    const auto ninth = find_summary(out, "send8");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->result, static_cast<int>(msgs[8].size()));
    EXPECT_EQ(ninth->state, ESTABLISHED);
    EXPECT_EQ(ninth->seq, 0) << "an accepted loss leaves the sequence bit as it was";
    EXPECT_EQ(ninth->hist, "0111111110");
    EXPECT_EQ(ninth->last, 9);
}

// After its state test, the sender refuses what cannot arrive whole - a
// negative size, null data with a size above 0, more than 1485 bytes -
// with -1, sending nothing and leaving the socket as it was. 1485 bytes,
// and an empty message, still go.
TEST(Send, RefusesAMessageThatCannotArriveWhole) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::string largest(1485, 'L');
    ClientSettings settings;
    settings.version = 3;
    Child client = client_process(settings, [largest](int sock) {
        kel_tcp_connect(sock, server_address());
        const std::string too_long(1486, 'T');
        print_summary("negative", sock, kel_tcp_send(sock, "abc", -1));
        print_summary("null", sock, kel_tcp_send(sock, nullptr, 5));
        print_summary("too-long", sock, kel_tcp_send(sock, too_long.data(), 1486));
        print_summary("largest", sock, kel_tcp_send(sock, largest.data(), 1485));
        print_summary("empty", sock, kel_tcp_send(sock, nullptr, 0));
        return 0;
    });

    const auto first = peer.receive(5000);
    ASSERT_TRUE(first) << client.output();
    EXPECT_EQ(first->bytes, data_bytes(0, largest)) << "something left before the largest message";
    EXPECT_EQ(first->bytes.size(), 1500u);
    peer.send(data_ack(0));
    const auto empty = peer.receive_where([](const ReceivedDatagram &d) { return d.bytes.size() == 15; }, 5000);
    ASSERT_TRUE(empty) << client.output();
    EXPECT_EQ(empty->bytes, data_bytes(1, ""));
    peer.send(data_ack(1));
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();

    const std::string out = client.output();
    for (const char *tag : {"negative", "null", "too-long"}) {
        SCOPED_TRACE(tag);
        const auto s = find_summary(out, tag);
        ASSERT_TRUE(s) << out;
        EXPECT_EQ(s->result, -1);
        EXPECT_EQ(s->state, ESTABLISHED);
        EXPECT_EQ(s->seq, 0);
        EXPECT_EQ(s->hist, "0000000000");
        EXPECT_EQ(s->last, 0);
    }
    const auto largest_sent = find_summary(out, "largest");
    ASSERT_TRUE(largest_sent);
    EXPECT_EQ(largest_sent->result, 1485);
    const auto empty_sent = find_summary(out, "empty");
    ASSERT_TRUE(empty_sent);
    EXPECT_EQ(empty_sent->result, 0);
    EXPECT_EQ(empty_sent->seq, 0);
    EXPECT_EQ(count(out, "Packet envoye\n"), 2);
}

// A send whose datagram the system refuses - the UDP send fails, here
// because the endpoint's descriptor no longer holds a socket - returns -1:
// at level 1, where the message is sent once, and at level 3, where its
// loss is given up at the first silent attempt.
TEST(Send, ASendThatTheSystemRefusesReturnsMinusOne) {
    for (const signed char level : {1, 3}) {
        SCOPED_TRACE("level " + std::to_string(level));
        ClientSettings settings;
        settings.version = level;
        settings.timeout_us = 5000;
        Child client = client_process(settings, [](int sock) {
            kel_tcp_connect(sock, server_address());
            set_history(sock, "1111111110", 9);
            const int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd < 0 || dup2(null_fd, sys_socket) != sys_socket) {
                return 91;
            }
            const std::string m = msg("perdu\n");
            print_summary("refused", sock, kel_tcp_send(sock, m.data(), static_cast<int>(m.size())));
            return 0;
        });
        ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
        const auto s = find_summary(client.output(), "refused");
        ASSERT_TRUE(s) << client.output();
        EXPECT_EQ(s->result, -1);
        EXPECT_EQ(s->state, ESTABLISHED);
    }
}

const std::string kLongRule = std::string(42, '-') + "\n";
const std::string kRule = std::string(34, '-') + "\n";

// The dump of a PDU without payload from the client (port 0) to the server.
std::string client_pdu_dump(const char *prefix, int syn, int ack, uint32_t seq, uint32_t ack_num) {
    return kLongRule + prefix + "\nACK Flag: " + std::to_string(ack) +
           "\nFIN Flag: 0\nSYN Flag: " + std::to_string(syn) +
           "\nSource Port: 0\nDestination Port: 1234\nSequence Number: " + std::to_string(seq) +
           "\nAcknowledgment Number: " + std::to_string(ack_num) + "\nPayload Size: 0\nPayload Data is NULL\n" + kRule;
}
std::string server_pdu_dump(int syn, int ack, uint32_t seq, uint32_t ack_num) {
    return kLongRule + "pdu reçu :\nACK Flag: " + std::to_string(ack) +
           "\nFIN Flag: 0\nSYN Flag: " + std::to_string(syn) +
           "\nSource Port: 1234\nDestination Port: 0\nSequence Number: " + std::to_string(seq) +
           "\nAcknowledgment Number: " + std::to_string(ack_num) + "\nPayload Size: 0\nPayload Data is NULL\n" + kRule;
}
std::string address_dump(const char *prefix) {
    return kRule + prefix + "\nIP Address: 127.0.0.1\nPort: 1234\n" + kRule;
}
// The dump of the client's entry once connected, at level 4, with the
// loss history of the reset.
std::string entry_dump(const char *prefix, int seq) {
    return kRule + prefix +
           "\nSocket File Descriptor: 0\nSocket Protocol State: ESTABLISHED\nSocket Address IP: \n"
           "Socket Address Port: 0\nRemote Address IP: 127.0.0.1\nRemote Address Port: 1234\n"
           "Local Sequence Number: " +
           std::to_string(seq) +
           "\nRemote Sequence Number: 0\nBuffer: --------------- \n"
           " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n-----------------\n\n" +
           kRule;
}

struct TraceLine {
    std::string text;
    bool debug_only;
};

class ClientTrace : public ::testing::TestWithParam<int> {};

// The client's trace at debug 0 and 1, from its connect (a PDU that is not
// a SYN-ACK, then the SYN-ACK) through one acknowledged message. The record
// dumps and the lines marked below print only with debug on, each dump
// whole under its own heading: the SYN, the PDUs received, the ACK, the
// entry once connected, the data PDU "creation du pdu data:", its address,
// the entry "etat du socket" before it leaves, and the entry after the ACK
// (the sequence bit flipped, the history not yet updated). The lines of the
// connect, of the wait threads (TAA) and of the sender proper always print,
// and so does the first rule of every address dump.
TEST_P(ClientTrace, DebugLinesAndDumpsPrintOnlyWithDebugOn) {
    const int on = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::string m = msg("trace\n");
    Child client = client_process({}, [on, m](int sock) {
        debug = static_cast<char>(on);
        std::puts("@start");
        kel_tcp_connect(sock, server_address());
        kel_tcp_send(sock, m.data(), static_cast<int>(m.size()));
        return 0;
    });

    ASSERT_TRUE(peer.receive_where(is_syn, 5000)) << client.output();
    peer.send(data_ack(0));  // not a SYN-ACK; taken by one attempt
    peer.send(syn_ack(0, 0));
    ASSERT_TRUE(peer.receive_where(is_ack, 5000)) << client.output();
    ASSERT_TRUE(peer.receive_where(data_of(m), 5000)) << client.output();
    peer.send(data_ack(0));
    ASSERT_EQ(client.wait_exit(10000), 0) << client.output();
    const std::string all = client.output();
    const std::string out = all.substr(all.find("@start\n"));

    const TraceLine lines[] = {
        {"avant creation thread TAA\n", false},
        {"aprés creation thread TAA\n", false},
        {"TAA: reception effectuee, autodestruction entamee\n", false},
        {"Bon PDU SYN ACK recu \n", false},
        {"Packet envoye\n", false},
        {"le bon Ack a été reçu\n", false},
        {"début du TAA: thread d'attente de ACK'\n", true},
        {"Le pdu recu n'est pas un SYN ACK\n", true},
        {"creation du pdu SYN:\n", true},
        {"envoi du pdu SYN vers l'adresse :\n", true},
        {"pdu reçu :\n", true},
        {"creation du pdu ACK:\n", true},
        {"envoi du pdu ACK vers l'adresse :\n", true},
        {"État du socket aprés l'établissement de la connection :\n", true},
        {"creation du pdu data:\n", true},
        {"envoi du pdu data vers l'adresse :\n", true},
        {"etat du socket\n", true},
        {"État du socket aprés la reception du ack\n", true},
    };
    for (const TraceLine &line : lines) {
        const int n = count(out, line.text);
        if (line.debug_only && !on) {
            EXPECT_EQ(n, 0) << line.text;
        } else {
            EXPECT_GE(n, 1) << line.text;
        }
    }
    if (!on) {
        EXPECT_EQ(count(out, kLongRule), 0);
        EXPECT_EQ(count(out, kRule), 3) << "one rule per address dump: the SYN's, the ACK's, the data's";
        return;
    }
    const std::string data_dump = kLongRule +
                                  "creation du pdu data:\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
                                  "Destination Port: 1234\nSequence Number: 0\nAcknowledgment Number: 4294967295\n"
                                  "Payload Size: 7\nPayload Data: trace\n\n" +
                                  kRule;
    const std::vector<std::string> in_order = {
        client_pdu_dump("creation du pdu SYN:", 1, 0, 0, kAllOnes),
        address_dump("envoi du pdu SYN vers l'adresse :"),
        server_pdu_dump(0, 1, kAllOnes, 0),
        "Le pdu recu n'est pas un SYN ACK\n",
        server_pdu_dump(1, 1, 0, 0),
        "Bon PDU SYN ACK recu \n",
        client_pdu_dump("creation du pdu ACK:", 0, 1, kAllOnes, 0),
        address_dump("envoi du pdu ACK vers l'adresse :"),
        entry_dump("État du socket aprés l'établissement de la connection :", 0),
        data_dump,
        address_dump("envoi du pdu data vers l'adresse :"),
        entry_dump("etat du socket", 0),
        "Packet envoye\n",
        server_pdu_dump(0, 1, kAllOnes, 0),
        "le bon Ack a été reçu\n",
        entry_dump("État du socket aprés la reception du ack", 1),
    };
    std::size_t at = 0;
    for (const std::string &piece : in_order) {
        const std::size_t found = out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, in this order:\n" << piece << "\nin:\n" << out;
        at = found + piece.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Debug, ClientTrace, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int> &info) {
    return "Debug" + std::to_string(info.param);
});

struct NotEstablishedRow {
    const char *name;
    std::function<void(int sock)> prepare;
    int size;
};
void PrintTo(const NotEstablishedRow &row, std::ostream *os) {
    *os << row.name;
}

class SendNotEstablished : public ::testing::TestWithParam<NotEstablishedRow> {};

// A send on a socket that is not ESTABLISHED - before connect, after
// close, while another send waits, during a handshake - prints
// "l'utilisateur n’est pas connecté " and ends the process with status 1;
// this test comes before the size checks, and nothing is sent.
TEST_P(SendNotEstablished, EndsTheProcessWithStatusOne) {
    const NotEstablishedRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    settings.version = 3;
    Child client = client_process(settings, [row](int sock) {
        row.prepare(sock);
        kel_tcp_send(sock, "x\n", row.size);
        std::puts("@returned");
        return 0;
    });

    ASSERT_EQ(client.wait_exit(10000), 1) << client.output();
    const std::string out = client.output();
    std::istringstream lines(out);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        found += line == "l'utilisateur n’est pas connecté " ? 1 : 0;
    }
    EXPECT_EQ(found, 1) << out;
    EXPECT_EQ(count(out, "@returned"), 0);
    EXPECT_EQ(count(out, "Packet envoye"), 0);
    EXPECT_TRUE(peer.drain(200).empty());
}

INSTANTIATE_TEST_SUITE_P(
    State, SendNotEstablished,
    ::testing::Values(NotEstablishedRow{"BeforeConnect", [](int) {}, 3},
                      NotEstablishedRow{"BeforeConnectWithANegativeSize", [](int) {}, -1},
                      NotEstablishedRow{"AfterClose",
                                        [](int sock) {
                                            kel_tcp_connect(sock, server_address());
                                            kel_tcp_close(sock);
                                        },
                                        3},
                      NotEstablishedRow{"WhileAnotherSendWaits",
                                        [](int sock) {
                                            kel_tcp_connect(sock, server_address());
                                            store_state(tab_sockets[sock], WAITING);
                                        },
                                        3},
                      NotEstablishedRow{"DuringAHandshake", [](int sock) { store_state(tab_sockets[sock], SYN_SENT); },
                                        3}),
    [](const ::testing::TestParamInfo<NotEstablishedRow> &info) { return std::string(info.param.name); });

}  // namespace
