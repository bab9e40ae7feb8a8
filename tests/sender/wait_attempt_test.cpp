// The wait attempt seen from inside the client process. This binary is
// linked with -Wl,--wrap for pthread_create, pthread_cancel and recvfrom:
// (and for poll) the engine's calls of them go through the probes below, which pass them
// on and, when a test asks, slow the creation of the wait thread (TAA)
// down, time each thread's listening window (from pthread_create's return
// to the cancellation request), count the wait threads that have started
// and not yet ended, hold a received datagram until the cancellation has
// been requested, note the receive time-out each receive runs under, and
// send a datagram to the client just before or after a cancellation request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "keltcp_engine.h"
#include "sender_support.h"

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
int __real_pthread_cancel(pthread_t thread);
ssize_t __real_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *from_size);
int __real_poll(pollfd *fds, nfds_t n, int wait_ms);
}

namespace probe {

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Set by a test inside its client process, before its first attempt.
int64_t creation_delay_us = 0;   // pthread_create takes this long before it creates the thread
bool hold_one_datagram = false;  // the first datagram received waits for the cancellation request

// Written by the thread that runs the attempts only.
int64_t created_at_ns = 0;        // when the latest pthread_create returned to it
std::vector<int64_t> windows_ns;  // per attempt: from that return to the cancellation request

// Shared with the wait threads.
std::atomic<int> alive{0};
std::atomic<int> most_alive{0};
std::atomic<int> started{0};
std::atomic<bool> cancel_requested{false};
std::atomic<bool> held{false};
std::atomic<bool> held_until_cancellation{false};
constexpr int kMaxLimits = 64;
std::atomic<int64_t> receive_limits_us[kMaxLimits];  // SO_RCVTIMEO at each receive, in µs
std::atomic<int> receives{0};
std::atomic<int64_t> poll_limits_ms[kMaxLimits];  // the time limit of each wait for readability
std::atomic<int> polls{0};

// The datagram sent around each cancellation request while sweep_fd is
// open (a socket on the server's port): its seq_num is sweep_seq; it leaves
// sweep_offset_ns before the request, or after it when negative.
// When set, the first wait for readability without a time limit (a wait
// thread's) first spins this long, with no cancellation point, as a
// thread that gets no processor on a loaded machine.
int64_t first_wait_spin_ns = 0;
std::atomic<bool> spun{false};

int sweep_fd = -1;
uint32_t sweep_seq = 0;
int64_t sweep_offset_ns = 0;

void spin_for_ns(int64_t span) {
    const int64_t end = monotonic_ns() + span;
    while (monotonic_ns() < end) {
    }
}

void sweep_send() {
    const std::vector<uint8_t> bytes = sender_support::header_bytes(1234, 0, sweep_seq, 0, 0, 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(13488);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(sweep_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Counts a wait thread from its first instruction to its end, whether it
// returns or is cancelled: a cancellation unwinds the thread's stack, and
// the guard's destructor runs on the way.
struct AliveGuard {
    AliveGuard() {
        started.fetch_add(1);
        const int now = alive.fetch_add(1) + 1;
        int most = most_alive.load();
        while (now > most && !most_alive.compare_exchange_weak(most, now)) {
        }
    }
    ~AliveGuard() { alive.fetch_sub(1); }
    AliveGuard(const AliveGuard &) = delete;
    AliveGuard &operator=(const AliveGuard &) = delete;
};

struct Start {
    void *(*body)(void *);
    void *arg;
};

void *counted_start(void *p) {
    const Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    const AliveGuard guard;
    return start.body(start.arg);
}

}  // namespace probe

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    if (probe::creation_delay_us > 0) {
        const timespec pause{static_cast<time_t>(probe::creation_delay_us / 1000000),
                             static_cast<long>(probe::creation_delay_us % 1000000) * 1000};
        nanosleep(&pause, nullptr);
    }
    probe::cancel_requested.store(false);  // each attempt waits for its own request
    auto *counted = new probe::Start{start, arg};
    const int result = __real_pthread_create(thread, attr, probe::counted_start, counted);
    if (result != 0) {
        delete counted;
    }
    std::puts("@created");
    probe::created_at_ns = probe::monotonic_ns();
    return result;
}

extern "C" int __wrap_pthread_cancel(pthread_t thread) {
    probe::windows_ns.push_back(probe::monotonic_ns() - probe::created_at_ns);
    if (probe::sweep_fd >= 0 && probe::sweep_offset_ns >= 0) {
        probe::sweep_send();
        probe::spin_for_ns(probe::sweep_offset_ns);
    }
    const int result = __real_pthread_cancel(thread);
    probe::cancel_requested.store(true);
    if (probe::sweep_fd >= 0 && probe::sweep_offset_ns < 0) {
        probe::spin_for_ns(-probe::sweep_offset_ns);
        probe::sweep_send();
    }
    std::puts("@cancel");
    return result;
}

extern "C" ssize_t __wrap_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from, socklen_t *from_size) {
    timeval limit{};
    socklen_t limit_size = sizeof limit;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &limit_size) == 0) {
        const int i = probe::receives.fetch_add(1);
        if (i < probe::kMaxLimits) {
            probe::receive_limits_us[i].store(static_cast<int64_t>(limit.tv_sec) * 1000000 + limit.tv_usec);
        }
    }
    const ssize_t got = __real_recvfrom(fd, buffer, size, flags, from, from_size);
    if (got >= 0 && probe::hold_one_datagram && !probe::held.exchange(true)) {
        // The datagram is in; wait, without a cancellation point, until the
        // starter has asked for this thread's cancellation (10 s at most).
        const int64_t give_up = probe::monotonic_ns() + 10 * 1000000000LL;
        while (!probe::cancel_requested.load() && probe::monotonic_ns() < give_up) {
            sched_yield();
        }
        // Nothing is printed here: that would be a cancellation point.
        probe::held_until_cancellation.store(probe::cancel_requested.load());
    }
    return got;
}

