// KEL-TCP public interface: the PDU and address records, the start mode,
// the socket states and record, and the socket interface.
//
// An application calls kel_tcp_socket first; the server then binds and
// accepts, the client connects; then the sends or the receives. The
// transport core calls the engine back through process_received_PDU, once
// per datagram taken in by the server's reception thread.
//
// The names the library defines. Besides the functions below, the library
// defines global variables and helpers under the system's own plain names,
// and they stay so: among them the settings `version`, `debug`, `timeout`
// and `loss_rate`, the locks `lock` and `mutex`, the condition variables
// `buffer_empty_cond` and `end_accept_cond`, the socket table `tab_sockets`
// and its counter `socket_desc`, and the helper `error`. A program that
// links the library must not define a global of the same name (the link
// fails with "multiple definition of"): keep its own globals static, in an
// unnamed namespace or in a namespace of its own. `nm -gC --defined-only
// libkeltcp.a` lists them all.
//
// The settings. Their initial values are fixed when the library is built;
// a program may change them (declare them `extern`) before it makes its
// socket, and no call of the library changes them:
//   signed char version  protocol level: 1 send-once, 2 stop-and-wait, 3 partial
//                   reliability, 4 three-way handshake (below 1 acts as 1,
//                   above 4 as 4)
//   char debug      non-zero prints the record dumps of the trace
//   int32_t timeout length of one wait attempt and the SYN-ACK resend
//                   period, in µs
//   uint16_t loss_rate (transport core, set_loss_rate) percent of
//                   datagrams dropped
// Every call traces its steps, in French, on standard output.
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

// The socket interface. A failure is -1, with no error code; the fatal
// conditions named below print a line and end the process with status 1.
// A descriptor is the index of its entry in a table of 1024, handed out in
// order and never reused.

// Makes a socket and, the first time in the process, opens the endpoint of
// the mode: UDP port 13487 on 127.0.0.1 for SERVER (and starts the
// reception thread), 13488 for CLIENT. Returns the new descriptor (0 for
// the first). -1 when the endpoint cannot be opened (the reason is on
// standard error; the descriptor is used up all the same) or when the
// process has made 1024 sockets. Reads debug.
int kel_tcp_socket(start_mode sm);

// Gives a new socket its KEL-TCP address: the port that incoming PDUs
// must name to reach it. The record is copied, not the text it points to,
// which must outlive the socket. Returns 0. -1, changing nothing, for a
// descriptor not handed out or closed, and for a socket already bound (or
// otherwise no longer new). Reads debug.
int kel_tcp_bind(int socket, kel_tcp_sock_addr addr);

// Waits for a connection. At level 4 it blocks, with no time limit, until
// the passive open completes; at level 3 and below it returns at once,
// connected. Returns 0 once connected; -1 at once for a descriptor not
// handed out or closed. `addr` is neither read nor written: the peer's
// address is not reported (a record given zeroed stays zeroed). A failed
// lock of its hand-over ends the process ("erreur lock mutex at line
// 136"). Reads version and debug.
int kel_tcp_accept(int socket, kel_tcp_sock_addr *addr);

// Connects to the server at `addr` (copied, as for kel_tcp_bind). At level
// 4 it sends a SYN and repeats it after every silent attempt of `timeout`
// µs until the SYN-ACK comes: with no server it never returns. At level 3
// and below it connects at once, with no PDU. Returns 0, also when the
// handshake was repeated; -1 for a descriptor not handed out. Reads
// version, timeout, debug and loss_rate.
int kel_tcp_connect(int socket, kel_tcp_sock_addr addr);

// Sends `mesg_size` bytes of `mesg` as one message. Level 1 sends it once;
// from level 2 it waits for its acknowledgement in attempts of `timeout`
// µs, resending after each silent one, and from level 3 gives it up instead
// when eight of the ten latest messages were acknowledged. Returns
// `mesg_size`, also for a message that the emulator dropped or that was
// given up: the sender does not learn of a loss. -1 when the system
// refused the UDP send of the message's last datagram (at level 1 the
// message then never left; from level 2 it may still have arrived by an
// earlier send). -1, sending nothing, for a descriptor not handed out, a
// negative size, a null `mesg` with a positive size, or more than 1485
// bytes (what the receiver can take whole). On a socket that is
// not connected it prints "l'utilisateur n’est pas connecté " and ends the
// process with status 1. Reads version, timeout, debug and loss_rate.
int kel_tcp_send(int kel_sock, const char *mesg, int mesg_size);

// Takes the oldest message received, waiting while there is none (no time
// limit), and copies at most `max_mesg_size` of its bytes into `mesg`; the
// rest of a longer message is lost. Returns the number of bytes copied.
// -1, taking nothing, for a descriptor not handed out or closed, a
// negative size, or a null `mesg` with a positive size. Reads no setting.
int kel_tcp_recv(int socket, char *mesg, int max_mesg_size);

// The engine's entry for one datagram received, called by the server's
// reception thread; an application does not call it. Answers SYNs, ACKs
// and data, and queues each new message for kel_tcp_recv. Reads version,
// debug, timeout and loss_rate.
void process_received_PDU(kel_tcp_pdu pdu, kel_tcp_sock_addr addr);

// Closes a connected socket: its descriptor is dead from then on. No PDU
// is sent and the peer is not told; the endpoint stays open. Returns 0
// once it has closed the socket; -1, changing nothing, for a descriptor
// not handed out or already closed, and for a socket that is not
// connected. Reads no setting.
int kel_tcp_close(int socket);

#endif
