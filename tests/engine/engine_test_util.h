// Helpers of the engine's tests: bounded runs of blocking calls, bounded
// collection of the datagrams the server endpoint sends, a look into the
// application buffer, and ordered searches in a captured trace.
#ifndef KELTCP_ENGINE_TEST_UTIL_H
#define KELTCP_ENGINE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"
#include "keltcp_engine.h"
#include "test_support.h"

namespace engine_test {

using testing_support::wait_until;

using Clock = std::chrono::steady_clock;

// Lets kel_tcp_socket hand out descriptors without opening the UDP
// endpoint: the core then reports the endpoint as open already. For tests
// of the table that need no network (no port, no reception thread).
inline void pretend_endpoint_open() {
    initialized = 1;
}

// A blocking call run on a detached thread, so that the test waits for it
// with a bound. If the call never returns, the thread stays blocked until
// the test process ends.
class Background {
  public:
    explicit Background(std::function<int()> call) {
        auto done = std::make_shared<std::promise<int>>();
        result_ = done->get_future();
        std::thread([done, call = std::move(call)]() { done->set_value(call()); }).detach();
    }
    // The call's result if it returned within `timeout_ms`.
    std::optional<int> wait(int timeout_ms) {
        if (result_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
            return std::nullopt;
        }
        if (!value_) {
            value_ = result_.get();
        }
        return value_;
    }
    bool returned() { return wait(0).has_value(); }

  private:
    std::future<int> result_;
    std::optional<int> value_;
};

// The messages waiting in the application buffer, oldest first, read
// under its lock without taking them.
inline std::vector<std::string> queued_messages() {
    std::vector<std::string> out;
    pthread_mutex_lock(&lock);
    app_buffer_entry *e = nullptr;
    TAILQ_FOREACH(e, &app_buffer_head, entries) {
        out.emplace_back(e->bf.data, static_cast<std::size_t>(e->bf.size));
    }
    pthread_mutex_unlock(&lock);
    return out;
}

// Succeeds when every piece of `pieces` occurs in `text`, each after the
// previous one.
inline ::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &pieces) {
    std::size_t at = 0;
    for (const auto &piece : pieces) {
        const std::size_t found = text.find(piece, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "missing (in order) \"" << piece << "\" in:\n" << text;
        }
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

inline bool same_header(const kel_tcp_header &a, const kel_tcp_header &b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

inline std::string describe(const kel_tcp_header &h) {
    return "{sport " + std::to_string(h.source_port) + ", dport " + std::to_string(h.dest_port) + ", seq " +
           std::to_string(h.seq_num) + ", ack_num " + std::to_string(h.ack_num) + ", syn " + std::to_string(h.syn) +
           ", ack " + std::to_string(h.ack) + ", fin " + std::to_string(h.fin) + "}";
}

}  // namespace engine_test

#endif
