// KEL-TCP transport core: the datagram format, the emulated network
// endpoint with its loss emulator, the server's reception thread and the
// application buffer.
//
//   engine --IP_send--> loss emulator --UDP--> peer endpoint
//   peer endpoint --UDP--> listening (server) --> process_received_PDU
//                      \--> IP_recv in a wait thread (client)
//   process_received_PDU --app_buffer_put--> queue --app_buffer_get--> kel_tcp_recv
#ifndef KELTCP_CORE_H
#define KELTCP_CORE_H

#include <netinet/in.h>
#include <pthread.h>
#include <sys/queue.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Named from this header's own folder, so that it is found both in this
// tree (include/) and where the headers are installed (include/keltcp/).
#include "../keltcp.h"

// A whole datagram held in memory: header bytes, then payload bytes.
struct ip_payload {
    char *data;
    int32_t size;
};

// ---- Wire format --------------------------------------------------------
//
//   0       2       4               8               12  13  14  15
//   +-------+-------+---------------+---------------+---+---+---+-----------
//   | sport | dport |    seq_num    |    ack_num    |syn|ack|fin| payload...
//   +-------+-------+---------------+---------------+---+---+---+-----------
//
// Host byte order throughout: both ends always run on the same machine.
constexpr int kSourcePortOffset = 0;
constexpr int kDestPortOffset = kSourcePortOffset + 2;
constexpr int kSeqNumOffset = kDestPortOffset + 2;
constexpr int kAckNumOffset = kSeqNumOffset + 4;
constexpr int kSynOffset = kAckNumOffset + 4;
constexpr int kAckOffset = kSynOffset + 1;
constexpr int kFinOffset = kAckOffset + 1;
constexpr int kHeaderSize = kFinOffset + 1;
static_assert(kHeaderSize == 15);

// Encodes pk into a new heap datagram of 15 + payload bytes; the caller frees it.
kel_tcp_payload get_full_stream(kel_tcp_pdu pk);
// Decodes the header of a datagram; of a datagram shorter than the header
// only its own bytes are read, the missing ones decoding as zeros.
kel_tcp_header get_kel_tcp_header(ip_payload packet);
// Copies the payload of a datagram into a new heap buffer; the caller frees
// it. A datagram shorter than the header has an empty payload.
kel_tcp_payload get_kel_tcp_data(ip_payload buff);
void print_header(kel_tcp_pdu bf);

// Writes the header fields at the head of a buffer of at least 15 bytes,
// and reads them back; the encoder and every decoder go through these.
void encode_header(const kel_tcp_header &h, char *out);
kel_tcp_header decode_header(const char *in);

// ---- Endpoint and loss emulator -----------------------------------------
//
// Process-wide state. initialized, sys_socket, remote_addr and listen_th
// are written only by initialize_components, on the application's thread,
// before it starts the reception thread. loss_rate is a setting: nothing
// in the system changes it, and set_loss_rate stores a new rate whenever
// it is called; the sending threads read it without a lock, so a caller
// changes it while no other thread sends (the tests and benchmarks set it
// before the endpoint opens).
extern int32_t initialized;      // -1 until the endpoint is open, then 1
extern int sys_socket;           // the one UDP socket of the process
extern sockaddr_in remote_addr;  // the peer: every datagram goes there
extern uint16_t loss_rate;       // percent of datagrams dropped; above 100 acts as 100
extern pthread_t listen_th;      // the reception thread (server mode)
// Datagrams taken from the peer, whole or short, since the endpoint
// opened: written by the receiving thread, indivisibly, so that any thread
// may read it with std::atomic_ref (the client watches it for silence).
extern uint64_t peer_datagrams;

constexpr uint16_t kServerUdpPort = 13487;
constexpr uint16_t kClientUdpPort = 13488;

