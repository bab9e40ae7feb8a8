// The pair benchmark: N messages from a client process to a server process,
// both running the real library over the loopback ports, at each protocol
// level and loss rate asked for. For each run it prints what a user of the
// pair gets (messages sent and delivered per second), the wait attempts
// the client made per message next to the number the emulator's drop
// pattern forces, the ratio of the time to the protocol's own floor (one
// attempt lasts `timeout` µs, so a sender that spent nothing but its
// sleeps would take attempts × timeout), and how the client's wait kept up:
// attempts and answered attempts per second, and the peak of its socket's
// receive queue.
//
// Only the sending phase is timed: from the end of kel_tcp_connect to the
// return of the last kel_tcp_send. Both children run with debug 0 and their
// standard output on /dev/null (the core and the wait attempt still print a
// few lines per datagram). The protocol's UDP ports are fixed: run it where
// nothing else uses them, e.g. in a network namespace of their own:
//
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/pair_bench'
//
// Each run is made twice in a row: once with attempts that last their whole
// timeout, once with the client's early_end on (an attempt ends as soon as
// its answer is in); the second table gives the latter and its speed-up.
//
// Flags: --messages N (2000), --levels 1,2,3,4, --losses 0,10,50,
//        --timeout µs (the built-in setting), --size payload bytes (64),
//        --time-limit seconds (none): a run still sending then is cut
//        short and reported on what it did until then.
//
// The forced attempts come from a replay of the emulator's draws; see
// forced_attempts and bench/README.md.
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "keltcp.h"
#include "keltcp_engine.h"

// The emulator's generator, counted: the linker sends the library's calls
// of rand() here (-Wl,--wrap=rand), so that each child knows how many draws
// it has made when its sending phase begins.
extern "C" int __real_rand();
namespace {
std::atomic<uint64_t> *draw_counter = nullptr;
}
extern "C" int __wrap_rand() {
    if (draw_counter != nullptr) {
        draw_counter->fetch_add(1, std::memory_order_relaxed);
    }
    return __real_rand();
}

namespace {

struct Options {
    int messages = 2000;
    std::vector<int> levels{1, 2, 3, 4};
    std::vector<int> losses{0, 10, 50};
    int32_t timeout_us = timeout;  // the library's built-in setting
    int size = 64;
    int time_limit_s = 0;  // 0: none
};

// What the two children and the parent share, in memory mapped before
// the children are forked.
struct Shared {
    // The server.
    std::atomic<int64_t> delivered;      // messages its application took
    std::atomic<uint64_t> server_draws;  // its emulator's draws so far
    std::atomic<int> server_open;        // its accept has returned
    // The client.
    std::atomic<uint64_t> client_draws;
    std::atomic<int> reported;  // the client's report is written (once)
};

// What the client sends back through its pipe.
struct ClientReport {
    int64_t elapsed_ns;
    int64_t sent;  // sends that returned
    uint64_t attempts;
    uint64_t answered;         // attempts in which the wait thread took a PDU in
    int64_t failed_sends;      // kel_tcp_send results of -1
    uint64_t client_draws;     // at the start of the sending phase
    uint64_t server_draws;     // the same
    int server_open_at_start;  // the server's accept had returned by then
    int cut;                   // the time limit ended the sending phase
};

constexpr uint16_t kServerPort = 1234;
const kel_tcp_sock_addr kServerAddr{"127.0.0.1", 10, kServerPort};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "pair_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void usage_error(const std::string &what) {
    std::fprintf(stderr, "pair_bench: %s\n", what.c_str());
    std::fprintf(stderr,
                 "usage: pair_bench [--messages N] [--levels 1,2,3,4] [--losses 0,10,50] [--timeout US] "
                 "[--size BYTES] [--time-limit SECONDS]\n");
    std::exit(2);
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A whole number in [low, high], written in decimal digits and nothing
// else; anything else ends the program with a usage error.
int whole_number(const std::string &flag, const std::string &text, long low, long high) {
    bool digits = !text.empty();
    for (const char c : text) {
        digits = digits && c >= '0' && c <= '9';
    }
    errno = 0;
    const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno == ERANGE || value < low || value > high) {
        usage_error(flag + " takes whole numbers from " + std::to_string(low) + " to " + std::to_string(high) +
                    ", not '" + text + "'");
    }
    return static_cast<int>(value);
}

