// The real server program under load, with its trace to a file.
//
//   flood     a sender of this benchmark's own sends level-1 DATA datagrams
//             (built byte by byte) as fast as it can for --seconds, to the
//             `server` binary (--level 1 --loss 0 --debug 0, trace to a
//             file), then to a bare receiver that calls the library's
//             socket, bind, accept and recv (level 1, debug 0, its standard
//             output to a file in blocks). For each: datagrams sent,
//             messages printed (or taken), the share, messages per second,
//             the kernel's drops, and the receiver's CPU time per datagram.
//   pingpong  one level-2 exchange at a time (DATA, then its ACK) against
//             the `server` binary (--level 2 --loss 0 --debug D) and
//             against a bare responder (a UDP loop that answers each DATA
//             with its ACK), the receiver pinned to one core and the
//             sender to another, in interleaved rounds: µs per exchange.
//   pair      the real `client` and `server` at level 1, loss 0, debug 0,
//             --lines lines through them, traces to files: lines printed.
//
// The protocol's UDP ports are fixed: run it where nothing else uses them,
// e.g. in a network namespace of its own:
//
//   unshare -n sh -c 'ip link set lo up && build-bench/bench/server_bench flood'
//
// Flags: --seconds S (2), --rounds R (5), --exchanges N (5000 per round),
//        --lines N (200000), --debug 0|1 (0, the ping-pong's server),
//        --cores A,B (the receiver's and the sender's core; 0,1),
//        --server PATH, --client PATH (the built programs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keltcp.h"
#include "keltcp_engine.h"

