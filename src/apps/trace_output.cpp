// How the programs write their trace and end; see trace_output.h.
#include "trace_output.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/keltcp_core.h"

namespace {

const char *program_name = "keltcp";
void (*end_note)() = nullptr;
std::atomic<bool> note_written{false};
std::atomic<bool> failing{false};
sigset_t taken_signals;

// How long a signal's end waits for the messages already acknowledged to
// be printed.
constexpr int kDrainMs = 2000;

void write_end_note() {
    if (end_note != nullptr && !note_written.exchange(true)) {
        end_note();
    }
}

// Flushes standard output, then every other stream; true when standard
// output was written whole, now and before.
bool flush_all(int *reason) {
    errno = 0;
    const bool ok = std::fflush(stdout) == 0 && !standard_output_failed();
    *reason = errno;
    (void)std::fflush(nullptr);
    return ok;
}

// The end that `sig` would have made: its default action, on the calling
// thread, where it is no longer blocked.
[[noreturn]] void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action ends the process
}

// How long the end of a signal may take: a trace that cannot be written
// out in that time (a pipe that nobody reads) is given up, and the signal
// ends the process all the same. A trace going into a regular file that
// still grows while the signal thread writes it out (a slow file system)
// is given more time, up to a minute in all: the signal's end would cut
// that write short, in the middle of a line, and a file takes what is
// written without anybody reading it, so that the write ends. The minute
// bounds the end even then: while the server's main thread still prints,
// the signal thread can wait for standard output behind it for more than
// one block.
constexpr unsigned kEndWithinS = 5;
constexpr unsigned kGrowingEndWithinS = 60;
// How often the watchdog looks at the trace's file: how long the file
// must have stood still for the watchdog to end the process.
constexpr unsigned kLookEveryS = 1;

// Set while the signal thread takes standard output and writes it out.
std::atomic<bool> writing_out{false};

// The size of standard output when it is a regular file, else -1. fstat,
// not lseek: the file position is locked for as long as a write lasts.
off_t output_file_size() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return st.st_size;
}

void *end_anyway(void *arg) {
    const int sig = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    off_t size = output_file_size();
    for (unsigned waited = kLookEveryS;; waited += kLookEveryS) {
        sleep(kLookEveryS);
        const off_t now = output_file_size();
        const bool growing = now > size;
        size = now;
        if ((waited >= kEndWithinS && !(growing && writing_out.load())) || waited >= kGrowingEndWithinS) {
            end_by(sig);
        }
    }
}

void *take_signals(void *) {
    int sig = 0;
    while (sigwait(&taken_signals, &sig) != 0) {
    }
    pthread_t watchdog{};
    if (pthread_create(&watchdog, nullptr, end_anyway, reinterpret_cast<void *>(static_cast<intptr_t>(sig))) == 0) {
        pthread_detach(watchdog);
    }
    // The server's messages already acknowledged are printed first (a
    // client has none): nothing more is acknowledged from here on.
    (void)app_buffer_drain(kDrainMs);
    write_end_note();
    // Standard output stays locked to the end: no thread can add a line
    // behind the flush.
    writing_out.store(true);
    flockfile(stdout);
    int reason = 0;
    const bool written = flush_all(&reason);
    writing_out.store(false);
    if (!written) {
        trace_output_failed(reason);
    }
    end_by(sig);
}

}  // namespace

bool start_trace_output(const char *program, void (*at_end)()) {
    program_name = program;
    end_note = at_end;
    if (at_end != nullptr) {
        std::atexit(write_end_note);
    }
    output_failed = trace_output_failed;
    if (isatty(STDOUT_FILENO)) {
        // A person reads it as it comes: each line out when it ends.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, 0);
        flush_when_waiting = true;
    }
    // The signals are taken on a terminal too: the server's messages
    // already acknowledged are printed, and its end note written, however
    // its output goes.
    sigemptyset(&taken_signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            sigaddset(&taken_signals, sig);
        }
    }
    // Blocked in every thread, this one first: the threads made later
    // inherit the mask, and only the signal thread takes them, in sigwait.
    pthread_sigmask(SIG_BLOCK, &taken_signals, nullptr);
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_t taker{};
    const int made = pthread_create(&taker, &detached, take_signals, nullptr);
    pthread_attr_destroy(&detached);
    if (made != 0) {
        std::fprintf(stderr, "%s: cannot start the thread that takes the signals: %s\n", program_name,
                     std::strerror(made));
        return false;
    }
    return true;
}

void trace_output_failed(int reason) {
    if (failing.exchange(true)) {
        // Another thread is saying it and ends the process: this one waits
        // for that, so that the line is written whole and once.
        for (;;) {
            pause();
        }
    }
    std::fprintf(stderr, "%s: cannot write the trace on standard output: %s\n", program_name,
                 reason != 0 ? std::strerror(reason) : "an earlier write failed");
    write_end_note();
    (void)std::fflush(nullptr);
    _exit(1);
}

int finish_trace_output(int status) {
    int reason = 0;
    if (!flush_all(&reason)) {
        trace_output_failed(reason);
    }
    return status;
}
