// Fixtures of the sending-side tests: a client process with chosen
// settings, a one-line summary of its socket entry that the test reads
// back from the child's output, and a few helpers for a scripted fake
// server bound to the server's UDP port.
#ifndef KELTCP_SENDER_SUPPORT_H
#define KELTCP_SENDER_SUPPORT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keltcp.h"
#include "test_support.h"

namespace sender_support {

using testing_support::Child;
using testing_support::ReceivedDatagram;
using testing_support::ScriptedPeer;

// The server's KEL-TCP port, which the text client connects to.
constexpr uint16_t kServerPort = 1234;
constexpr uint32_t kAllOnes = 4294967295u;

// The address the text client connects to.
kel_tcp_sock_addr server_address();

struct ClientSettings {
    signed char version = 4;
    int32_t timeout_us = 50000;  // long enough for a scripted answer to land in one attempt
    uint16_t loss_rate = 0;      // deterministic unless a test asks for the lossy channel
};

// Runs `body(sock)` in a forked process that first applies `settings`,
// makes its standard output line-buffered and creates a client-mode
// socket. The child's exit status is body's result (90 if the socket
// could not be created).
Child client_process(const ClientSettings &settings, const std::function<int(int sock)> &body);

// Prints, from inside a client process, one line describing the socket
// entry: "@summary <tag> result=R state=S seq=L dist=D last=I hist=0101...".
void print_summary(const std::string &tag, int sock, int result);

struct Summary {
    int result = 0;
    int state = 0;
    int seq = 0;       // NoSeqLoc
    int dist = 0;      // NoSeqDist
    int last = 0;      // last_index of the loss history
    std::string hist;  // the ten slots, one digit each ('-' for -1)
};
std::optional<Summary> find_summary(const std::string &output, const std::string &tag);

// The header bytes of a datagram as the protocol lays them out on this
// (little-endian) machine, written out by hand.
std::vector<uint8_t> header_bytes(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack_num, uint8_t syn,
                                  uint8_t ack, uint8_t fin = 0);
std::vector<uint8_t> with_payload(std::vector<uint8_t> header, const std::string &payload);

bool is_syn(const ReceivedDatagram &d);
bool is_ack(const ReceivedDatagram &d);   // a bare ACK (no SYN)
bool is_data(const ReceivedDatagram &d);  // neither SYN nor ACK

// Plays the passive side of a handshake: waits for a SYN, answers one
// SYN-ACK (seq_num `synack_seq`, ack_num 0) and waits for the ACK.
// Returns the ACK, or nothing if a step did not come in time.
std::optional<ReceivedDatagram> accept_handshake(ScriptedPeer &peer, uint32_t synack_seq = 0, int timeout_ms = 5000);

// An ACK of the fake server for a data PDU with sequence bit `seq`.
kel_tcp_header data_ack(uint32_t seq);
// The fake server's SYN-ACK.
kel_tcp_header syn_ack(uint32_t seq, uint32_t ack_num);

// For every line of `text` that holds `marker`, what follows its first
// occurrence. The marker need not start the line: a trace piece printed
// without a line break by another thread may stand before it.
std::vector<std::string> after_marker(const std::string &text, const std::string &marker);

}  // namespace sender_support

#endif
