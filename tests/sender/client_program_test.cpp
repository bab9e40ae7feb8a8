// The text client program, run as built (default settings: level 4, 50%
// loss) against a fake server on the server's UDP port that answers
// every SYN with a SYN-ACK and every data PDU with its ACK, so that the
// client's own losses are made good by its retransmissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sender_support.h"

namespace {

using namespace sender_support;
using testing_support::count;
using testing_support::program_path;

// Answers the client until it ends (at most `timeout_ms`); returns the
// messages received, in order, each once (a retransmission repeats the
// sequence bit and the bytes of the message before it). Once the client
// has sent its handshake's ACK, `inject` (when not empty) is sent to its
// port every 20 ms, raw, from the server's port.
std::vector<std::string> serve_until_exit(ScriptedPeer &peer, Child &client, int timeout_ms,
                                          const std::string &inject = "") {
    std::vector<std::string> messages;
    uint32_t last_seq = kAllOnes;
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!client.wait_exit(0) && std::chrono::steady_clock::now() < deadline) {
        if (connected && !inject.empty()) {
            peer.send_bytes({inject.begin(), inject.end()});
        }
        const auto d = peer.receive(20);
        if (!d) {
            continue;
        }
        if (is_syn(*d)) {
            peer.send(syn_ack(0, 0));
        } else if (is_ack(*d)) {
            connected = true;
        } else if (is_data(*d)) {
            peer.send(data_ack(d->header.seq_num));
            if (messages.empty() || d->header.seq_num != last_seq || d->payload != messages.back()) {
                messages.push_back(d->payload);
                last_seq = d->header.seq_num;
            }
        }
    }
    return messages;
}

