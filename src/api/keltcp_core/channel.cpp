// The channel behind the loss emulator: the chain of bursts of losses, and
// the delay line with its jitter and duplication.
//
// The delay line is one thread, started by the first datagram that needs
// it, which puts each datagram on the socket at its due time, earliest
// due first (datagrams due at the same µs in the order they came). With
// delay and jitter both 0 there is no thread and no queue: a passed
// datagram is sent by the thread that called IP_send.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <random>
#include <vector>

#include "api/keltcp_core.h"

uint32_t channel_delay_us = 0;
uint32_t channel_jitter_us = 0;
uint32_t channel_burst = 1;
uint16_t channel_duplicate = 0;

namespace {

// A probability as a threshold on a draw of rand(), the way loss_threshold
// turns a rate into one: a draw less than or equal to it "happens".
int32_t threshold_of(double probability) {
    const double p = probability < 0.0 ? 0.0 : (probability > 1.0 ? 1.0 : probability);
    return static_cast<int32_t>(std::llround(p * 2147483647.0));
}

// The chain's two probabilities for a rate and a burst (see loss_chain).
void chain_probabilities(uint16_t rate, uint32_t burst, double *enter, double *stay) {
    const double p = (rate > 100 ? 100 : rate) / 100.0;
    const double n = burst < 1 ? 1.0 : static_cast<double>(burst);
    if (p >= 1.0) {
        *enter = 1.0;
        *stay = 1.0;
        return;
    }
    *enter = p / (n * (1.0 - p));
    *stay = 1.0 - 1.0 / n;
    if (*enter > 1.0) {
        // The loss is too high for bursts that short: enter at every good
        // datagram, and stay as long as the rate needs.
        *enter = 1.0;
        *stay = 1.0 - (1.0 - p) / p;
    }
}

// ---- The second generator, and the delay line ----------------------------
//
// Guarded by `line_lock`: the generator (jitter and duplication draws),
// the queue, `busy`, `started` and `arrivals`. The thread waits on
// `line_cond` for the next due time; channel_drain waits on `empty_cond`.
std::mt19937 channel_generator(1);

struct delayed_datagram {
    uint64_t due_us;
    uint64_t arrival;  // order of entry, for datagrams due at the same µs
    char *data;        // owned: freed once sent
    int32_t size;
    int copy;  // 0 the original, 1 the duplicate
};

struct due_later {
    bool operator()(const delayed_datagram &a, const delayed_datagram &b) const {
        return a.due_us != b.due_us ? a.due_us > b.due_us : a.arrival > b.arrival;
    }
};

pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t line_cond;  // timed on CLOCK_MONOTONIC, like the due times
pthread_cond_t empty_cond = PTHREAD_COND_INITIALIZER;
// Never destroyed: the thread may still wait on it while the process ends.
auto &line = *new std::priority_queue<delayed_datagram, std::vector<delayed_datagram>, due_later>;
bool busy = false;     // the thread is sending a datagram it took out
bool started = false;  // the thread exists
uint64_t arrivals = 0;
pthread_t line_th{};

void make_line_cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&line_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The datagram on the socket, as full_send sends it, and its wire event.
void put_on_socket(const char *data, int32_t size, int copy, const uint64_t *due_us) {
    const kel_tcp_payload buff{const_cast<char *>(data), size};
    if (full_send(buff) < 0 || !events_on || size < kHeaderSize) {
        return;
    }
    char more[64];
    if (due_us != nullptr) {
        std::snprintf(more, sizeof more, ",\"copy\":%d,\"due_us\":%llu", copy,
                      static_cast<unsigned long long>(*due_us));
    } else {
        std::snprintf(more, sizeof more, ",\"copy\":%d", copy);
    }
    events_datagram("wire", data, size, more);
}

// How early the thread asks to be woken, in µs: a running average of how
// late its timed waits woke (an eighth of each new one), each bounded so
// that a stall of the machine never turns into long spins.
constexpr uint64_t kMaxEarlyWakeUs = 300;
uint64_t lateness_us = 0;  // the delay line's thread alone

void *delay_line(void *) {
    // Never cancelled. Its waits are the channel's delay: ask the kernel
    // for the least timer slack, as the wait attempts do.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    (void)pthread_setname_np(pthread_self(), "keltcp-delay");  // as ps and top show it
    pthread_mutex_lock(&line_lock);
    for (;;) {
        if (line.empty()) {
            pthread_cond_wait(&line_cond, &line_lock);
            continue;
        }
        // The kernel wakes a sleeper some tens of µs late, more on a busy
        // machine: the thread asks to be woken its usual lateness early,
        // learnt from the waits that ran to their time, and reads the
        // clock up to the due time (without the lock, so that senders are
        // not held meanwhile).
        const uint64_t due = line.top().due_us;
        const uint64_t wake_at = due - std::min<uint64_t>(due, lateness_us);
        const uint64_t now = monotonic_usec();
        if (now < wake_at) {
            const timespec at{static_cast<time_t>(wake_at / 1000000), static_cast<long>(wake_at % 1000000) * 1000};
            if (pthread_cond_timedwait(&line_cond, &line_lock, &at) == ETIMEDOUT) {
                const uint64_t late = std::min<uint64_t>(monotonic_usec() - wake_at, kMaxEarlyWakeUs);
                lateness_us =
                    static_cast<uint64_t>(static_cast<int64_t>(lateness_us) +
                                          (static_cast<int64_t>(late) - static_cast<int64_t>(lateness_us)) / 8);
            }
            continue;  // the earliest may have changed meanwhile
        }
        if (now < due) {
            pthread_mutex_unlock(&line_lock);
            while (monotonic_usec() < due) {
            }
            pthread_mutex_lock(&line_lock);
            continue;  // an earlier one may have come meanwhile
        }
        const delayed_datagram next = line.top();
        line.pop();
        busy = true;
        pthread_mutex_unlock(&line_lock);
        put_on_socket(next.data, next.size, next.copy, &next.due_us);
        std::free(next.data);
        pthread_mutex_lock(&line_lock);
        busy = false;
        if (line.empty()) {
            pthread_cond_broadcast(&empty_cond);
        }
    }
}

// Under line_lock: a copy of the datagram into the line, due `delay` plus
// its own jitter after now. The time is read under the lock, so a datagram
// that enters the line is never due before one the thread already took.
void enqueue_locked(const kel_tcp_payload &buff, int copy) {
    uint64_t extra = 0;
    if (channel_jitter_us > 0) {
        extra = channel_generator() % (static_cast<uint64_t>(channel_jitter_us) + 1);
    }
    auto *data = static_cast<char *>(checked_malloc(static_cast<std::size_t>(buff.size > 0 ? buff.size : 1)));
    if (buff.size > 0) {
        std::memcpy(data, buff.data, static_cast<std::size_t>(buff.size));
    }
    line.push({monotonic_usec() + channel_delay_us + extra, arrivals++, data, buff.size, copy});
    if (!started) {
        static pthread_once_t made = PTHREAD_ONCE_INIT;
        pthread_once(&made, make_line_cond);
        // Should the thread not start, the datagram waits in the line and
        // is lost with it: a channel that loses what it holds.
        started = pthread_create(&line_th, nullptr, delay_line, nullptr) == 0;
        if (started) {
            pthread_detach(line_th);
        } else {
            std::fprintf(stderr, "keltcp: cannot start the delay line's thread\n");
        }
    }
    pthread_cond_signal(&line_cond);
}

}  // namespace