namespace {

struct Options {
    std::string mode;
    int seconds = 2;
    int rounds = 5;
    int exchanges = 5000;
    int lines = 200000;
    int debug = 0;
    int receiver_core = 0;
    int sender_core = 1;
    std::string server = KELTCP_SERVER_PATH;
    std::string client = KELTCP_CLIENT_PATH;
};

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pin_to(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

// The 15 header bytes in host byte order (ports, seq_num, ack_num, syn,
// ack, fin), then the payload.
std::vector<char> datagram(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
                           const std::string &payload) {
    std::vector<char> d(15 + payload.size());
    std::memcpy(&d[0], &sport, 2);
    std::memcpy(&d[2], &dport, 2);
    std::memcpy(&d[4], &seq, 4);
    std::memcpy(&d[8], &ack_num, 4);
    d[12] = static_cast<char>(syn);
    d[13] = static_cast<char>(ack);
    d[14] = 0;
    std::memcpy(d.data() + 15, payload.data(), payload.size());
    return d;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udp_on(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "server_bench: cannot bind UDP port %u: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long count_of(const std::string &text, const std::string &what) {
    long n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

struct Child {
    pid_t pid = -1;
    std::string out;
    std::string err;
};

// Starts `argv` with standard output on `out`, standard error on `err`,
// standard input from `in` (or /dev/null), pinned to `core` (-1: not).
Child start(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
            const std::string &in = "/dev/null", int core = -1) {
    Child c{-1, out, err};
    // Not the previous run's: a wait for a line of the new one must not
    // find it there.
    (void)unlink(out.c_str());
    (void)unlink(err.c_str());
    c.pid = fork();
    if (c.pid == 0) {
        if (core >= 0) {
            pin_to(core);
        }
        const int i = open(in.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return c;
}

bool wait_for_text(const std::string &path, const std::string &text, double seconds) {
    const double end = now_s() + seconds;
    while (now_s() < end) {
        if (read_all(path).find(text) != std::string::npos) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Waits until the file stops growing for `quiet` s (at most `seconds`).
void wait_quiet(const std::string &path, double quiet, double seconds) {
    const double end = now_s() + seconds;
    std::size_t size = 0;
    double still_since = now_s();
    while (now_s() < end) {
        const std::size_t s = read_all(path).size();
        if (s != size) {
            size = s;
            still_since = now_s();
        } else if (now_s() - still_since >= quiet) {
            return;
        }
        usleep(20000);
    }
}

// Ends a child by `sig` and returns its CPU time in s.
double stop(Child &c, int sig) {
    kill(c.pid, sig);
    int status = 0;
    rusage use{};
    wait4(c.pid, &status, 0, &use);
    c.pid = -1;
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

const char kReady[] = "[VARLO] Appuyez sur CTRL+C pour quitter ...\n";
const char kPrinted[] = "[VARLO] Message Recu : ";

std::string temp_dir() {
    char name[] = "/tmp/server_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::perror("server_bench: mkdtemp");
        std::exit(1);
    }
    return name;
}

// Sends level-1 DATA as fast as the socket takes it for `seconds`; returns
// the number sent.
long flood(int seconds) {
    const int fd = udp_on(kClientUdpPort);
    const sockaddr_in to = loopback(kServerUdpPort);
    std::string payload(58, 'x');
    payload += "\n";
    payload += '\0';
    long sent = 0;
    const double end = now_s() + seconds;
    while (true) {
        if ((sent & 255) == 0 && now_s() >= end) {
            break;
        }
        const std::vector<char> d = datagram(4321, 1234, static_cast<uint32_t>(sent), kNoNumber, 0, 0, payload);
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0) {
            ++sent;
        }
    }
    close(fd);
    return sent;
}

// Datagrams that the kernel dropped before any socket, for want of room in
// a processor's backlog (loopback delivers through it): the second column
// of /proc/net/softnet_stat, in hex, summed over the processors.
long backlog_drops() {
    std::ifstream in("/proc/net/softnet_stat");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string processed;
        std::string dropped;
        fields >> processed >> dropped;
        total += std::strtol(dropped.c_str(), nullptr, 16);
    }
    return total;
}

long drops_in(const std::string &err_text) {
    const std::string head = "server: kernel dropped ";
    const std::size_t at = err_text.find(head);
    return at == std::string::npos ? -1 : std::atol(err_text.c_str() + at + head.size());
}

// The bare receiver of the flood: the library's socket, bind, accept and
// recv at level 1, debug 0, its standard output (the library's own lines)
// in blocks to `out`; the messages taken go to `*taken`.
pid_t library_receiver(const std::string &out, std::atomic<long> *taken, int core) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (core >= 0) {
            pin_to(core);
        }
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        std::setvbuf(stdout, nullptr, _IOFBF, 0);
        version = 1;
        debug = 0;
        loss_rate = 0;
        const int sock = kel_tcp_socket(SERVER);
        kel_tcp_bind(sock, {"127.0.0.1", 10, 1234});
        kel_tcp_sock_addr peer{};
        kel_tcp_accept(sock, &peer);
        char buf[1000];
        for (;;) {
            if (kel_tcp_recv(sock, buf, sizeof buf) >= 0) {
                taken->fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    return pid;
}

int run_flood(const Options &o) {
    const std::string dir = temp_dir();
    std::printf("flood: %d s of level-1 DATA (64-byte payload) from one sender, receiver's trace to a file\n",
                o.seconds);
    std::printf("%-10s %10s %10s %7s %12s %12s %13s %10s\n", "receiver", "sent", "printed", "share", "printed/s",
                "queue drops", "backlog drops", "CPU us/dgram");
    for (int round = 0; round < o.rounds; ++round) {
        {
            Child server = start({o.server, "--level", "1", "--loss", "0", "--debug", "0"}, dir + "/server.log",
                                 dir + "/server.err", "/dev/null", o.receiver_core);
            if (!wait_for_text(server.out, kReady, 10)) {
                std::fprintf(stderr, "server_bench: the server did not start\n");
                return 1;
            }
            const long backlog = backlog_drops();
            const double t0 = now_s();
            const long sent = flood(o.seconds);
            const double sending = now_s() - t0;
            wait_quiet(server.out, 0.5, 30);
            const double cpu = stop(server, SIGTERM);
            const long printed = count_of(read_all(server.out), kPrinted);
            const long drops = drops_in(read_all(server.err));
            std::printf("%-10s %10ld %10ld %7.3f %12.0f %12ld %13ld %10.2f\n", "server", sent, printed,
                        static_cast<double>(printed) / static_cast<double>(sent),
                        static_cast<double>(printed) / sending, drops, backlog_drops() - backlog,
                        printed > 0 ? cpu * 1e6 / static_cast<double>(printed) : 0.0);
        }
        {
            auto *taken = static_cast<std::atomic<long> *>(
                mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
            new (taken) std::atomic<long>(0);
            Child lib{library_receiver(dir + "/library.log", taken, o.receiver_core), "", ""};
            usleep(200000);
            const long backlog = backlog_drops();
            const double t0 = now_s();
            const long sent = flood(o.seconds);
            const double sending = now_s() - t0;
            long last = -1;
            while (taken->load() != last) {
                last = taken->load();
                usleep(300000);
            }
            const double cpu = stop(lib, SIGKILL);
            std::printf("%-10s %10ld %10ld %7.3f %12.0f %12s %13ld %10.2f\n", "library", sent, last,
                        static_cast<double>(last) / static_cast<double>(sent), static_cast<double>(last) / sending, "-",
                        backlog_drops() - backlog, last > 0 ? cpu * 1e6 / static_cast<double>(last) : 0.0);
            munmap(taken, sizeof(std::atomic<long>));
        }
        std::fflush(stdout);
    }
    return 0;
}

// One exchange at a time: DATA with the alternating bit, then its ACK; a
// lost one (none at loss 0) is sent again after 100 ms. Returns µs per
// exchange, or -1 when the peer stopped answering.
double ping_pong(int exchanges) {
    const int fd = udp_on(kClientUdpPort);
    const sockaddr_in to = loopback(kServerUdpPort);
    const std::string payload = std::string(62, 'p') + "\n" + '\0';
    char buf[64];
    const double t0 = now_s();
    for (int i = 0; i < exchanges; ++i) {
        const uint32_t bit = static_cast<uint32_t>(i % 2);
        const std::vector<char> d = datagram(4321, 1234, bit, kNoNumber, 0, 0, payload);
        bool answered = false;
        for (int tries = 0; tries < 50 && !answered; ++tries) {
            (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            while (!answered && poll(&p, 1, 100) == 1) {
                const ssize_t got = recv(fd, buf, sizeof buf, 0);
                uint32_t ack_num = 0;
                if (got >= 15) {
                    std::memcpy(&ack_num, buf + 8, 4);
                }
                answered = got >= 15 && buf[13] == 1 && ack_num == bit;
            }
        }
        if (!answered) {
            close(fd);
            return -1;
        }
    }
    const double us = (now_s() - t0) * 1e6 / exchanges;
    close(fd);
    return us;
}

// A bare responder: each DATA answered with its ACK (the 15 header bytes),
// its payload copied to the heap and freed, nothing printed.
pid_t bare_responder(int core) {
    const pid_t pid = fork();
    if (pid == 0) {
        pin_to(core);
        const int fd = udp_on(kServerUdpPort);
        const sockaddr_in to = loopback(kClientUdpPort);
        char buf[1500];
        for (;;) {
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got < 15) {
                continue;
            }
            uint32_t seq = 0;
            std::memcpy(&seq, buf + 4, 4);
            const std::vector<char> ack = datagram(1234, 4321, kNoNumber, seq, 0, 1, "");
            (void)sendto(fd, ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            char *copy = static_cast<char *>(std::malloc(static_cast<std::size_t>(got - 15) + 1));
            std::memcpy(copy, buf + 15, static_cast<std::size_t>(got - 15));
            std::free(copy);
        }
    }
    return pid;
}

int run_pingpong(const Options &o) {
    const std::string dir = temp_dir();
    pin_to(o.sender_core);
    std::printf("ping-pong: level 2, one exchange at a time, receiver on core %d, sender on core %d\n", o.receiver_core,
                o.sender_core);
    std::printf("%-8s %-12s %12s\n", "round", "responder", "us/exchange");
    std::vector<double> server_us;
    std::vector<double> bare_us;
    for (int round = 0; round < o.rounds; ++round) {
        Child server = start({o.server, "--level", "2", "--loss", "0", "--debug", std::to_string(o.debug)},
                             dir + "/server.log", dir + "/server.err", "/dev/null", o.receiver_core);
        if (!wait_for_text(server.out, kReady, 10)) {
            std::fprintf(stderr, "server_bench: the server did not start\n");
            return 1;
        }
        const double s = ping_pong(o.exchanges);
        stop(server, SIGTERM);
        Child bare{bare_responder(o.receiver_core), "", ""};
        usleep(100000);
        const double b = ping_pong(o.exchanges);
        stop(bare, SIGKILL);
        if (s < 0 || b < 0) {
            std::fprintf(stderr, "server_bench: a responder stopped answering\n");
            return 1;
        }
        server_us.push_back(s);
        bare_us.push_back(b);
        std::printf("%-8d %-12s %12.1f\n%-8d %-12s %12.1f\n", round + 1, "server", s, round + 1, "bare", b);
        std::fflush(stdout);
    }
    std::sort(server_us.begin(), server_us.end());
    std::sort(bare_us.begin(), bare_us.end());
    const double ms = server_us[server_us.size() / 2];
    const double mb = bare_us[bare_us.size() / 2];
    std::printf("median: server %.1f us, bare %.1f us; server's exchanges/s over the bare responder's: %.2f\n", ms, mb,
                mb / ms);
    return 0;
}

int run_pair(const Options &o) {
    const std::string dir = temp_dir();
    {
        std::ofstream lines(dir + "/lines");
        for (int i = 1; i <= o.lines; ++i) {
            lines << "message " << i << "\n";
        }
    }
    std::printf("pair: %d lines, level 1, loss 0, debug 0, traces to files\n", o.lines);
    for (int round = 0; round < o.rounds; ++round) {
        Child server =
            start({o.server, "--level", "1", "--loss", "0", "--debug", "0"}, dir + "/server.log", dir + "/server.err");
        if (!wait_for_text(server.out, kReady, 10)) {
            std::fprintf(stderr, "server_bench: the server did not start\n");
            return 1;
        }
        const double t0 = now_s();
        Child client = start({o.client, "--level", "1", "--loss", "0", "--debug", "0"}, dir + "/client.log",
                             dir + "/client.err", dir + "/lines");
        int status = 0;
        waitpid(client.pid, &status, 0);
        const double sending = now_s() - t0;
        wait_quiet(server.out, 0.3, 30);
        stop(server, SIGTERM);
        const long printed = count_of(read_all(server.out), kPrinted);
        std::printf("round %d: %ld of %d printed, client %.2f s (%.0f lines/s), kernel drops %ld\n", round + 1, printed,
                    o.lines, sending, o.lines / sending, drops_in(read_all(server.err)));
        std::fflush(stdout);
    }
    return 0;
}

bool number(const char *text, int low, int *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > 100000000) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc < 2) {
        std::fprintf(stderr, "usage: server_bench flood|pingpong|pair [flags]\n");
        return 2;
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "server_bench: %s needs a value\n", flag.c_str());
            return 2;
        }
        const char *value = argv[++i];
        bool ok = true;
        if (flag == "--seconds") {
            ok = number(value, 1, &o.seconds);
        } else if (flag == "--rounds") {
            ok = number(value, 1, &o.rounds);
        } else if (flag == "--exchanges") {
            ok = number(value, 1, &o.exchanges);
        } else if (flag == "--lines") {
            ok = number(value, 1, &o.lines);
        } else if (flag == "--debug") {
            ok = number(value, 0, &o.debug) && o.debug <= 1;
        } else if (flag == "--cores") {
            ok = std::sscanf(value, "%d,%d", &o.receiver_core, &o.sender_core) == 2;
        } else if (flag == "--server") {
            o.server = value;
        } else if (flag == "--client") {
            o.client = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "server_bench: bad flag or value: %s %s\n", flag.c_str(), value);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (o.mode == "flood") {
        return run_flood(o);
    }
    if (o.mode == "pingpong") {
        return run_pingpong(o);
    }
    if (o.mode == "pair") {
        return run_pair(o);
    }
    std::fprintf(stderr, "server_bench: unknown mode %s\n", o.mode.c_str());
    return 2;
}
