// The consumer's server: accepts one connection and prints every message
// on a line "got: <text> (<size> bytes)", until it is ended. (Ending by
// itself after the last message could leave the client resending that
// message forever, when the acknowledgement was lost.)
#include <keltcp/api/keltcp_core.h>
#include <keltcp/keltcp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// The library's attempt length (and SYN-ACK period), in µs: a setting
// whose initial value the build fixed, which a program may change before it
// makes its socket. The pair takes 5 ms, so that a loaded machine, where a
// 1 ms attempt often ends before its wait thread has run, still lets it
// through in a few seconds; what this test checks is the package.
extern int32_t timeout;

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    timeout = 5000;
    // The package's settings and the library's own loss rate.
    std::printf("settings: level=%d debug=%d timeout=%d loss=%d\n", CONSUMER_LEVEL, CONSUMER_DEBUG, CONSUMER_TIMEOUT,
                CONSUMER_LOSS_RATE);
    std::printf("library loss_rate: %u\n", static_cast<unsigned>(loss_rate));

    const int sock = kel_tcp_socket(SERVER);
    const kel_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    if (sock == -1 || kel_tcp_bind(sock, addr) == -1) {
        std::puts("consumer server: no socket");
        return 1;
    }
    kel_tcp_sock_addr peer{};
    if (kel_tcp_accept(sock, &peer) == -1) {
        std::puts("consumer server: no connection");
        return 1;
    }
    std::puts("consumer server: connected");
    char message[256];
    for (;;) {
        std::memset(message, 0, sizeof message);
        const int size = kel_tcp_recv(sock, message, sizeof message - 1);
        std::printf("got: %s (%d bytes)\n", message, size);
    }
}
