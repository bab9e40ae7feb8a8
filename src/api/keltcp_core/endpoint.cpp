// The emulated network endpoint: one UDP socket per process on loopback,
// port 13487 in server mode and 13488 in client mode, each sending to the
// other. Every datagram sent through IP_send passes the loss emulator.
//
// Called by the engine: initialize_components when a socket is created,
// IP_send for every PDU, IP_recv from the server's reception thread and
// from the client's wait threads.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "api/keltcp_core.h"

#ifndef KELTCP_LOSS_RATE
#define KELTCP_LOSS_RATE 50
#endif

int32_t initialized = -1;
int sys_socket = -1;
sockaddr_in remote_addr{};
uint16_t loss_rate = KELTCP_LOSS_RATE;
pthread_t listen_th{};
uint64_t peer_datagrams = 0;

namespace {

constexpr int kServerReceiveBuffer = 4 << 20;  // bytes asked for the server's receive queue

// The sender's address text that IP_recv hands out; lives for the process.
const char kSenderHost[] = "localhost";

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// The peer: UDP `port` on the first IPv4 address of "localhost", or on
// 127.0.0.1 when the lookup has no answer.
sockaddr_in peer_address(uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found != nullptr) {
        const auto *first = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        std::memcpy(&peer.sin_addr, &first->sin_addr, sizeof peer.sin_addr);
    }
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    return peer;
}

int bind_loopback(int sock, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local);
}

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

constexpr uint64_t kNsPerMs = 1000000;

// The deadline, in ns on the monotonic clock, of a receive of `timeout` ms
// that begins at `start`. A deadline past what 64 bits of ns can hold
// (some 584 years after the boot) is the last one they can: no receive
// lives to see it.
uint64_t receive_deadline(uint64_t start, uint64_t timeout) {
    const uint64_t room = UINT64_MAX - start;
    return timeout > room / kNsPerMs ? UINT64_MAX : start + timeout * kNsPerMs;
}

// How long poll may wait for `left` ns: whole ms, rounded up so that it
// never wakes short of the deadline, and at most the INT_MAX ms that poll
// takes; a longer wait is made of several.
int poll_wait_ms(uint64_t left) {
    const uint64_t ms = left / kNsPerMs + (left % kNsPerMs != 0 ? 1 : 0);
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// The kernel's count of datagrams dropped for want of room in the receive
// queue, as the latest datagram received carried it (SO_RXQ_OVFL: the
// count when that datagram was queued). Server mode only.
std::atomic<uint32_t> drops_seen{0};
// The socket that counts its drops, -1 until it does: set by
// initialize_components before the reception thread starts, read by
// receive_queue_drops from any thread.
std::atomic<int> counting_socket{-1};
bool counts_drops = false;  // the same, for the reception thread

// The drop count that a received message carries, if any.
void note_drops(const msghdr &message) {
    for (const cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&message), const_cast<cmsghdr *>(c))) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            uint32_t count = 0;
            std::memcpy(&count, CMSG_DATA(c), sizeof count);
            drops_seen.store(count, std::memory_order_relaxed);
        }
    }
}

// Takes one datagram off the socket, as recvfrom does; on a socket that
// counts its drops, with the count it carries (recvmsg).
ssize_t take_datagram(char *buffer, std::size_t size, int flags, sockaddr_in *source, socklen_t *source_length) {
    if (!counts_drops) {
        return recvfrom(sys_socket, buffer, size, flags, reinterpret_cast<sockaddr *>(source), source_length);
    }
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = *source_length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(sys_socket, &message, flags);
    if (got >= 0) {
        *source_length = message.msg_namelen;
        note_drops(message);
    }
    return got;
}

bool from_peer(const sockaddr_in &source, socklen_t length) {
    return length >= sizeof(sockaddr_in) && source.sin_family == AF_INET && source.sin_port == remote_addr.sin_port &&
           source.sin_addr.s_addr == remote_addr.sin_addr.s_addr;
}

}  // namespace

