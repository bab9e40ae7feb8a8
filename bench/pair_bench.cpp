// The pair benchmark: N messages from a client process to a server process,
// both running the real library over the loopback ports, at each protocol
// level and loss rate asked for. For each run it prints the messages per
// second, the wait attempts the client made per message, the time per
// message, and the ratio of that time to the protocol's own floor: one
// attempt lasts `timeout` µs, so a sender that spent nothing but its sleeps
// would take attempts × timeout. The ratio is the implementation's overhead.
//
// Only the sending phase is timed: from the end of kel_tcp_connect to the
// return of the last kel_tcp_send. Both children run with debug 0 and their
// standard output on /dev/null (the core and the wait attempt still print a
// few lines per datagram). The protocol's UDP ports are fixed: run it where
// nothing else uses them, e.g. in a network namespace of its own:
//
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/pair_bench'
//
// Each run is made twice in a row: once with attempts that last their whole
// timeout, once with the client's early_end on (an attempt ends as soon as
// its answer is in); the second table gives the latter and its speed-up.
//
// Flags: --messages N (2000), --levels 1,2,3,4, --losses 0,10,50,
//        --timeout µs (the built-in setting), --size payload bytes (64).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "keltcp.h"
#include "keltcp_engine.h"

namespace {

struct Options {
    int messages = 2000;
    std::vector<int> levels{1, 2, 3, 4};
    std::vector<int> losses{0, 10, 50};
    int32_t timeout_us = timeout;  // the library's built-in setting
    int size = 64;
};

// What the client child sends back through its pipe.
struct ClientReport {
    int64_t elapsed_ns;
    uint64_t attempts;
    int64_t failed_sends;  // kel_tcp_send results of -1
};

// Counters the server child shares with the parent.
struct ServerShared {
    std::atomic<int64_t> delivered;
};

constexpr uint16_t kServerPort = 1234;
const kel_tcp_sock_addr kServerAddr{"127.0.0.1", 10, kServerPort};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "pair_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::vector<int> parse_list(const char *text) {
    std::vector<int> values;
    std::string item;
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!item.empty()) {
                values.push_back(std::atoi(item.c_str()));
            }
            item.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            item += *p;
        }
    }
    return values;
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr || flag == "--help") {
            std::fprintf(stderr,
                         "usage: pair_bench [--messages N] [--levels 1,2,3,4] [--losses 0,10,50] [--timeout US] "
                         "[--size BYTES]\n");
            std::exit(flag == "--help" ? 0 : 2);
        }
        if (flag == "--messages") {
            o.messages = std::atoi(value);
        } else if (flag == "--levels") {
            o.levels = parse_list(value);
        } else if (flag == "--losses") {
            o.losses = parse_list(value);
        } else if (flag == "--timeout") {
            o.timeout_us = std::atoi(value);
        } else if (flag == "--size") {
            o.size = std::atoi(value);
        } else {
            std::fprintf(stderr, "pair_bench: unknown flag %s\n", flag.c_str());
            std::exit(2);
        }
        ++i;
    }
    for (const int level : o.levels) {
        if (level < 1 || level > 4) {
            std::fprintf(stderr, "pair_bench: levels are 1 to 4\n");
            std::exit(2);
        }
    }
    for (const int loss : o.losses) {
        if (loss < 0 || loss > 100) {
            std::fprintf(stderr, "pair_bench: loss rates are 0 to 100\n");
            std::exit(2);
        }
    }
    if (o.messages <= 0 || o.timeout_us <= 0 || o.size < 1 || o.size > kReceivePayloadCapacity) {
        std::fprintf(stderr, "pair_bench: --messages and --timeout must be positive, --size 1 to %d\n",
                     kReceivePayloadCapacity);
        std::exit(2);
    }
    return o;
}

// The settings of a child, made before it creates its socket; its trace
// goes to /dev/null and it dies with the parent.
void become_child(int level, int loss, int32_t timeout_us) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        die("redirecting standard output");
    }
    close(null_fd);
    version = static_cast<signed char>(level);
    debug = 0;
    timeout = timeout_us;
    set_loss_rate(static_cast<uint16_t>(loss));
}

