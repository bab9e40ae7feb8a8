// The socket table and the plain socket calls: creation, bind, accept,
// close, the descriptor checks and the engine's small helpers. No UDP
// port is opened here: the endpoint is reported open already.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine_test_util.h"

using engine_test::Background;
using engine_test::in_order;
using testing_support::CapturedStdout;

namespace {

const char kSocketBanner[] = "[KEL-TCP] Appel de la fonction: kel_tcp_socket\n";
const char kBindBanner[] = "[KEL-TCP] Appel de la fonction: kel_tcp_bind\n";
const char kAcceptBanner[] = "[KEL-TCP] Appel de la fonction: kel_tcp_accept\n";
const char kCloseBanner[] = "[KEL-TCP] Appel de la fonction :  kel_tcp_close\n";
const char kRecvBanner[] = "[KEL-TCP] Appel de la fonction: kel_tcp_recv\n";

class SocketCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The dumps below are those of level 4 with the trace on, whatever
        // the build's settings.
        version = 4;
        debug = 1;
        engine_test::pretend_endpoint_open();
    }

    // A new socket, created with the trace silenced.
    static int quiet_socket() {
        const char saved = debug;
        debug = 0;
        CapturedStdout cap;
        const int fd = kel_tcp_socket(SERVER);
        debug = saved;
        return fd;
    }
    static int socket_in_state(protocol_state s) {
        const int fd = quiet_socket();
        store_state(tab_sockets[fd], s);
        return fd;
    }
};

// A new socket takes the next descriptor; its entry is IDLE with empty
// addresses, both sequence bits 0 and an empty loss history, and the
// creation prints its banner and the dump of that entry.
TEST_F(SocketCalls, CreationHandsOutIncreasingDescriptorsWithFreshIdleEntries) {
    CapturedStdout cap;
    const int first = kel_tcp_socket(SERVER);
    const std::string out = cap.take();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(out, std::string(kSocketBanner) +
                       "----------------------------------\n"
                       "état du socket\n"
                       "Socket File Descriptor: 0\n"
                       "Socket Protocol State: IDLE\n"
                       "Socket Address IP: \n"
                       "Socket Address Port: 0\n"
                       "Remote Address IP: \n"
                       "Remote Address Port: 0\n"
                       "Local Sequence Number: 0\n"
                       "Remote Sequence Number: 0\n"
                       "Buffer: --------------- \n"
                       " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
                       "-----------------\n"
                       "\n"
                       "----------------------------------\n");

    EXPECT_EQ(quiet_socket(), 1);
    EXPECT_EQ(socket_desc, 2);
    const enhanced_socket &e = tab_sockets[1];
    EXPECT_EQ(e.socket.fd, 1);
    EXPECT_EQ(e.socket.state, IDLE);
    EXPECT_EQ(e.socket.addr.ip_addr, nullptr);
    EXPECT_EQ(e.socket.addr.port, 0);
    EXPECT_EQ(e.dist_addr.ip_addr, nullptr);
    EXPECT_EQ(e.NoSeqLoc, 0);
    EXPECT_EQ(e.NoSeqDist, 0);
    EXPECT_EQ(valid_socket(0), 1);
    EXPECT_EQ(valid_socket(1), 1);
}