extern "C" int __wrap_poll(pollfd *fds, nfds_t n, int wait_ms) {
    if (probe::first_wait_spin_ns > 0 && wait_ms == -1 && !probe::spun.exchange(true)) {
        probe::spin_for_ns(probe::first_wait_spin_ns);
    }
    const int i = probe::polls.fetch_add(1);
    if (i < probe::kMaxLimits) {
        probe::poll_limits_ms[i].store(wait_ms);
    }
    return __real_poll(fds, n, wait_ms);
}

namespace {

using namespace sender_support;
using testing_support::count;
using testing_support::drain_queue;

std::string msg(const std::string &text) {
    return text + std::string(1, '\0');
}

// Prints what the probes saw, for the test process to read back:
// "@windows <µs> <µs> ...", "@limits <µs> ...", "@polls <ms> ..." and the wait threads'
// counts "@threads started=S alive=A most=M".
void print_probes() {
    std::string line = "@windows";
    for (const int64_t w : probe::windows_ns) {
        line += " " + std::to_string(w / 1000);
    }
    std::puts(line.c_str());
    line = "@limits";
    for (int i = 0; i < std::min(probe::receives.load(), probe::kMaxLimits); ++i) {
        line += " " + std::to_string(probe::receive_limits_us[i].load());
    }
    std::puts(line.c_str());
    line = "@polls";
    for (int i = 0; i < std::min(probe::polls.load(), probe::kMaxLimits); ++i) {
        line += " " + std::to_string(probe::poll_limits_ms[i].load());
    }
    std::puts(line.c_str());
    std::printf("@threads started=%d alive=%d most=%d\n", probe::started.load(), probe::alive.load(),
                probe::most_alive.load());
    std::printf("@hold held=%d until-cancellation=%d\n", probe::held.load() ? 1 : 0,
                probe::held_until_cancellation.load() ? 1 : 0);
}

std::vector<long> numbers_after(const std::string &out, const std::string &marker) {
    const auto found = after_marker(out, marker);
    std::vector<long> values;
    if (found.size() == 1) {
        std::istringstream in(found[0]);
        long v = 0;
        while (in >> v) {
            values.push_back(v);
        }
    }
    return values;
}

// The lines the thread that runs the attempts prints around each attempt,
// in the order it prints them; the wait threads' own lines are left out.
std::vector<std::string> attempt_steps(const std::string &out) {
    std::vector<std::string> steps;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char *step : {"avant creation thread TAA", "@created", "aprés creation thread TAA", "@cancel"}) {
            if (line.find(step) != std::string::npos) {
                steps.push_back(step);
            }
        }
    }
    return steps;
}