std::vector<int> whole_numbers(const std::string &flag, const std::string &text, long low, long high) {
    std::vector<int> values;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        values.push_back(whole_number(flag, text.substr(from, comma - from), low, high));
        if (comma == std::string::npos) {
            return values;
        }
        from = comma + 1;
    }
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::printf(
                "usage: pair_bench [--messages N] [--levels 1,2,3,4] [--losses 0,10,50] [--timeout US] "
                "[--size BYTES] [--time-limit SECONDS]\n");
            std::exit(0);
        }
        static const char *const known[] = {"--messages", "--levels", "--losses",
                                            "--timeout",  "--size",   "--time-limit"};
        bool is_known = false;
        for (const char *k : known) {
            is_known = is_known || flag == k;
        }
        if (!is_known) {
            usage_error("unknown argument " + flag);
        }
        if (i + 1 >= argc) {
            usage_error(flag + " needs a value");
        }
        const std::string value = argv[++i];
        if (flag == "--messages") {
            o.messages = whole_number(flag, value, 1, INT_MAX);
        } else if (flag == "--levels") {
            o.levels = whole_numbers(flag, value, 1, 4);
        } else if (flag == "--losses") {
            o.losses = whole_numbers(flag, value, 0, 100);
        } else if (flag == "--timeout") {
            o.timeout_us = whole_number(flag, value, 1, 60 * 1000 * 1000);
        } else if (flag == "--size") {
            o.size = whole_number(flag, value, 1, kReceivePayloadCapacity);
        } else {
            o.time_limit_s = whole_number(flag, value, 1, 24 * 3600);
        }
    }
    return o;
}

// The attempts that the emulator's drop pattern forces on the sending
// phase, and the messages it lets through, if every answer came within the
// attempt during which it was sent. The emulator drops a datagram when its
// draw from rand() is at most loss_threshold(loss). Both children are forked
// from this process, which never calls rand(), so each starts from the
// generator's unseeded sequence (the one srand(1) gives) and makes one draw
// per datagram it sends; `client_skip` and `server_skip` are the draws each
// made before the sending phase (the handshake's, at level 4). From there,
// per message: the client draws for the data PDU; when it passes, the server
// acknowledges it (a duplicate too) and draws for the ACK, and delivers it
// when it carries the bit it expects; a passing ACK ends the message after
// one attempt, a lost datagram makes the attempt silent, after which the
// data is sent again (a new client draw), or, from level 3, given up when
// at least eight of the ten latest messages were acknowledged.
struct Forced {
    uint64_t attempts = 0;
    int64_t delivered = 0;
};

class Draws {
  public:
    explicit Draws(uint64_t skip) {
        // glibc's rand() is random() on a 128-byte state seeded with 1.
        initstate_r(1, state_, sizeof state_, &data_);
        for (uint64_t i = 0; i < skip; ++i) {
            (void)next();
        }
    }
    int32_t next() {
        int32_t value = 0;
        random_r(&data_, &value);
        return value;
    }

  private:
    char state_[128] = {};
    random_data data_{};
};

