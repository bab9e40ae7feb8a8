// The real library on both sides, across the default 50% loss: a server
// process that prints every message it receives and a client process
// that sends numbered lines, at each level, with attempts that last their
// whole timeout and with attempts that end at their answer (early_end);
// then the two built programs, at the build's own settings.
//
// rand() is never seeded, so every forked process draws the same drop
// pattern; a run varies it by having both processes call rand() `skip`
// times before they start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "keltcp_engine.h"
#include "sender_support.h"

namespace {

using namespace sender_support;
using testing_support::count;

constexpr int kMessages = 40;
// The attempt of both library processes (and the server's SYN-ACK period):
// long enough that a loaded machine still starts a wait thread and answers
// within an attempt most of the time. Lateness never breaks the checks
// below, which hold for late acknowledgements too; it only makes a run slow.
constexpr int32_t kTimeoutUs = 5000;
constexpr const char *kAccepted = "===========Perte Acceptée============";

// The build's own level and attempt mode, which the built programs run at.
const int kBuildLevel = version;
const bool kBuildEarlyEnd = early_end;

std::string line_text(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "msg-%04d", i);
    return text;
}

void skip_draws(int skip) {
    for (int i = 0; i < skip; ++i) {
        (void)std::rand();
    }
}

// The server's sequence: socket, bind to port 1234, accept, then every
// message printed as "@delivered <text> whole|broken".
Child server_process(int level, int skip) {
    return Child::function([level, skip]() {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        version = static_cast<signed char>(level);
        timeout = kTimeoutUs;
        set_loss_rate(50);  // as the client's, whatever the build's rate
        skip_draws(skip);
        const int sock = kel_tcp_socket(SERVER);
        if (sock < 0 || kel_tcp_bind(sock, server_address()) != 0) {
            std::puts("@server failed");
            return 91;
        }
        std::puts("@accepting");
        kel_tcp_sock_addr peer{};
        if (kel_tcp_accept(sock, &peer) != 0) {
            return 92;
        }
        std::puts("@accepted");
        char buffer[1000];
        for (;;) {
            const int n = kel_tcp_recv(sock, buffer, sizeof buffer);
            const bool whole = n == 10 && buffer[8] == '\n' && buffer[9] == '\0';
            std::printf("@delivered %.8s %s\n", n >= 8 ? buffer : "????????", whole ? "whole" : "broken");
        }
    });
}

// The client's sequence: connect to port 1234, send the numbered lines
// as the text client would ("msg-0007\n" and its NUL), and say after
// each whether it was acknowledged or given up.
Child client_run(int level, int skip, bool early) {
    ClientSettings settings;
    settings.version = static_cast<signed char>(level);
    settings.timeout_us = kTimeoutUs;
    settings.loss_rate = 50;
    return client_process(settings, [level, skip, early](int sock) {
        early_end = early;
        skip_draws(skip);
        kel_tcp_connect(sock, server_address());
        for (int i = 0; i < kMessages; ++i) {
            const std::string m = line_text(i) + "\n" + std::string(1, '\0');
            kel_tcp_send(sock, m.data(), static_cast<int>(m.size()));
            const circularBuffer &h = tab_sockets[sock].buffer;
            const bool given_up = level >= 3 && h.table[h.last_index] == 0;
            std::printf("@sent %d %s\n", i, given_up ? "given-up" : "done");
        }
        return 0;
    });
}

struct RunOutcome {
    std::vector<int> delivered;  // message numbers, in the order delivered
    std::vector<bool> given_up;  // per message sent
    int accepted_lines = 0;      // "Perte Acceptée" lines the client printed
    bool met_repeated_synack = false;
};

// Waits until `child`'s output stops growing for `quiet_ms` (at most
// `limit_ms`).
void wait_settled(const Child &child, int quiet_ms, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::size_t size = child.output().size();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = child.output().size();
        if (now != size) {
            size = now;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change >= std::chrono::milliseconds(quiet_ms)) {
            return;
        }
    }
}