// Level 4, with a pthread_create that takes twice the attempt's timeout
// before the thread exists, as on a machine too loaded to start threads
// promptly. Each attempt still prints "avant creation thread TAA", creates
// the thread, prints "aprés creation thread TAA" and then lets the thread
// listen for `timeout` µs: from pthread_create's return to the cancellation
// request there are at least `timeout` µs in every attempt, whatever the
// creation cost. So the answers that are there are taken: the handshake's
// SYN-ACK and each message's ACK in the attempt that follows them, with no
// SYN or data sent twice. Every wait thread waits with no time limit: at
// least one wait for readability per attempt, each without a limit, and no
// receive time-out on the socket.
TEST(WaitAttempt, ThreadListensTimeoutAfterItsCreationHoweverSlowTheCreation) {
    constexpr int32_t kTimeoutUs = 100000;
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    settings.timeout_us = kTimeoutUs;
    const std::vector<std::string> msgs = {msg("lent\n"), msg("toujours\n")};
    Child client = client_process(settings, [msgs](int sock) {
        probe::creation_delay_us = 2 * kTimeoutUs;
        kel_tcp_connect(sock, server_address());
        for (const std::string &m : msgs) {
            kel_tcp_send(sock, m.data(), static_cast<int>(m.size()));
        }
        print_probes();
        return 0;
    });

    ASSERT_TRUE(accept_handshake(peer, 0, 10000)) << client.output();
    for (int i = 0; i < 2; ++i) {
        const auto data = peer.receive_where(is_data, 10000);
        ASSERT_TRUE(data) << "message " << i << "\n" << client.output();
        peer.send(data_ack(static_cast<uint32_t>(i)));
    }
    ASSERT_EQ(client.wait_exit(20000), 0) << client.output();
    const std::string out = client.output();

    const int attempts = count(out, "avant creation thread TAA\n");
    EXPECT_GE(attempts, 4);  // the handshake's two, one per message
    const std::vector<long> windows = numbers_after(out, "@windows");
    ASSERT_EQ(static_cast<int>(windows.size()), attempts) << out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_GE(windows[i], kTimeoutUs) << "attempt " << i << ": the thread listened " << windows[i] << " us";
    }
    std::vector<std::string> expected_steps;
    for (int i = 0; i < attempts; ++i) {
        expected_steps.insert(expected_steps.end(),
                              {"avant creation thread TAA", "@created", "aprés creation thread TAA", "@cancel"});
    }
    EXPECT_EQ(attempt_steps(out), expected_steps);

    EXPECT_EQ(count(out, "SYN ACK pas encore recu, envoi d'un doublon du syn\n"), 0) << out;
    EXPECT_EQ(count(out, "Bon PDU SYN ACK recu \n"), 1);
    EXPECT_EQ(count(out, "Pas de pdu recu, envoi d'un doublon\n"), 0) << out;
    EXPECT_EQ(count(out, "le bon Ack a été reçu\n"), 2);

    const std::vector<long> limits = numbers_after(out, "@limits");
    EXPECT_GE(static_cast<int>(limits.size()), 3);  // the SYN-ACK and two ACKs
    for (const long limit : limits) {
        EXPECT_EQ(limit, 0) << "a wait thread's receive had a time limit";
    }
    const std::vector<long> polls = numbers_after(out, "@polls");
    EXPECT_GE(static_cast<int>(polls.size()), attempts);
    for (const long limit : polls) {
        EXPECT_EQ(limit, -1) << "a wait thread's wait had a time limit";
    }
}