Forced forced_attempts(int level, int loss, int64_t messages, uint64_t client_skip, uint64_t server_skip) {
    Forced f;
    if (level <= 1) {
        return f;
    }
    Draws client(client_skip);
    Draws server(server_skip);
    const int32_t threshold = loss_threshold(static_cast<uint16_t>(loss));
    int history[10] = {};  // the reset's zeros
    int last = 0;
    int seq = 0;       // the client's NoSeqLoc
    int expected = 0;  // the server's NoSeqDist
    auto record = [&](int value) {
        last = (last + 1) % 10;
        history[last] = value;
    };
    for (int64_t m = 0; m < messages; ++m) {
        bool through = client.next() > threshold;
        for (;;) {
            ++f.attempts;
            bool acknowledged = false;
            if (through) {
                if (seq == expected) {
                    ++f.delivered;
                    expected = 1 - expected;
                }
                acknowledged = server.next() > threshold;
            }
            if (acknowledged) {
                seq = 1 - seq;
                if (level >= 3) {
                    record(1);
                }
                break;
            }
            int sum = 0;
            for (const int slot : history) {
                sum += slot;
            }
            if (level >= 3 && sum > 7) {
                record(0);
                break;
            }
            through = client.next() > threshold;
        }
    }
    return f;
}

// The bytes queued for reading at the client's UDP endpoint (port 13488),
// as the kernel counts them in /proc/net/udp; -1 when it is not there.
int64_t client_receive_queue() {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);  // the heading
    while (std::getline(udp, line)) {
        unsigned slot = 0, local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, st = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &local_ip, &local_port, &remote_ip,
                        &remote_port, &st, &tx, &rx) == 8 &&
            local_port == kClientUdpPort) {
            return static_cast<int64_t>(rx);
        }
    }
    return -1;
}

// The settings of a child, made before it creates its socket; its trace
// goes to /dev/null and it dies with the parent.
void become_child(int level, int loss, int32_t timeout_us, std::atomic<uint64_t> *draws) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        die("redirecting standard output");
    }
    close(null_fd);
    draw_counter = draws;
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