int number_of(const std::string &text) {
    int n = -1;
    return std::sscanf(text.c_str(), "msg-%4d", &n) == 1 ? n : -1;
}

// What a server delivered and what its client reports, checked against
// the level: in order and at most once always; all of them at level 2;
// from level 3 on, one message missing per accepted loss (the given-up
// one, or, when it did arrive, the first later one that arrives, which the
// server then takes for its duplicate), one fewer when the input ends
// inside a run of given-up messages whose first had arrived (the server is
// still one message ahead); and nothing missing before the first accepted
// loss, which cannot come before the ninth message.
void check_outcome(int level, const RunOutcome &r) {
    for (std::size_t i = 0; i < r.delivered.size(); ++i) {
        ASSERT_GE(r.delivered[i], 0);
        ASSERT_LT(r.delivered[i], kMessages);
        if (i > 0) {
            ASSERT_GT(r.delivered[i], r.delivered[i - 1]) << "out of order or delivered twice";
        }
    }
    if (level <= 1) {
        return;
    }
    std::vector<bool> arrived(kMessages, false);
    for (const int d : r.delivered) {
        arrived[d] = true;
    }
    int given_up = 0;
    int first_given_up = kMessages;
    for (int i = 0; i < kMessages; ++i) {
        if (r.given_up[i]) {
            ++given_up;
            first_given_up = std::min(first_given_up, i);
        }
    }
    EXPECT_EQ(given_up, r.accepted_lines);
    if (level == 2) {
        EXPECT_EQ(r.delivered.size(), static_cast<std::size_t>(kMessages));
        EXPECT_EQ(r.accepted_lines, 0);
        return;
    }
    const int missing = kMessages - static_cast<int>(r.delivered.size());
    bool ahead = false;  // a message of the final run of given-up ones arrived
    for (int i = kMessages - 1; i >= 0 && r.given_up[i]; --i) {
        ahead = ahead || arrived[i];
    }
    EXPECT_EQ(missing, given_up - (ahead ? 1 : 0)) << "accepted losses " << given_up;
    EXPECT_GE(first_given_up, 8) << "a loss accepted among the first eight messages";
    for (int i = 0; i < kMessages; ++i) {
        if (!arrived[i]) {
            EXPECT_TRUE(r.given_up[i] || (i > 0 && r.given_up[i - 1]))
                << "message " << i << " is missing but neither it nor the one before was given up";
        }
        if (i < first_given_up) {
            EXPECT_TRUE(arrived[i]) << "message " << i << " before the first accepted loss";
        }
    }
}

RunOutcome run_library_pair(int level, int skip, bool early) {
    RunOutcome r;
    Child server = server_process(level, skip);
    EXPECT_TRUE(server.wait_output(level >= 4 ? "@accepting\n" : "@accepted\n", 10000)) << server.output();
    Child client = client_run(level, skip, early);
    const auto status = client.wait_exit(60000);
    EXPECT_EQ(status, 0) << client.output().substr(0, 4000);
    wait_settled(server, 300, 5000);
    server.stop(SIGKILL);

    for (const std::string &rest : after_marker(server.output(), "@delivered ")) {
        EXPECT_NE(rest.find(" whole"), std::string::npos) << rest;
        r.delivered.push_back(number_of(rest));
    }
    const std::string out = client.output();
    r.given_up.assign(kMessages, false);
    int reports = 0;
    for (const std::string &rest : after_marker(out, "@sent ")) {
        int i = -1;
        char what[16] = {};
        if (std::sscanf(rest.c_str(), "%d %15s", &i, what) == 2 && i >= 0 && i < kMessages) {
            r.given_up[i] = std::strcmp(what, "given-up") == 0;
            ++reports;
        }
    }
    EXPECT_EQ(reports, kMessages);
    r.accepted_lines = count(out, kAccepted);
    r.met_repeated_synack = count(out, "PDU SYN ACK recu a nouveau (Doublon) ") > 0;
    return r;
}

