// The text server, started as a program. A scripted fake client on the
// client's UDP port runs the handshake and sends messages; the server
// runs with its built-in loss rate, so the fake client sends each PDU
// again every few milliseconds until the answer it waits for comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine_test_util.h"

using engine_test::in_order;
using engine_test::same_header;
using engine_test::wait_until;
using testing_support::Child;
using testing_support::count;
using testing_support::header;
using testing_support::ReceivedDatagram;
using testing_support::ScriptedPeer;

namespace {

constexpr uint16_t kServerPort = 1234;
constexpr uint16_t kClient = 4321;

// The built server at level 4, whatever the build's level: these tests
// run its handshake.
Child level4_server() {
    const std::string path = testing_support::program_path("server");
    return Child::function([path]() {
        execl(path.c_str(), path.c_str(), "--level", "4", static_cast<char *>(nullptr));
        return 127;
    });
}

// Sends every PDU of `pdus` again every 5 ms until a datagram for which
// `wanted` holds comes back, for at most `total_ms`.
std::optional<ReceivedDatagram> exchange(ScriptedPeer &peer,
                                         const std::vector<std::pair<kel_tcp_header, std::string>> &pdus,
                                         const std::function<bool(const kel_tcp_header &)> &wanted,
                                         int total_ms = 10000) {
    const auto deadline = engine_test::Clock::now() + std::chrono::milliseconds(total_ms);
    while (engine_test::Clock::now() < deadline) {
        for (const auto &[h, payload] : pdus) {
            peer.send(h, payload);
        }
        if (auto d = peer.receive_where([&wanted](const ReceivedDatagram &r) { return wanted(r.header); }, 5)) {
            return d;
        }
    }
    return std::nullopt;
}

kel_tcp_header data(uint32_t seq) {
    return header(kClient, kServerPort, seq, kNoNumber, 0, 0);
}
kel_tcp_header handshake_ack() {
    return header(kClient, kServerPort, kNoNumber, 0, 0, 1);
}

// Sends data `seq` until the server acknowledges that very number, having
// first let earlier answers die away so that a late ACK is not taken for it.
bool send_until_acked(ScriptedPeer &peer, uint32_t seq, const std::string &message) {
    (void)peer.drain(30);
    const auto ack = exchange(peer, {{data(seq), message}},
                              [seq](const kel_tcp_header &h) { return h.syn == 0 && h.ack_num == seq; });
    return ack && same_header(ack->header, header(kServerPort, kClient, kNoNumber, seq, 0, 1));
}

// The server accepts one connection and prints each message once, in
// order, with its size: a duplicate is not printed again, a message longer
// than 1000 bytes is cut to 1000, and a short message after it prints
// alone. Its output survives the interrupt that ends it.
TEST(ServerProgram, PrintsEachMessageOnceInOrder) {
    ScriptedPeer client(kClientUdpPort, kServerUdpPort);
    ASSERT_TRUE(client.ok()) << "UDP port 13488 is taken";
    Child server = level4_server();
    ASSERT_TRUE(server.wait_output("[VARLO] Bind du socket KELTCP: OK\n", 5000)) << server.output();

    // A SYN that comes before the accept gets no answer: it is sent again.
    const auto syn_ack = exchange(client, {{header(kClient, kServerPort, 0, kNoNumber, 1, 0), ""}},
                                  [](const kel_tcp_header &h) { return h.syn == 1 && h.ack == 1; });
    ASSERT_TRUE(syn_ack.has_value()) << server.output();
    EXPECT_TRUE(same_header(syn_ack->header, header(kServerPort, kClient, 0, 0, 1, 1)))
        << engine_test::describe(syn_ack->header);

    // The fake client's own datagrams are never dropped: one ACK opens.
    client.send(handshake_ack());
    const std::string bonjour("bonjour\n\0", 9);
    ASSERT_TRUE(send_until_acked(client, 0, bonjour)) << server.output();
    ASSERT_TRUE(server.wait_output("[VARLO] Accept sur le socket KELTCP: OK\n", 5000));
    ASSERT_TRUE(send_until_acked(client, 0, bonjour)) << "the duplicate was not acknowledged";
    ASSERT_TRUE(server.wait_output("PDU data recu (Doublon)\n", 5000));
    ASSERT_TRUE(send_until_acked(client, 1, std::string("salut\n\0", 7)));
    ASSERT_TRUE(send_until_acked(client, 0, std::string(1200, 'x')));
    ASSERT_TRUE(send_until_acked(client, 1, std::string("ok\n\0", 4)));
    ASSERT_TRUE(
        server.wait_output("[VARLO] Message Recu : ok\n[VARLO] Attente d'une donnee, appel de kel_recv ...\n", 5000))
        << server.output();

    server.stop(SIGINT);
    EXPECT_EQ(server.term_signal(), SIGINT);
    const std::string out = server.output();
    const std::string long_line = "[VARLO] Message Recu : " + std::string(1000, 'x');
    EXPECT_TRUE(in_order(
        out, {"[VARLO] Creation du socket KELTCP: OK\n", "[VARLO] Bind du socket KELTCP: OK\n",
              "[VARLO] Accept sur le socket KELTCP: OK\n", "[VARLO] Appuyez sur CTRL+C pour quitter ...\n",
              "[VARLO] Attente d'une donnee, appel de kel_recv ...\n", "[VARLO] Reception d'un message de taille : 9\n",
              "[VARLO] Message Recu : bonjour\n", "[VARLO] Reception d'un message de taille : 7\n",
              "[VARLO] Message Recu : salut\n", "[VARLO] Reception d'un message de taille : 1000\n", long_line,
              "[VARLO] Reception d'un message de taille : 4\n", "[VARLO] Message Recu : ok\n"}));
    EXPECT_EQ(count(out, "[VARLO] Message Recu : "), 4);
    EXPECT_EQ(count(out, "[VARLO] Reception d'un message de taille : "), 4);
    EXPECT_EQ(count(out, "[VARLO] Accept sur le socket KELTCP: OK\n"), 1);
    const std::size_t cut = out.find(long_line);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(out[cut + long_line.size()], 'x') << "more than 1000 bytes printed";
}

// Runs the handshake with the server and waits until its accept returns.
bool open_connection(ScriptedPeer &client, Child &server) {
    if (!server.wait_output("[VARLO] Bind du socket KELTCP: OK\n", 5000)) {
        return false;
    }
    const auto syn_ack = exchange(client, {{header(kClient, kServerPort, 0, kNoNumber, 1, 0), ""}},
                                  [](const kel_tcp_header &h) { return h.syn == 1 && h.ack == 1; });
    if (!syn_ack) {
        return false;
    }
    client.send(handshake_ack());  // never dropped: the fake client has no loss emulator
    return server.wait_output("[VARLO] Accept sur le socket KELTCP: OK\n", 5000);
}

// A message prints with its own bytes only, never with those an earlier,
// longer message left in the buffer: after "abcdef\n\0", the 2 bytes "xy"
// (no NUL) print as "xy", and an empty message prints nothing.
TEST(ServerProgram, PrintsOnlyEachMessagesOwnBytes) {
    ScriptedPeer client(kClientUdpPort, kServerUdpPort);
    ASSERT_TRUE(client.ok()) << "UDP port 13488 is taken";
    Child server = level4_server();
    ASSERT_TRUE(open_connection(client, server)) << server.output();
    ASSERT_TRUE(send_until_acked(client, 0, std::string("abcdef\n\0", 8)));
    ASSERT_TRUE(send_until_acked(client, 1, "xy"));
    ASSERT_TRUE(send_until_acked(client, 0, ""));
    ASSERT_TRUE(wait_until(
        [&server] { return count(server.output(), "[VARLO] Attente d'une donnee, appel de kel_recv ...\n") == 4; },
        5000))
        << server.output();
    server.stop(SIGINT);

    const std::string out = server.output();
    EXPECT_TRUE(in_order(out, {"[VARLO] Reception d'un message de taille : 8\n", "[VARLO] Message Recu : abcdef\n",
                               "[VARLO] Reception d'un message de taille : 2\n", "[VARLO] Message Recu : xy",
                               "[VARLO] Reception d'un message de taille : 0\n", "[VARLO] Message Recu : "}));
    EXPECT_EQ(count(out, "[VARLO] Message Recu : "), 3);
    EXPECT_EQ(count(out, "[VARLO] Message Recu : xy"), 1) << "the empty message printed an earlier one";
    EXPECT_EQ(out.find("xycdef"), std::string::npos) << "the 2-byte message printed an earlier one's bytes";
}

// Standard descriptors that the server is started without are /dev/null
// before its UDP socket is made, which therefore never takes 0, 1 or 2.
TEST(ServerProgram, ClosedStandardDescriptorsBecomeDevNull) {
    const std::string path = testing_support::program_path("server");
    Child server = Child::function([path]() {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    const std::string fd_dir = "/proc/" + std::to_string(server.pid()) + "/fd/";
    auto target = [&fd_dir](int fd) {
        char buffer[256] = {};
        const ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    };
    // The server's socket shows in its descriptor table once it is made.
    int socket_fd = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int fd = 0; fd < 16; ++fd) {
                if (target(fd).rfind("socket:", 0) == 0) {
                    socket_fd = fd;
                    return true;
                }
            }
            return false;
        },
        5000))
        << "no socket in " << fd_dir;
    EXPECT_GT(socket_fd, 2);
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(target(fd), "/dev/null") << "descriptor " << fd;
    }
    server.stop(SIGTERM);
}

// The server's UDP port can be held by one process only: a second server
// fails to create its socket and exits with status 1, the first runs on.
TEST(ServerProgram, SecondServerExitsWithOne) {
    Child first = Child::program(testing_support::program_path("server"));
    ASSERT_TRUE(first.wait_output("[VARLO] Creation du socket KELTCP: OK\n", 5000)) << first.output();
    Child second = Child::program(testing_support::program_path("server"));
    const auto status = second.wait_exit(5000);
    ASSERT_TRUE(status.has_value()) << "the second server is still running";
    EXPECT_EQ(*status, 1);
    const std::string out = second.output();
    EXPECT_NE(out.find("[VARLO] Erreur a la creation du socket KELTCP!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[VARLO] Creation du socket KELTCP: OK"), std::string::npos);
    EXPECT_FALSE(first.wait_exit(0).has_value()) << "the first server ended";
    first.stop(SIGINT);
}

}  // namespace
