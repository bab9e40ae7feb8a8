// The active open (kel_tcp_connect): at level 4, the three-way handshake,
// SYN repeated after every silent wait attempt until a SYN-ACK comes, each
// SYN-ACK answered with an ACK; below level 4, the socket is ESTABLISHED at
// once.
#include <cstdio>

#include "keltcp_engine.h"

int kel_tcp_connect(int socket, kel_tcp_sock_addr addr) {
    if (socket < 0 || socket >= load_socket_desc()) {
        return -1;
    }
    enhanced_socket &es = tab_sockets[socket];
    es.dist_addr = addr;
    es.NoSeqLoc = 0;
    if (version >= 3) {
        es.buffer.last_index = 0;
        for (signed char &slot : es.buffer.table) {
            slot = 0;
        }
    }
    if (version <= 3) {
        store_state(es, ESTABLISHED);
        display_enhanced_socket(snapshot(es), "État du socket aprés l'établissement de la connection :");
        return 0;
    }

    store_state(es, SYN_SENT);
    kel_tcp_pdu pdu{};
    set_kel_tcp_pdu(&pdu, es.socket.addr.port, es.dist_addr.port, static_cast<uint32_t>(es.NoSeqLoc), kNoNumber, 1, 0,
                    0, nullptr, 0);
    display_kel_tcp_pdu(pdu, "creation du pdu SYN:");
    display_kel_tcp_sock_addr(es.dist_addr, "envoi du pdu SYN vers l'adresse :");
    IP_send(pdu, es.dist_addr);

    const arg_thread_ptr args = new_arg_thread();
    for (;;) {
        const int32_t recpt = wait_attempt(args.get());
        if (recpt == -1) {
            // A silent attempt once the SYN-ACK was answered ends the open;
            // before that, the SYN goes out again.
            if (load_state(es) == ESTABLISHED) {
                break;
            }
            IP_send(pdu, es.dist_addr);
            std::puts("SYN ACK pas encore recu, envoi d'un doublon du syn");
            continue;
        }
        const kel_tcp_pdu &received = args->pdu_r;
        display_kel_tcp_pdu(received, "pdu reçu :");
        if (received.header.ack == 1 && received.header.syn == 1) {
            // Every SYN-ACK is answered, so that a lost ACK is made good.
            std::puts("Bon PDU SYN ACK recu ");
            es.NoSeqDist = static_cast<signed char>(received.header.seq_num & 0xFF);
            set_kel_tcp_pdu(&pdu, es.socket.addr.port, es.dist_addr.port, kNoNumber, received.header.seq_num, 0, 1, 0,
                            nullptr, 0);
            display_kel_tcp_pdu(pdu, "creation du pdu ACK:");
            display_kel_tcp_sock_addr(es.dist_addr, "envoi du pdu ACK vers l'adresse :");
            IP_send(pdu, es.dist_addr);
            store_state(es, ESTABLISHED);
        } else {
            debug_print("Le pdu recu n'est pas un SYN ACK\n");
        }
    }
    display_enhanced_socket(snapshot(es), "État du socket aprés l'établissement de la connection :");
    return 0;
}
