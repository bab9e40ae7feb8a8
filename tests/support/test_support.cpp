/*
 * Gives the tests ways to drive and watch the protocol from outside: a standard descriptor
 * captured in a file, a loopback UDP socket that exchanges hand-built datagrams, and forked
 * children with bounded waits. Output is collected through temporary files, so it can be read
 * while the writer is still running. Because stdio buffers belong to a process, they are flushed
 * before a descriptor is switched or a child is forked. Waits with a total limit fix one
 * steady_clock deadline at the start and measure against it on each round.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/keltcp_core.h"

namespace testing_support {

namespace {

// mkstemp replaces the X's in place, so the name is built in a writable string. It also creates
// the file, which reserves the name; callers reopen it by path and remove it themselves.
std::string temp_path(const char *stem) {
    std::string name = std::string("/tmp/keltcp-test-") + stem + "-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return name;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

CapturedDescriptor::CapturedDescriptor(int fd) : fd_(fd), path_(temp_path("output")) {
    // Text buffered before the capture must still reach the old destination; flushed later, it
    // would land in the file.
    std::fflush(nullptr);
    saved_fd_ = dup(fd_);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // fd_ now holds its own reference to the open file, so the extra descriptor can be closed.
    dup2(file, fd_);
    close(file);
    active_ = true;
}

CapturedDescriptor::~CapturedDescriptor() {
    if (active_) {
        take();
    }
    std::remove(path_.c_str());
}

// Only the first call restores the descriptor; later calls just read the file again, which stays
// until destruction.
std::string CapturedDescriptor::take() {
    if (active_) {
        // Flushing has to precede the switch back, or the tail of the captured text would go to
        // the restored descriptor.
        std::fflush(nullptr);
        dup2(saved_fd_, fd_);
        close(saved_fd_);
        active_ = false;
    }
    return read_file(path_);
}

std::string CapturedDescriptor::peek() {
    std::fflush(nullptr);
    return read_file(path_);
}

CapturedStdout::CapturedStdout() : CapturedDescriptor(STDOUT_FILENO) {}

CapturedStderr::CapturedStderr() : CapturedDescriptor(STDERR_FILENO) {}

std::vector<uint8_t> datagram(const kel_tcp_header &h, const std::string &payload) {
    std::vector<uint8_t> bytes(kHeaderSize + payload.size());
    encode_header(h, reinterpret_cast<char *>(bytes.data()));
    std::memcpy(bytes.data() + kHeaderSize, payload.data(), payload.size());
    return bytes;
}

kel_tcp_header header(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
                      uint8_t fin) {
    // Value-initialisation zeroes whatever the arguments do not set.
    kel_tcp_header h{};
    h.source_port = sport;
    h.dest_port = dport;
    h.seq_num = seq;
    h.ack_num = ack_num;
    h.syn = syn;
    h.ack = ack;
    h.fin = fin;
    return h;
}

ScriptedPeer::ScriptedPeer(uint16_t local_port, uint16_t remote_port) : remote_port_(remote_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that cannot be bound leaves fd_ at -1, which is what ok() tests.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ScriptedPeer::~ScriptedPeer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The destination is given on each send and the socket is never connected, so receive() takes
// datagrams from whichever sender reaches the port.
void ScriptedPeer::send_bytes(const std::vector<uint8_t> &bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(remote_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void ScriptedPeer::send(const kel_tcp_header &h, const std::string &payload) {
    send_bytes(datagram(h, payload));
}

std::optional<ReceivedDatagram> ScriptedPeer::receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::vector<uint8_t> buffer(65536);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
        return std::nullopt;
    }
    ReceivedDatagram d;
    d.bytes.assign(buffer.begin(), buffer.begin() + got);
    // A datagram shorter than a header is still returned, but only in bytes; header stays zeroed
    // and payload empty. With 15 header bytes, 20 received bytes give a payload of 5.
    if (got >= kHeaderSize) {
        d.header = decode_header(reinterpret_cast<const char *>(buffer.data()));
        d.payload.assign(reinterpret_cast<const char *>(buffer.data()) + kHeaderSize,
                         static_cast<std::size_t>(got - kHeaderSize));
    }
    return d;
}

std::optional<ReceivedDatagram> ScriptedPeer::receive_where(const std::function<bool(const ReceivedDatagram &)> &wanted,
                                                            int timeout_ms, std::vector<ReceivedDatagram> *skipped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Besides ending the search, this keeps a negative timeout from poll, which would wait
        // without limit. Skipped datagrams use up the same budget: after one at 300 ms of 1000, at
        // most 700 remain.
        if (left <= 0) {
            return std::nullopt;
        }
        auto d = receive(static_cast<int>(left));
        if (!d) {
            return std::nullopt;
        }
        if (wanted(*d)) {
            return d;
        }
        if (skipped != nullptr) {
            skipped->push_back(*d);
        }
    }
}

// A quiet gap ends the loop through the empty receive; a steady stream ends it at the deadline
// test between receives.
std::vector<ReceivedDatagram> ScriptedPeer::drain(int quiet_ms, int max_ms) {
    std::vector<ReceivedDatagram> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto d = receive(quiet_ms);
        if (!d) {
            break;
        }
        all.push_back(*d);
    }
    return all;
}

Child Child::program(const std::string &path) {
    return function([path]() {
        // execl returns only on failure, so the lines below run only then; the message goes to the
        // child's output file, and 127 follows the shell's convention for a command that cannot be
        // run.
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        std::perror("execl");
        return 127;
    });
}

Child Child::function(const std::function<int()> &body) {
    Child c;
    c.out_path_ = temp_path("child");
    int in_pipe[2];
    if (pipe(in_pipe) != 0) {
        return c;
    }
    // Otherwise the child would inherit pending text and write a second copy of it into its output
    // file.
    std::fflush(nullptr);
    c.pid_ = fork();
    if (c.pid_ == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        close(in_pipe[0]);
        // While the child held a write end itself, it would never see end of file on its input.
        close(in_pipe[1]);
        // Both streams share one open file and thus one offset, so their writes follow each other
        // instead of overwriting.
        const int out = open(c.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
        // The child dies with the test process, whatever happens to it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A test run from a background shell inherits SIGINT ignored; the
        // programs are stopped with it, so give it its default action back.
        signal(SIGINT, SIG_DFL);
        const int status = body();
        // _exit skips stdio flushing along with the exit handlers copied from the test process, so
        // the flush is explicit.
        std::fflush(nullptr);
        _exit(status);
    }
    close(in_pipe[0]);
    c.stdin_fd_ = in_pipe[1];
    return c;
}

Child::Child(Child &&other) noexcept
    : pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      out_path_(std::move(other.out_path_)),
      reaped_(other.reaped_),
      exit_status_(other.exit_status_),
      term_signal_(other.term_signal_) {
    // The source must no longer own the process or the pipe, or its destructor would kill the
    // child and close the descriptor now held here.
    other.pid_ = -1;
    other.stdin_fd_ = -1;
    other.reaped_ = true;
}

Child::~Child() {
    close_stdin();
    // Both tests matter: kill with -1 signals every process it may reach, and the pid of a reaped
    // child can be reused.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!out_path_.empty()) {
        std::remove(out_path_.c_str());
    }
}

void Child::write_stdin(const std::string &text) {
    std::size_t done = 0;
    // A pipe may accept only part of the text, so writing resumes at the first unsent byte.
    while (stdin_fd_ >= 0 && done < text.size()) {
        const ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Child::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::optional<int> Child::wait_exit(int timeout_ms) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Once reaped, the stored status is returned at once; a pid can be waited for successfully
    // only once. An exit with 3 yields 3, while death by SIGKILL yields -1 and a term_signal_ of
    // 9.
    while (!reaped_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) {
                exit_status_ = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                term_signal_ = WTERMSIG(status);
                exit_status_ = -1;
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return exit_status_;
}

void Child::stop(int sig) {
    if (pid_ <= 0 || reaped_) {
        return;
    }
    kill(pid_, sig);
    // This tests for a missing result, not a zero one: a child that exited with 0 counts as ended.
    if (!wait_exit(5000)) {
        kill(pid_, SIGKILL);
        (void)wait_exit(5000);
    }
}

bool Child::wait_output(const std::string &text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Catches text that arrived during the last sleep.
    return output().find(text) != std::string::npos;
}

std::string Child::output() const {
    return read_file(out_path_);
}

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string program_path(const std::string &name) {
    return std::string(KELTCP_BIN_DIR) + "/" + name;
}

int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    // Stepping past the whole match keeps occurrences apart: "aa" is found once in "aaa" and twice
    // in "aaaa". The needle must not be empty, or the search would never advance.
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

int drain_queue(std::vector<char> &seen, int quiet_ms) {
    int taken = 0;
    for (;;) {
        pollfd readable{sys_socket, POLLIN, 0};
        if (poll(&readable, 1, quiet_ms) != 1) {
            return taken;
        }
        // Only the header is needed; the rest of a longer datagram is discarded by recv.
        char bytes[64];
        if (recv(sys_socket, bytes, sizeof bytes, MSG_DONTWAIT) < kHeaderSize) {
            continue;
        }
        const uint32_t seq = decode_header(bytes).seq_num;
        // With ten entries in seen, number 12 is consumed but not counted. A repeated number is
        // counted again, so the result can exceed the entries marked.
        if (seq < seen.size()) {
            seen[seq] = 1;
            ++taken;
        }
    }
}

}  // namespace testing_support
