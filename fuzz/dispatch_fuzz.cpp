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
// bytes: the decode keeps the 15 header bytes and at most 1485 payload
// bytes and names the PDU's own source port as the sender; the messages
// in the application buffer, and each entry's state and expected sequence
// bit, are those of the dispatcher's decision table restated in Model
// (level 1: every payload; from level 2: the passive open, the
// handshake's ACK, and new data delivered once, duplicates never; a PDU
// with any SYN flag is never data). Every TESA thread the input started
// ends before the next input.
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
        const std::size_t wanted =
            (static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8)) % kLengthModulus;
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
    char *copy = static_cast<char *>(checked_malloc(size > 0 ? size : 1));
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
    char header[kHeaderSize];
    encode_header(pdu.header, header);
    if (std::memcmp(header, d.bytes.data(), kHeaderSize) != 0) {
        fail("the decoded header does not give back the datagram's 15 header bytes");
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

// The dispatcher's decisions restated on a copy of the entries, so that
// every input is checked against them: which messages reach the
// application buffer, and each entry's state and expected sequence bit
// afterwards. Sending is not modelled: nothing leaves at a loss rate of 100.
struct Model {
    int32_t entries;
    uint16_t ports[2];
    protocol_state states[2];
    signed char no_seq_dist[2];
    std::vector<std::vector<char>> delivered;

    explicit Model(const Config &c) : entries(c.entries) {
        for (int i = 0; i < 2; ++i) {
            ports[i] = tab_sockets[i].socket.addr.port;
            states[i] = c.states[i];
            no_seq_dist[i] = c.no_seq_dist[i];
        }
    }

    void take(const kel_tcp_pdu &pdu, signed char level) {
        const std::vector<char> payload(pdu.payload.data, pdu.payload.data + pdu.payload.size);
        if (level <= 1) {
            delivered.push_back(payload);
            return;
        }
        int i = 0;
        while (i < entries && ports[i] != pdu.header.dest_port) {
            ++i;
        }
        if (i == entries) {
            return;  // no socket: an empty entry in state IDLE, row 6
        }
        const kel_tcp_header &h = pdu.header;
        if (h.syn == 1 && states[i] == ACCEPTING) {
            states[i] = SYN_RECEIVED;
            no_seq_dist[i] = static_cast<signed char>(h.seq_num & 0xFF);
        } else if (h.syn == 1 && states[i] == SYN_RECEIVED) {
            // a repeated SYN
        } else if (h.ack == 1 && states[i] == SYN_RECEIVED) {
            states[i] = ESTABLISHED;
        } else if (h.syn == 0 && h.ack == 0 && states[i] == ESTABLISHED &&
                   h.seq_num == static_cast<uint32_t>(static_cast<int32_t>(no_seq_dist[i]))) {
            no_seq_dist[i] = static_cast<signed char>((no_seq_dist[i] + 1) % 2);
            delivered.push_back(payload);
        }
    }
};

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
        fail("the endpoint did not open (is UDP port 13488 free?)");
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

    Model model(c);
    for (const Datagram &d : datagrams) {
        kel_tcp_pdu pdu{};
        kel_tcp_sock_addr remote{};
        if (!decode_like_reception(d, pdu, remote)) {
            continue;
        }
        model.take(pdu, c.level);
        process_received_PDU(pdu, remote);
    }

    for (int i = 0; i < 2; ++i) {
        if (load_state(tab_sockets[i]) != model.states[i]) {
            fail("a socket's state differs from the dispatcher's table");
        }
        if (load_seq(tab_sockets[i].NoSeqDist) != model.no_seq_dist[i]) {
            fail("a socket's expected sequence bit differs from the dispatcher's table");
        }
    }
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
    if (messages.size() != model.delivered.size()) {
        fail("the application buffer holds another number of messages than the dispatcher's table delivers");
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] != as_read(model.delivered[i], c.drain_capacity)) {
            fail("a delivered message differs from the payload the dispatcher's table delivers");
        }
    }
    return 0;
}
