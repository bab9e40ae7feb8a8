// KEL-TCP public interface: the PDU and address records, the start mode,
// the socket states and record, and the socket interface.
//
// An application calls kel_tcp_socket first; the server then binds and
// accepts, the client connects; then the sends or the receives. The
// transport core calls the engine back through process_received_PDU, once
// per datagram taken in by the server's reception thread.
#ifndef KELTCP_H
#define KELTCP_H

#include <cstdint>

// The role in which a process opens its endpoint.
enum start_mode { CLIENT = 0, SERVER = 1 };

// A KEL-TCP address. `port` is a protocol-level port carried in PDU
// headers, not a UDP port. The record does not own its text.
struct kel_tcp_sock_addr {
    const char *ip_addr;   // host as NUL-terminated text, or null
    int32_t ip_addr_size;  // bytes of ip_addr including its NUL
    uint16_t port;
};

// A run of bytes; never owns them.
struct kel_tcp_payload {
    char *data;    // null when there are none
    int32_t size;  // byte count (a receive capacity on entry to IP_recv)
};

struct kel_tcp_header {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t seq_num;
    uint32_t ack_num;
    uint8_t syn;  // each flag is a whole byte: 1 set, 0 clear
    uint8_t ack;
    uint8_t fin;
};

struct kel_tcp_pdu {
    kel_tcp_header header;
    kel_tcp_payload payload;
};

enum protocol_state {
    IDLE = 0,
    CLOSED = 1,
    SYN_SENT = 2,
    SYN_RECEIVED = 3,
    ESTABLISHED = 4,
    CLOSING = 5,
    ACCEPTING = 6,
    WAITING = 7,
};

struct kel_tcp_sock {
    int32_t fd;  // index of the entry in the socket table; -1 once closed
    protocol_state state;
    kel_tcp_sock_addr addr;  // local address given to kel_tcp_bind
};

// The socket interface. Every call returns -1 on failure.
int kel_tcp_socket(start_mode sm);
int kel_tcp_bind(int socket, kel_tcp_sock_addr addr);
int kel_tcp_accept(int socket, kel_tcp_sock_addr *addr);
int kel_tcp_connect(int socket, kel_tcp_sock_addr addr);
int kel_tcp_send(int kel_sock, const char *mesg, int mesg_size);
int kel_tcp_recv(int socket, char *mesg, int max_mesg_size);
void process_received_PDU(kel_tcp_pdu pdu, kel_tcp_sock_addr addr);
int kel_tcp_close(int socket);

#endif
