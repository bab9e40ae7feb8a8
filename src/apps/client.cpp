// The text client: connects to the server's KEL-TCP address and sends each
// line of standard input as one message, newline and NUL included, until
// the end of input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keltcp.h"

int main() {
    // Line-buffered, so that the trace reaches a pipe or a file as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const int sockfd = kel_tcp_socket(CLIENT);
    if (sockfd == -1) {
        std::puts("[VARLO] Erreur a la creation du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Creation du socket KELTCP: OK");

    const kel_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    if (kel_tcp_connect(sockfd, addr) == -1) {
        std::puts("[VARLO] Erreur a la connexion du socket KELTCP!");
        return 1;
    }
    std::puts("[VARLO] Connexion du socket KELTCP: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter");
    while (std::fgets(chaine, sizeof chaine, stdin) != nullptr) {
        const std::size_t n = std::strlen(chaine) + 1;  // the text, its newline if any, and its NUL
        const int sent_size = kel_tcp_send(sockfd, chaine, static_cast<int>(n));
        std::printf("[VARLO] Appel de kel_send avec un message de taille : %lu\n", static_cast<unsigned long>(n));
        std::printf("[VARLO] Appel de kel_send valeur de retour : %d\n", sent_size);
    }
    kel_tcp_close(sockfd);
    return 0;
}