// Descriptors are never reused: once 1024 have been handed out every
// further creation prints its banner and fails, handing out nothing.
TEST_F(SocketCalls, FullTableRefusesFurtherSockets) {
    debug = 0;
    {
        CapturedStdout cap;
        for (int i = 0; i < kSocketTableSize; ++i) {
            ASSERT_EQ(kel_tcp_socket(SERVER), i);
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        CapturedStdout cap;
        EXPECT_EQ(kel_tcp_socket(CLIENT), -1);
        EXPECT_EQ(cap.take(), kSocketBanner);
        EXPECT_EQ(socket_desc, kSocketTableSize);
    }
    EXPECT_EQ(valid_socket(kSocketTableSize - 1), 1);
    EXPECT_EQ(valid_socket(kSocketTableSize), 0);
}

// A descriptor that is negative, not yet handed out or closed is refused
// by every call that takes one: -1 after the banner alone, nothing
// changed, and the receive does not wait for a message.
TEST_F(SocketCalls, InvalidDescriptorsAreRefusedAfterTheBanner) {
    const int live = socket_in_state(WAITING);
    const int closed = socket_in_state(ESTABLISHED);
    {
        CapturedStdout cap;
        ASSERT_EQ(kel_tcp_close(closed), 0);
    }
    const enhanced_socket before = tab_sockets[live];
    struct Call {
        const char *banner;
        std::function<int(int)> run;
    };
    const std::vector<Call> calls = {
        {kBindBanner,
         [](int fd) {
             return kel_tcp_bind(fd, {"127.0.0.1", 10, 1234});
         }},
        {kAcceptBanner,
         [](int fd) {
             kel_tcp_sock_addr a{};
             return kel_tcp_accept(fd, &a);
         }},
        {kCloseBanner, [](int fd) { return kel_tcp_close(fd); }},
        {kRecvBanner,
         [](int fd) {
             char buf[8];
             return kel_tcp_recv(fd, buf, sizeof buf);
         }},
    };
    for (const int fd : {-1, INT_MIN, socket_desc, socket_desc + 5, closed}) {
        EXPECT_EQ(valid_socket(fd), 0) << fd;
        for (const auto &call : calls) {
            CapturedStdout cap;
            Background run([run = call.run, fd]() { return run(fd); });
            const auto result = run.wait(2000);
            const std::string out = cap.take();
            ASSERT_TRUE(result.has_value()) << call.banner << " on " << fd << " did not return";
            EXPECT_EQ(*result, -1) << call.banner << " on " << fd;
            EXPECT_EQ(out, call.banner) << "on " << fd;
        }
    }
    EXPECT_EQ(tab_sockets[live].socket.state, before.socket.state);
    EXPECT_EQ(tab_sockets[closed].socket.state, CLOSED);
    EXPECT_EQ(tab_sockets[closed].socket.fd, -1);
    EXPECT_EQ(socket_desc, 2);
}

// Bind gives an IDLE socket its address (the record, not a copy of its
// text) and makes it WAITING, dumping it under an empty heading; any
// later bind fails and leaves the first address in place.
TEST_F(SocketCalls, BindOnlyFromIdleAndKeepsTheFirstAddress) {
    const int fd = quiet_socket();
    static const char host[] = "127.0.0.1";
    CapturedStdout cap;
    EXPECT_EQ(kel_tcp_bind(fd, {host, 10, 1234}), 0);
    EXPECT_EQ(cap.take(), std::string(kBindBanner) +
                              "----------------------------------\n"
                              "\n"
                              "Socket File Descriptor: 0\n"
                              "Socket Protocol State: WAITING\n"
                              "Socket Address IP: 127.0.0.1\n"
                              "Socket Address Port: 1234\n"
                              "Remote Address IP: \n"
                              "Remote Address Port: 0\n"
                              "Local Sequence Number: 0\n"
                              "Remote Sequence Number: 0\n"
                              "Buffer: --------------- \n"
                              " 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ; 0 ;\n"
                              "-----------------\n"
                              "\n"
                              "----------------------------------\n");
    const kel_tcp_sock_addr &bound = tab_sockets[fd].socket.addr;
    EXPECT_EQ(bound.ip_addr, host);
    EXPECT_EQ(bound.ip_addr_size, 10);
    EXPECT_EQ(bound.port, 1234);
    EXPECT_EQ(tab_sockets[fd].socket.state, WAITING);

    for (const protocol_state s : {WAITING, ACCEPTING, ESTABLISHED, SYN_RECEIVED, CLOSED}) {
        store_state(tab_sockets[fd], s);
        CapturedStdout again;
        EXPECT_EQ(kel_tcp_bind(fd, {"10.0.0.1", 8, 99}), -1) << s;
        EXPECT_EQ(again.take(), kBindBanner);
        EXPECT_EQ(tab_sockets[fd].socket.addr.port, 1234);
        EXPECT_EQ(tab_sockets[fd].socket.addr.ip_addr, host);
        EXPECT_EQ(tab_sockets[fd].socket.state, s);
    }
}

// Below level 4 there is no handshake: accept returns at once with the
// socket ESTABLISHED and both sequence bits 0, even on a socket never
// bound, and it leaves the address it was given untouched. Levels below
// 1 act as level 1.
TEST_F(SocketCalls, AcceptBelowLevelFourReturnsAtOnceEstablished) {
    for (const signed char level : {3, 2, 1, 0, -7}) {
        version = level;
        const int fd = quiet_socket();
        tab_sockets[fd].NoSeqLoc = 1;
        tab_sockets[fd].NoSeqDist = 1;
        kel_tcp_sock_addr given{"sentinel", 42, 4242};
        CapturedStdout cap;
        Background accept([fd, &given]() { return kel_tcp_accept(fd, &given); });
        const auto result = accept.wait(2000);
        const std::string out = cap.take();
        ASSERT_TRUE(result.has_value()) << "accept blocked at level " << int(level);
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(tab_sockets[fd].socket.state, ESTABLISHED);
        EXPECT_EQ(tab_sockets[fd].NoSeqLoc, 0);
        EXPECT_EQ(tab_sockets[fd].NoSeqDist, 0);
        EXPECT_STREQ(given.ip_addr, "sentinel");
        EXPECT_EQ(given.ip_addr_size, 42);
        EXPECT_EQ(given.port, 4242);
        EXPECT_TRUE(in_order(out, {kAcceptBanner, "état du socket en attendant l'établissement de connection\n",
                                   "Socket Protocol State: ACCEPTING\n", "État du socket aprés la connection :\n",
                                   "Socket Protocol State: ESTABLISHED\n"}));
    }
}

// At level 4 (and above, which acts as 4) accept puts even an unbound
// socket into ACCEPTING and waits until the state is ESTABLISHED and the
// hand-over condition is broadcast.
TEST_F(SocketCalls, AcceptAtLevelFourWaitsForTheHandOver) {
    for (const signed char level : {4, 100}) {
        version = level;
        const int fd = quiet_socket();
        CapturedStdout cap;
        Background accept([fd]() {
            kel_tcp_sock_addr a{};
            return kel_tcp_accept(fd, &a);
        });
        ASSERT_TRUE(engine_test::wait_until([fd]() { return load_state(tab_sockets[fd]) == ACCEPTING; }, 2000));
        EXPECT_FALSE(accept.wait(100).has_value()) << "accept returned without a connection";

        store_state(tab_sockets[fd], ESTABLISHED);
        pthread_mutex_lock(&mutex);
        pthread_cond_broadcast(&end_accept_cond);
        pthread_mutex_unlock(&mutex);
        const auto result = accept.wait(2000);
        const std::string out = cap.take();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 0);
        EXPECT_TRUE(in_order(out, {kAcceptBanner, "Socket Protocol State: ACCEPTING\n",
                                   "État du socket aprés la connection :\n", "Socket Protocol State: ESTABLISHED\n"}));
    }
}

