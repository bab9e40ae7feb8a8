// The protocol engine's own records, globals and helpers, shared by its
// files: the socket table and settings (sockets.cpp), the trace dumps
// (trace.cpp), the wait attempt (wait.cpp), the active open (connect.cpp), the
// sender (send.cpp), and the dispatcher with the receive (dispatch.cpp).
#ifndef KELTCP_ENGINE_H
#define KELTCP_ENGINE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/keltcp_core.h"
#include "keltcp.h"

// The loss history of a sender: one slot per recent message, 1 when it
// was acknowledged, 0 when its loss was accepted.
struct circularBuffer {
    signed char table[10];
    signed char last_index;  // the slot written last
};

// One entry of the socket table.
struct enhanced_socket {
    kel_tcp_sock socket;
    kel_tcp_sock_addr dist_addr;  // the peer
    signed char NoSeqLoc;         // sequence bit of this side's next data PDU
    signed char NoSeqDist;        // sequence bit expected in the peer's next data PDU
    circularBuffer buffer;
};

// The record shared by a wait thread (TAA) and its starter, or handed to
// the SYN-ACK resend thread (TESA).
struct arg_thread {
    int32_t recpt;  // TAA: result of its receive, -1 while nothing came
    int32_t socket;
    kel_tcp_pdu pdu_r;  // TAA: the PDU received; TESA: the SYN-ACK to resend
};

constexpr int kSocketTableSize = 1024;
// Numbers that have no meaning in a PDU carry all 32 bits set.
constexpr uint32_t kNoNumber = 4294967295u;

// ---- Process-wide state of the engine -----------------------------------
//
// tab_sockets, socket_desc: written by the application's thread (socket,
//   bind, accept, connect, send, close) and by the reception thread (the
//   dispatcher). No lock: `state`, the sequence bits where two threads
//   meet, and socket_desc go through the indivisible accessors below.
// version, debug, timeout, early_end: settings fixed when the programs
//   are built (tests and benchmarks may set them before creating a
//   socket); read by every thread.
// mutex, end_accept_cond: the accept hand-over; taken only by
//   kel_tcp_accept and the dispatcher.
// envoi_syn_ack_tid: written by the reception thread; nothing reads it.
extern enhanced_socket tab_sockets[kSocketTableSize];
extern int32_t socket_desc;
extern signed char version;
extern char debug;
extern int32_t timeout;
// Off: every wait attempt lasts the whole `timeout`. On: an attempt whose
// TAA thread has received a datagram ends then; silent ones are unchanged.
extern bool early_end;
extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t envoi_syn_ack_tid;

// In the server, the fields that the application's thread and the
// reception thread (or TESA) both touch are read and written indivisibly,
// one field at a time: `state`, `fd`, the sequence bits, the fields of both
// addresses (bind's socket.addr, the passive open's dist_addr), and
// socket_desc. In the client the entry is touched by the application's
// thread alone (the TAA threads never touch it), so connect and send copy
// its fields plainly.
template <typename T>
T load_shared(T &field) {
    return std::atomic_ref<T>(field).load();
}
template <typename T>
void store_shared(T &field, T value) {
    std::atomic_ref<T>(field).store(value);
}
inline protocol_state load_state(enhanced_socket &es) {
    return load_shared(es.socket.state);
}
inline void store_state(enhanced_socket &es, protocol_state s) {
    store_shared(es.socket.state, s);
}
inline signed char load_seq(signed char &bit) {
    return load_shared(bit);
}
inline void store_seq(signed char &bit, signed char value) {
    store_shared(bit, value);
}
inline kel_tcp_sock_addr load_addr(kel_tcp_sock_addr &a) {
    return {load_shared(a.ip_addr), load_shared(a.ip_addr_size), load_shared(a.port)};
}
inline void store_addr(kel_tcp_sock_addr &a, const kel_tcp_sock_addr &value) {
    store_shared(a.ip_addr, value.ip_addr);
    store_shared(a.ip_addr_size, value.ip_addr_size);
    store_shared(a.port, value.port);
}
inline int32_t load_socket_desc() {
    return std::atomic_ref<int32_t>(socket_desc).load();
}

// A copy of an entry for a trace, its shared fields read indivisibly.
enhanced_socket snapshot(enhanced_socket &es);

// The next value of a sequence bit: (bit + 1) mod 2 with the sign of the
// dividend, so 0 and 1 alternate and any other value is drawn back in.
inline signed char next_seq(signed char bit) {
    return static_cast<signed char>((bit + 1) % 2);
}

int valid_socket(int socket);
int bound_socket(int socket);
int same_addr(const kel_tcp_sock_addr *addr1, const kel_tcp_sock_addr *addr2);
void set_kel_tcp_pdu(kel_tcp_pdu *pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num, uint32_t ack_num,
                     uint8_t syn, uint8_t ack, uint8_t fin, const char *data, int32_t size);
[[noreturn]] void error(const char *message, int32_t line);

void display_kel_tcp_pdu(kel_tcp_pdu pdu, const char *prefix);
void display_enhanced_socket(enhanced_socket sock, const char *prefix);
void display_kel_tcp_sock_addr(kel_tcp_sock_addr addr, const char *prefix);

// Prints a trace text as is, newlines included, only when debug is on.
void debug_print(const char *text);

// One wait attempt: start a TAA thread receiving into args->pdu_r, sleep
// `timeout` µs once it is created (with early_end on, only until it has
// received a datagram), cancel it and join it.
// Returns args->recpt: -1 when nothing was received.
int32_t wait_attempt(arg_thread *args);
void *attente_ack(void *arg);

// For the benchmarks: the wait attempts this process has begun, and those
// in which the TAA thread took a PDU in. Written only by the thread that
// runs the attempts (in the client, the application's thread), indivisibly,
// so that another thread may read them with load_shared at any time.
extern uint64_t wait_attempts;
extern uint64_t wait_answers;

// The record of a call's wait, freed when the call ends.
struct arg_thread_deleter {
    void operator()(arg_thread *p) const;
};
using arg_thread_ptr = std::unique_ptr<arg_thread, arg_thread_deleter>;
arg_thread_ptr new_arg_thread();

// The messages that kel_tcp_send has taken to send, in this process: the
// index of each in the event log, from 1. Written by the sending thread.
extern uint64_t messages_sent;

int accept_loss(int socket);
void addValueCircularBuff(circularBuffer *buffer, signed char Value);

void process_syn_pdu(kel_tcp_pdu pdu, kel_tcp_sock_addr addr, int kel_sock);
void *envoi_syn_ack(void *arg);

#endif
