// Helpers of the transport core's tests: a log of the PDUs that the
// reception thread hands to the engine's entry point, a UDP sender that is
// not the endpoint's peer, a header comparison and a bounded wait.
//
// A test file that opens a server-mode endpoint defines
// process_received_PDU to call pdu_log().record(...); the test then waits,
// bounded, for what it expects.
#ifndef KELTCP_CORE_TEST_HELPERS_H
#define KELTCP_CORE_TEST_HELPERS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keltcp.h"

#include "test_support.h"

namespace core_tests {

// One call of process_received_PDU, with copies of everything it was given.
struct DeliveredPdu {
    kel_tcp_header header{};
    std::string payload;
    std::string host;  // addr.ip_addr, or "<null>"
    int32_t host_size = 0;
    uint16_t port = 0;
};

class PduLog {
  public:
    // Copies the PDU: its payload points into the reception thread's
    // buffer, which the next datagram overwrites.
    void record(const kel_tcp_pdu &pdu, const kel_tcp_sock_addr &addr) {
        DeliveredPdu d;
        d.header = pdu.header;
        if (pdu.payload.size > 0 && pdu.payload.data != nullptr) {
            d.payload.assign(pdu.payload.data, static_cast<std::size_t>(pdu.payload.size));
        }
        d.host = addr.ip_addr != nullptr ? std::string(addr.ip_addr) : std::string("<null>");
        d.host_size = addr.ip_addr_size;
        d.port = addr.port;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            delivered_.push_back(d);
        }
        changed_.notify_all();
    }

    // Waits at most `timeout_ms` until `n` PDUs have been recorded.
    bool wait_for(std::size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return delivered_.size() >= n; });
    }

    std::vector<DeliveredPdu> all() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return delivered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeliveredPdu> delivered_;
};

// Never destroyed: the reception thread may still call it while the
// process ends.
inline PduLog &pdu_log() {
    static PduLog *log = new PduLog;
    return *log;
}

// A UDP socket that is not the endpoint's peer, bound to `ip`:`port`
// (port 0: one of the system's choosing).
class ForeignSender {
  public:
    ForeignSender(const char *ip, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, ip, &local.sin_addr);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ForeignSender() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ForeignSender(const ForeignSender &) = delete;
    ForeignSender &operator=(const ForeignSender &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Sends `bytes` to UDP `port` on 127.0.0.1.
    void send_to(uint16_t port, const std::vector<uint8_t> &bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

  private:
    int fd_;
};

inline void expect_same_header(const kel_tcp_header &got, const kel_tcp_header &want) {
    EXPECT_EQ(got.source_port, want.source_port);
    EXPECT_EQ(got.dest_port, want.dest_port);
    EXPECT_EQ(got.seq_num, want.seq_num);
    EXPECT_EQ(got.ack_num, want.ack_num);
    EXPECT_EQ(got.syn, want.syn);
    EXPECT_EQ(got.ack, want.ack);
    EXPECT_EQ(got.fin, want.fin);
}

using testing_support::wait_until;

}  // namespace core_tests

#endif