// The client's attempts: each lasts its whole timeout (false), or ends
// as soon as its answer is in (true, early_end).
std::string mode_name(bool early) {
    return early ? "EarlyEnd" : "WholeTimeout";
}

class EndToEnd : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Levels 1 to 3, a few drop patterns each.
TEST_P(EndToEnd, LibraryPairCarriesTheLinesAtThisLevel) {
    const auto [level, early] = GetParam();
    for (int skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE("level " + std::to_string(level) + ", drop pattern " + std::to_string(skip) + ", " +
                     mode_name(early));
        const RunOutcome r = run_library_pair(level, skip, early);
        check_outcome(level, r);
        if (level <= 1) {
            EXPECT_EQ(r.accepted_lines, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Level, EndToEnd, ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<EndToEnd::ParamType> &info) {
                             return "Level" + std::to_string(std::get<0>(info.param)) +
                                    mode_name(std::get<1>(info.param));
                         });

// Level 4, run often enough that connects meet a lost handshake ACK
// (about one in three): the client then returns from connect while the
// server is still half-open and meets the server's repeated SYN-ACK in
// its first send; no message may be lost or reported delivered because
// of it. Twelve drop patterns, and more should none of them meet it.
class EndToEndLevel4 : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEndLevel4, LibraryPairCarriesTheLinesAcrossManyDropPatterns) {
    const bool early = GetParam();
    int met = 0;
    int runs = 0;
    for (; runs < 12 || (met == 0 && runs < 36); ++runs) {
        SCOPED_TRACE("drop pattern " + std::to_string(runs) + ", " + mode_name(early));
        const RunOutcome r = run_library_pair(4, runs, early);
        check_outcome(4, r);
        met += r.met_repeated_synack ? 1 : 0;
    }
    EXPECT_GE(met, 1) << "no run met a repeated SYN-ACK after the connect";
    std::printf("runs that met a repeated SYN-ACK while sending: %d of %d\n", met, runs);
}

INSTANTIATE_TEST_SUITE_P(Mode, EndToEndLevel4, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return mode_name(info.param); });

// The two programs, built with the build's settings (its attempt mode
// included) but a 5 ms attempt (tests/sender/CMakeLists.txt), the client
// fed numbered lines on its standard input: the server prints what
// arrives, under the same rules, and the client ends with status 0. The
// early-end build runs this test too.
TEST(EndToEndPrograms, BuiltServerAndClientCarryTheLines) {
    SCOPED_TRACE(std::string("programs built at level ") + std::to_string(kBuildLevel) + ", " +
                 mode_name(kBuildEarlyEnd));
    const std::string programs = ROOMY_PROGRAMS_DIR;
    Child server = Child::program(programs + "/roomy_server");
    ASSERT_TRUE(server.wait_output(kBuildLevel >= 4 ? "kel_tcp_accept" : "[VARLO] Appuyez sur CTRL+C", 10000))
        << server.output();
    Child client = Child::program(programs + "/roomy_client");
    std::string input;
    for (int i = 0; i < kMessages; ++i) {
        input += line_text(i) + "\n";
    }
    client.write_stdin(input);
    client.close_stdin();
    ASSERT_EQ(client.wait_exit(60000), 0) << client.output().substr(0, 4000);
    wait_settled(server, 300, 5000);
    server.stop(SIGINT);
    EXPECT_EQ(server.term_signal(), SIGINT);

    RunOutcome r;
    const std::string served = server.output();
    for (const std::string &rest : after_marker(served, "[VARLO] Message Recu : ")) {
        r.delivered.push_back(number_of(rest));
    }
    for (const int size : [&served] {
             std::vector<int> sizes;
             for (const std::string &rest : after_marker(served, "[VARLO] Reception d'un message de taille : ")) {
                 sizes.push_back(std::stoi(rest));
             }
             return sizes;
         }()) {
        EXPECT_EQ(size, 10);
    }
    // The trace of message i's send lies between the size lines of
    // messages i-1 and i.
    const std::string out = client.output();
    const std::string size_line = "[VARLO] Appel de kel_send avec un message de taille : ";
    r.given_up.assign(kMessages, false);
    std::size_t from = 0;
    for (int i = 0; i < kMessages; ++i) {
        const std::size_t to = out.find(size_line, from);
        ASSERT_NE(to, std::string::npos) << "no size line for message " << i;
        r.given_up[i] = out.substr(from, to - from).find(kAccepted) != std::string::npos;
        from = to + size_line.size();
    }
    r.accepted_lines = count(out, kAccepted);
    check_outcome(kBuildLevel, r);
}