// Close ends an ESTABLISHED socket (CLOSED, fd -1, result 0) and refuses
// every other state (result -1, nothing changed); it prints only its own
// banner, with its blank before the colon and two after it.
TEST_F(SocketCalls, CloseEndsOnlyEstablishedSockets) {
    struct Row {
        protocol_state before;
        int result;
        protocol_state after;
        bool dead;
    };
    const Row rows[] = {
        {ESTABLISHED, 0, CLOSED, true},          {IDLE, -1, IDLE, false},
        {WAITING, -1, WAITING, false},           {ACCEPTING, -1, ACCEPTING, false},
        {SYN_RECEIVED, -1, SYN_RECEIVED, false}, {SYN_SENT, -1, SYN_SENT, false},
    };
    for (const Row &row : rows) {
        const int fd = socket_in_state(row.before);
        CapturedStdout cap;
        EXPECT_EQ(kel_tcp_close(fd), row.result) << row.before;
        EXPECT_EQ(cap.take(), kCloseBanner);
        EXPECT_EQ(tab_sockets[fd].socket.state, row.after);
        EXPECT_EQ(tab_sockets[fd].socket.fd, row.dead ? -1 : fd);
        EXPECT_EQ(valid_socket(fd), row.dead ? 0 : 1);
        if (row.dead) {
            CapturedStdout second;
            EXPECT_EQ(kel_tcp_close(fd), -1) << "second close";
            EXPECT_EQ(tab_sockets[fd].socket.state, CLOSED);
        }
    }
}

