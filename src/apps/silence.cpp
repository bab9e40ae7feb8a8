// The client's watch on the server's silence (see silence.h). The watch
// wakes every tenth of a second and compares the count of datagrams that
// the endpoint took from the server with the count it saw last.
#include "silence.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "api/keltcp_core.h"
#include "options.h"

namespace {

constexpr uint64_t kNoticeAfterUs = 5000000;
constexpr long kTickNs = 100000000;

std::atomic<long> waited{-1};
const char *program_called = "client";  // set before the watch starts

std::string what_is_awaited(long message) {
    return message == 0 ? std::string("the handshake (a SYN-ACK)")
                        : "the acknowledgement of message " + std::to_string(message);
}

void *watch(void *) {
    uint64_t seen = std::atomic_ref<uint64_t>(peer_datagrams).load();
    uint64_t quiet_from = monotonic_usec();
    bool told = false;
    for (;;) {
        const timespec tick{0, kTickNs};
        nanosleep(&tick, nullptr);
        const long message = waited.load();
        const uint64_t datagrams = std::atomic_ref<uint64_t>(peer_datagrams).load();
        const uint64_t now = monotonic_usec();
        if (message < 0 || datagrams != seen) {
            seen = datagrams;
            quiet_from = now;
            told = false;
            continue;
        }
        const uint64_t quiet = now - quiet_from;
        if (!told && quiet >= kNoticeAfterUs) {
            std::fprintf(stderr,
                         "%s: no datagram from the server for 5 s while waiting for %s; likely causes: no "
                         "server running, a server at another level (--level), or loss 100\n",
                         program_called, what_is_awaited(message).c_str());
            if (events_on) {
                events_write("silence", ",\"seconds\":5");
            }
            told = true;
        }
        if (max_silence_s != 0 && quiet >= static_cast<uint64_t>(max_silence_s) * 1000000) {
            std::fprintf(stderr,
                         "%s: no datagram from the server for %u s while waiting for %s: ending (exit status %d)\n",
                         program_called, max_silence_s, what_is_awaited(message).c_str(), kSilenceExitStatus);
            // The trace and the event log as far as they go; the main
            // thread may be in the middle of a send, so the process ends
            // here without unwinding it.
            std::fflush(nullptr);
            _exit(kSilenceExitStatus);
        }
    }
}

}  // namespace

void start_silence_watch(const char *program) {
    program_called = program;
    pthread_t watcher{};
    if (pthread_create(&watcher, nullptr, watch, nullptr) == 0) {
        pthread_detach(watcher);
    } else {
        std::fprintf(stderr, "%s: cannot start the watch on the server's silence\n", program);
    }
}

void waiting_for(long message) {
    waited.store(message);
}
