// Connects to the receiver (KEL-TCP address 127.0.0.1, port 1234), sends
// each argument as one message with its NUL, then closes.
#include <keltcp/keltcp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern int32_t timeout;  // a library setting: the wait for an answer, in µs

int main(int argc, char **argv) {
    timeout = 5000;  // before the socket; 5 ms is kinder to a busy machine
    const int sock = kel_tcp_socket(CLIENT);
    if (sock == -1 || kel_tcp_connect(sock, kel_tcp_sock_addr{"127.0.0.1", 10, 1234}) == -1) {
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const int sent = kel_tcp_send(sock, argv[i], static_cast<int>(std::strlen(argv[i]) + 1));
        std::fprintf(stderr, "sender: %s (%d bytes)\n", argv[i], sent);
    }
    kel_tcp_close(sock);  // 0: closed; the receiver is not told
    return 0;
}
