// Accepts one connection on KEL-TCP address 127.0.0.1, port 1234, and
// prints each message received, until it is ended (CTRL+C).
#include <keltcp/keltcp.h>

#include <cstdint>
#include <cstdio>

extern int32_t timeout;  // a library setting: here, the SYN-ACK resend period in µs

int main() {
    timeout = 5000;
    const int sock = kel_tcp_socket(SERVER);
    kel_tcp_sock_addr peer{};  // kel_tcp_accept leaves it as it is
    if (sock == -1 || kel_tcp_bind(sock, kel_tcp_sock_addr{"127.0.0.1", 10, 1234}) == -1 ||
        kel_tcp_accept(sock, &peer) == -1) {
        return 1;
    }
    char message[1486];
    for (int size; (size = kel_tcp_recv(sock, message, sizeof message - 1)) >= 0;) {
        message[size] = '\0';
        std::fprintf(stderr, "receiver: %s (%d bytes)\n", message, size);
    }
    return 1;
}