int32_t initialize_components(start_mode mode);
int32_t IP_send(kel_tcp_pdu pk, kel_tcp_sock_addr addr);
// Receives one PDU from the peer into `pk` (its payload's size is the
// capacity) within `timeout` ms, 0 meaning no limit. A receive with a limit
// never ends before it; one too far for the monotonic clock's 64 bits of ns
// (beyond some 584 years) waits as long as they count.
int32_t IP_recv(kel_tcp_pdu *pk, kel_tcp_sock_addr *addr, uint64_t timeout);
int32_t kel_tcp_core_send(kel_tcp_payload buff);
int32_t full_send(kel_tcp_payload buff);
void set_loss_rate(uint16_t rate);
uint64_t get_now_time_usec();
uint64_t get_now_time_msec();
int32_t min_size(int32_t s1, int32_t s2);

// The drop threshold of the loss emulator for a rate: a draw of rand()
// less than or equal to it drops the datagram.
int32_t loss_threshold(uint16_t rate);

// The receive-side decode of a datagram of `size` bytes (-1: a failed
// receive) into pk, whose payload size gives the capacity on entry, and the
// sender's address into addr (may be null): "localhost", 10 and the PDU's
// own source_port. Returns the payload bytes taken, or -1 when the
// datagram holds no whole header (pk and addr are then left as they were).
int32_t decode_datagram(const char *datagram, ssize_t size, kel_tcp_pdu *pk, kel_tcp_sock_addr *addr);

// Heap allocation for the whole system: a failed allocation ends the
// process with a message on standard error and exit status 1.
void *checked_malloc(std::size_t size);

// ---- Channel: delay, jitter, bursts of loss, duplication ----------------
//
// Settings of the channel that this process sends into, off by default
// (delay 0, jitter 0, burst 1, duplicate 0): with them off every datagram
// takes the plain path, one draw of rand() and one send. Set with
// set_channel before the endpoint sends (the programs' options do it);
// read by every sending thread.
//
// The drop decision is one draw of rand() per datagram, whatever the other
// settings: with burst 1 a draw less than or equal to loss_threshold drops
// the datagram; with burst N > 1 the draw moves a two-state chain (see
// loss_chain) and the datagram is dropped when the chain is in its losing
// state. Delay, jitter and duplication draw from a second generator of
// their own, so that they never shift the drop pattern of a seeded run.
extern uint32_t channel_delay_us;   // every passed datagram reaches the socket this late
extern uint32_t channel_jitter_us;  // plus a uniform 0..this, drawn per copy
extern uint32_t channel_burst;      // mean length of a burst of losses; 1: independent draws
extern uint16_t channel_duplicate;  // percent of the passed datagrams sent twice

// Sets the channel and seeds its second generator (seed 1 when the
// caller has none to give). Call before the endpoint sends.
void set_channel(uint32_t delay_us, uint32_t jitter_us, uint32_t burst, uint16_t duplicate, uint32_t seed);

// The two-state chain of losses (Gilbert-Elliott): the good state passes
// every datagram, the bad state drops every one. Each datagram's draw d
// (0 to 2147483647) moves the chain first: from good to bad when
// d <= enter_bad, from bad it stays bad when d <= stay_bad; the datagram
// is then dropped when the chain is bad. For a loss rate p and a burst N
// the chain stays bad N datagrams on average (stay 1 - 1/N) and enters
// bad with p / (N (1 - p)), so that it is bad a share p of the time.
// Where that would exceed 1 (p > N / (N + 1)), it enters bad at every
// good datagram and its bursts are the shortest that p allows,
// p / (1 - p) datagrams on average. At loss 100 every datagram drops.
struct loss_chain {
    int32_t enter_bad;  // thresholds on the draw, as loss_threshold's
    int32_t stay_bad;
    bool bad;  // the state, good at the start
};
loss_chain make_loss_chain(uint16_t rate, uint32_t burst);
// One datagram: moves the chain with `draw`; true when it drops.
bool loss_chain_drops(loss_chain *chain, int draw);
// The mean burst length that the chain of (rate, burst) gives.
double loss_chain_mean_burst(uint16_t rate, uint32_t burst);