// A socket counts as bound in every state but IDLE, CLOSED and CLOSING.
TEST_F(SocketCalls, BoundSocketByState) {
    const int fd = quiet_socket();
    const std::pair<protocol_state, int> rows[] = {
        {IDLE, 0},         {CLOSED, 0},      {CLOSING, 0},   {SYN_SENT, 1},
        {SYN_RECEIVED, 1}, {ESTABLISHED, 1}, {ACCEPTING, 1}, {WAITING, 1},
    };
    for (const auto &[state, bound] : rows) {
        store_state(tab_sockets[fd], state);
        EXPECT_EQ(bound_socket(fd), bound) << state;
    }
}

// Two addresses are the same when port, size and the first size bytes of
// the text agree; port and size are compared first, so a mismatch there
// never reads the text.
TEST(SameAddr, ComparesPortThenSizeThenTextWithinTheSize) {
    struct Row {
        kel_tcp_sock_addr a, b;
        int same;
    };
    const Row rows[] = {
        {{"127.0.0.1", 10, 1234}, {"127.0.0.1", 10, 1234}, 1},
        {{"127.0.0.1", 10, 1234}, {"127.0.0.1", 10, 1235}, 0},
        {{"127.0.0.1", 10, 1234}, {"127.0.0.1", 9, 1234}, 0},
        {{"127.0.0.1", 10, 1234}, {"127.0.0.2", 10, 1234}, 0},
        {{"localhost", 5, 7}, {"localXXXX", 5, 7}, 1},  // differ only after the size
        {{nullptr, 10, 1}, {"localhost", 10, 2}, 0},    // port first
        {{nullptr, 10, 1}, {"localhost", 9, 1}, 0},     // then size
        {{nullptr, 0, 1}, {nullptr, 0, 1}, 1},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(same_addr(&row.a, &row.b), row.same)
            << (row.a.ip_addr ? row.a.ip_addr : "null") << "/" << row.a.ip_addr_size << "/" << row.a.port << " vs "
            << (row.b.ip_addr ? row.b.ip_addr : "null") << "/" << row.b.ip_addr_size << "/" << row.b.port;
    }
}

// The PDU filler stores every argument in its own field and points the
// payload at the caller's bytes without copying them.
TEST(SetKelTcpPdu, StoresEachFieldAndPointsAtTheCallersBytes) {
    const char data[] = "abc";
    kel_tcp_pdu pdu{};
    set_kel_tcp_pdu(&pdu, 65535, 2, 4294967295u, 7, 3, 4, 5, data, 2);
    EXPECT_EQ(pdu.header.source_port, 65535);
    EXPECT_EQ(pdu.header.dest_port, 2);
    EXPECT_EQ(pdu.header.seq_num, 4294967295u);
    EXPECT_EQ(pdu.header.ack_num, 7u);
    EXPECT_EQ(pdu.header.syn, 3);
    EXPECT_EQ(pdu.header.ack, 4);
    EXPECT_EQ(pdu.header.fin, 5);
    EXPECT_EQ(pdu.payload.data, data);
    EXPECT_EQ(pdu.payload.size, 2);
}

// A fatal error prints its message and line number and ends the process
// with status 1.
TEST(EngineError, PrintsMessageAtLineAndExitsWithOne) {
    auto child = testing_support::Child::function([]() -> int { error("erreur unlock mutex", 477); });
    const auto status = child.wait_exit(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(child.output(), "erreur unlock mutex at line 477\n");
}

}  // namespace
