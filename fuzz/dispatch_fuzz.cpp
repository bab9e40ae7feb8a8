// libFuzzer target: arbitrary bytes along the road every datagram takes in
// the server, the receive-side decode (decode_datagram, into a payload of
// the reception thread's 1485-byte capacity) and then the dispatcher
// (process_received_PDU), at every protocol level and from every socket
// state.
//
// Input layout (every byte value is meaningful, so any input is valid):
//   byte 0   bits 0-1: level - 1; bit 2: debug; bits 3-4: entries in the
//            socket table (0, 1, 2, 2); bit 5: entry 1 bound to entry 0's
//            port; bits 6-7: capacity of the reads that drain the
//            application buffer (0, 10, 1000, 1485)
//   byte 1   bits 0-2: state of entry 0; bits 3-5: state of entry 1
//   byte 2   NoSeqDist of entry 0
//   byte 3   NoSeqDist of entry 1
//   then up to kMaxDatagrams datagrams, each a 2-byte little-endian length
//   (taken modulo 1601, so that datagrams beyond 1500 bytes occur) and that
//   many bytes, fewer when the input ends first.
//
// The endpoint is opened once in client mode (no reception thread) with a
// loss rate of 100, so every PDU the dispatcher sends stops in the loss
// emulator. Standard output goes to /dev/null.
//
// Besides the sanitizers, each input checks what must hold whatever the
// bytes: the decode keeps the header and at most 1485 payload bytes and
// names the PDU's own source port as the sender; the application buffer
// receives, at level 1, one message per whole datagram, equal to its
// payload, and from level 2 only payloads of datagrams whose ACK flag is
// clear, in their order; a socket moves only forward along the passive
// open (ACCEPTING to SYN_RECEIVED to ESTABLISHED). Every TESA thread the input
// started ends before the next input.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"
#include "keltcp.h"
#include "keltcp_engine.h"

namespace {

constexpr std::size_t kConfigBytes = 4;
constexpr std::size_t kMaxDatagrams = 32;
constexpr std::size_t kLengthModulus = 1601;
constexpr uint16_t kPort = 1234;
constexpr int32_t kDrainCapacities[4] = {0, 10, 1000, kReceivePayloadCapacity};
constexpr auto kThreadEndLimit = std::chrono::seconds(5);

const char kLocalHost[] = "127.0.0.1";

// The reception thread's buffer: exactly 1485 bytes, so that a write past
// the capacity is a heap overflow the address sanitizer reports.
char *receive_buffer = nullptr;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
    std::abort();
}

// Threads of this process, from /proc/self/task.
int thread_count() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        fail("cannot read /proc/self/task");
    }
    int n = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

struct Datagram {
    std::vector<char> bytes;
};

struct Config {
    signed char level;
    char debug;
    int32_t entries;
    bool same_port;
    int32_t drain_capacity;
    protocol_state states[2];
    signed char no_seq_dist[2];
};

Config read_config(const uint8_t *data) {
    Config c{};
    c.level = static_cast<signed char>((data[0] & 0x3) + 1);
    c.debug = static_cast<char>((data[0] >> 2) & 0x1);
    const int32_t entries = (data[0] >> 3) & 0x3;
    c.entries = entries > 2 ? 2 : entries;
    c.same_port = ((data[0] >> 5) & 0x1) != 0;
    c.drain_capacity = kDrainCapacities[(data[0] >> 6) & 0x3];
    c.states[0] = static_cast<protocol_state>(data[1] & 0x7);
    c.states[1] = static_cast<protocol_state>((data[1] >> 3) & 0x7);
    c.no_seq_dist[0] = static_cast<signed char>(data[2]);
    c.no_seq_dist[1] = static_cast<signed char>(data[3]);
    return c;
}

