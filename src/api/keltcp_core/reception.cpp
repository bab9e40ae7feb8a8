// The server's reception thread and the application buffer.
//
// listening takes every datagram from the endpoint and hands it to the
// engine's process_received_PDU, on its own thread, one at a time. The
// engine appends each new message with app_buffer_put; kel_tcp_recv takes
// them in order with app_buffer_get, waiting while the queue is empty.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/keltcp_core.h"

tailhead app_buffer_head = TAILQ_HEAD_INITIALIZER(app_buffer_head);
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_empty_cond = PTHREAD_COND_INITIALIZER;

namespace {

// Held by the reception thread while it dispatches a datagram; taken for
// good by app_buffer_drain, so that nothing more is acknowledged.
pthread_mutex_t dispatch_lock = PTHREAD_MUTEX_INITIALIZER;

// Guarded by `lock`: a reader has taken a message and not yet come back
// for the next one (it is handing the message to its program).
bool message_out = false;
// Signalled, with `lock`, when a reader comes back for the next message.
pthread_cond_t reader_back_cond = PTHREAD_COND_INITIALIZER;

// `wait_ms` from now on the real-time clock, as the timed waits take it.
timespec after_ms(int wait_ms) {
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    const long long ns = static_cast<long long>(at.tv_nsec) + static_cast<long long>(wait_ms % 1000) * 1000000;
    at.tv_sec += wait_ms / 1000 + static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

}  // namespace

void *listening(void *arg) {
    (void)arg;
    // Never cancelled: with its cancellation off, IP_recv waits in the
    // receive itself, with no separate wait for readability.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    std::puts("[KELTCP-CORE] Demarrage du thread de reception reseau...");
    const int32_t payload_size = kReceivePayloadCapacity;
    // One buffer serves every datagram for the life of the process.
    char *receive_buffer = static_cast<char *>(checked_malloc(payload_size));
    kel_tcp_pdu pdu_tmp{};
    pdu_tmp.payload.data = receive_buffer;
    kel_tcp_sock_addr remote{};
    for (;;) {
        pdu_tmp.payload.size = payload_size;
        std::puts("je vais recv");
        const int32_t recv_size = IP_recv(&pdu_tmp, &remote, 0);
        std::puts("j'ai recv");
        if (recv_size == -1) {
            std::puts("Error in recv");
            continue;
        }
        pthread_mutex_lock(&dispatch_lock);
        process_received_PDU(pdu_tmp, remote);
        pthread_mutex_unlock(&dispatch_lock);
    }
}

void app_buffer_put(kel_tcp_payload bf) {
    const int32_t size = bf.size > 0 ? bf.size : 0;
    auto *entry = static_cast<app_buffer_entry *>(checked_malloc(sizeof(app_buffer_entry)));
    // One byte at least, so that an empty message still owns a buffer.
    entry->bf.data = static_cast<char *>(checked_malloc(static_cast<std::size_t>(size > 0 ? size : 1)));
    if (size > 0) {
        std::memcpy(entry->bf.data, bf.data, static_cast<std::size_t>(size));
    }
    entry->bf.size = size;

    pthread_mutex_lock(&lock);
    TAILQ_INSERT_TAIL(&app_buffer_head, entry, entries);
    pthread_mutex_unlock(&lock);
    pthread_cond_broadcast(&buffer_empty_cond);
}

int32_t app_buffer_get(kel_tcp_payload app_buff) {
    pthread_mutex_lock(&lock);
    message_out = false;
    pthread_cond_broadcast(&reader_back_cond);
    if (TAILQ_EMPTY(&app_buffer_head) && flush_when_waiting) {
        // About to wait: the trace so far goes out first, without `lock`,
        // which the reception thread needs to append.
        pthread_mutex_unlock(&lock);
        flush_output();
        pthread_mutex_lock(&lock);
    }
    while (TAILQ_EMPTY(&app_buffer_head)) {
        pthread_cond_wait(&buffer_empty_cond, &lock);
    }
    message_out = true;
    app_buffer_entry *entry = TAILQ_FIRST(&app_buffer_head);
    const int32_t delivered = min_size(entry->bf.size, app_buff.size);
    if (delivered > 0) {
        std::memcpy(app_buff.data, entry->bf.data, static_cast<std::size_t>(delivered));
    }
    TAILQ_REMOVE(&app_buffer_head, entry, entries);
    pthread_mutex_unlock(&lock);

    std::free(entry->bf.data);
    std::free(entry);
    return delivered;
}

bool app_buffer_drain(int wait_ms) {
    const timespec deadline = after_ms(wait_ms);
    if (pthread_mutex_timedlock(&dispatch_lock, &deadline) != 0) {
        return false;  // a dispatch that does not end (its output blocked)
    }
    pthread_mutex_lock(&lock);
    bool drained = true;
    while (drained && (!TAILQ_EMPTY(&app_buffer_head) || message_out)) {
        drained = pthread_cond_timedwait(&reader_back_cond, &lock, &deadline) != ETIMEDOUT;
    }
    drained = TAILQ_EMPTY(&app_buffer_head) && !message_out;
    pthread_mutex_unlock(&lock);
    return drained;
}
