// When the trace on standard output reaches its file or pipe. A program
// that writes its trace in blocks turns `flush_when_waiting` on; every
// thread of the system then flushes the standard streams just before it
// waits (the reception thread when nothing is queued on the socket, a
// reader when the application buffer is empty, the client's sender at each
// attempt), so that what has happened is out whenever traffic pauses. A
// write that fails is reported through `output_failed`.
#include <cerrno>
#include <cstdio>

#include "api/keltcp_core.h"

bool flush_when_waiting = false;
void (*output_failed)(int reason) = nullptr;

bool standard_output_failed() {
    return std::ferror(stdout) != 0;
}

void flush_output() {
    if (!flush_when_waiting) {
        return;
    }
    // Standard output first, for its own result: fflush(nullptr) then
    // pushes out the other streams (an event log), and finds stdout empty.
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || standard_output_failed();
    const int reason = errno;
    (void)std::fflush(nullptr);
    if (failed && output_failed != nullptr) {
        output_failed(reason);
    }
}
