// The trace dumps of a PDU, a socket table entry and an address, compared
// with the exact text they must print.
#include <gtest/gtest.h>

#include <string>

#include "engine_test_util.h"

using testing_support::CapturedStdout;

namespace {

const std::string kLong = std::string(42, '-') + "\n";
const std::string kRule = std::string(34, '-') + "\n";

std::string pdu_dump(const kel_tcp_pdu &pdu, const char *prefix) {
    CapturedStdout cap;
    display_kel_tcp_pdu(pdu, prefix);
    return cap.take();
}

std::string socket_dump(const enhanced_socket &es, const char *prefix) {
    CapturedStdout cap;
    display_enhanced_socket(es, prefix);
    return cap.take();
}

std::string addr_dump(const kel_tcp_sock_addr &addr, const char *prefix) {
    CapturedStdout cap;
    display_kel_tcp_sock_addr(addr, prefix);
    return cap.take();
}

kel_tcp_pdu make_pdu(const char *data, int32_t size) {
    kel_tcp_pdu pdu{};
    pdu.header = testing_support::header(65535, 1234, 4294967295u, 7, 3, 1, 2);
    pdu.payload = {const_cast<char *>(data), size};
    return pdu;
}

// The text of the dump of make_pdu's header under `prefix`.
std::string expected_pdu_dump(const char *prefix, int32_t size, const std::string &payload_line) {
    return kLong + prefix +
           "\n"
           "ACK Flag: 1\n"
           "FIN Flag: 2\n"
           "SYN Flag: 3\n"
           "Source Port: 65535\n"
           "Destination Port: 1234\n"
           "Sequence Number: 4294967295\n"
           "Acknowledgment Number: 7\n"
           "Payload Size: " +
           std::to_string(size) + "\n" + payload_line + kRule;
}

// A PDU dump opens with 42 hyphens and the heading, gives the flags in the
// order ACK, FIN, SYN, the ports and numbers unsigned, then the payload:
// at most `size` characters, stopping at a NUL (a client message shows its
// newline, then an empty line); a size of 0 prints "Payload Data is NULL"
// whatever the data pointer holds.
TEST(PduTrace, DumpsEveryFieldAndThePayloadThroughItsSize) {
    struct Row {
        const char *data;
        int32_t size;
        std::string line;
    };
    static const char message[] = "bonjour\n";  // 9 bytes with its NUL, as the client sends
    static const char embedded_nul[] = "a\0b";
    const Row rows[] = {
        {message, 9, "Payload Data: bonjour\n\n"}, {"abcdef", 3, "Payload Data: abc\n"},
        {embedded_nul, 3, "Payload Data: a\n"},    {"xyz", 0, "Payload Data is NULL\n"},
        {nullptr, 0, "Payload Data is NULL\n"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(pdu_dump(make_pdu(row.data, row.size), "pdu reçu"),
                  expected_pdu_dump("pdu reçu", row.size, row.line));
    }
}

enhanced_socket sample_socket() {
    enhanced_socket es{};
    es.socket.fd = 7;
    es.socket.state = SYN_RECEIVED;
    es.socket.addr = {"127.0.0.1", 10, 1234};
    es.dist_addr = {"localhost", 4, 65535};  // prints only its first 4 characters
    es.NoSeqLoc = 1;
    es.NoSeqDist = -1;
    const signed char slots[10] = {1, 0, 1, 1, 0, 0, 1, -1, 5, 9};
    for (int i = 0; i < 10; ++i) {
        es.buffer.table[i] = slots[i];
    }
    es.buffer.last_index = 3;  // never printed
    return es;
}

// A socket dump shows the entry's fields; from level 3 on it adds the ten
// slots of the loss history on one line, and always ends with an empty
// line before its closing hyphens.
TEST(SocketTrace, DumpByLevelWithAndWithoutTheLossHistory) {
    const std::string head = kRule +
                             "l'état du socket\n"
                             "Socket File Descriptor: 7\n"
                             "Socket Protocol State: SYN_RECEIVED\n"
                             "Socket Address IP: 127.0.0.1\n"
                             "Socket Address Port: 1234\n"
                             "Remote Address IP: loca\n"
                             "Remote Address Port: 65535\n"
                             "Local Sequence Number: 1\n"
                             "Remote Sequence Number: -1\n";
    const std::string history =
        "Buffer: --------------- \n"
        " 1 ; 0 ; 1 ; 1 ; 0 ; 0 ; 1 ; -1 ; 5 ; 9 ;\n"
        "-----------------\n";
    const std::string tail = "\n" + kRule;
    const std::pair<signed char, bool> levels[] = {{1, false}, {2, false}, {3, true}, {4, true}, {0, false}, {9, true}};
    for (const auto &[level, shows_history] : levels) {
        version = level;
        EXPECT_EQ(socket_dump(sample_socket(), "l'état du socket"), head + (shows_history ? history : "") + tail)
            << "level " << int(level);
    }
}

// An address text that is not there prints as an empty field, whatever
// size the record claims; each state prints under its own name.
TEST(SocketTrace, NullAddressTextsAndStateNames) {
    version = 2;
    enhanced_socket es{};
    es.socket.addr = {nullptr, 10, 5};
    es.dist_addr = {nullptr, 0, 0};
    const std::string out = socket_dump(es, "");
    EXPECT_TRUE(engine_test::in_order(out, {kRule + "\n", "Socket Address IP: \nSocket Address Port: 5\n",
                                            "Remote Address IP: \nRemote Address Port: 0\n"}));

    const char *const names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                 "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    for (int s = 0; s < 8; ++s) {
        es.socket.state = static_cast<protocol_state>(s);
        EXPECT_NE(socket_dump(es, "x").find(std::string("Socket Protocol State: ") + names[s] + "\n"),
                  std::string::npos)
            << names[s];
    }
}

// An address dump prints the heading, the text through its size and the
// port between two rules of 34 hyphens.
TEST(AddressTrace, DumpsTextThroughItsSize) {
    struct Row {
        kel_tcp_sock_addr addr;
        std::string ip_line;
    };
    const Row rows[] = {
        {{"localhost", 10, 13488}, "IP Address: localhost\n"},
        {{"localhost", 3, 13488}, "IP Address: loc\n"},
        {{"localhost", 0, 13488}, "IP Address: \n"},
        {{nullptr, 10, 13488}, "IP Address: \n"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(addr_dump(row.addr, "a l'adresse"), kRule + "a l'adresse\n" + row.ip_line + "Port: 13488\n" + kRule);
    }
}

// With debug at 0 the PDU and socket dumps print nothing and the address
// dump prints its first rule alone.
TEST(TraceSilenced, DebugZeroLeavesOnlyTheAddressRule) {
    debug = 0;
    static const char message[] = "bonjour\n";
    EXPECT_EQ(pdu_dump(make_pdu(message, 9), "pdu reçu"), "");
    EXPECT_EQ(socket_dump(sample_socket(), "l'état du socket"), "");
    EXPECT_EQ(addr_dump({"localhost", 10, 13488}, "a l'adresse"), kRule);
}

}  // namespace