// The server child: bind, accept, then take every message for ever. It
// says "ready" once a client's data can be dispatched (below level 4,
// accept opens the socket at once; at level 4 the SYN is repeated until
// the accept listens, so ready is said after the bind).
[[noreturn]] void run_server(int level, int loss, int32_t timeout_us, int ready_fd, Shared *shared) {
    become_child(level, loss, timeout_us, &shared->server_draws);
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
    shared->server_open.store(1);
    std::vector<char> message(static_cast<std::size_t>(kReceivePayloadCapacity));
    for (;;) {
        if (kel_tcp_recv(sock, message.data(), static_cast<int>(message.size())) >= 0) {
            shared->delivered.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// The client child: connect, then send the messages, timing the sends
// alone. With a time limit, a watchdog thread reports what was done when
// the limit comes, and ends the process.
[[noreturn]] void run_client(const Options &o, int level, int loss, bool early, int result_fd, Shared *shared) {
    become_child(level, loss, o.timeout_us, &shared->client_draws);
    early_end = early;
    const int sock = kel_tcp_socket(CLIENT);
    if (sock == -1 || kel_tcp_connect(sock, kServerAddr) == -1) {
        _exit(4);
    }
    std::vector<char> message(static_cast<std::size_t>(o.size), 'm');
    ClientReport start{};
    start.client_draws = shared->client_draws.load();
    start.server_draws = shared->server_draws.load();
    start.server_open_at_start = shared->server_open.load();
    const uint64_t attempts_before = load_shared(wait_attempts);
    const uint64_t answered_before = load_shared(wait_answers);
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> failed{0};
    const int64_t start_ns = monotonic_ns();
    auto report = [&](bool cut) {
        if (shared->reported.exchange(1) != 0) {
            return false;
        }
        ClientReport r = start;
        r.elapsed_ns = monotonic_ns() - start_ns;
        r.sent = sent.load();
        r.attempts = load_shared(wait_attempts) - attempts_before;
        r.answered = load_shared(wait_answers) - answered_before;
        r.failed_sends = failed.load();
        r.cut = cut ? 1 : 0;
        write_all(result_fd, &r, sizeof r);
        return true;
    };
    if (o.time_limit_s > 0) {
        std::thread([&report, limit_ns = static_cast<int64_t>(o.time_limit_s) * 1000000000, start_ns] {
            for (int64_t left = limit_ns; left > 0; left = start_ns + limit_ns - monotonic_ns()) {
                const timespec nap{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
                nanosleep(&nap, nullptr);
            }
            if (report(true)) {
                _exit(0);
            }
        }).detach();
    }
    for (int i = 0; i < o.messages; ++i) {
        std::snprintf(message.data(), message.size(), "%d", i);
        if (kel_tcp_send(sock, message.data(), o.size) == -1) {
            failed.fetch_add(1);
        }
        sent.fetch_add(1);
    }
    if (!report(false)) {
        pause();  // the watchdog reports and ends the process
    }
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
    int64_t peak_queue = 0;  // bytes, -1 when never seen
};

// Reads exactly `size` bytes within `limit_ms`, sampling the client's
// receive queue about every 5 ms meanwhile; false on time-out or end of file.
bool read_report(int fd, void *data, std::size_t size, int64_t limit_ms, int64_t &peak_queue) {
    const int64_t deadline = monotonic_ns() + limit_ms * 1000000;
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        const int64_t queue = client_receive_queue();
        peak_queue = queue > peak_queue ? queue : peak_queue;
        if (monotonic_ns() >= deadline) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, 5);
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

RunResult run_pair(const Options &o, int level, int loss, bool early) {
    RunResult result;
    result.peak_queue = -1;
    auto *shared =
        static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        die("mmap");
    }
    new (shared) Shared{};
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
    int64_t ignored = 0;
    if (!read_report(ready[0], &ok, 1, 10000, ignored)) {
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
            run_client(o, level, loss, early, report[1], shared);
        }
        close(report[1]);
        report[1] = -1;
        // Generous: a hundred attempts per message, and the handshake; or
        // the time limit and room for the handshake.
        const int64_t limit_ms = o.time_limit_s > 0 ? 30000 + static_cast<int64_t>(o.time_limit_s) * 1000
                                                    : 30000 + static_cast<int64_t>(o.messages) * o.timeout_us / 10;
        if (read_report(report[0], &result.client, sizeof result.client, limit_ms, result.peak_queue)) {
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
    munmap(shared, sizeof(Shared));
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

double messages_per_second(const RunResult &r) {
    return static_cast<double>(r.client.sent) / (static_cast<double>(r.client.elapsed_ns) / 1e9);
}

double delivered_per_second(const RunResult &r) {
    return static_cast<double>(r.delivered) / (static_cast<double>(r.client.elapsed_ns) / 1e9);
}

// The second table; returns the number of failed runs. Its attempts end at
// their answer, so the floor of the first table does not bound them.
int print_early_end_table(const Options &o, const std::vector<EarlyRun> &runs) {
    std::printf("\nThe same runs with early_end on (an attempt ends once its answer is in):\n");
    std::printf("%5s %4s %10s %11s %12s %10s %9s %8s\n", "level", "loss", "messages/s", "delivered/s", "attempts/msg",
                "us/message", "delivered", "x whole");
    int failures = 0;
    for (const EarlyRun &run : runs) {
        if (!run.early.ok) {
            ++failures;
            std::printf("%5d %4d %10s\n", run.level, run.loss, "failed");
            continue;
        }
        const ClientReport &c = run.early.client;
        const int64_t done = c.sent > 0 ? c.sent : 1;
        char attempts[32] = "-", speedup[32] = "-";
        if (run.level >= 2) {
            std::snprintf(attempts, sizeof attempts, "%.3f", static_cast<double>(c.attempts) / done);
        }
        if (run.whole.ok) {
            std::snprintf(speedup, sizeof speedup, "%.2f",
                          messages_per_second(run.early) / messages_per_second(run.whole));
        }
        std::printf("%5d %4d %10.0f %11.0f %12s %10.1f %9" PRId64 " %8s\n", run.level, run.loss,
                    messages_per_second(run.early), delivered_per_second(run.early), attempts,
                    static_cast<double>(c.elapsed_ns) / 1e3 / static_cast<double>(done), run.early.delivered, speedup);
        if (c.cut) {
            std::printf("      (cut at the time limit: %" PRId64 " of %d messages sent)\n", c.sent, o.messages);
        }
        if (c.failed_sends != 0) {
            std::printf("      (%" PRId64 " sends returned -1)\n", c.failed_sends);
        }
    }
    std::fflush(stdout);
    return failures;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    std::printf("KEL-TCP pair benchmark: %d messages of %d bytes per run, timeout %d us, debug 0", o.messages, o.size,
                o.timeout_us);
    if (o.time_limit_s > 0) {
        std::printf(", at most %d s of sending per run", o.time_limit_s);
    }
    std::printf("\n%5s %4s %10s %11s %12s %10s %6s %9s %10s %10s %8s\n", "level", "loss", "messages/s", "delivered/s",
                "attempts/msg", "forced/msg", "ratio", "delivered", "attempts/s", "answered/s", "queue KB");
    std::fflush(stdout);
    int failures = 0;
    std::vector<EarlyRun> early_runs;
    for (const int level : o.levels) {
        for (const int loss : o.losses) {
            const RunResult r = run_pair(o, level, loss, false);
            early_runs.push_back({level, loss, run_pair(o, level, loss, true), r});
            if (!r.ok) {
                ++failures;
                std::printf("%5d %4d %10s\n", level, loss, "failed");
                continue;
            }
            const ClientReport &c = r.client;
            const double seconds = static_cast<double>(c.elapsed_ns) / 1e9;
            const int64_t done = c.sent > 0 ? c.sent : 1;
            const Forced forced = forced_attempts(level, loss, c.sent, c.client_draws, c.server_draws);
            char attempts[32] = "-", forced_text[32] = "-", ratio[32] = "-", per_second[32] = "-", answered[32] = "-";
            if (level >= 2) {
                std::snprintf(attempts, sizeof attempts, "%.3f", static_cast<double>(c.attempts) / done);
                // A half-open start (the server not yet open when the client
                // began) is outside the replay: marked "~".
                std::snprintf(forced_text, sizeof forced_text, "%s%.3f", c.server_open_at_start ? "" : "~",
                              static_cast<double>(forced.attempts) / done);
                std::snprintf(per_second, sizeof per_second, "%.0f", static_cast<double>(c.attempts) / seconds);
                std::snprintf(answered, sizeof answered, "%.0f", static_cast<double>(c.answered) / seconds);
            }
            if (c.attempts != 0) {
                const double floor_ns = static_cast<double>(c.attempts) * o.timeout_us * 1e3;
                std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(c.elapsed_ns) / floor_ns);
            }
            char queue[32] = "-";
            if (level >= 2 && r.peak_queue >= 0) {
                std::snprintf(queue, sizeof queue, "%.1f", static_cast<double>(r.peak_queue) / 1024.0);
            }
            std::printf("%5d %4d %10.0f %11.0f %12s %10s %6s %9" PRId64 " %10s %10s %8s\n", level, loss,
                        messages_per_second(r), delivered_per_second(r), attempts, forced_text, ratio, r.delivered,
                        per_second, answered, queue);
            if (c.cut) {
                std::printf("      (cut at the time limit: %" PRId64 " of %d messages sent in %.1f s)\n", c.sent,
                            o.messages, seconds);
            }
            // Every attempt lasts at least `timeout`: a time below the floor
            // means an attempt was cut short. A run cut by the time limit
            // stops inside its last attempt.
            const uint64_t whole_attempts = c.cut && c.attempts > 0 ? c.attempts - 1 : c.attempts;
            if (static_cast<double>(c.elapsed_ns) < static_cast<double>(whole_attempts) * o.timeout_us * 1e3) {
                ++failures;
                std::printf("      (below the floor: an attempt ended before its timeout)\n");
            }
            if (c.failed_sends != 0) {
                std::printf("      (%" PRId64 " sends returned -1)\n", c.failed_sends);
            }
            std::fflush(stdout);
        }
    }
    failures += print_early_end_table(o, early_runs);
    return failures == 0 ? 0 : 1;
}
