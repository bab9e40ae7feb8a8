// Shared fixtures of the tests: standard output captured to a file, a
// scripted UDP peer on one of the protocol's ports, datagrams built by
// hand, and child processes started with bounded waits and ended by pid.
#ifndef KELTCP_TEST_SUPPORT_H
#define KELTCP_TEST_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keltcp.h"

namespace testing_support {

// Redirects a standard descriptor (and its stdio stream) to a temporary
// file until take() or destruction; take() returns everything written.
class CapturedDescriptor {
  public:
    explicit CapturedDescriptor(int fd);
    ~CapturedDescriptor();
    CapturedDescriptor(const CapturedDescriptor &) = delete;
    CapturedDescriptor &operator=(const CapturedDescriptor &) = delete;
    // Restores the descriptor and returns what was written meanwhile.
    std::string take();
    // What has been written so far, without stopping the capture.
    std::string peek();

  private:
    int fd_;
    int saved_fd_ = -1;
    std::string path_;
    bool active_ = false;
};

// Standard output (descriptor 1 and the stdout stream).
class CapturedStdout : public CapturedDescriptor {
  public:
    CapturedStdout();
};

// Standard error (descriptor 2 and the stderr stream).
class CapturedStderr : public CapturedDescriptor {
  public:
    CapturedStderr();
};

// A datagram as the protocol lays it out: 15 header bytes, then payload.
std::vector<uint8_t> datagram(const kel_tcp_header &h, const std::string &payload = "");

struct ReceivedDatagram {
    kel_tcp_header header{};
    std::string payload;
    std::vector<uint8_t> bytes;
};

// A UDP socket bound to 127.0.0.1:`local_port`, sending to
// 127.0.0.1:`remote_port`. Plays the protocol's peer, byte by byte.
class ScriptedPeer {
  public:
    ScriptedPeer(uint16_t local_port, uint16_t remote_port);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;
    bool ok() const { return fd_ >= 0; }
    void send_bytes(const std::vector<uint8_t> &bytes);
    void send(const kel_tcp_header &h, const std::string &payload = "");
    // The next datagram within `timeout_ms`, or nothing.
    std::optional<ReceivedDatagram> receive(int timeout_ms);
    // The next datagram for which `wanted` holds, within `timeout_ms`; the
    // others that come first go to `skipped` when it is given.
    std::optional<ReceivedDatagram> receive_where(const std::function<bool(const ReceivedDatagram &)> &wanted,
                                                  int timeout_ms, std::vector<ReceivedDatagram> *skipped = nullptr);
    // Every datagram that arrives until `quiet_ms` pass with none, but for
    // no longer than `max_ms` in all: a sender that never stops cannot
    // hold it.
    std::vector<ReceivedDatagram> drain(int quiet_ms, int max_ms = 3000);

  private:
    int fd_ = -1;
    uint16_t remote_port_;
};

// Header builders for the PDUs the protocol exchanges.
kel_tcp_header header(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack,
                      uint8_t fin = 0);

// A child process: either a program run with exec, or a function run in a
// forked copy of the test process. Its standard input is a pipe (closed by
// close_stdin), its standard output goes to a file. The destructor kills it
// by pid and reaps it.
class Child {
  public:
    static Child program(const std::string &path);
    static Child function(const std::function<int()> &body);
    ~Child();
    Child(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child &operator=(Child &&) = delete;

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string &text);
    void close_stdin();
    // Waits at most `timeout_ms` for the child to end; its exit status, or
    // -1 if it ended by a signal, or nothing if it still runs.
    std::optional<int> wait_exit(int timeout_ms);
    // Sends `sig` and waits (bounded) for the end; kills it if it lingers.
    void stop(int sig);
    // Waits (bounded) until the output contains `text`.
    bool wait_output(const std::string &text, int timeout_ms);
    std::string output() const;
    int term_signal() const { return term_signal_; }

  private:
    Child() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string out_path_;
    bool reaped_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
};

// Path of a built program, from the KELTCP_BIN_DIR compile definition.
std::string program_path(const std::string &name);

// Polls `done` every 2 ms until it holds or `timeout_ms` have passed;
// whether it holds.
bool wait_until(const std::function<bool()> &done, int timeout_ms);

// Counts the non-overlapping occurrences of `needle` in `hay`.
int count(const std::string &hay, const std::string &needle);

// Takes every datagram waiting in the endpoint's queue (sys_socket),
// marking each one's seq_num as seen when it lies within `seen`; waits up
// to `quiet_ms` for one more. Returns how many it marked.
int drain_queue(std::vector<char> &seen, int quiet_ms);

}  // namespace testing_support

#endif