// An attempt lasts `timeout` µs, no less and hardly more: from the wait
// thread's creation to its cancellation request, every one of hundreds of
// silent attempts at the default 1000 µs lasts at least `timeout`, and
// their median at most 2.5 % more. The median, not each attempt: on a
// loaded machine some sleeps end late, but not most of them, while an
// attempt that waits for its usual wake lateness past the deadline, or
// one that ends at its early wake without reading the clock up to the
// deadline, moves the median by some 4 %.
TEST(WaitAttempt, AttemptsLastTheTimeoutAndHardlyMore) {
    constexpr int32_t kTimeoutUs = 1000;
    constexpr int kCopies = 400;
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    settings.version = 2;
    settings.timeout_us = kTimeoutUs;
    Child client = client_process(settings, [](int sock) {
        kel_tcp_connect(sock, server_address());
        const std::string m = msg("mesure\n");
        kel_tcp_send(sock, m.data(), static_cast<int>(m.size()));
        print_probes();
        return 0;
    });
    for (int i = 0; i < kCopies; ++i) {
        ASSERT_TRUE(peer.receive_where(is_data, 10000)) << "copy " << i;
    }
    peer.send(data_ack(0));
    ASSERT_EQ(client.wait_exit(20000), 0) << client.output().substr(0, 4000);

    std::vector<long> windows = numbers_after(client.output(), "@windows");
    // Each of the first kCopies - 1 attempts was silent, since a copy came
    // after it. The last one met the ACK: it may have ended at its answer
    // (in a build whose attempts do), or, on a loaded machine, found the
    // ACK queued at its deadline and joined its thread, with no
    // cancellation request and so no window.
    ASSERT_GE(static_cast<int>(windows.size()), kCopies - 1);
    windows.resize(kCopies - 1);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        ASSERT_GE(windows[i], kTimeoutUs) << "attempt " << i << " listened " << windows[i] << " us";
    }
    std::sort(windows.begin(), windows.end());
    const long median = windows[windows.size() / 2];
    EXPECT_LE(median, kTimeoutUs + kTimeoutUs / 40)
        << "median " << median << " us; quartiles " << windows[windows.size() / 4] << ", "
        << windows[3 * windows.size() / 4] << " us";
    std::printf("attempt windows: median %ld us, first quartile %ld, third %ld, longest %ld\n", median,
                windows[windows.size() / 4], windows[3 * windows.size() / 4], windows.back());
}

// Level 2: the ACK is taken in by the wait thread and only then is the
// thread's cancellation requested, before it has stored what it took. The
// ACK still reaches the attempt: the message is acknowledged at once,
// sent a single time.
TEST(WaitAttempt, DatagramTakenInWhenTheCancellationComesReachesTheAttempt) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    settings.version = 2;
    settings.timeout_us = 200000;  // the wait thread runs and takes the ACK well within it
    const std::string m = msg("juste a temps\n");
    Child client = client_process(settings, [m](int sock) {
        probe::hold_one_datagram = true;
        kel_tcp_connect(sock, server_address());
        print_summary("send", sock, kel_tcp_send(sock, m.data(), static_cast<int>(m.size())));
        print_probes();
        return 0;
    });

    const auto data = peer.receive_where(is_data, 10000);
    ASSERT_TRUE(data) << client.output();
    peer.send(data_ack(0));
    ASSERT_EQ(client.wait_exit(20000), 0) << client.output();
    std::vector<ReceivedDatagram> all{*data};
    for (const ReceivedDatagram &d : peer.drain(200)) {
        all.push_back(d);
    }
    const std::string out = client.output();
    EXPECT_EQ(count(out, "@hold held=1 until-cancellation=1\n"), 1) << out;
    EXPECT_EQ(count(out, "le bon Ack a été reçu\n"), 1) << out;
    EXPECT_EQ(count(out, "Pas de pdu recu, envoi d'un doublon\n"), 0);
    EXPECT_EQ(count(out, "avant creation thread TAA\n"), 1);
    EXPECT_EQ(all.size(), 1u) << "the data left again";
    const auto s = find_summary(out, "send");
    ASSERT_TRUE(s) << out;
    EXPECT_EQ(s->seq, 1);
    EXPECT_EQ(s->state, ESTABLISHED);
}

int mapping_count() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        ++n;
    }
    return n;
}

