// Microbenchmarks of the transport core and of the server's reception path.
//
//   Codec/*      encode a PDU into a datagram (get_full_stream + free), and
//                decode one (decode_datagram, get_kel_tcp_header)
//   AppBuffer/*  one app_buffer_put followed by one app_buffer_get
//   Reception/*  datagrams per second that a server's reception thread takes
//                in and dispatches as new data (acknowledged, then put in
//                the application buffer), with debug 0 and debug 1
//   ReceptionProbe  the ceiling of that path: a bare thread of the same
//                shape, outside the library (receive, send a 15-byte ACK,
//                copy, hand over under a mutex and a condition), fed the
//                same way; run it side by side with Reception/debug:0
//
// The Reception benchmarks open the protocol's fixed UDP ports: a server
// endpoint on 13487 (level 2, a socket bound to port 1234 and accepted) and
// a plain UDP sender bound to 13488 that sends it data PDUs with the
// sequence bit it expects. At most kWindow datagrams are in flight: the
// benchmark's thread takes each delivered message from the application
// buffer, so one iteration is one datagram received, dispatched, answered
// and delivered. The server's ACKs go back to the sender, whose small
// receive buffer drops them unread. Run them where nothing else uses the
// ports, e.g. in a network namespace of their own:
//
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/micro_bench'
//
// and the others anywhere: micro_bench --benchmark_filter='Codec|AppBuffer'.
//
// The library's trace goes to /dev/null (the C `stdout` stream is pointed
// there); the benchmark's own report still reaches standard output.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "api/keltcp_core.h"
#include "keltcp.h"
#include "keltcp_engine.h"

namespace {

constexpr uint16_t kServerPort = 1234;

kel_tcp_pdu data_pdu(char *payload, int32_t size, uint32_t seq) {
    kel_tcp_pdu pdu{};
    pdu.header.source_port = 0;
    pdu.header.dest_port = kServerPort;
    pdu.header.seq_num = seq;
    pdu.header.ack_num = kNoNumber;
    pdu.payload = {payload, size};
    return pdu;
}

// ---- Codec ----------------------------------------------------------------

void BM_Codec_Encode(benchmark::State &state) {
    std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'p');
    const kel_tcp_pdu pdu = data_pdu(payload.data(), static_cast<int32_t>(payload.size()), 1);
    for (auto _ : state) {
        const kel_tcp_payload datagram = get_full_stream(pdu);
        benchmark::DoNotOptimize(datagram.data);
        std::free(datagram.data);
    }
    state.SetBytesProcessed(state.iterations() * (kHeaderSize + state.range(0)));
}
BENCHMARK(BM_Codec_Encode)->Name("Codec/Encode")->ArgName("payload")->Arg(0)->Arg(64)->Arg(kReceivePayloadCapacity);

void BM_Codec_DecodeDatagram(benchmark::State &state) {
    std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'p');
    const kel_tcp_payload datagram = get_full_stream(data_pdu(payload.data(), static_cast<int32_t>(payload.size()), 1));
    std::vector<char> into(static_cast<std::size_t>(kReceivePayloadCapacity));
    kel_tcp_pdu pdu{};
    kel_tcp_sock_addr from{};
    for (auto _ : state) {
        pdu.payload = {into.data(), kReceivePayloadCapacity};
        benchmark::DoNotOptimize(decode_datagram(datagram.data, datagram.size, &pdu, &from));
        benchmark::DoNotOptimize(pdu);
    }
    if (pdu.header.dest_port != kServerPort || pdu.payload.size != state.range(0)) {
        state.SkipWithError("the datagram did not decode to the PDU encoded");
    }
    std::free(datagram.data);
    state.SetBytesProcessed(state.iterations() * datagram.size);
}
BENCHMARK(BM_Codec_DecodeDatagram)
    ->Name("Codec/DecodeDatagram")
    ->ArgName("payload")
    ->Arg(0)
    ->Arg(64)
    ->Arg(kReceivePayloadCapacity);

void BM_Codec_GetHeader(benchmark::State &state) {
    char payload[64] = {};
    const kel_tcp_payload datagram = get_full_stream(data_pdu(payload, sizeof payload, 1));
    const ip_payload packet{datagram.data, datagram.size};
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_kel_tcp_header(packet));
    }
    std::free(datagram.data);
}
BENCHMARK(BM_Codec_GetHeader)->Name("Codec/GetHeader");