int32_t initialize_components(start_mode mode) {
    if (initialized != -1) {
        return initialized;
    }
    sys_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (sys_socket < 0) {
        return -1;
    }
    initialized = 1;
    if (mode == SERVER) {
        TAILQ_INIT(&app_buffer_head);
        pthread_cond_init(&buffer_empty_cond, nullptr);
    }
    const uint16_t local_port = mode == SERVER ? kServerUdpPort : kClientUdpPort;
    if (bind_loopback(sys_socket, local_port) != 0) {
        // The port is taken (or cannot be had): this socket is given up,
        // the user is told why, and the next open starts again with a new
        // one. A client without its port would hear no answer.
        const int reason = errno;
        std::fprintf(stderr, "keltcp: cannot bind UDP port %u on 127.0.0.1: %s\n", static_cast<unsigned>(local_port),
                     std::strerror(reason));
        close(sys_socket);
        sys_socket = -1;
        initialized = -1;
    } else {
        remote_addr = peer_address(mode == SERVER ? kClientUdpPort : kServerUdpPort);
        initialized = 1;
        if (mode == SERVER) {
            // A client at level 1 sends without waiting: room for its
            // bursts while the reception thread dispatches. A best effort,
            // which the kernel bounds by its limit (net.core.rmem_max).
            const int wanted = kServerReceiveBuffer;
            (void)setsockopt(sys_socket, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
            // Each datagram received then carries the count of those that
            // the kernel dropped for want of room in that queue.
            const int on = 1;
            counts_drops = setsockopt(sys_socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
            if (counts_drops) {
                counting_socket.store(sys_socket);
            }
        }
    }
    if (initialized == 1 && mode == SERVER) {
        static char listen_arg[] = "1";
        (void)pthread_create(&listen_th, nullptr, listening, listen_arg);
    }
    return initialized;
}

int32_t loss_threshold(uint16_t rate) {
    // The formula is built for a percentage: beyond 100 the product would
    // not fit 32 bits, so such a rate drops everything, as 100 does.
    const uint16_t percent = rate > 100 ? 100 : rate;
    return static_cast<int32_t>(std::llround(static_cast<double>(static_cast<float>(percent)) / 100.0 * 2147483647.0));
}

namespace {

// The chain of bursts (burst above 1), and the lock that makes its draw
// and its move one step, so that the datagrams of two sending threads
// meet the draws in one order.
pthread_mutex_t chain_lock = PTHREAD_MUTEX_INITIALIZER;
loss_chain chain{0, 0, false};

bool chain_drops() {
    pthread_mutex_lock(&chain_lock);
    const int random = std::rand();
    // The thresholds follow the settings as they stand; the state stays.
    const loss_chain now = make_loss_chain(loss_rate, channel_burst);
    chain.enter_bad = now.enter_bad;
    chain.stay_bad = now.stay_bad;
    const bool drop = loss_chain_drops(&chain, random);
    pthread_mutex_unlock(&chain_lock);
    return drop;
}

}  // namespace

int32_t kel_tcp_core_send(kel_tcp_payload buff) {
    // One draw per datagram from the C library's generator, which only a
    // program's --seed seeds: the drop pattern of a run is fixed, whatever
    // the delay, the jitter and the event log, which never draw from it.
    // glibc's rand() serialises its callers.
    bool drop = false;
    if (channel_burst <= 1) {
        const int random = std::rand();
        const int32_t lr_tresh = loss_threshold(loss_rate);
        drop = random <= lr_tresh;
    } else {
        drop = chain_drops();
    }
    if (!drop) {
        return channel_pass(buff);
    }
    std::puts("[KELTCP-CORE] Perte du paquet");
    if (events_on && buff.size >= kHeaderSize) {
        events_datagram("drop", buff.data, buff.size);
    }
    return buff.size;
}

int32_t full_send(kel_tcp_payload buff) {
    const ssize_t sent = sendto(sys_socket, buff.data, static_cast<std::size_t>(buff.size), 0,
                                reinterpret_cast<const sockaddr *>(&remote_addr), sizeof remote_addr);
    return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

void set_loss_rate(uint16_t rate) {
    loss_rate = rate;
}

int32_t IP_send(kel_tcp_pdu pk, kel_tcp_sock_addr addr) {
    (void)addr;  // every datagram goes to remote_addr
    if (initialized == -1) {
        return -1;
    }
    if (events_on) {
        events_pdu("send", pk.header, pk.payload.size);
    }
    const kel_tcp_payload datagram = get_full_stream(pk);
    const std::unique_ptr<char, free_deleter> owner(datagram.data);
    const int32_t result = kel_tcp_core_send(datagram);
    return result == -1 ? -1 : result - kHeaderSize;
}

namespace {

// Waits until the socket is readable or `wait_ms` have passed (-1: no
// limit), with the caller's cancellation state `cancel_state` in force:
// for a thread that can be cancelled this is its one cancellation point in
// a receive, and nothing has been taken off the socket yet. Returns poll's
// result: 1 readable, 0 time-out, -1 error. (Not instrumented by
// AddressSanitizer: see receive_from_peer.)
__attribute__((no_sanitize_address)) int wait_readable(int cancel_state, int wait_ms) {
    pollfd readable{sys_socket, POLLIN, 0};
    pthread_setcancelstate(cancel_state, nullptr);
    const int ready = poll(&readable, 1, wait_ms);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    return ready;
}

// Receives the next datagram from the peer into `buffer`, waiting at most
// `timeout` ms in all (0: no limit). Datagrams from any other sender are
// dropped unread and the wait goes on for what is left of the time-out.
// Returns the datagram's size, or -1 on a receive error or time-out.
//
// Runs with cancellation off. A caller that can be cancelled waits for the
// socket to be readable at poll, with its own cancellation state, and only
// then takes the datagram, without waiting (MSG_DONTWAIT): a cancellation
// either ends the thread in poll, with the datagram still queued, or comes
// after the datagram is in, and the call runs to its end. A readable socket
// whose datagram is gone by the time it is taken sends the thread back to
// waiting. A caller that cannot be cancelled (the server's reception thread)
// and has no time limit waits in the receive itself, one system call per
// datagram while datagrams keep coming.
//
// Not instrumented by AddressSanitizer, nor are wait_readable and IP_recv:
// a cancellation in poll unwinds these frames without clearing their stack
// redzones, on a stack that glibc hands to a later thread; where they lie
// under that thread's first frames, GCC 12's runtime trips on them (a false
// "CHECK failed" that ends the process: first seen with an addressed local
// of the wait thread's own frame, and again, three runs in three, in the
// cancellation test of the endpoint once receive_from_peer was
// instrumented). The interceptors still check the buffers passed to the
// socket calls: a datagram written past the heap buffer that IP_recv takes
// for a capacity above 1485 is reported; only its stack buffer has no
// redzones of its own.
__attribute__((no_sanitize_address)) ssize_t receive_from_peer(char *buffer, std::size_t buffer_size, uint64_t timeout,
                                                               int cancel_state) {
    const bool waits_in_receive = cancel_state == PTHREAD_CANCEL_DISABLE && timeout == 0;
    const uint64_t deadline = timeout == 0 ? 0 : receive_deadline(monotonic_ns(), timeout);
    for (;;) {
        if (!waits_in_receive) {
            int wait_ms = -1;
            if (timeout != 0) {
                const uint64_t now = monotonic_ns();
                if (now >= deadline) {
                    return -1;
                }
                wait_ms = poll_wait_ms(deadline - now);
            }
            const int ready = wait_readable(cancel_state, wait_ms);
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
            if (ready <= 0) {
                continue;  // interrupted, or the deadline: tested above
            }
        }
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        // A thread that waits in the receive itself tries first without
        // waiting when the trace goes out in blocks: an empty queue is then
        // the moment to flush, before it blocks. Under a steady flow the
        // queue is seldom empty, so this costs no system call per datagram.
        ssize_t got = take_datagram(buffer, buffer_size, waits_in_receive && !flush_when_waiting ? 0 : MSG_DONTWAIT,
                                    &source, &source_length);
        if (waits_in_receive && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            flush_output();
            source_length = sizeof source;
            got = take_datagram(buffer, buffer_size, 0, &source, &source_length);
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;  // readable, and then nothing to take: wait again
        }
        if (got < 0) {
            return got;
        }
        if (from_peer(source, source_length)) {
            std::atomic_ref<uint64_t>(peer_datagrams).fetch_add(1);
            return got;
        }
        std::puts("[KELTCP-CORE] Datagramme ignore : expediteur inattendu");
        if (events_on) {
            char fields[64];
            std::snprintf(fields, sizeof fields, ",\"reason\":\"stranger\",\"bytes\":%ld", static_cast<long>(got));
            events_write("ignore", fields);
        }
    }
}

}  // namespace

int32_t decode_datagram(const char *datagram, ssize_t size, kel_tcp_pdu *pk, kel_tcp_sock_addr *addr) {
    if (size < kHeaderSize) {
        return -1;  // no whole header: a failed receive
    }
    pk->header = decode_header(datagram);
    // The caller's capacity bounds what is copied; the rest is lost.
    const int32_t capacity = pk->payload.size > 0 ? pk->payload.size : 0;
    const int32_t payload_size = min_size(static_cast<int32_t>(size - kHeaderSize), capacity);
    pk->payload.size = payload_size;
    if (payload_size > 0) {
        std::memcpy(pk->payload.data, datagram + kHeaderSize, static_cast<std::size_t>(payload_size));
    }
    if (addr != nullptr) {
        addr->ip_addr = kSenderHost;
        addr->ip_addr_size = sizeof kSenderHost;
        addr->port = pk->header.source_port;
    }
    return payload_size;
}

__attribute__((no_sanitize_address)) int32_t IP_recv(kel_tcp_pdu *pk, kel_tcp_sock_addr *addr, uint64_t timeout) {
    if (initialized == -1) {
        return -1;
    }
    // Off for the whole call but the wait for readability (see
    // receive_from_peer): once a datagram is being taken, the call runs to
    // its end and prints its line once, even when a cancellation is pending.
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int32_t capacity = pk->payload.size > 0 ? pk->payload.size : 0;
    const std::size_t buffer_size = static_cast<std::size_t>(capacity) + kHeaderSize;
    // The largest datagram the system sends fits the buffer on the stack;
    // a larger capacity takes one from the heap.
    char on_stack[kHeaderSize + kReceivePayloadCapacity];
    std::unique_ptr<char, free_deleter> on_heap;
    char *buffer = on_stack;
    if (buffer_size > sizeof on_stack) {
        on_heap.reset(static_cast<char *>(checked_malloc(buffer_size)));
        buffer = on_heap.get();
    }

    const ssize_t got = receive_from_peer(buffer, buffer_size, timeout, cancel_state);

    if (events_on && got >= kHeaderSize) {
        events_datagram("recv", buffer, static_cast<int32_t>(got));
    } else if (events_on && got >= 0) {
        char fields[64];
        std::snprintf(fields, sizeof fields, ",\"reason\":\"short\",\"bytes\":%ld", static_cast<long>(got));
        events_write("ignore", fields);
    }
    const int32_t result = decode_datagram(buffer, got, pk, addr);
    std::printf("debug : %d\n", 169);
    pthread_setcancelstate(cancel_state, nullptr);
    return result;
}

uint32_t receive_queue_drops() {
    uint32_t count = drops_seen.load(std::memory_order_relaxed);
    // The socket's own count also takes in drops after the latest datagram
    // received, which no datagram has reported yet.
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof meminfo;
    const int sock = counting_socket.load();
    if (sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof(uint32_t) && meminfo[SK_MEMINFO_DROPS] > count) {
        count = meminfo[SK_MEMINFO_DROPS];
    }
    return count;
}

bool peer_datagram_queued() {
    if (initialized == -1) {
        return false;
    }
    // A look at the head of the queue: its sender's address, no bytes.
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    char byte = 0;
    const ssize_t got =
        recvfrom(sys_socket, &byte, 0, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&source), &source_length);
    return got >= 0 && from_peer(source, source_length);
}

uint64_t get_now_time_usec() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t get_now_time_msec() {
    return get_now_time_usec() / 1000;
}