void set_channel(uint32_t delay_us, uint32_t jitter_us, uint32_t burst, uint16_t duplicate, uint32_t seed) {
    channel_delay_us = delay_us;
    channel_jitter_us = jitter_us;
    channel_burst = burst < 1 ? 1 : burst;
    channel_duplicate = duplicate > 100 ? 100 : duplicate;
    pthread_mutex_lock(&line_lock);
    channel_generator.seed(seed);
    pthread_mutex_unlock(&line_lock);
}

loss_chain make_loss_chain(uint16_t rate, uint32_t burst) {
    double enter = 0.0;
    double stay = 0.0;
    chain_probabilities(rate, burst, &enter, &stay);
    return {threshold_of(enter), threshold_of(stay), false};
}

bool loss_chain_drops(loss_chain *chain, int draw) {
    if (chain->bad) {
        chain->bad = draw <= chain->stay_bad;
    } else {
        chain->bad = draw <= chain->enter_bad;
    }
    return chain->bad;
}

double loss_chain_mean_burst(uint16_t rate, uint32_t burst) {
    double enter = 0.0;
    double stay = 0.0;
    chain_probabilities(rate, burst, &enter, &stay);
    return stay >= 1.0 ? INFINITY : 1.0 / (1.0 - stay);
}

// A datagram that the loss emulator passed: sent at once, or into the
// delay line, once or twice. Returns what the send of the original gave,
// or the datagram's size when it went into the line.
int32_t channel_pass(kel_tcp_payload buff) {
    const bool delayed = channel_delay_us != 0 || channel_jitter_us != 0;
    if (!delayed && channel_duplicate == 0) {
        const int32_t sent = full_send(buff);
        if (events_on && sent >= 0 && buff.size >= kHeaderSize) {
            events_datagram("wire", buff.data, buff.size, ",\"copy\":0");
        }
        return sent;
    }
    pthread_mutex_lock(&line_lock);
    bool twice = false;
    if (channel_duplicate > 0) {
        twice = channel_generator() % 100 < channel_duplicate;
    }
    if (twice && events_on && buff.size >= kHeaderSize) {
        events_datagram("dup", buff.data, buff.size);
    }
    if (!delayed) {
        pthread_mutex_unlock(&line_lock);
        const int32_t sent = full_send(buff);
        if (events_on && sent >= 0 && buff.size >= kHeaderSize) {
            events_datagram("wire", buff.data, buff.size, ",\"copy\":0");
        }
        if (twice) {
            put_on_socket(buff.data, buff.size, 1, nullptr);
        }
        return sent;
    }
    enqueue_locked(buff, 0);
    if (twice) {
        enqueue_locked(buff, 1);
    }
    pthread_mutex_unlock(&line_lock);
    return buff.size;
}

void channel_drain() {
    pthread_mutex_lock(&line_lock);
    // A line whose thread could not start never empties.
    while ((started && !line.empty()) || busy) {
        pthread_cond_wait(&empty_cond, &line_lock);
    }
    pthread_mutex_unlock(&line_lock);
}