std::vector<Datagram> split_datagrams(const uint8_t *data, std::size_t size) {
    std::vector<Datagram> out;
    std::size_t at = 0;
    while (at + 2 <= size && out.size() < kMaxDatagrams) {
        const std::size_t wanted = (static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8)) %
                                   kLengthModulus;
        at += 2;
        const std::size_t taken = wanted < size - at ? wanted : size - at;
        out.push_back({std::vector<char>(data + at, data + at + taken)});
        at += taken;
    }
    return out;
}

// Empties the socket table entries the target uses and sets them up for
// this input, as kel_tcp_socket, kel_tcp_bind and kel_tcp_accept leave them.
void reset_table(const Config &c) {
    for (int i = 0; i < 2; ++i) {
        tab_sockets[i] = enhanced_socket{};
        tab_sockets[i].socket.fd = i;
        tab_sockets[i].socket.addr = {kLocalHost, sizeof kLocalHost,
                                      static_cast<uint16_t>(i == 1 && !c.same_port ? kPort + 1 : kPort)};
        store_state(tab_sockets[i], c.states[i]);
        store_seq(tab_sockets[i].NoSeqDist, c.no_seq_dist[i]);
    }
    socket_desc = c.entries;
}

// Every message the application buffer holds, read as kel_tcp_recv reads
// them, with `capacity` bytes of room each.
std::vector<std::vector<char>> drain_app_buffer(int32_t capacity) {
    std::size_t queued = 0;
    pthread_mutex_lock(&lock);
    const app_buffer_entry *entry = nullptr;
    TAILQ_FOREACH(entry, &app_buffer_head, entries) {
        ++queued;
    }
    pthread_mutex_unlock(&lock);

    std::vector<std::vector<char>> messages;
    std::vector<char> room(static_cast<std::size_t>(capacity) + 1);
    for (std::size_t i = 0; i < queued; ++i) {
        const int32_t got = app_buffer_get({room.data(), capacity});
        if (got < 0 || got > capacity) {
            fail("app_buffer_get returned more than the capacity");
        }
        messages.emplace_back(room.begin(), room.begin() + got);
    }
    return messages;
}

// What a read of `capacity` bytes delivers of a payload.
std::vector<char> as_read(const std::vector<char> &payload, int32_t capacity) {
    const std::size_t n = payload.size() < static_cast<std::size_t>(capacity) ? payload.size() : capacity;
    return {payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n)};
}

// One datagram through the decode, as the reception thread does it;
// false when it holds no whole header (the thread then prints "Error in
// recv" and dispatches nothing).
bool decode_like_reception(const Datagram &d, kel_tcp_pdu &pdu, kel_tcp_sock_addr &remote) {
    // Its own heap block of its exact size: a read past its end is reported.
    const std::size_t size = d.bytes.size();
    char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    if (size > 0) {
        std::memcpy(copy, d.bytes.data(), size);
    }
    pdu.payload.data = receive_buffer;
    pdu.payload.size = kReceivePayloadCapacity;
    const int32_t got = decode_datagram(copy, static_cast<ssize_t>(size), &pdu, &remote);
    std::free(copy);

    if (size < static_cast<std::size_t>(kHeaderSize)) {
        if (got != -1) {
            fail("a datagram shorter than the header was decoded");
        }
        return false;
    }
    const std::size_t body = size - kHeaderSize;
    const int32_t expected = static_cast<int32_t>(body < static_cast<std::size_t>(kReceivePayloadCapacity)
                                                      ? body
                                                      : static_cast<std::size_t>(kReceivePayloadCapacity));
    if (got != expected || pdu.payload.size != expected) {
        fail("the decode did not keep min(payload, 1485) bytes");
    }
    if (expected > 0 && std::memcmp(pdu.payload.data, d.bytes.data() + kHeaderSize, expected) != 0) {
        fail("the decoded payload differs from the datagram's");
    }
    if (remote.port != pdu.header.source_port || remote.ip_addr == nullptr ||
        std::strcmp(remote.ip_addr, "localhost") != 0 || remote.ip_addr_size != 10) {
        fail("the sender's address is not localhost and the PDU's source port");
    }
    return true;
}

