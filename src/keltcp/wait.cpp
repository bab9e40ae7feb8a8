// The wait attempt on which the active open and every sending call rest: a
// TAA thread blocks in one receive while its starter sleeps `timeout` µs,
// then cancels and joins it and reads what it left in the shared record.
// With `early_end` on, the starter stops waiting as soon as the thread has
// received a datagram.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "keltcp_engine.h"

void arg_thread_deleter::operator()(arg_thread *p) const {
    std::free(p);
}

arg_thread_ptr new_arg_thread() {
    auto *args = static_cast<arg_thread *>(checked_malloc(sizeof(arg_thread)));
    *args = arg_thread{};
    args->recpt = -1;
    return arg_thread_ptr(args);
}

namespace {

// The kernel may let a sleep run late by the thread's timer slack, 50 µs
// by default: a twentieth of every attempt at the default timeout. The
// attempt's length is the protocol's own setting, so the thread that runs
// attempts asks for the smallest slack, once, at its first attempt; the
// setting stays with that thread (and the TAA threads it starts inherit it,
// though they set no timer), and only makes its later sleeps more punctual.
void use_precise_sleeps() {
    thread_local bool done = false;
    if (!done) {
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        done = true;
    }
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How late, in ns, the kernel has woken this thread past the times it asked
// for: a running average, an eighth of each new sleep's lateness.
thread_local int64_t wake_lateness = 0;

// An absolute time on the monotonic clock, in ns, as the clock calls take it.
timespec wake_time(int64_t wake_at) {
    return {static_cast<time_t>(wake_at / 1000000000), static_cast<long>(wake_at % 1000000000)};
}

// Called once a sleep that asked to be woken at `wake_at` has run to its
// deadline: learns how late the kernel woke it (when it did sleep), then
// reads the clock up to `end`. A tenth of `span` (the attempt's length, in
// ns) bounds both what one sleep adds to the average and how early the
// next one wakes, so a stall of the machine never turns into long spins.
void finish_at(int64_t end, int64_t wake_at, bool slept, int64_t span) {
    int64_t now = monotonic_ns();
    if (slept) {
        const int64_t bound = span / 10;
        wake_lateness += (std::min(now - wake_at, bound) - wake_lateness) / 8;
        wake_lateness = std::clamp<int64_t>(wake_lateness, 0, bound);
    }
    while (now < end) {
        now = monotonic_ns();
    }
}

// Sleeps until `end` (ns on the monotonic clock), whatever signals
// interrupt, and returns at that moment itself. Even with the least timer
// slack, a sleeper wakes some tens of µs late (2,000 sleeps of 1 ms on a
// busy shared machine: a median of 38 µs, one in ten past 64 µs), a few
// hundredths of an attempt; so the thread asks to be woken its usual
// lateness early and reads the clock for what is left.
void sleep_until(int64_t end, int64_t span) {
    const int64_t wake_at = end - wake_lateness;
    const timespec wake = wake_time(wake_at);
    const bool sleeps = monotonic_ns() < wake_at;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
    }
    finish_at(end, wake_at, sleeps, span);
}

// ---- Early end (`early_end` on) -----------------------------------------
//
// The TAA thread of the current attempt tells its starter that its answer
// is in; the starter waits for that or for the attempt's deadline,
// whichever comes first. One thread at a time runs attempts (one TAA
// thread at a time reads the endpoint), so one hand-over serves the
// process. The starter clears `answer_in` before it creates the thread and
// reads it under `answer_lock`; the thread sets it under the lock once
// `recpt` is written and its trace line printed, so a thread cancelled
// before that says nothing, and one that says it after its starter gave up
// is harmless: the next attempt clears it before its own thread exists.
//
// Taking the lock out of tell_answer_in leaves the normal suite passing:
// only ThreadSanitizer sees it, reporting the data race on `answer_in`
// (the early end's tests then fail under it). That suffices, since the
// test command runs the suite under ThreadSanitizer too.
pthread_mutex_t answer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t answer_cond;  // timed on CLOCK_MONOTONIC, like the deadlines
pthread_once_t answer_cond_made = PTHREAD_ONCE_INIT;
bool answer_in = false;

void make_answer_cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&answer_cond, &attr);
    pthread_condattr_destroy(&attr);
}

void tell_answer_in() {
    pthread_mutex_lock(&answer_lock);
    answer_in = true;
    pthread_cond_signal(&answer_cond);
    pthread_mutex_unlock(&answer_lock);
}