// The loss emulator's way out for a datagram it passed: sent at once, or
// into the delay line, once or twice. Returns the original's send result,
// or the datagram's size when the line took it.
int32_t channel_pass(kel_tcp_payload buff);

// Returns once every datagram in the delay line has been put on the
// socket; at once when the line never held one. A program calls it
// before it ends, so that nothing in flight is lost at exit.
void channel_drain();

// ---- Event log (--events) -----------------------------------------------
//
// One JSON object per line, each written in one call into one FILE*
// under its lock, the time read under that lock: the lines of a process
// never go back in time and never mix, whatever thread writes them.
// With the log off, every place that could write pays one test of
// events_on.
extern bool events_on;

// Opens the log at `path` for the program `side` ("client" or "server")
// and writes its "start" event with `settings`. Returns false (errno set)
// when the file cannot be opened.
bool events_open(const char *path, const char *side, const char *settings);
// One event: `fields` is empty or a list of JSON members, each led by a
// comma (",\"index\":3").
void events_write(const char *ev, const char *fields);
// An event about one PDU: its kind, seq, ack_num and payload size, then
// `more` (empty or comma-led members).
void events_pdu(const char *ev, const kel_tcp_header &h, int32_t size, const char *more = "");
// The same, for an encoded datagram of at least 15 bytes.
void events_datagram(const char *ev, const char *datagram, int32_t size, const char *more = "");
// The "end" event, and the log flushed (the file stays open).
void events_close();
// CLOCK_MONOTONIC in µs: the log's clock, which processes on one machine share.
uint64_t monotonic_usec();

// ---- When the trace is written (output.cpp) --------------------------------
//
// Both set by a program before it starts any thread, read by every thread.
// flush_when_waiting: the trace goes out in blocks, so each thread calls
//   flush_output just before it waits; off (the default) it does nothing.
// output_failed: called with the system's reason (errno, 0 when unknown)
//   when flush_output finds that standard output could not be written.
extern bool flush_when_waiting;
extern void (*output_failed)(int reason);
void flush_output();
// Whether a write on standard output has failed (its stream's error flag).
bool standard_output_failed();

// ---- Kernel drops (endpoint.cpp) -----------------------------------------
//
// The datagrams that the kernel dropped because the server's receive queue
// was full, as the socket counts them (SO_RXQ_OVFL): what the latest
// datagram received reported, or the socket's own count when that is
// higher (drops after the last datagram). 0 in client mode or before the
// endpoint is open. Any thread may call it.
uint32_t receive_queue_drops();

// Whether a datagram from the peer is at the head of the socket's receive
// queue now (looked at without taking it, without waiting).
bool peer_datagram_queued();

// ---- Reception thread and application buffer ----------------------------
struct app_buffer_entry {
    kel_tcp_payload bf;  // owns a heap copy of the message
    TAILQ_ENTRY(app_buffer_entry) entries;
};
TAILQ_HEAD(tailhead, app_buffer_entry);

// The queue and its links are guarded by `lock`; readers wait on
// `buffer_empty_cond` while it is empty. The reception thread appends,
// the readers (kel_tcp_recv) take.
extern tailhead app_buffer_head;
extern pthread_mutex_t lock;
extern pthread_cond_t buffer_empty_cond;

constexpr int32_t kReceivePayloadCapacity = 1485;

void *listening(void *arg);
void app_buffer_put(kel_tcp_payload bf);
int32_t app_buffer_get(kel_tcp_payload app_buff);

// For a program's end: stops the reception thread from dispatching any
// more datagram (so nothing more is acknowledged), then waits, at most
// `wait_ms`, until every message already in the application buffer has
// been taken and its reader has come back for the next (so that the
// program has printed it). Returns false when that did not happen in time.
// Never returns the dispatch: the process is about to end.
bool app_buffer_drain(int wait_ms);

#endif
