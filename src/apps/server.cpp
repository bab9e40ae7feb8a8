// The text server: binds the KEL-TCP address 127.0.0.1 port 1234, accepts
// one connection and prints every message it receives, until interrupted.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/keltcp_core.h"
#include "keltcp.h"
#include "options.h"
#include "standard_descriptors.h"
#include "trace_output.h"

namespace {

// At the end, whichever way it comes: the datagrams that the kernel
// dropped because the receive queue was full, which the trace cannot show.
// Tools read this line: its words and the side's name are fixed.
void write_kernel_drops() {
    const unsigned drops = receive_queue_drops();
    std::fprintf(stderr, "server: kernel dropped %u datagrams (receive queue full)\n", drops);
    if (events_on) {
        char fields[32];
        std::snprintf(fields, sizeof fields, ",\"count\":%u", drops);
        events_write("kernel_drops", fields);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The name it was started under, for what it tells people.
    const char *const program = program_name(argc > 0 ? argv[0] : nullptr, "server");
    // Before any socket: a closed standard descriptor would be taken by it.
    if (!fill_closed_standard_descriptors()) {
        std::fprintf(stderr, "%s: cannot open /dev/null on a closed standard descriptor: %s\n", program,
                     std::strerror(errno));
        return 1;
    }
    // The settings of the run, before its socket is made.
    if (const int status = take_options("server", argc, argv); status >= 0) {
        return status;
    }
    // Before any other thread: the trace in blocks unless on a terminal,
    // and the signals that end the server taken by a thread that first
    // prints what was acknowledged and flushes it.
    if (!start_trace_output(program, write_kernel_drops)) {
        return 1;
    }

    const int sockfd = kel_tcp_socket(SERVER);
    if (sockfd == -1) {
        std::puts("[VARLO] Erreur a la creation du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Creation du socket KELTCP: OK");

    const kel_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    if (kel_tcp_bind(sockfd, addr) == -1) {
        std::puts("[VARLO] Erreur lors du bind du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Bind du socket KELTCP: OK");

    kel_tcp_sock_addr peer{};
    if (kel_tcp_accept(sockfd, &peer) == -1) {
        std::puts("[VARLO] Erreur lors de l'accept sur le socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Accept sur le socket KELTCP: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[VARLO] Appuyez sur CTRL+C pour quitter ...");
    for (unsigned long long printed = 1;; ++printed) {
        int rcv_size = 0;
        std::puts("[VARLO] Attente d'une donnee, appel de kel_recv ...");
        rcv_size = kel_tcp_recv(sockfd, chaine, sizeof chaine);
        std::printf("[VARLO] Reception d'un message de taille : %d\n", rcv_size);
        // This message's own bytes only: chaine still holds the earlier
        // ones behind them. At most rcv_size bytes, none past the first
        // NUL, and never beyond the buffer.
        const int shown = std::clamp(rcv_size, 0, static_cast<int>(sizeof chaine));
        // What is printed here is what the user takes as delivered: a
        // message that cannot be written ends the server, at once.
        if (std::printf("[VARLO] Message Recu : %.*s", shown, chaine) < 0 || standard_output_failed()) {
            trace_output_failed(errno);
        }
        if (events_on) {
            char fields[64];
            std::snprintf(fields, sizeof fields, ",\"index\":%llu,\"size\":%d", printed, rcv_size);
            events_write("printed", fields);
        }
    }
}
