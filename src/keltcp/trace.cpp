// The trace dumps of a PDU, a socket table entry and an address, on
// standard output under a heading of the caller's. Each printed line is
// one call on the stream (which holds the stream's lock for the call), so
// that a line stays whole when threads mix.
#include <cstdio>

#include "keltcp_engine.h"

namespace {

const char *const protocol_states[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

// An address text that is not there prints as an empty field.
const char *text_of(const kel_tcp_sock_addr &addr) {
    return addr.ip_addr != nullptr ? addr.ip_addr : "";
}

const char *state_name(protocol_state state) {
    const auto index = static_cast<unsigned>(state);
    return index < 8 ? protocol_states[index] : "";
}

}  // namespace

void display_kel_tcp_pdu(kel_tcp_pdu pdu, const char *prefix) {
    if (debug == 0) {
        return;
    }
    std::printf("------------------------------------------\n%s\n", prefix);
    std::printf("ACK Flag: %d\n", pdu.header.ack);
    std::printf("FIN Flag: %d\n", pdu.header.fin);
    std::printf("SYN Flag: %d\n", pdu.header.syn);
    std::printf("Source Port: %hu\n", pdu.header.source_port);
    std::printf("Destination Port: %hu\n", pdu.header.dest_port);
    std::printf("Sequence Number: %u\n", pdu.header.seq_num);
    std::printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.size != 0) {
        std::printf("Payload Data: %.*s\n", pdu.payload.size, pdu.payload.data);
    } else {
        std::puts("Payload Data is NULL");
    }
    std::puts("----------------------------------");
}

void display_enhanced_socket(enhanced_socket sock, const char *prefix) {
    if (debug == 0) {
        return;
    }
    std::puts("----------------------------------");
    std::puts(prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    std::printf("Socket Protocol State: %s\n", state_name(sock.socket.state));
    std::printf("Socket Address IP: %.*s\n", sock.socket.addr.ip_addr_size, text_of(sock.socket.addr));
    std::printf("Socket Address Port: %hu\n", sock.socket.addr.port);
    std::printf("Remote Address IP: %.*s\n", sock.dist_addr.ip_addr_size, text_of(sock.dist_addr));
    std::printf("Remote Address Port: %hu\n", sock.dist_addr.port);
    std::printf("Local Sequence Number: %d\n", sock.NoSeqLoc);
    std::printf("Remote Sequence Number: %d\n", sock.NoSeqDist);
    if (version >= 3) {
        std::puts("Buffer: --------------- ");
        // The ten slots and the rule's leading newline that ends their
        // line, in one call: the line is never split by another thread's.
        const signed char *t = sock.buffer.table;
        std::printf(" %d ; %d ; %d ; %d ; %d ; %d ; %d ; %d ; %d ; %d ;\n-----------------\n", t[0], t[1], t[2], t[3],
                    t[4], t[5], t[6], t[7], t[8], t[9]);
    }
    std::puts("\n----------------------------------");
}

void display_kel_tcp_sock_addr(kel_tcp_sock_addr addr, const char *prefix) {
    std::puts("----------------------------------");
    if (debug == 0) {
        return;
    }
    std::puts(prefix);
    std::printf("IP Address: %.*s\n", addr.ip_addr_size, text_of(addr));
    std::printf("Port: %hu\n", addr.port);
    std::puts("----------------------------------");
}