// ---- Application buffer ---------------------------------------------------

void BM_AppBuffer_PutGet(benchmark::State &state) {
    std::vector<char> message(static_cast<std::size_t>(state.range(0)), 'm');
    std::vector<char> into(message.size());
    for (auto _ : state) {
        app_buffer_put({message.data(), static_cast<int32_t>(message.size())});
        benchmark::DoNotOptimize(app_buffer_get({into.data(), static_cast<int32_t>(into.size())}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppBuffer_PutGet)->Name("AppBuffer/PutGet")->ArgName("size")->Arg(64)->Arg(kReceivePayloadCapacity);

// ---- Reception path -------------------------------------------------------
//
// Both rigs are fed by the same loop: at most kWindow datagrams sent and not
// yet taken back as deliveries.

constexpr int kWindow = 32;      // datagrams sent and not yet delivered, at most
constexpr int kWaitSeconds = 2;  // for one delivery, before the run is given up

struct ReceptionRig {
    bool ready = false;
    const char *error = nullptr;
    int sender = -1;
    uint32_t next_seq = 0;  // the bit the server expects next
    kel_tcp_payload datagram[2]{};
};

ReceptionRig &rig() {
    static ReceptionRig r;
    if (r.ready || r.error != nullptr) {
        return r;
    }
    version = 2;
    loss_rate = 0;
    const int sock = kel_tcp_socket(SERVER);
    if (sock == -1) {
        r.error = "the server endpoint did not open (is UDP port 13487 free?)";
        return r;
    }
    const kel_tcp_sock_addr addr{"127.0.0.1", 10, kServerPort};
    kel_tcp_sock_addr peer{};
    if (kel_tcp_bind(sock, addr) == -1 || kel_tcp_accept(sock, &peer) == -1) {  // level 2: open at once
        r.error = "the server socket did not open";
        return r;
    }
    r.sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(kClientUdpPort);
    sockaddr_in server = local;
    server.sin_port = htons(kServerUdpPort);
    const int small = 1;  // the kernel rounds it up to its minimum
    if (r.sender < 0 || setsockopt(r.sender, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        bind(r.sender, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        connect(r.sender, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        r.error = "the sender did not open (is UDP port 13488 free?)";
        return r;
    }
    static char payload[64];
    std::memset(payload, 'd', sizeof payload);
    for (uint32_t seq = 0; seq < 2; ++seq) {
        r.datagram[seq] = get_full_stream(data_pdu(payload, sizeof payload, seq));
    }
    r.ready = true;
    return r;
}

// Takes one delivered message from the application buffer, waiting at most
// kWaitSeconds for it; false when none came.
bool take_delivery(char *into, int32_t size) {
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);  // buffer_empty_cond waits on the real-time clock
    limit.tv_sec += kWaitSeconds;
    pthread_mutex_lock(&lock);
    int waited = 0;
    while (TAILQ_EMPTY(&app_buffer_head) && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&buffer_empty_cond, &lock, &limit);
    }
    const bool got = !TAILQ_EMPTY(&app_buffer_head);
    pthread_mutex_unlock(&lock);
    if (got) {
        app_buffer_get({into, size});  // this thread is the only reader: it does not block
    }
    return got;
}

// Sends datagram[next_seq] (the bit flipping each time) from `sender` once
// per iteration, and takes deliveries with `take` so that at most kWindow
// are in flight; false when a delivery did not come in time.
bool feed(benchmark::State &state, int sender, const kel_tcp_payload datagram[2], uint32_t &next_seq,
          bool (*take)(char *, int32_t)) {
    char into[kReceivePayloadCapacity];
    int in_flight = 0;
    for (auto _ : state) {
        if (in_flight == kWindow) {
            if (!take(into, sizeof into)) {
                return false;
            }
            --in_flight;
        }
        const kel_tcp_payload &d = datagram[next_seq];
        if (send(sender, d.data, static_cast<std::size_t>(d.size), 0) != d.size) {
            return false;
        }
        next_seq ^= 1u;
        ++in_flight;
    }
    for (; in_flight > 0; --in_flight) {
        if (!take(into, sizeof into)) {
            return false;
        }
    }
    return true;
}

void BM_Reception(benchmark::State &state) {
    ReceptionRig &r = rig();
    if (r.error != nullptr) {
        state.SkipWithError(r.error);
        return;
    }
    debug = static_cast<char>(state.range(0));
    const bool delivered = feed(state, r.sender, r.datagram, r.next_seq, take_delivery);
    debug = 0;
    if (!delivered) {
        // The server's expected bit is no longer known: later runs would
        // measure duplicates.
        r.error = "a datagram was not delivered in time";
        state.SkipWithError(r.error);
        return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reception)->Name("Reception")->ArgName("debug")->Arg(0)->Arg(1)->UseRealTime();

// The probe: a UDP socket on a port of the system's choosing, its thread
// receiving into one buffer, answering each datagram with a 15-byte ACK,
// copying the payload into a new heap buffer and appending it to a queue
// under a mutex, then waking the reader.
struct Probe {
    bool ready = false;
    const char *error = nullptr;
    int receiver = -1;
    int sender = -1;
    uint32_t next_seq = 0;
    kel_tcp_payload datagram[2]{};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::vector<kel_tcp_payload> queue;  // guarded by mutex; taken from the front
    std::size_t first = 0;
};

Probe &probe() {
    static Probe p;
    return p;
}

void *probe_thread(void *) {
    Probe &p = probe();
    char buffer[kHeaderSize + kReceivePayloadCapacity];
    char ack[kHeaderSize] = {};
    for (;;) {
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t got =
            recvfrom(p.receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_size);
        if (got < kHeaderSize) {
            continue;
        }
        (void)sendto(p.receiver, ack, sizeof ack, 0, reinterpret_cast<const sockaddr *>(&from), from_size);
        const std::size_t size = static_cast<std::size_t>(got - kHeaderSize);
        kel_tcp_payload copy{static_cast<char *>(std::malloc(size > 0 ? size : 1)), static_cast<int32_t>(size)};
        std::memcpy(copy.data, buffer + kHeaderSize, size);
        pthread_mutex_lock(&p.mutex);
        p.queue.push_back(copy);
        pthread_mutex_unlock(&p.mutex);
        pthread_cond_broadcast(&p.cond);
    }
}

bool probe_take(char *into, int32_t size) {
    Probe &p = probe();
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += kWaitSeconds;
    pthread_mutex_lock(&p.mutex);
    int waited = 0;
    while (p.first == p.queue.size() && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&p.cond, &p.mutex, &limit);
    }
    const bool got = p.first < p.queue.size();
    kel_tcp_payload message{};
    if (got) {
        message = p.queue[p.first++];
        std::memcpy(into, message.data, static_cast<std::size_t>(std::min(message.size, size)));
        if (p.first == p.queue.size()) {
            p.queue.clear();
            p.first = 0;
        }
    }
    pthread_mutex_unlock(&p.mutex);
    std::free(message.data);
    return got;
}

Probe &probe_rig() {
    Probe &p = probe();
    if (p.ready || p.error != nullptr) {
        return p;
    }
    p.receiver = socket(AF_INET, SOCK_DGRAM, 0);
    p.sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    const int small = 1;
    if (p.receiver < 0 || p.sender < 0 ||
        bind(p.receiver, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(p.receiver, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        setsockopt(p.sender, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        connect(p.sender, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        p.error = "the probe's sockets did not open";
        return p;
    }
    static char payload[64];
    std::memset(payload, 'd', sizeof payload);
    for (uint32_t seq = 0; seq < 2; ++seq) {
        p.datagram[seq] = get_full_stream(data_pdu(payload, sizeof payload, seq));
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, probe_thread, nullptr) != 0) {
        p.error = "the probe's thread did not start";
        return p;
    }
    p.ready = true;
    return p;
}

void BM_ReceptionProbe(benchmark::State &state) {
    Probe &p = probe_rig();
    if (p.error != nullptr) {
        state.SkipWithError(p.error);
        return;
    }
    if (!feed(state, p.sender, p.datagram, p.next_seq, probe_take)) {
        p.error = "a datagram was not delivered in time";
        state.SkipWithError(p.error);
        return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceptionProbe)->Name("ReceptionProbe")->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // The library prints its trace through the C stream `stdout`; std::cout,
    // which the report goes to, keeps the original standard output.
    FILE *null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) {
        std::perror("micro_bench: /dev/null");
        return 2;
    }
    std::fflush(stdout);
    stdout = null_stream;
    debug = 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
