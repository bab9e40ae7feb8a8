/*
 * Runs protocol client code in a child process and turns what it prints back into values a test
 * can check. The child applies its settings, opens a socket and runs the test's body, which may
 * print a summary line; the test then searches the collected output for that line by its tag. The
 * remaining helpers build the fake server's headers and sort received datagrams by their flags,
 * and the handshake helper combines the two.
 */
#include "sender_support.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "keltcp_engine.h"

namespace sender_support {

kel_tcp_sock_addr server_address() {
    return kel_tcp_sock_addr{"127.0.0.1", 10, kServerPort};
}

Child client_process(const ClientSettings &settings, const std::function<int(int sock)> &body) {
    return Child::function([settings, body]() {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        // These globals are assigned inside the forked child, so the test process keeps its own
        // values.
        version = settings.version;
        timeout = settings.timeout_us;
        loss_rate = settings.loss_rate;
        const int sock = kel_tcp_socket(CLIENT);
        if (sock < 0) {
            std::puts("@socket failed");
            return 90;
        }
        return body(sock);
    });
}

void print_summary(const std::string &tag, int sock, int result) {
    const enhanced_socket es = snapshot(tab_sockets[sock]);
    std::string hist;
    for (const signed char slot : es.buffer.table) {
        // Each slot gives exactly one character, so positions survive: slots 1, 0, -1 print as
        // "10-".
        hist += slot >= 0 && slot <= 9 ? static_cast<char>('0' + slot) : '-';
    }
    std::printf("@summary %s result=%d state=%d seq=%d dist=%d last=%d hist=%s\n", tag.c_str(), result,
                static_cast<int>(es.socket.state), es.NoSeqLoc, es.NoSeqDist, es.buffer.last_index, hist.c_str());
}

std::optional<Summary> find_summary(const std::string &output, const std::string &tag) {
    // The space after the tag keeps "send" from matching a line tagged "send2".
    for (const std::string &rest : after_marker(output, "@summary " + tag + " ")) {
        Summary s;
        char hist[16] = {};
        // A line cut short converts fewer than six fields and is passed over; %10s leaves room in
        // hist for the terminating zero.
        if (std::sscanf(rest.c_str(), "result=%d state=%d seq=%d dist=%d last=%d hist=%10s", &s.result, &s.state,
                        &s.seq, &s.dist, &s.last, hist) == 6) {
            s.hist = hist;
            return s;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> header_bytes(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack_num, uint8_t syn,
                                  uint8_t ack, uint8_t fin) {
    std::vector<uint8_t> b;
    auto put = [&b](uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            // Lowest byte first: 1234 (0x04D2) in two bytes becomes D2 04. The fields add up to 15
            // bytes, the minimum the predicates below require.
            b.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    };
    put(sport, 2);
    put(dport, 2);
    put(seq, 4);
    put(ack_num, 4);
    b.push_back(syn);
    b.push_back(ack);
    b.push_back(fin);
    return b;
}

std::vector<uint8_t> with_payload(std::vector<uint8_t> header, const std::string &payload) {
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
}

// The size is tested before the flags, so a truncated datagram matches none of the three
// predicates; neither does a SYN-ACK.
bool is_syn(const ReceivedDatagram &d) {
    return d.bytes.size() >= 15 && d.header.syn == 1 && d.header.ack == 0;
}
bool is_ack(const ReceivedDatagram &d) {
    return d.bytes.size() >= 15 && d.header.syn == 0 && d.header.ack == 1;
}
bool is_data(const ReceivedDatagram &d) {
    return d.bytes.size() >= 15 && d.header.syn == 0 && d.header.ack == 0;
}

// Each of the two waits gets the full timeout_ms, so the call may last about twice that.
std::optional<ReceivedDatagram> accept_handshake(ScriptedPeer &peer, uint32_t synack_seq, int timeout_ms) {
    if (!peer.receive_where(is_syn, timeout_ms)) {
        return std::nullopt;
    }
    peer.send(syn_ack(synack_seq, 0));
    return peer.receive_where(is_ack, timeout_ms);
}

kel_tcp_header data_ack(uint32_t seq) {
    // The acknowledged bit travels in the ack_num position, while seq_num is filled with ones.
    return testing_support::header(kServerPort, 0, kAllOnes, seq, 0, 1);
}

kel_tcp_header syn_ack(uint32_t seq, uint32_t ack_num) {
    return testing_support::header(kServerPort, 0, seq, ack_num, 1, 1);
}

std::vector<std::string> after_marker(const std::string &text, const std::string &marker) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) {
            // A marker that ends its line still adds an entry, an empty string, so the result's
            // size counts matching lines.
            found.push_back(line.substr(at + marker.size()));
        }
    }
    return found;
}

}  // namespace sender_support