// Hundreds of silent attempts, in the handshake and in a send, leave no
// wait thread behind: one wait thread starts per attempt, never more than
// one is alive at a time, none is alive when a call returns, and no
// thread's stack stays unreclaimed (the process's mappings do not grow
// with the number of attempts). The wait threads are counted from inside
// the process, from their first instruction to the end of their unwinding.
TEST(Send, ManySilentAttemptsLeaveNoWaitThreadBehind) {
    ScriptedPeer peer(13487, 13488);
    ASSERT_TRUE(peer.ok());
    ClientSettings settings;
    // Short, for hundreds of attempts, yet long enough that on a loaded
    // machine (or under a sanitizer) a wait thread still starts within an
    // attempt now and then, to take the SYN-ACK and the ACK in.
    settings.timeout_us = 5000;
    Child client = client_process(settings, [](int sock) {
        kel_tcp_connect(sock, server_address());
        const int alive_after_connect = probe::alive.load();
        const int maps_after_connect = mapping_count();
        const std::string m = msg("encore\n");
        kel_tcp_send(sock, m.data(), static_cast<int>(m.size()));
        std::printf("@reclaim alive=%d,%d maps=%d,%d\n", alive_after_connect, probe::alive.load(), maps_after_connect,
                    mapping_count());
        print_probes();
        return 0;
    });

    constexpr int kSilentAttempts = 300;
    for (int i = 0; i < kSilentAttempts; ++i) {
        ASSERT_TRUE(peer.receive_where(is_syn, 10000)) << "SYN " << i;
    }
    peer.send(syn_ack(0, 0));
    ASSERT_TRUE(peer.receive_where(is_ack, 10000));
    for (int i = 0; i < kSilentAttempts; ++i) {
        ASSERT_TRUE(peer.receive_where(is_data, 10000)) << "copy " << i;
    }
    peer.send(data_ack(0));
    ASSERT_EQ(client.wait_exit(20000), 0) << client.output().substr(0, 4000);

    const std::string out = client.output();
    const auto report = after_marker(out, "@reclaim ");
    const auto threads = after_marker(out, "@threads ");
    ASSERT_EQ(report.size(), 1u);
    ASSERT_EQ(threads.size(), 1u);
    int alive_connect = -1, alive_send = -1, maps_connect = 0, maps_send = 0;
    ASSERT_EQ(std::sscanf(report[0].c_str(), "alive=%d,%d maps=%d,%d", &alive_connect, &alive_send, &maps_connect,
                          &maps_send),
              4);
    int started = 0, alive_end = -1, most = 0;
    ASSERT_EQ(std::sscanf(threads[0].c_str(), "started=%d alive=%d most=%d", &started, &alive_end, &most), 3);
    SCOPED_TRACE(report[0] + ", " + threads[0]);
    EXPECT_EQ(started, count(out, "avant creation thread TAA\n"));
    EXPECT_GE(started, 2 * kSilentAttempts);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(alive_connect, 0);
    EXPECT_EQ(alive_send, 0);
    EXPECT_EQ(alive_end, 0);
    // Once the first attempts have set up what stays (a thread's stack kept
    // for reuse, allocator arenas), further attempts add nothing; a stack
    // left behind per attempt would add two mappings per attempt.
    EXPECT_LE(maps_send - maps_connect, kSilentAttempts / 10);
}

// An answer whose arrival is swept across the attempt's deadline, from 30
// µs before the cancellation request to 10 µs after it, attempt after
// attempt: each one is either taken by its attempt or left queued for the
// next receive, never taken off the socket and dropped with the cancelled
// thread. Each answer carries its attempt's number, so one that the kernel
// hands over late still counts as seen. A wait thread that took an answer
// prints its line once, and so does its receive.
TEST(WaitAttempt, AnswerArrivingAtTheDeadlineIsTakenOrLeftQueued) {
    ClientSettings settings;
    settings.timeout_us = 500;
    Child client = client_process(settings, [](int) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(13487);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            return 91;
        }
        constexpr int kMaxRounds = 3000;
        std::vector<char> seen(kMaxRounds, 0);
        const int64_t give_up = probe::monotonic_ns() + 3'000'000'000;
        const arg_thread_ptr args = new_arg_thread();
        int rounds = 0;
        int taken = 0;
        int queued = 0;
        probe::sweep_fd = fd;
        for (; rounds < kMaxRounds && probe::monotonic_ns() < give_up; ++rounds) {
            probe::sweep_seq = static_cast<uint32_t>(rounds);
            probe::sweep_offset_ns = (30 - rounds % 41) * 1000;
            if (wait_attempt(args.get()) != -1 && args->pdu_r.header.seq_num < seen.size()) {
                seen[args->pdu_r.header.seq_num] = 1;
                ++taken;
            }
            queued += drain_queue(seen, 0);
        }
        probe::sweep_fd = -1;
        queued += drain_queue(seen, 200);
        int lost = 0;
        for (int i = 0; i < rounds; ++i) {
            lost += seen[static_cast<std::size_t>(i)] == 0;
        }
        std::printf("@sweep rounds=%d taken=%d queued=%d lost=%d\n", rounds, taken, queued, lost);
        return 0;
    });
    ASSERT_EQ(client.wait_exit(30000), 0) << client.output().substr(0, 4000);
    const std::string out = client.output();
    const auto sweep = after_marker(out, "@sweep ");
    ASSERT_EQ(sweep.size(), 1u);
    int rounds = 0, taken = 0, queued = 0, lost = -1;
    ASSERT_EQ(std::sscanf(sweep[0].c_str(), "rounds=%d taken=%d queued=%d lost=%d", &rounds, &taken, &queued, &lost),
              4);
    std::fprintf(stderr, "%s\n", sweep[0].c_str());
    EXPECT_GE(rounds, 100);
    EXPECT_EQ(lost, 0) << sweep[0];
    EXPECT_EQ(count(out, "TAA: reception effectuee, autodestruction entamee\n"), taken) << sweep[0];
    EXPECT_EQ(count(out, "debug : 169\n"), taken) << sweep[0];
}

