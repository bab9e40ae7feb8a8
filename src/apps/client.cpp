// The text client: connects to the server's KEL-TCP address and sends each
// line of standard input as one message, newline and NUL included, until
// the end of input.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/keltcp_core.h"
#include "keltcp.h"
#include "options.h"
#include "silence.h"
#include "standard_descriptors.h"
#include "trace_output.h"

namespace {

// Reads the next line of `in` into `line`: at most `capacity` - 1 bytes,
// stopping after a newline (kept), then a NUL. NUL bytes inside the line
// are bytes like any other. Returns the number of bytes read, 0 at the end
// of input, or -1 when the read fails (`*reason` then holds errno); the
// bytes of a line that a failure cuts short are not returned.
int read_line(char *line, int capacity, std::FILE *in, int *reason) {
    int n = 0;
    while (n < capacity - 1) {
        // About to wait for input when none is buffered (the read position
        // of the C library's stream has reached its end): the trace of the
        // messages so far goes out first. Once per buffer of input, not per
        // line.
        if (in->_IO_read_ptr >= in->_IO_read_end) {
            flush_output();
        }
        errno = 0;
        const int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in)) {
                *reason = errno;
                line[0] = '\0';
                return -1;
            }
            break;
        }
        line[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    line[n] = '\0';
    return n;
}

// The end of a run that got through its input (or failed to read it):
// whatever is still in the delay line reaches the socket, then the event
// log gets its last line.
int finish(int status) {
    channel_drain();
    events_close();
    // Then the trace, whose last block goes out now: one that cannot be
    // written ends the client with status 1.
    return finish_trace_output(status);
}

}  // namespace

int main(int argc, char **argv) {
    // The name it was started under, for what it tells people.
    const char *const program = program_name(argc > 0 ? argv[0] : nullptr, "client");
    // Before any socket: a closed standard descriptor would be taken by it.
    if (!fill_closed_standard_descriptors()) {
        std::fprintf(stderr, "%s: cannot open /dev/null on a closed standard descriptor: %s\n", program,
                     std::strerror(errno));
        return 1;
    }
    // The settings of the run, before its socket is made.
    if (const int status = take_options("client", argc, argv); status >= 0) {
        return status;
    }
    // Before any other thread: the trace in blocks unless on a terminal,
    // flushed whenever the client waits and before a signal ends it.
    if (!start_trace_output(program, nullptr)) {
        return 1;
    }

    const int sockfd = kel_tcp_socket(CLIENT);
    if (sockfd == -1) {
        std::puts("[VARLO] Erreur a la creation du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Creation du socket KELTCP: OK");

    start_silence_watch(program);
    const kel_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    waiting_for(0);
    const int connected = kel_tcp_connect(sockfd, addr);
    waiting_for(-1);
    if (connected == -1) {
        std::puts("[VARLO] Erreur a la connexion du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Connexion du socket KELTCP: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter");
    int reason = 0;
    int got = 0;
    long message = 0;
    while ((got = read_line(chaine, sizeof chaine, stdin, &reason)) > 0) {
        // Every byte read, NUL bytes included, then the terminating NUL.
        const std::size_t n = static_cast<std::size_t>(got) + 1;
        waiting_for(++message);
        const int sent_size = kel_tcp_send(sockfd, chaine, static_cast<int>(n));
        waiting_for(-1);
        std::printf("[VARLO] Appel de kel_send avec un message de taille : %lu\n", static_cast<unsigned long>(n));
        std::printf("[VARLO] Appel de kel_send valeur de retour : %d\n", sent_size);
    }
    if (got < 0) {
        // A failed read is not the end of the input: what follows it was
        // never sent.
        std::fprintf(stderr, "%s: cannot read standard input: %s\n", program, std::strerror(reason));
        kel_tcp_close(sockfd);
        return finish(1);
    }
    kel_tcp_close(sockfd);
    return finish(0);
}
