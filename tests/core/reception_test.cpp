// The server's reception thread: every datagram from the peer is handed to
// the engine's entry point, on the thread, one at a time, with its trace
// lines around it; failed receives and strangers' datagrams never reach
// the engine. Every case opens port 13487, in a process of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"
#include "core_test_helpers.h"
#include "test_support.h"

using core_tests::expect_same_header;
using core_tests::ForeignSender;
using core_tests::pdu_log;
using core_tests::wait_until;
using testing_support::CapturedStdout;
using testing_support::count;
using testing_support::header;
using testing_support::ScriptedPeer;

// The engine's entry point, as these tests see it: it records the PDU and
// prints one line, which shows where its call falls in the thread's trace.
void process_received_PDU(kel_tcp_pdu pdu, kel_tcp_sock_addr addr) {
    pdu_log().record(pdu, addr);
    std::printf("engine got %d bytes from port %u\n", pdu.payload.size, static_cast<unsigned>(addr.port));
}

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFFu;
constexpr char kStart[] = "[KELTCP-CORE] Demarrage du thread de reception reseau...\n";
constexpr char kBeforeRecv[] = "je vais recv\n";

// The trace of one pass of the loop that handed a PDU to the engine.
std::string handed_over(int payload_size, uint16_t port) {
    return "debug : 169\nj'ai recv\nengine got " + std::to_string(payload_size) + " bytes from port " +
           std::to_string(port) + "\n" + kBeforeRecv;
}

}  // namespace

// Each datagram reaches the engine once, in arrival order, with its header,
// its payload (cut to the thread's 1485-byte capacity, which every receive
// starts from again) and the sender "localhost", 10, the PDU's source port.
// Each pass prints "je vais recv", then debug : 169 and "j'ai recv" before
// the engine runs.
TEST(Reception, HandsEveryDatagramToTheEngineInOrder) {
    struct Row {
        kel_tcp_header h;
        std::string sent;
        std::string delivered;
    };
    const std::string long_payload = std::string(kReceivePayloadCapacity, 'a') + std::string(15, 'b');
    const Row rows[] = {
        {header(4321, 1234, 0, kAllBits, 0, 0), "hello", "hello"},
        {header(4321, 1234, 0, kAllBits, 1, 0), "", ""},
        {header(4321, 1234, 1, kAllBits, 0, 0), long_payload, long_payload.substr(0, kReceivePayloadCapacity)},
        {header(7, 1234, kAllBits, 0, 0, 1), std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    CapturedStdout out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    ScriptedPeer client(kClientUdpPort, kServerUdpPort);
    ASSERT_TRUE(client.ok());
    for (const Row &row : rows) {
        client.send(row.h, row.sent);
    }
    const std::size_t n = std::size(rows);
    const bool all_in = pdu_log().wait_for(n, 5000);
    const bool trace_done = wait_until([&] { return count(out.peek(), kBeforeRecv) >= static_cast<int>(n + 1); }, 5000);
    const std::string printed = out.take();
    ASSERT_TRUE(all_in) << printed;
    ASSERT_TRUE(trace_done) << printed;

    const std::vector<core_tests::DeliveredPdu> got = pdu_log().all();
    ASSERT_EQ(got.size(), n);
    std::string expected_trace = std::string(kStart) + kBeforeRecv;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        expect_same_header(got[i].header, rows[i].h);
        EXPECT_EQ(got[i].payload, rows[i].delivered);
        EXPECT_EQ(got[i].host, "localhost");
        EXPECT_EQ(got[i].host_size, 10);
        EXPECT_EQ(got[i].port, rows[i].h.source_port);
        expected_trace += handed_over(static_cast<int>(rows[i].delivered.size()), rows[i].h.source_port);
    }
    EXPECT_EQ(printed, expected_trace);
}

// A stranger's datagram is dropped inside the receive, and a datagram from
// the peer shorter than the header fails the receive ("Error in recv"); the
// thread goes on, neither reaches the engine, and the next PDU does.
TEST(Reception, StrangersAndShortDatagramsNeverReachTheEngine) {
    CapturedStdout out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    ScriptedPeer client(kClientUdpPort, kServerUdpPort);
    ForeignSender intruder("127.0.0.1", 0);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(intruder.ok());
    const auto printed_so_far = [&](const char *text, int times) {
        return wait_until([&] { return count(out.peek(), text) >= times; }, 5000);
    };

    intruder.send_to(kServerUdpPort, testing_support::datagram(header(4321, 1234, 0, kAllBits, 0, 0), "intruder"));
    const bool ignored = printed_so_far("expediteur inattendu", 1);
    const std::vector<uint8_t> whole = testing_support::datagram(header(4321, 1234, 0, kAllBits, 0, 0), "short");
    client.send_bytes({whole.begin(), whole.begin() + 10});
    const bool failed = printed_so_far("Error in recv", 1);
    client.send(header(4321, 1234, 0, kAllBits, 0, 0), "after");
    const bool delivered = pdu_log().wait_for(1, 5000);
    const bool trace_done = printed_so_far(kBeforeRecv, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string printed = out.take();

    ASSERT_TRUE(ignored && failed && delivered && trace_done) << printed;
    const std::vector<core_tests::DeliveredPdu> got = pdu_log().all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "after");
    EXPECT_EQ(printed, std::string(kStart) + kBeforeRecv + "[KELTCP-CORE] Datagramme ignore : expediteur inattendu\n" +
                           "debug : 169\nj'ai recv\nError in recv\n" + kBeforeRecv + handed_over(5, 4321));
}
