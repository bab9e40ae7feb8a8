// The datagram format: one PDU per UDP datagram, the 15 header bytes laid
// out by the offsets of keltcp_core.h, then the payload unchanged.
#include <cstdio>
#include <cstring>

#include "api/keltcp_core.h"

void encode_header(const kel_tcp_header &h, char *out) {
    std::memcpy(out + kSourcePortOffset, &h.source_port, sizeof h.source_port);
    std::memcpy(out + kDestPortOffset, &h.dest_port, sizeof h.dest_port);
    std::memcpy(out + kSeqNumOffset, &h.seq_num, sizeof h.seq_num);
    std::memcpy(out + kAckNumOffset, &h.ack_num, sizeof h.ack_num);
    std::memcpy(out + kSynOffset, &h.syn, sizeof h.syn);
    std::memcpy(out + kAckOffset, &h.ack, sizeof h.ack);
    std::memcpy(out + kFinOffset, &h.fin, sizeof h.fin);
}

kel_tcp_header decode_header(const char *in) {
    kel_tcp_header h{};
    std::memcpy(&h.source_port, in + kSourcePortOffset, sizeof h.source_port);
    std::memcpy(&h.dest_port, in + kDestPortOffset, sizeof h.dest_port);
    std::memcpy(&h.seq_num, in + kSeqNumOffset, sizeof h.seq_num);
    std::memcpy(&h.ack_num, in + kAckNumOffset, sizeof h.ack_num);
    std::memcpy(&h.syn, in + kSynOffset, sizeof h.syn);
    std::memcpy(&h.ack, in + kAckOffset, sizeof h.ack);
    std::memcpy(&h.fin, in + kFinOffset, sizeof h.fin);
    return h;
}

kel_tcp_payload get_full_stream(kel_tcp_pdu pk) {
    const int32_t payload_size = pk.payload.size > 0 ? pk.payload.size : 0;
    const int32_t size = kHeaderSize + payload_size;
    char *datagram = static_cast<char *>(checked_malloc(static_cast<std::size_t>(size)));
    encode_header(pk.header, datagram);
    if (payload_size > 0) {
        std::memcpy(datagram + kHeaderSize, pk.payload.data, static_cast<std::size_t>(payload_size));
    }
    return {datagram, size};
}

kel_tcp_header get_kel_tcp_header(ip_payload packet) {
    // A short datagram is read only as far as it goes: its missing bytes
    // decode as zeros.
    char header[kHeaderSize] = {};
    if (packet.size > 0 && packet.data != nullptr) {
        std::memcpy(header, packet.data, static_cast<std::size_t>(min_size(packet.size, kHeaderSize)));
    }
    return decode_header(header);
}

kel_tcp_payload get_kel_tcp_data(ip_payload buff) {
    const int32_t size = buff.size > kHeaderSize ? buff.size - kHeaderSize : 0;
    // One byte at least, so that an empty payload still gets a buffer of its own.
    char *data = static_cast<char *>(checked_malloc(static_cast<std::size_t>(size > 0 ? size : 1)));
    if (size > 0) {
        std::memcpy(data, buff.data + kHeaderSize, static_cast<std::size_t>(size));
    }
    return {data, size};
}

void print_header(kel_tcp_pdu bf) {
    std::printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
                static_cast<int>(bf.header.seq_num), static_cast<int>(bf.header.ack_num));
}