// A second run of the client meets a server that serves one connection
// and is still ESTABLISHED: its SYNs (seq_num 0) are unexpected, never
// messages, and leave the expected bit where the first run left it. So a
// message with seq_num 0 that comes after them (here from a scripted
// sender on the client's port, once the second client is gone) is new
// data and prints.
TEST(EndToEndPrograms, SecondClientRunIsNotTakenForData) {
    if (kBuildLevel < 4) {
        GTEST_SKIP() << "no connection to open below level 4";
    }
    Child server = Child::program(std::string(ROOMY_PROGRAMS_DIR) + "/roomy_server");
    ASSERT_TRUE(server.wait_output("kel_tcp_accept", 10000)) << server.output();
    {
        Child first = Child::program(std::string(ROOMY_PROGRAMS_DIR) + "/roomy_client");
        first.write_stdin("bonjour\nsalut\n");
        first.close_stdin();
        ASSERT_EQ(first.wait_exit(60000), 0) << first.output().substr(0, 4000);
    }
    ASSERT_TRUE(server.wait_output("[VARLO] Message Recu : salut\n", 5000)) << server.output();
    wait_settled(server, 300, 5000);
    const std::size_t before = server.output().size();
    {
        Child second = Child::program(std::string(ROOMY_PROGRAMS_DIR) + "/roomy_client");
        ASSERT_TRUE(testing_support::wait_until(
            [&] { return count(server.output().substr(before), "PDU inattendu recu :\n") >= 3; }, 10000))
            << server.output().substr(before, 4000);
        second.stop(SIGKILL);
    }
    wait_settled(server, 300, 5000);
    const std::string during_second = server.output().substr(before);
    EXPECT_EQ(count(during_second, "PDU data recu"), 0) << during_second.substr(0, 4000);
    EXPECT_EQ(count(during_second, "[VARLO] Reception d'un message"), 0) << during_second.substr(0, 4000);

    ScriptedPeer sender(13488, 13487);
    ASSERT_TRUE(sender.ok());
    const std::string encore("encore\n\0", 8);
    const auto acked = [](const ReceivedDatagram &d) {
        return d.header.syn == 0 && d.header.ack == 1 && d.header.ack_num == 0;
    };
    std::optional<ReceivedDatagram> ack;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ack && std::chrono::steady_clock::now() < deadline) {
        sender.send(testing_support::header(0, kServerPort, 0, kAllOnes, 0, 0), encore);
        ack = sender.receive_where(acked, 5);
    }
    ASSERT_TRUE(ack.has_value()) << "the server did not acknowledge the message";
    EXPECT_TRUE(server.wait_output("[VARLO] Message Recu : encore\n", 5000)) << server.output().substr(before, 4000);
    server.stop(SIGINT);
    const std::string out = server.output();
    EXPECT_TRUE(testing_support::count(out, "[VARLO] Message Recu : ") == 3 &&
                out.find("[VARLO] Message Recu : bonjour\n") < out.find("[VARLO] Message Recu : salut\n") &&
                out.find("[VARLO] Message Recu : salut\n") < out.find("[VARLO] Message Recu : encore\n"))
        << out.substr(before, 4000);
}

}  // namespace