// The text client with its standard input set up by `setup` (in the child,
// before the program starts).
Child client_with_input(const std::function<bool()> &setup) {
    return Child::function([setup]() {
        if (!setup()) {
            return 126;
        }
        const std::string path = program_path("client");
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

std::vector<int> numbers_after(const std::string &out, const std::string &marker) {
    std::vector<int> values;
    for (const std::string &rest : after_marker(out, marker)) {
        values.push_back(std::stoi(rest));
    }
    return values;
}

struct InputRow {
    const char *name;
    std::string input;
    std::vector<std::string> messages;  // as sent: text, newline if any, NUL
};
void PrintTo(const InputRow &row, std::ostream *os) {
    *os << row.name;
}

std::string z(const std::string &text) {
    return text + std::string(1, '\0');
}

class ClientProgram : public ::testing::TestWithParam<InputRow> {};

// Each line read is one message of its length plus 1 (the NUL), newline
// included; a line longer than 999 characters goes as several messages,
// the first 999 characters with a NUL and no newline, then the rest; a
// last line without newline goes without it. The size and the send's
// result are printed for each, and the end of input closes the socket
// and exits with status 0. The client is the program built with a 5 ms
// attempt (tests/sender/CMakeLists.txt), which keeps up on a loaded machine.
TEST_P(ClientProgram, SendsEachLineAsOneMessageAndExitsZero) {
    const InputRow &row = GetParam();
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = Child::program(std::string(ROOMY_PROGRAMS_DIR) + "/roomy_client");
    client.write_stdin(row.input);
    client.close_stdin();

    const std::vector<std::string> received = serve_until_exit(peer, client, 60000);
    ASSERT_EQ(client.wait_exit(0), 0) << client.output();
    EXPECT_EQ(received, row.messages);

    const std::string out = client.output();
    std::vector<int> sizes;
    for (const std::string &m : row.messages) {
        sizes.push_back(static_cast<int>(m.size()));
    }
    EXPECT_EQ(numbers_after(out, "[VARLO] Appel de kel_send avec un message de taille : "), sizes);
    EXPECT_EQ(numbers_after(out, "[VARLO] Appel de kel_send valeur de retour : "), sizes);
    const std::vector<std::string> in_order = {"[VARLO] Creation du socket KELTCP: OK\n",
                                               "[VARLO] Connexion du socket KELTCP: OK\n",
                                               "[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter\n",
                                               "[KEL-TCP] Appel de la fonction :  kel_tcp_close\n"};
    std::size_t at = 0;
    for (const std::string &line : in_order) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found + line.size();
    }
    EXPECT_EQ(out.find("[VARLO] Appel de kel_send", at), std::string::npos) << "a send after the close";
}

INSTANTIATE_TEST_SUITE_P(
    Input, ClientProgram,
    ::testing::Values(InputRow{"EmptyLine", "\n", {z("\n")}}, InputRow{"Bonjour", "bonjour\n", {z("bonjour\n")}},
                      InputRow{"LineOf1200CharactersWithItsNewline",
                               std::string(1199, 'a') + "\n",
                               {z(std::string(999, 'a')), z(std::string(200, 'a') + "\n")}},
                      InputRow{"LastLineWithoutNewline", "bonjour\nfin", {z("bonjour\n"), z("fin")}},
                      InputRow{"SeveralLines", "un\n\ndeux\n", {z("un\n"), z("\n"), z("deux\n")}},
                      InputRow{"LinesWithNulBytes",
                               std::string("abc\0def\n\0\n\0", 11),
                               {z(std::string("abc\0def\n", 8)), z(std::string("\0\n", 2)), z(std::string(1, '\0'))}},
                      InputRow{"LongLineWithNulBytes",
                               std::string(500, '\0') + std::string(699, 'b') + "\n",
                               {z(std::string(500, '\0') + std::string(499, 'b')), z(std::string(200, 'b') + "\n")}},
                      InputRow{"EmptyInput", "", {}}),
    [](const ::testing::TestParamInfo<InputRow> &info) { return std::string(info.param.name); });

// A client whose UDP port 13488 is held by another socket cannot hear the
// server: it says so, on standard error with the system's reason too, and
// ends with status 1 without sending anything.
TEST(ClientProgramFailures, PortHeldByAnotherSocketExitsOne) {
    ScriptedPeer squatter(13488, 13487);
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(squatter.ok());
    ASSERT_TRUE(peer.ok());
    Child client = Child::program(program_path("client"));
    const auto status = client.wait_exit(10000);
    ASSERT_TRUE(status.has_value()) << "the client still runs: " << client.output().substr(0, 2000);
    EXPECT_EQ(*status, 1);
    const std::string out = client.output();
    EXPECT_NE(out.find("[VARLO] Erreur a la creation du socket KELTCP!\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find(std::string("keltcp: cannot bind UDP port 13488 on 127.0.0.1: ") + std::strerror(EADDRINUSE) + "\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("[VARLO] Creation du socket KELTCP: OK"), std::string::npos) << out;
    EXPECT_FALSE(peer.receive(300).has_value()) << "the client sent from another port";
}

// Started with its standard input closed, the client reads /dev/null: it
// connects, sends nothing, whatever arrives on its UDP port, and ends with
// status 0.
TEST(ClientProgramFailures, ClosedStandardInputSendsNothing) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_with_input([] { return close(STDIN_FILENO) == 0; });
    const std::string injected = "INJECTED AS STDIN\n";
    const std::vector<std::string> received = serve_until_exit(peer, client, 10000, injected);
    const auto status = client.wait_exit(0);
    ASSERT_TRUE(status.has_value()) << "the client still runs: " << client.output().substr(0, 2000);
    EXPECT_EQ(*status, 0) << client.output();
    EXPECT_TRUE(received.empty()) << "sent: " << (received.empty() ? "" : received.front());
    const std::string out = client.output();
    EXPECT_EQ(count(out, "[VARLO] Appel de kel_send"), 0) << out;
    EXPECT_NE(out.find("[KEL-TCP] Appel de la fonction :  kel_tcp_close\n"), std::string::npos) << out;
}

// A standard input that cannot be read (a directory) is not an empty one:
// the client says why on standard error, closes its socket and ends with
// status 1, having sent nothing.
TEST(ClientProgramFailures, UnreadableStandardInputExitsOne) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    Child client = client_with_input([] {
        const int dir = open("/", O_RDONLY);
        return dir >= 0 && dup2(dir, STDIN_FILENO) == STDIN_FILENO && close(dir) == 0;
    });
    const std::vector<std::string> received = serve_until_exit(peer, client, 10000);
    const auto status = client.wait_exit(0);
    ASSERT_TRUE(status.has_value()) << "the client still runs: " << client.output().substr(0, 2000);
    EXPECT_EQ(*status, 1) << client.output();
    EXPECT_TRUE(received.empty());
    const std::string out = client.output();
    EXPECT_NE(out.find(std::string("client: cannot read standard input: ") + std::strerror(EISDIR) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[KEL-TCP] Appel de la fonction :  kel_tcp_close\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "[VARLO] Appel de kel_send"), 0) << out;
}

// A read that fails in the middle of a line: a terminal in raw mode, not
// blocking, that has "ligne entiere\npartielle" to give and then nothing
// (the read fails with EAGAIN). The whole line goes; the cut one does not,
// and the error line names the read's own error.
TEST(ClientProgramFailures, ReadErrorInTheMiddleOfALineSendsOnlyTheWholeLines) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    const std::string typed = "ligne entiere\npartielle";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    Child client = client_with_input([terminal] { return dup2(terminal, STDIN_FILENO) == STDIN_FILENO; });
    close(terminal);
    const std::vector<std::string> received = serve_until_exit(peer, client, 20000);
    const auto status = client.wait_exit(0);
    close(master);
    ASSERT_TRUE(status.has_value()) << "the client still runs: " << client.output().substr(0, 2000);
    EXPECT_EQ(*status, 1) << client.output();
    EXPECT_EQ(received, std::vector<std::string>{z("ligne entiere\n")});
    const std::string out = client.output();
    EXPECT_NE(out.find(std::string("client: cannot read standard input: ") + std::strerror(EAGAIN) + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "[VARLO] Appel de kel_send avec un message de taille : "), 1) << out;
}

// The client's standard output, a file here, is written in blocks, and
// written out whenever the client waits: once its first SYN has left and
// its first attempt waits for the answer, what it printed before is in the
// file, with no SYN-ACK ever coming, and it survives a SIGKILL then.
TEST(ClientProgramOutput, IsWrittenOutWhenItWaits) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    const std::string path = program_path("client");
    // Level 4, whatever the build's level: its first datagram is the SYN.
    Child client = Child::function([path]() {
        execl(path.c_str(), path.c_str(), "--level", "4", static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(peer.receive_where(is_syn, 10000));
    EXPECT_TRUE(client.wait_output("[VARLO] Creation du socket KELTCP: OK\n", 5000)) << client.output();
    client.stop(SIGKILL);
    const std::string out = client.output();
    EXPECT_NE(out.find("[VARLO] Creation du socket KELTCP: OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("avant creation thread TAA\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "[VARLO] Connexion du socket KELTCP: OK"), 0);
}

}  // namespace
