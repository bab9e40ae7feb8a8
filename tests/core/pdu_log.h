// A log of the PDUs that the reception thread hands to the engine's entry
// point. A test file that opens a server-mode endpoint defines
// process_received_PDU to call pdu_log().record(...); the test then waits,
// bounded, for what it expects.
#ifndef KELTCP_CORE_TEST_PDU_LOG_H
#define KELTCP_CORE_TEST_PDU_LOG_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "keltcp.h"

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

}  // namespace core_tests

#endif