void write_all(int fd, const void *data, std::size_t size) {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(3);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads exactly `size` bytes within `limit_ms`; false on time-out or end of file.
bool read_all(int fd, void *data, std::size_t size, int64_t limit_ms) {
    const int64_t deadline = monotonic_ns() + limit_ms * 1000000;
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        const int64_t left_ms = (deadline - monotonic_ns()) / 1000000;
        if (left_ms <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left_ms > 1000000 ? 1000000 : left_ms));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = read(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The server child: bind, accept, then take every message for ever. It
// says "ready" once a client's data can be dispatched (below level 4,
// accept opens the socket at once; at level 4 the SYN is repeated until
// the accept listens, so ready is said after the bind).
[[noreturn]] void run_server(int level, int loss, int32_t timeout_us, int ready_fd, ServerShared *shared) {
    become_child(level, loss, timeout_us);
    const int sock = kel_tcp_socket(SERVER);
    if (sock == -1 || kel_tcp_bind(sock, kServerAddr) == -1) {
        _exit(4);
    }
    const char ok = 'r';
    kel_tcp_sock_addr peer{};
    if (level >= 4) {
        write_all(ready_fd, &ok, 1);
        kel_tcp_accept(sock, &peer);
    } else {
        kel_tcp_accept(sock, &peer);
        write_all(ready_fd, &ok, 1);
    }
    std::vector<char> message(static_cast<std::size_t>(kReceivePayloadCapacity));
    for (;;) {
        if (kel_tcp_recv(sock, message.data(), static_cast<int>(message.size())) >= 0) {
            shared->delivered.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// The client child: connect, then send the messages, timing the sends alone.
[[noreturn]] void run_client(const Options &o, int level, int loss, bool early, int result_fd) {
    become_child(level, loss, o.timeout_us);
    early_end = early;
    const int sock = kel_tcp_socket(CLIENT);
    if (sock == -1 || kel_tcp_connect(sock, kServerAddr) == -1) {
        _exit(4);
    }
    std::vector<char> message(static_cast<std::size_t>(o.size), 'm');
    ClientReport report{};
    const uint64_t attempts_before = wait_attempts;
    const int64_t start = monotonic_ns();
    for (int i = 0; i < o.messages; ++i) {
        std::snprintf(message.data(), message.size(), "%d", i);
        if (kel_tcp_send(sock, message.data(), o.size) == -1) {
            ++report.failed_sends;
        }
    }
    report.elapsed_ns = monotonic_ns() - start;
    report.attempts = wait_attempts - attempts_before;
    std::fflush(stdout);
    write_all(result_fd, &report, sizeof report);
    _exit(0);
}

void end_child(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

struct RunResult {
    bool ok = false;
    ClientReport client{};
    int64_t delivered = 0;
};

RunResult run_pair(const Options &o, int level, int loss, bool early) {
    RunResult result;
    auto *shared = static_cast<ServerShared *>(
        mmap(nullptr, sizeof(ServerShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        die("mmap");
    }
    new (shared) ServerShared{};
    int ready[2];
    int report[2];
    if (pipe(ready) != 0 || pipe(report) != 0) {
        die("pipe");
    }
    std::fflush(nullptr);
    const pid_t server = fork();
    if (server < 0) {
        die("fork");
    }
    if (server == 0) {
        close(ready[0]);
        close(report[0]);
        close(report[1]);
        run_server(level, loss, o.timeout_us, ready[1], shared);
    }
    close(ready[1]);
    char ok = 0;
    pid_t client = -1;
    if (!read_all(ready[0], &ok, 1, 10000)) {
        std::fprintf(stderr, "pair_bench: the server did not start (are the ports 13487/13488 free?)\n");
    } else {
        std::fflush(nullptr);
        client = fork();
        if (client < 0) {
            die("fork");
        }
        if (client == 0) {
            close(ready[0]);
            close(report[0]);
            run_client(o, level, loss, early, report[1]);
        }
        close(report[1]);
        report[1] = -1;
        // Generous: a hundred attempts per message, and the handshake.
        const int64_t limit_ms = 30000 + static_cast<int64_t>(o.messages) * o.timeout_us / 10;
        if (read_all(report[0], &result.client, sizeof result.client, limit_ms)) {
            result.ok = true;
            // Let the server take what is still on its way, then read its count.
            int64_t seen = -1;
            for (int i = 0; i < 50 && shared->delivered.load() != seen; ++i) {
                seen = shared->delivered.load();
                usleep(20000);
            }
            result.delivered = shared->delivered.load();
        } else {
            std::fprintf(stderr, "pair_bench: level %d loss %d: the client did not finish in time\n", level, loss);
        }
    }
    end_child(client);
    end_child(server);
    close(ready[0]);
    close(report[0]);
    if (report[1] >= 0) {
        close(report[1]);
    }
    munmap(shared, sizeof(ServerShared));
    return result;
}

// A run with the client's early_end on, and the run without it made just
// before it.
struct EarlyRun {
    int level;
    int loss;
    RunResult early;
    RunResult whole;
};

double messages_per_second(const Options &o, const RunResult &r) {
    return o.messages / (static_cast<double>(r.client.elapsed_ns) / 1e9);
}

// The second table; returns the number of failed runs.
int print_early_end_table(const Options &o, const std::vector<EarlyRun> &runs) {
    std::printf("\nThe same runs with early_end on (an attempt ends once its answer is in):\n");
    std::printf("%5s %5s %12s %13s %14s %10s %12s\n", "level", "loss", "messages/s", "attempts/msg", "us/message",
                "delivered", "x whole");
    int failures = 0;
    for (const EarlyRun &run : runs) {
        if (!run.early.ok) {
            ++failures;
            std::printf("%5d %5d %12s\n", run.level, run.loss, "failed");
            continue;
        }
        char speedup[32] = "-";
        if (run.whole.ok) {
            std::snprintf(speedup, sizeof speedup, "%.2f",
                          messages_per_second(o, run.early) / messages_per_second(o, run.whole));
        }
        std::printf("%5d %5d %12.0f %13.3f %14.1f %10" PRId64 " %12s\n", run.level, run.loss,
                    messages_per_second(o, run.early), static_cast<double>(run.early.client.attempts) / o.messages,
                    static_cast<double>(run.early.client.elapsed_ns) / 1e3 / o.messages, run.early.delivered, speedup);
        if (run.early.client.failed_sends != 0) {
            std::printf("      (%" PRId64 " sends returned -1)\n", run.early.client.failed_sends);
        }
    }
    std::fflush(stdout);
    return failures;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    std::printf("KEL-TCP pair benchmark: %d messages of %d bytes per run, timeout %d us, debug 0\n", o.messages, o.size,
                o.timeout_us);
    std::printf("%5s %5s %12s %13s %14s %16s %10s\n", "level", "loss", "messages/s", "attempts/msg", "us/message",
                "ratio to floor", "delivered");
    std::fflush(stdout);
    int failures = 0;
    std::vector<EarlyRun> early_runs;
    for (const int level : o.levels) {
        for (const int loss : o.losses) {
            const RunResult r = run_pair(o, level, loss, false);
            early_runs.push_back({level, loss, run_pair(o, level, loss, true), r});
            if (!r.ok) {
                ++failures;
                std::printf("%5d %5d %12s\n", level, loss, "failed");
                continue;
            }
            const double seconds = static_cast<double>(r.client.elapsed_ns) / 1e9;
            const double per_message_us = static_cast<double>(r.client.elapsed_ns) / 1e3 / o.messages;
            const double attempts_per_message = static_cast<double>(r.client.attempts) / o.messages;
            char ratio[32];
            if (r.client.attempts == 0) {
                std::snprintf(ratio, sizeof ratio, "-");
            } else {
                const double floor_ns = static_cast<double>(r.client.attempts) * o.timeout_us * 1e3;
                std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(r.client.elapsed_ns) / floor_ns);
            }
            std::printf("%5d %5d %12.0f %13.3f %14.1f %16s %10" PRId64 "\n", level, loss, o.messages / seconds,
                        attempts_per_message, per_message_us, ratio, r.delivered);
            // Every attempt lasts at least `timeout`: a time below the floor
            // means an attempt was cut short.
            if (r.client.attempts != 0 && static_cast<double>(r.client.elapsed_ns) <
                                              static_cast<double>(r.client.attempts) * o.timeout_us * 1e3) {
                ++failures;
                std::printf("      (below the floor: an attempt ended before its timeout)\n");
            }
            if (r.client.failed_sends != 0) {
                std::printf("      (%" PRId64 " sends returned -1)\n", r.client.failed_sends);
            }
            std::fflush(stdout);
        }
    }
    failures += print_early_end_table(o, early_runs);
    return failures == 0 ? 0 : 1;
}