// Waits until the TAA thread says its answer is in, or until `end`; on the
// deadline it keeps the attempt as punctual as sleep_until does (the same
// early wake, learnt only from waits that ran to their deadline, then the
// clock read up to `end`).
void wait_answer_until(int64_t end, int64_t span) {
    const int64_t wake_at = end - wake_lateness;
    const timespec wake = wake_time(wake_at);
    const bool sleeps = monotonic_ns() < wake_at;
    pthread_mutex_lock(&answer_lock);
    while (!answer_in && pthread_cond_timedwait(&answer_cond, &answer_lock, &wake) != ETIMEDOUT) {
    }
    const bool in = answer_in;
    pthread_mutex_unlock(&answer_lock);
    if (!in) {
        finish_at(end, wake_at, sleeps, span);
    }
}

}  // namespace

void *attente_ack(void *arg) {
    auto *args = static_cast<arg_thread *>(arg);
    // The thread can be cancelled only while IP_recv waits for a datagram
    // to come: its lines are printed with cancellation off, so that none is
    // cut or printed twice, and a datagram that IP_recv has begun to take
    // reaches the record whole, whenever the cancellation comes. (A thread
    // starts with cancellation on. No local of this frame has its address
    // taken: AddressSanitizer would leave its redzones behind when a
    // cancellation unwinds the frame, on a stack that a later thread
    // reuses.)
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    debug_print("début du TAA: thread d'attente de ACK'\n");
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int32_t recpt = IP_recv(&args->pdu_r, nullptr, 0);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    store_shared(args->recpt, recpt);  // the starter may look before it joins
    std::puts("TAA: reception effectuee, autodestruction entamee");
    // Told once the line is out, so that the starter's trace comes after
    // it; a failed receive is a silent attempt, and tells nothing.
    if (early_end && recpt != -1) {
        tell_answer_in();
    }
    return nullptr;
}

uint64_t wait_attempts = 0;
uint64_t wait_answers = 0;

int32_t wait_attempt(arg_thread *args) {
    use_precise_sleeps();
    const int64_t span = static_cast<int64_t>(timeout > 0 ? timeout : 0) * 1000;
    store_shared(wait_attempts, wait_attempts + 1);
    args->recpt = -1;
    args->pdu_r.payload = {nullptr, 0};
    if (events_on) {
        char fields[48];
        std::snprintf(fields, sizeof fields, ",\"timeout_us\":%ld", static_cast<long>(timeout));
        events_write("attempt_start", fields);
    }
    std::puts("avant creation thread TAA");
    if (early_end) {
        pthread_once(&answer_cond_made, make_answer_cond);
        answer_in = false;  // no TAA thread exists yet
    }
    pthread_t attente_ack_tid{};
    const bool started = pthread_create(&attente_ack_tid, nullptr, attente_ack, args) == 0;
    std::puts("aprés creation thread TAA");
    // The thread exists from here on: its `timeout` µs of listening are
    // counted from now, however long the system took to create it.
    const int64_t end = monotonic_ns() + span;
    // About to wait: the trace so far goes out (when it is written in
    // blocks), within the attempt's time, which the deadline fixes.
    flush_output();
    // The look at the socket's queue (below) is made this long before the
    // deadline, so that its system call adds nothing to the attempt.
    constexpr int64_t kLookAheadNs = 10000;
    const int64_t look_at = span > 2 * kLookAheadNs ? end - kLookAheadNs : end;
    if (early_end && started) {
        wait_answer_until(look_at, span);
    } else {
        sleep_until(look_at, span);
    }
    if (started) {
        // An answer from the peer already queued by the deadline, which the
        // thread has not had a processor to take (a loaded machine), is this
        // attempt's answer: the thread is let take it rather than cancelled,
        // or it would stay queued and meet a later attempt as a stale one.
        // Only a datagram already there counts, and only the peer's: the
        // thread then takes it without waiting, and nothing later can
        // stretch the attempt.
        const bool answer_queued = load_shared(args->recpt) == -1 && peer_datagram_queued();
        // Then to the deadline itself, unless an early end's answer is in.
        if (!(early_end && load_shared(args->recpt) != -1)) {
            while (monotonic_ns() < end) {
            }
        }
        if (!answer_queued && pthread_cancel(attente_ack_tid) != 0) {
            std::fputs("destruction du TAA", stdout);
        }
        // Once joined, the thread can no longer write the record.
        pthread_join(attente_ack_tid, nullptr);
    } else {
        while (monotonic_ns() < end) {
        }
    }
    if (args->recpt != -1) {
        store_shared(wait_answers, wait_answers + 1);
    }
    if (events_on) {
        events_write("attempt_end", args->recpt != -1 ? ",\"answered\":true" : ",\"answered\":false");
    }
    return args->recpt;
}
