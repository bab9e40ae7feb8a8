// The consumer's client: connects and sends "message 1" to "message N"
// (N its argument), each with its NUL, then closes.
#include <keltcp/keltcp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The library's attempt length (and SYN-ACK period), in µs: a setting
// whose initial value the build fixed, which a program may change before it
// makes its socket. The pair takes 5 ms, so that a loaded machine, where a
// 1 ms attempt often ends before its wait thread has run, still lets it
// through in a few seconds; what this test checks is the package.
extern int32_t timeout;

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    timeout = 5000;
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    const int sock = kel_tcp_socket(CLIENT);
    if (sock == -1 || kel_tcp_connect(sock, kel_tcp_sock_addr{"127.0.0.1", 10, 1234}) == -1) {
        std::puts("consumer client: no connection");
        return 1;
    }
    for (int i = 1; i <= count; ++i) {
        const std::string message = "message " + std::to_string(i);
        const int sent = kel_tcp_send(sock, message.c_str(), static_cast<int>(message.size() + 1));
        std::printf("sent: %s (%d bytes)\n", message.c_str(), sent);
    }
    kel_tcp_close(sock);
    return 0;
}
