// The emulated network endpoint: opening it once per process in either
// mode, the loss emulator on the send path, and the receive with its
// time-out, capacity and sender check. Every case opens the protocol's UDP
// ports, in a process of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"
#include "core_test_helpers.h"
#include "test_support.h"

using core_tests::expect_same_header;
using core_tests::ForeignSender;
using core_tests::wait_until;
using testing_support::CapturedStderr;
using testing_support::CapturedStdout;
using testing_support::Child;
using testing_support::count;
using testing_support::drain_queue;
using testing_support::header;
using testing_support::ScriptedPeer;

void process_received_PDU(kel_tcp_pdu pdu, kel_tcp_sock_addr addr) {
    core_tests::pdu_log().record(pdu, addr);
}

// The loss emulator's generator: this binary is linked with
// -Wl,--wrap=rand, so every call of rand() comes here. A test may script
// the next draw; otherwise the generator's own sequence goes on.
extern "C" int __real_rand();
namespace {
int scripted_draw = -1;
}
// The endpoint's receives: this binary is also linked with
// -Wl,--wrap=recvfrom. A test may ask that the next receives find nothing
// to take, as when another reader took the datagram first.
extern "C" ssize_t __real_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *from_size);
namespace {
int nothing_to_take = 0;
}
extern "C" ssize_t __wrap_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *from_size) {
    if (nothing_to_take > 0) {
        --nothing_to_take;
        errno = EAGAIN;
        return -1;
    }
    return __real_recvfrom(fd, buffer, size, flags, from, from_size);
}
// And with -Wl,--wrap=poll: the waits of the endpoint's receives, on its
// own socket, are counted and the last one's limit kept.
extern "C" int __real_poll(pollfd *fds, nfds_t n, int wait_ms);
namespace {
std::atomic<int> endpoint_polls{0};
std::atomic<int> last_poll_wait{0};
}  // namespace
extern "C" int __wrap_poll(pollfd *fds, nfds_t n, int wait_ms) {
    if (n == 1 && fds[0].fd == sys_socket) {
        ++endpoint_polls;
        last_poll_wait = wait_ms;
    }
    return __real_poll(fds, n, wait_ms);
}
extern "C" int __wrap_rand() {
    if (scripted_draw >= 0) {
        const int draw = scripted_draw;
        scripted_draw = -1;
        return draw;
    }
    return __real_rand();
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint32_t kAllBits = 0xFFFFFFFFu;
constexpr char kPerte[] = "[KELTCP-CORE] Perte du paquet\n";
constexpr char kIgnored[] = "[KELTCP-CORE] Datagramme ignore : expediteur inattendu\n";
constexpr char kRecvTrace[] = "debug : 169\n";

int entries_in(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent *e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

int thread_count() {
    return entries_in("/proc/self/task");
}
int open_fd_count() {
    return entries_in("/proc/self/fd");
}

uint16_t local_port(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

int32_t send_pdu(const kel_tcp_header &h, std::string payload, kel_tcp_sock_addr addr = {"localhost", 10, 1234}) {
    return IP_send({h, {payload.empty() ? nullptr : payload.data(), static_cast<int32_t>(payload.size())}}, addr);
}

// The caller's PDU and address before a receive, to show they were left alone.
struct Untouched {
    char bytes[4] = {'a', 'b', 'c', 'd'};
    kel_tcp_pdu pk{header(7, 8, 9, 10, 0, 0), {bytes, 4}};
    kel_tcp_sock_addr addr{"unchanged", 10, 77};

    void expect_unchanged() const {
        expect_same_header(pk.header, header(7, 8, 9, 10, 0, 0));
        EXPECT_EQ(pk.payload.data, bytes);
        EXPECT_EQ(pk.payload.size, 4);
        EXPECT_EQ(std::string(bytes, 4), "abcd");
        EXPECT_STREQ(addr.ip_addr, "unchanged");
        EXPECT_EQ(addr.ip_addr_size, 10);
        EXPECT_EQ(addr.port, 77);
    }
};

// The line a failed open prints on standard error: the port, then the
// system's reason.
std::string bind_failure_line(uint16_t port) {
    return "keltcp: cannot bind UDP port " + std::to_string(port) + " on 127.0.0.1: " + std::strerror(EADDRINUSE) +
           "\n";
}

}  // namespace

// Before the endpoint is open, a send and a receive fail at once: nothing
// is sent, printed, or drawn from the loss emulator's generator.
TEST(Endpoint, SendAndReceiveBeforeOpeningDoNothing) {
    std::srand(1);  // the generator's state when never seeded
    Untouched before;
    CapturedStdout out;
    const int32_t sent = send_pdu(header(0, 1234, 0, kAllBits, 1, 0), "abc");
    const int32_t received = IP_recv(&before.pk, &before.addr, 100);
    const int next_draw = std::rand();
    const std::string printed = out.take();

    EXPECT_EQ(sent, -1);
    EXPECT_EQ(received, -1);
    EXPECT_EQ(printed, "");
    before.expect_unchanged();
    EXPECT_EQ(initialized, -1);
    std::srand(1);
    EXPECT_EQ(next_draw, std::rand()) << "a send before opening drew from the generator";
}

struct OpenTwice {
    start_mode first;
    start_mode second;
};

const char *mode_name(start_mode mode) {
    return mode == SERVER ? "Server" : "Client";
}

void PrintTo(const OpenTwice &modes, std::ostream *os) {
    *os << mode_name(modes.first) << " then " << mode_name(modes.second);
}

class EndpointSecondOpen : public ::testing::TestWithParam<OpenTwice> {};

// The endpoint opens once per process: a second open returns 1 and changes
// nothing, whichever mode it names: same socket, same peer, no new thread.
TEST_P(EndpointSecondOpen, ReturnsOneAndChangesNothing) {
    const OpenTwice modes = GetParam();
    const bool server = modes.first == SERVER;
    CapturedStdout out;
    ASSERT_EQ(initialize_components(modes.first), 1);
    if (server) {
        (void)wait_until([&] { return out.peek().find("Demarrage") != std::string::npos; }, 5000);
    }
    const int socket_fd = sys_socket;
    const sockaddr_in peer = remote_addr;
    const int threads = thread_count();
    const int fds = open_fd_count();

    const int32_t second = initialize_components(modes.second);
    std::this_thread::sleep_for(milliseconds(100));
    const int threads_after = thread_count();
    const int fds_after = open_fd_count();
    const std::string printed = out.take();

    EXPECT_EQ(second, 1);
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(fds_after, fds);
    EXPECT_EQ(initialized, 1);
    EXPECT_EQ(sys_socket, socket_fd);
    EXPECT_EQ(local_port(sys_socket), server ? kServerUdpPort : kClientUdpPort);
    EXPECT_EQ(remote_addr.sin_port, peer.sin_port);
    EXPECT_EQ(ntohs(remote_addr.sin_port), server ? kClientUdpPort : kServerUdpPort);
    EXPECT_EQ(remote_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(count(printed, "[KELTCP-CORE] Demarrage du thread de reception reseau..."), server ? 1 : 0);
    if (!server) {
        ScriptedPeer other_side(kServerUdpPort, kClientUdpPort);
        EXPECT_TRUE(other_side.ok()) << "the second open took the server's port";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndpointSecondOpen,
                         ::testing::Values(OpenTwice{CLIENT, SERVER}, OpenTwice{SERVER, CLIENT}),
                         [](const ::testing::TestParamInfo<OpenTwice> &info) {
                             return std::string(mode_name(info.param.first)) + "Then" + mode_name(info.param.second);
                         });

// The size of the receive queue that the kernel gives `fd`.
int receive_queue_size(int fd) {
    int size = -1;
    socklen_t length = sizeof size;
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

long read_number(const char *path) {
    long n = -1;
    if (std::FILE *f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &n) != 1) {
            n = -1;
        }
        std::fclose(f);
    }
    return n;
}

class EndpointReceiveQueue : public ::testing::TestWithParam<start_mode> {};

// The server's socket asks for a receive queue of 4 MiB, which the kernel
// bounds by net.core.rmem_max and then doubles for its own bookkeeping; the
// client's socket keeps the size every new UDP socket gets.
TEST_P(EndpointReceiveQueue, ServerAsksFourMebibytesClientKeepsTheDefault) {
    const start_mode mode = GetParam();
    const long limit = read_number("/proc/sys/net/core/rmem_max");
    ASSERT_GT(limit, 0);
    const int fresh = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fresh, 0);
    const int usual = receive_queue_size(fresh);
    close(fresh);
    CapturedStdout out;
    ASSERT_EQ(initialize_components(mode), 1);
    const int size = receive_queue_size(sys_socket);
    out.take();
    if (mode == SERVER) {
        EXPECT_EQ(size, 2 * std::min<long>(4L << 20, limit)) << "net.core.rmem_max is " << limit;
    } else {
        EXPECT_EQ(size, usual);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndpointReceiveQueue, ::testing::Values(SERVER, CLIENT),
                         [](const ::testing::TestParamInfo<start_mode> &info) {
                             return std::string(mode_name(info.param));
                         });

// While port 13487 is taken a server-mode open fails, keeps no socket,
// starts no thread and says why on standard error; once the port is free,
// the next open starts again with a new socket and a working reception
// thread.
TEST(Endpoint, ServerOpenFailsWhileItsPortIsTakenAndSucceedsLater) {
    const int threads = thread_count();
    {
        ScriptedPeer squatter(kServerUdpPort, kClientUdpPort);
        ASSERT_TRUE(squatter.ok());
        CapturedStdout out;
        CapturedStderr err;
        const int fds = open_fd_count();
        const int32_t opened = initialize_components(SERVER);
        const int fds_after = open_fd_count();
        std::this_thread::sleep_for(milliseconds(100));
        const int threads_after = thread_count();
        const int32_t sent = send_pdu(header(1234, 0, kAllBits, 0, 0, 1), "");
        const std::string errors = err.take();
        const std::string printed = out.take();

        EXPECT_EQ(opened, -1);
        EXPECT_EQ(initialized, -1);
        EXPECT_EQ(fds_after, fds) << "the failed socket was kept open";
        EXPECT_EQ(threads_after, threads);
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(errors, bind_failure_line(kServerUdpPort));
    }
    const int fds = open_fd_count();
    ASSERT_EQ(initialize_components(SERVER), 1);
    EXPECT_EQ(initialized, 1);
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(local_port(sys_socket), kServerUdpPort);

    ScriptedPeer client(kClientUdpPort, kServerUdpPort);
    ASSERT_TRUE(client.ok());
    client.send(header(4321, 1234, 0, kAllBits, 0, 0), "ping");
    ASSERT_TRUE(core_tests::pdu_log().wait_for(1, 5000)) << "the reception thread took nothing in";
    EXPECT_EQ(core_tests::pdu_log().all().front().payload, "ping");
}

// While port 13488 is taken a client-mode open fails as a server-mode one
// does: -1, no socket kept, nothing sent, and one line on standard error
// naming the port and the reason. Once the port is free, the next open
// takes it with a new socket.
TEST(Endpoint, ClientOpenFailsWhileItsPortIsTakenAndSucceedsLater) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    set_loss_rate(0);
    {
        ScriptedPeer squatter(kClientUdpPort, kServerUdpPort);
        ASSERT_TRUE(squatter.ok());
        CapturedStdout out;
        CapturedStderr err;
        const int fds = open_fd_count();
        const int32_t opened = initialize_components(CLIENT);
        const int fds_after = open_fd_count();
        const int32_t sent = send_pdu(header(0, 1234, 0, kAllBits, 1, 0), "hi");
        const std::string errors = err.take();
        const std::string printed = out.take();

        EXPECT_EQ(opened, -1);
        EXPECT_EQ(initialized, -1);
        EXPECT_EQ(fds_after, fds) << "the failed socket was kept open";
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(errors, bind_failure_line(kClientUdpPort));
        EXPECT_FALSE(server.receive(200).has_value()) << "a datagram left from another port";
    }
    const int fds = open_fd_count();
    ASSERT_EQ(initialize_components(CLIENT), 1);
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(local_port(sys_socket), kClientUdpPort);
    EXPECT_EQ(send_pdu(header(0, 1234, 0, kAllBits, 1, 0), "hi"), 2);
    const auto got = server.receive(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "hi");
}

// When the lookup of "localhost" has no answer, the peer is 127.0.0.1. The
// child hides the host table in a mount namespace of its own.
TEST(Endpoint, FailedLookupOfLocalhostFallsBackToLoopback) {
    constexpr int kCannotHide = 77;
    constexpr int kStillAnswers = 78;
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    Child child = Child::function([] {
        char hosts[] = "/tmp/keltcp-hosts-XXXXXX";
        char nss[] = "/tmp/keltcp-nss-XXXXXX";
        const int hosts_fd = mkstemp(hosts);
        const int nss_fd = mkstemp(nss);
        if (hosts_fd < 0 || nss_fd < 0) {
            return kCannotHide;
        }
        const char files_only[] = "hosts: files\n";
        const bool written = write(nss_fd, files_only, sizeof files_only - 1) == sizeof files_only - 1;
        close(hosts_fd);
        close(nss_fd);
        const bool hidden = written && unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
                            mount(nss, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
        unlink(hosts);
        unlink(nss);
        if (!hidden) {
            return kCannotHide;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        if (getaddrinfo("localhost", nullptr, &hints, &found) == 0) {
            freeaddrinfo(found);
            return kStillAnswers;
        }
        set_loss_rate(0);
        if (initialize_components(CLIENT) != 1) {
            return 2;
        }
        std::printf("peer %s:%u\n", inet_ntoa(remote_addr.sin_addr), ntohs(remote_addr.sin_port));
        std::string payload = "fallback";
        return IP_send({header(0, 1234, 0, kAllBits, 1, 0), {payload.data(), 8}}, {nullptr, 0, 0}) == 8 ? 0 : 3;
    });
    const std::optional<int> status = child.wait_exit(10000);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    if (*status == kCannotHide) {
        GTEST_SKIP() << "this machine gives no private mount namespace";
    }
    if (*status == kStillAnswers) {
        GTEST_SKIP() << "the lookup of localhost answers without the host table";
    }
    EXPECT_EQ(*status, 0) << child.output();
    EXPECT_NE(child.output().find("peer 127.0.0.1:13487"), std::string::npos) << child.output();
    const auto got = server.receive(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "fallback");
}

// At a rate of 100 or more every send is dropped: it prints the loss line,
// sends nothing, and still reports the payload size. full_send skips the
// emulator.
TEST(LossEmulator, RateOfHundredOrMoreDropsEverySend) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    for (const uint16_t rate : {uint16_t{100}, uint16_t{101}, uint16_t{65535}}) {
        set_loss_rate(rate);
        for (const std::string payload : {"", "hello"}) {
            SCOPED_TRACE("rate " + std::to_string(rate) + ", payload of " + std::to_string(payload.size()));
            CapturedStdout out;
            const int32_t result = send_pdu(header(0, 1234, 0, kAllBits, 1, 0), payload);
            const std::string printed = out.take();
            EXPECT_EQ(result, static_cast<int32_t>(payload.size()));
            EXPECT_EQ(printed, kPerte);
        }
    }
    EXPECT_TRUE(server.drain(300).empty()) << "a dropped datagram was sent";

    std::string payload = "direct";
    const kel_tcp_payload datagram = get_full_stream({header(1, 2, 3, 4, 0, 1), {payload.data(), 6}});
    CapturedStdout out;
    EXPECT_EQ(full_send(datagram), datagram.size);
    EXPECT_EQ(out.take(), "");
    std::free(datagram.data);
    const auto got = server.receive(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "direct");
}

// At rate 0 every PDU leaves, byte for byte as encoded, to the peer's port,
// whatever KEL-TCP address the caller names; the result is the payload size.
TEST(LossEmulator, RateZeroSendsEveryPduToThePeerWhateverTheAddress) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    set_loss_rate(0);
    struct Row {
        kel_tcp_header h;
        std::string payload;
        kel_tcp_sock_addr addr;
    };
    const Row rows[] = {
        {header(0, 1234, 0, kAllBits, 1, 0), "", {"localhost", 10, 1234}},
        {header(1234, 0, kAllBits, 0, 0, 1), "", {"10.9.8.7", 9, 9}},
        {header(0, 1234, 1, kAllBits, 0, 0), std::string("line\n\0", 6), {nullptr, 0, 0}},
    };
    for (const Row &row : rows) {
        CapturedStdout out;
        EXPECT_EQ(send_pdu(row.h, row.payload, row.addr), static_cast<int32_t>(row.payload.size()));
        EXPECT_EQ(out.take(), "");
        const auto got = server.receive(5000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, testing_support::datagram(row.h, row.payload));
    }
}

// The emulator drops a datagram whose draw is at most the rate's threshold,
// a draw equal to it included, and sends it when the draw is above: even
// at rate 0 a draw of 0 is dropped.
TEST(LossEmulator, DropsADrawUpToAndIncludingTheThreshold) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    struct Row {
        uint16_t rate;
        int draw;
        bool dropped;
    };
    const Row rows[] = {
        {50, 1073741823, true}, {50, 1073741824, true}, {50, 1073741825, false}, {10, 214748365, true},
        {10, 214748366, false}, {0, 0, true},           {0, 1, false},           {100, 2147483647, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("rate " + std::to_string(row.rate) + ", draw " + std::to_string(row.draw));
        set_loss_rate(row.rate);
        scripted_draw = row.draw;
        CapturedStdout out;
        const int32_t result = send_pdu(header(0, 1234, 0, kAllBits, 0, 0), "x");
        const std::string printed = out.take();
        EXPECT_EQ(scripted_draw, -1) << "the send drew nothing";
        EXPECT_EQ(result, 1);
        EXPECT_EQ(printed, row.dropped ? kPerte : "");
        const auto got = server.receive(row.dropped ? 200 : 5000);
        EXPECT_EQ(got.has_value(), !row.dropped);
    }
}

// The emulator draws the never-seeded generator once per datagram and drops
// it when the draw is at most the threshold: the drop pattern of a run is
// fixed by the generator's sequence.
TEST(LossEmulator, DropPatternFollowsOneDrawPerDatagram) {
    constexpr int kSends = 40;
    constexpr int kThresholdAt50 = 1073741824;
    std::srand(1);  // the generator's state when never seeded
    std::vector<std::string> expected_kept;
    int expected_drops = 0;
    for (int i = 0; i < kSends; ++i) {
        if (std::rand() <= kThresholdAt50) {
            ++expected_drops;
        } else {
            expected_kept.push_back(std::to_string(i));
        }
    }
    ASSERT_GT(expected_drops, 0);
    ASSERT_FALSE(expected_kept.empty());
    std::srand(1);

    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    set_loss_rate(50);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    CapturedStdout out;
    for (int i = 0; i < kSends; ++i) {
        const std::string payload = std::to_string(i);
        EXPECT_EQ(send_pdu(header(0, 1234, 0, kAllBits, 0, 0), payload), static_cast<int32_t>(payload.size()));
    }
    const std::string printed = out.take();
    std::vector<std::string> kept;
    for (const auto &d : server.drain(300)) {
        kept.push_back(d.payload);
    }
    EXPECT_EQ(count(printed, kPerte), expected_drops);
    EXPECT_EQ(kept, expected_kept);
}

// A receive decodes the header, takes at most its capacity of payload (the
// rest of the datagram is lost, not left for the next receive) and names the
// sender "localhost", 10, with the PDU's own source port; a null address is
// left unfilled.
TEST(Receive, TakesAtMostItsCapacityAndNamesTheSenderByTheHeader) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    struct Row {
        int32_t capacity;
        std::string payload;
        uint16_t source_port;
        bool with_addr;
        int32_t result;
    };
    const Row rows[] = {
        {0, "hello", 1234, true, 0},
        {3, "hello", 7, true, 3},
        {5, "hello", 65535, false, 5},
        {100, "hello", 0, true, 5},
        {8, "", 42, true, 0},
        {1485, std::string(1485, 'z'), 1, true, 1485},
        // Above 1485 the receive takes its buffer from the heap.
        {1486, std::string(1486, 'y'), 2, true, 1486},
        {4000, std::string(4000, 'x'), 3, true, 4000},
        {3000, std::string(5000, 'w'), 4, false, 3000},
        {60000, std::string(60000, 'v'), 5, true, 60000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("capacity " + std::to_string(row.capacity) + ", payload of " + std::to_string(row.payload.size()));
        const kel_tcp_header h = header(row.source_port, 4321, 1, kAllBits, 0, 0);
        server.send(h, row.payload);

        // Exactly the capacity, so that a write past it is caught.
        std::unique_ptr<char[]> buffer(row.capacity > 0 ? new char[row.capacity] : nullptr);
        kel_tcp_pdu pk{header(9, 9, 9, 9, 1, 1, 1), {buffer.get(), row.capacity}};
        kel_tcp_sock_addr addr{"unchanged", 10, 77};
        ASSERT_EQ(IP_recv(&pk, row.with_addr ? &addr : nullptr, 5000), row.result);
        expect_same_header(pk.header, h);
        EXPECT_EQ(pk.payload.size, row.result);
        EXPECT_EQ(std::string(buffer.get(), static_cast<std::size_t>(row.result)), row.payload.substr(0, row.result));
        if (row.with_addr) {
            EXPECT_STREQ(addr.ip_addr, "localhost");
            EXPECT_EQ(addr.ip_addr_size, 10);
            EXPECT_EQ(addr.port, row.source_port);
        } else {
            EXPECT_STREQ(addr.ip_addr, "unchanged");
        }
    }
}

// A datagram from any address or port but the peer's is dropped unread with
// its trace line, and the same receive goes on to take the peer's datagram.
TEST(Receive, IgnoresDatagramsFromAnyoneButThePeer) {
    ASSERT_EQ(initialize_components(CLIENT), 1);
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    struct Row {
        const char *ip;
        uint16_t port;
    };
    const Row rows[] = {{"127.0.0.1", 0}, {"127.0.0.2", kServerUdpPort}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("foreign sender on ") + row.ip + ":" + std::to_string(row.port));
        ForeignSender intruder(row.ip, row.port);
        ASSERT_TRUE(intruder.ok());
        intruder.send_to(kClientUdpPort, testing_support::datagram(header(6666, 4321, 0, kAllBits, 0, 0), "intruder"));
        const kel_tcp_header from_peer = header(1234, 4321, 0, 1, 0, 1);
        server.send(from_peer, "peer");

        char buffer[16];
        kel_tcp_pdu pk{header(0, 0, 0, 0, 0, 0), {buffer, sizeof buffer}};
        kel_tcp_sock_addr addr{};
        CapturedStdout out;
        const int32_t result = IP_recv(&pk, &addr, 5000);
        const std::string printed = out.take();
        ASSERT_EQ(result, 4);
        EXPECT_EQ(std::string(buffer, 4), "peer");
        expect_same_header(pk.header, from_peer);
        EXPECT_EQ(addr.port, 1234);
        EXPECT_EQ(printed, std::string(kIgnored) + kRecvTrace);
    }
}

struct TimeOutRow {
    const char *name;
    uint64_t timeout_ms;
    int strangers_for_ms;  // a stranger sends every 20 ms for this long (0: none)
};
void PrintTo(const TimeOutRow &row, std::ostream *os) {
    *os << row.name;
}

class ReceiveTimeOut : public ::testing::TestWithParam<TimeOutRow> {};

// A receive with a time-out and nothing from the peer fails once the time-out
// has passed since the call began, its part below a second included, and
// not much later: datagrams from strangers, dropped unread, neither restart
// it nor leave it waiting past its deadline, whether they go on past it or
// stop early. It prints its trace line once and leaves the caller's PDU and
// address alone. The receive waits in poll, whose limit is whole ms, and
// reads the clock before it gives up: it never ends before its time-out.
TEST_P(ReceiveTimeOut, EndsAtItsDeadlineWhateverStrangersSend) {
    const TimeOutRow &row = GetParam();
    ASSERT_EQ(initialize_components(CLIENT), 1);
    ForeignSender intruder("127.0.0.1", 0);
    ASSERT_TRUE(intruder.ok());
    std::atomic<bool> stop{false};
    std::thread strangers([&] {
        const auto end = steady_clock::now() + milliseconds(row.strangers_for_ms);
        while (!stop && steady_clock::now() < end) {
            intruder.send_to(kClientUdpPort, testing_support::datagram(header(6666, 4321, 0, kAllBits, 0, 0)));
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    Untouched before;
    CapturedStdout out;
    const auto start = steady_clock::now();
    const int32_t result = IP_recv(&before.pk, &before.addr, row.timeout_ms);
    const auto waited = steady_clock::now() - start;
    stop = true;
    strangers.join();
    const std::string printed = out.take();

    EXPECT_EQ(result, -1);
    const auto timeout = milliseconds(row.timeout_ms);
    EXPECT_GE(waited, timeout) << "the receive ended before its time-out";
    EXPECT_LT(waited, timeout + milliseconds(1000)) << "the receive waited past its deadline";
    EXPECT_EQ(count(printed, kIgnored) >= 1, row.strangers_for_ms > 0);
    EXPECT_EQ(count(printed, kRecvTrace), 1);
    before.expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Receive, ReceiveTimeOut,
                         ::testing::Values(TimeOutRow{"SubSecondPartCounts", 1200, 0},
                                           TimeOutRow{"StrangersThroughout", 600, 3000},
                                           TimeOutRow{"StrangersStopEarly", 2000, 1600}),
                         [](const ::testing::TestParamInfo<TimeOutRow> &info) { return std::string(info.param.name); });

// Short time-outs, where a wait rounded down to whole ms would end up to
// 1 ms early: every one of many receives lasts at least its time-out, and
// not much longer (the bound is loose, for a busy machine).
TEST(Receive, ShortTimeOutsNeverEndEarly) {
    ASSERT_EQ(initialize_components(CLIENT), 1);
    CapturedStdout out;
    for (const uint64_t timeout_ms : {1, 2, 3, 7}) {
        for (int round = 0; round < 15; ++round) {
            Untouched before;
            const auto start = steady_clock::now();
            const int32_t result = IP_recv(&before.pk, &before.addr, timeout_ms);
            const auto waited = steady_clock::now() - start;
            ASSERT_EQ(result, -1);
            ASSERT_GE(waited, milliseconds(timeout_ms))
                << "a receive of " << timeout_ms << " ms ended after "
                << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " µs";
            ASSERT_LT(waited, milliseconds(timeout_ms + 1000));
        }
    }
    EXPECT_EQ(count(out.take(), kRecvTrace), 4 * 15);
}

// Time-outs too long for poll's int of ms, or for 64 bits of ns once
// multiplied: each waits, one poll at a time of the longest poll takes,
// and takes the datagram that comes. It neither ends at once, nor turns
// into short waits or a spin, nor waits in poll without a limit. 0 is no
// limit: one wait of poll's own "for ever".
TEST(Receive, TimeOutsPastPollsRangeStillWait) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    struct Row {
        uint64_t timeout_ms;
        int poll_wait;
    };
    const Row rows[] = {
        {0, -1},
        {2147483647u, INT32_MAX},            // the longest poll
        {2147483648u, INT32_MAX},            // negative as an int
        {4294967296u, INT32_MAX},            // 0 as an int
        {4294968296u, INT32_MAX},            // 1000 as an int
        {18446744073709u, INT32_MAX},        // the largest whose ns fit 64 bits
        {18446744073710u, INT32_MAX},        // its ns do not
        {18446744073709551u, INT32_MAX},     // the largest whose µs fit 64 bits
        {18446744073709552u, INT32_MAX},     // its µs do not
        {18446744073709551615u, INT32_MAX},  // the largest of all
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("time-out of " + std::to_string(row.timeout_ms) + " ms");
        char buffer[8];
        kel_tcp_pdu pk{header(0, 0, 0, 0, 0, 0), {buffer, sizeof buffer}};
        std::atomic<int32_t> result{-2};  // -2: still waiting
        endpoint_polls = 0;
        CapturedStdout out;
        std::thread receiver([&] { result = IP_recv(&pk, nullptr, row.timeout_ms); });
        // Once in its wait, it is given time to end early or to wait again.
        const bool in_wait = wait_until([&] { return endpoint_polls.load() > 0 || result.load() != -2; }, 5000);
        std::this_thread::sleep_for(milliseconds(150));
        const int waiting = result.load();
        const int polls_while_waiting = endpoint_polls.load();
        server.send(header(1234, 4321, 3, kAllBits, 0, 1), "later");
        const bool done = wait_until([&] { return result.load() != -2; }, 5000);
        if (!done) {
            server.send(header(1234, 4321, 4, kAllBits, 0, 1), "again");  // so that the thread can be joined
        }
        receiver.join();
        out.take();
        EXPECT_TRUE(in_wait);
        EXPECT_EQ(waiting, -2) << "the receive ended before anything came";
        EXPECT_EQ(polls_while_waiting, 1);
        EXPECT_EQ(last_poll_wait.load(), row.poll_wait);
        ASSERT_TRUE(done) << "the receive did not take the datagram that came";
        EXPECT_EQ(result.load(), 5);
        EXPECT_EQ(std::string(buffer, 5), "later");
    }
}

// A datagram from the peer shorter than the 15-byte header is a failed
// receive: -1, the caller's PDU and address left alone, the trace line
// printed. A datagram of exactly 15 bytes is a PDU without payload.
TEST(Receive, DatagramShorterThanTheHeaderFails) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    const std::vector<uint8_t> whole = testing_support::datagram(header(1234, 4321, 0, 1, 0, 1), "tail");
    struct Row {
        std::size_t size;
        int32_t result;
    };
    const Row rows[] = {{0, -1}, {1, -1}, {14, -1}, {15, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE("datagram of " + std::to_string(row.size) + " bytes");
        server.send_bytes({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(row.size)});
        Untouched before;
        CapturedStdout out;
        const int32_t result = IP_recv(&before.pk, &before.addr, 5000);
        const std::string printed = out.take();
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(printed, kRecvTrace);
        if (row.result == -1) {
            before.expect_unchanged();
        } else {
            EXPECT_EQ(before.pk.header.source_port, 1234);
            EXPECT_EQ(before.pk.payload.size, 0);
            EXPECT_EQ(before.addr.port, 1234);
        }
    }
}

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void spin_for_ns(int64_t span) {
    const int64_t end = steady_ns() + span;
    while (steady_ns() < end) {
    }
}

// One wait thread of the cancellation race: it receives with no time limit
// and keeps what its receive returned.
struct RaceThread {
    kel_tcp_pdu pk{};
    std::atomic<bool> started{false};
    std::atomic<int32_t> result{-2};  // -2: the receive never returned
};

void *receive_once(void *arg) {
    auto *t = static_cast<RaceThread *>(arg);
    t->started.store(true);
    t->result.store(IP_recv(&t->pk, nullptr, 0));
    return nullptr;
}

}  // namespace

// A thread waiting in a receive with no time limit, a datagram from the
// peer, and the thread's cancellation 0 to 10 µs after it was sent: round
// after round, each datagram either reaches the thread's caller whole or
// stays queued for the next receive. None is taken off the socket and then
// dropped with the thread. Each round's datagram carries its number, so a
// datagram that the kernel hands over late still counts as seen.
TEST(Receive, CancelledAsItsDatagramComesInLosesNothing) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    constexpr int kMaxRounds = 4000;
    const int64_t give_up = steady_ns() + 3'000'000'000;
    std::vector<char> seen(kMaxRounds, 0);
    int rounds = 0;
    int received = 0;
    int queued = 0;
    CapturedStdout out;
    for (; rounds < kMaxRounds && steady_ns() < give_up; ++rounds) {
        RaceThread t;
        pthread_t thread{};
        ASSERT_EQ(pthread_create(&thread, nullptr, receive_once, &t), 0);
        while (!t.started.load()) {
            sched_yield();
        }
        spin_for_ns(30'000);  // into the wait, on a machine that is not too busy
        server.send(header(1234, 4321, static_cast<uint32_t>(rounds), kAllBits, 0, 1));
        spin_for_ns((rounds % 11) * 1000);
        pthread_cancel(thread);
        pthread_join(thread, nullptr);
        if (t.result.load() >= 0 && t.pk.header.seq_num < seen.size()) {
            seen[t.pk.header.seq_num] = 1;
            ++received;
        }
        queued += drain_queue(seen, 0);
    }
    queued += drain_queue(seen, 200);
    const std::string printed = out.take();
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        lost += seen[static_cast<std::size_t>(i)] == 0;
    }
    std::fprintf(stderr, "%d rounds: %d received, %d left queued, %d lost\n", rounds, received, queued, lost);
    EXPECT_GE(rounds, 100);
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds, " << received << " received and " << queued << " left queued";
    // Each receive that returned printed its trace line once.
    EXPECT_EQ(count(printed, kRecvTrace), received);
}

// A socket that poll finds readable but whose datagram is gone when it is
// taken (another reader was first): the receive goes back to waiting,
// neither failing nor returning early, and takes the datagram that is
// there once it is readable again.
TEST(Receive, ReadableWithNothingLeftToTakeWaitsAgain) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(initialize_components(CLIENT), 1);
    server.send(header(1234, 4321, 5, kAllBits, 0, 1));
    char buffer[4];
    kel_tcp_pdu pk{header(0, 0, 0, 0, 0, 0), {buffer, sizeof buffer}};
    CapturedStdout out;
    nothing_to_take = 2;
    const int32_t result = IP_recv(&pk, nullptr, 5000);
    const std::string printed = out.take();
    EXPECT_EQ(nothing_to_take, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pk.header.seq_num, 5u);
    EXPECT_EQ(printed, kRecvTrace);
}