bool moved_only_along_passive_open(protocol_state before, protocol_state after) {
    if (after == before) {
        return true;
    }
    // ACCEPTING -> SYN_RECEIVED -> ESTABLISHED, one or both steps.
    return (before == ACCEPTING && (after == SYN_RECEIVED || after == ESTABLISHED)) ||
           (before == SYN_RECEIVED && after == ESTABLISHED);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        fail("cannot send standard output to /dev/null");
    }
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // Client mode: no reception thread is started and the server's port
    // is not needed. Nothing leaves: every datagram stops in the emulator.
    if (initialize_components(CLIENT) != 1) {
        fail("the endpoint did not open");
    }
    set_loss_rate(100);
    // TESA polls every `timeout` µs; short, so that it ends soon after
    // its socket is ESTABLISHED.
    timeout = 50;
    receive_buffer = static_cast<char *>(checked_malloc(kReceivePayloadCapacity));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < kConfigBytes) {
        return -1;  // not kept in the corpus
    }
    const Config c = read_config(data);
    const std::vector<Datagram> datagrams = split_datagrams(data + kConfigBytes, size - kConfigBytes);

    version = c.level;
    debug = c.debug;
    reset_table(c);
    // A TESA thread can start only on an ACCEPTING socket the dispatcher
    // looks at, from level 2.
    bool may_start_tesa = false;
    for (int i = 0; i < c.entries; ++i) {
        may_start_tesa = may_start_tesa || (c.level >= 2 && c.states[i] == ACCEPTING);
    }
    const int threads_before = may_start_tesa ? thread_count() : 0;

    std::vector<const Datagram *> dispatched;
    for (const Datagram &d : datagrams) {
        kel_tcp_pdu pdu{};
        kel_tcp_sock_addr remote{};
        if (!decode_like_reception(d, pdu, remote)) {
            continue;
        }
        dispatched.push_back(&d);
        process_received_PDU(pdu, remote);
    }

    protocol_state after[2] = {load_state(tab_sockets[0]), load_state(tab_sockets[1])};
    if (may_start_tesa) {
        // TESA ends at its next look at an ESTABLISHED socket.
        store_state(tab_sockets[0], ESTABLISHED);
        store_state(tab_sockets[1], ESTABLISHED);
        const auto limit = std::chrono::steady_clock::now() + kThreadEndLimit;
        while (thread_count() > threads_before) {
            if (std::chrono::steady_clock::now() > limit) {
                fail("a TESA thread did not end once its socket was ESTABLISHED");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    const std::vector<std::vector<char>> messages = drain_app_buffer(c.drain_capacity);
    if (c.level <= 1) {
        if (messages.size() != dispatched.size()) {
            fail("level 1 did not deliver exactly one message per datagram");
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::vector<char> payload(dispatched[i]->bytes.begin() + kHeaderSize, dispatched[i]->bytes.end());
            if (messages[i] != as_read(as_read(payload, kReceivePayloadCapacity), c.drain_capacity)) {
                fail("level 1 delivered other bytes than the datagram's payload");
            }
        }
    } else {
        // The messages are, in order, payloads of data PDUs (ACK flag clear).
        std::size_t next = 0;
        for (const std::vector<char> &message : messages) {
            bool found = false;
            while (next < dispatched.size() && !found) {
                const std::vector<char> &bytes = dispatched[next]->bytes;
                ++next;
                const std::vector<char> payload(bytes.begin() + kHeaderSize, bytes.end());
                found = bytes[kAckOffset] == 0 &&
                        as_read(as_read(payload, kReceivePayloadCapacity), c.drain_capacity) == message;
            }
            if (!found) {
                fail("a delivered message is not the payload of a data PDU, in order");
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!moved_only_along_passive_open(c.states[i], after[i])) {
                fail("a socket moved other than along the passive open");
            }
        }
    }
    if (c.level <= 1 && (after[0] != c.states[0] || after[1] != c.states[1])) {
        fail("level 1 changed a socket's state");
    }
    return 0;
}