// A wait thread that gets no processor until after its attempt's deadline
// (its first wait spins 3 timeouts long first). An answer from the peer
// already queued at the deadline is the attempt's answer: the thread is
// let take it, so the message goes once, in one attempt, and no ACK is
// left queued to meet a later attempt. A stranger's datagram at the head
// of the queue is no answer and does not stretch the attempt: the thread
// is cancelled at the deadline, as when nothing is queued.
TEST(WaitAttempt, AnswerQueuedByTheDeadlineIsTakenByALateWaitThread) {
    constexpr int32_t kTimeoutUs = 100000;
    struct Case {
        const char *name;
        bool stranger;  // a stranger's datagram is queued instead of the ACK
    };
    for (const Case c : {Case{"the peer's ACK", false}, Case{"a stranger's datagram", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(13487, 13488);
        ASSERT_TRUE(peer.ok());
        ScriptedPeer stranger(13499, 13488);
        ASSERT_TRUE(stranger.ok());
        ClientSettings settings;
        settings.version = 2;
        settings.timeout_us = kTimeoutUs;
        const std::string m = msg("en retard\n");
        Child client = client_process(settings, [m](int sock) {
            probe::first_wait_spin_ns = 3LL * kTimeoutUs * 1000;
            kel_tcp_connect(sock, server_address());
            print_summary("send", sock, kel_tcp_send(sock, m.data(), static_cast<int>(m.size())));
            print_probes();
            return 0;
        });
        const auto data = peer.receive_where(is_data, 10000);
        ASSERT_TRUE(data) << client.output();
        if (c.stranger) {
            stranger.send(data_ack(0));
            // Answered only once the data comes again.
            ASSERT_TRUE(peer.receive_where(is_data, 10000)) << client.output();
        }
        peer.send(data_ack(0));
        ASSERT_EQ(client.wait_exit(20000), 0) << client.output();
        const std::vector<ReceivedDatagram> more = peer.drain(200);
        const std::string out = client.output();
        EXPECT_EQ(count(out, "le bon Ack a été reçu\n"), 1) << out;
        const auto s = find_summary(out, "send");
        ASSERT_TRUE(s) << out;
        EXPECT_EQ(s->seq, 1);
        const std::vector<long> windows = numbers_after(out, "@windows");
        if (!c.stranger) {
            EXPECT_EQ(count(out, "avant creation thread TAA\n"), 1) << out;
            EXPECT_EQ(count(out, "Pas de pdu recu, envoi d'un doublon\n"), 0) << out;
            EXPECT_TRUE(more.empty()) << "the data left again";
            EXPECT_TRUE(windows.empty()) << "the thread was cancelled";
        } else {
            EXPECT_EQ(count(out, "avant creation thread TAA\n"), 2) << out;
            ASSERT_FALSE(windows.empty()) << out;
            // Cancelled at its deadline, not when the late thread got to it.
            EXPECT_LT(windows[0], 2 * kTimeoutUs) << out;
        }
    }
}

}  // namespace
