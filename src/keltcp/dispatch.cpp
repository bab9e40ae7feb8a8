// The receiving side: the dispatcher that the reception thread runs for
// every PDU, the passive open with its SYN-ACK resend thread (TESA), and
// kel_tcp_recv, which hands the application the next message.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "keltcp_engine.h"

namespace {

// The entry a PDU for `port` is for: the lowest index bound to that port,
// whatever its state, or -1.
int find_socket(uint16_t port) {
    const int32_t count = load_socket_desc();
    for (int i = 0; i < count; ++i) {
        if (load_shared(tab_sockets[i].socket.addr.port) == port) {
            return i;
        }
    }
    return -1;
}

void send_data_ack(enhanced_socket &es, const kel_tcp_pdu &pdu, const kel_tcp_sock_addr &addr, const char *prefix,
                   const char *addr_prefix) {
    kel_tcp_pdu pdu_d{};
    set_kel_tcp_pdu(&pdu_d, load_shared(es.socket.addr.port), load_shared(es.dist_addr.port), kNoNumber,
                    pdu.header.seq_num, 0, 1, 0, nullptr, 0);
    display_kel_tcp_pdu(pdu_d, prefix);
    display_kel_tcp_sock_addr(addr, addr_prefix);
    IP_send(pdu_d, addr);
}

}  // namespace

void process_received_PDU(kel_tcp_pdu pdu, kel_tcp_sock_addr addr) {
    display_kel_tcp_pdu(pdu, "pdu reçu");
    const int kel_sock = find_socket(pdu.header.dest_port);
    // A PDU for no socket meets an empty entry: state IDLE, every field zero.
    enhanced_socket no_socket{};
    if (kel_sock == -1) {
        debug_print("socket non trouvé\n");
    }
    enhanced_socket &es = kel_sock == -1 ? no_socket : tab_sockets[kel_sock];

    if (version <= 1) {
        // Level 1: every payload goes to the application, nothing is answered.
        app_buffer_put(pdu.payload);
        std::puts("data in the buffer");
        return;
    }

    const kel_tcp_header &h = pdu.header;
    const protocol_state state = load_state(es);
    const signed char expected = load_seq(es.NoSeqDist);
    const bool in_sequence = h.seq_num == static_cast<uint32_t>(expected);
    if (h.syn == 1 && state == ACCEPTING) {
        // 1. A SYN on an accepting socket opens the connection.
        process_syn_pdu(pdu, addr, kel_sock);
    } else if (h.syn == 1 && state == SYN_RECEIVED) {
        // 2. A repeated SYN: TESA is already resending the SYN-ACK.
        std::puts("Doublon PDU SYN recu");
    } else if (h.ack == 1 && state == SYN_RECEIVED) {
        // 3. The handshake's ACK: the connection is open; release the accept.
        std::puts("PDU ACK recu ");
        store_state(es, ESTABLISHED);
        if (pthread_mutex_lock(&mutex) != 0) {
            error("erreur lock mutex", 475);
        }
        pthread_cond_broadcast(&end_accept_cond);
        if (pthread_mutex_unlock(&mutex) != 0) {
            error("erreur unlock mutex", 477);
        }
        std::puts("Connexion établie");
    } else if (h.syn == 0 && h.ack == 0 && in_sequence && state == ESTABLISHED) {
        // 4. New data: acknowledge it, expect the other bit, deliver it.
        // Data carries a syn byte of 0: a PDU with any other syn byte (a
        // new client's SYN, or a byte of 2) is no message, and must not
        // move the expected bit.
        std::puts("PDU data recu ");
        send_data_ack(es, pdu, addr, "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
        store_seq(es.NoSeqDist, next_seq(expected));
        app_buffer_put(pdu.payload);
        std::puts("data in the buffer");
    } else if (h.syn == 0 && h.ack == 0 && !in_sequence && state == ESTABLISHED) {
        // 5. A duplicate (its ACK was lost): acknowledge it again, deliver nothing.
        std::puts("PDU data recu (Doublon)");
        send_data_ack(es, pdu, addr, "recreation du pdu ACK:", "renvoi du pdu ACK vers l'adresse :");
    } else {
        // 6. Anything else is unexpected here.
        std::puts("PDU inattendu recu :");
        display_enhanced_socket(snapshot(es), "l'état du socket");
    }
}

void process_syn_pdu(kel_tcp_pdu pdu, kel_tcp_sock_addr addr, int kel_sock) {
    // The whole line in one call: no other thread's output can land inside it.
    std::fputs("[KEL-TCP] Appel de la fonction: process_syn_pdu\n", stdout);
    enhanced_socket &es = tab_sockets[kel_sock];
    store_state(es, SYN_RECEIVED);
    store_addr(es.dist_addr, addr);
    store_seq(es.NoSeqDist, static_cast<signed char>(pdu.header.seq_num & 0xFF));
    store_seq(es.NoSeqLoc, 0);

    kel_tcp_pdu pdu_r{};
    set_kel_tcp_pdu(&pdu_r, load_shared(es.socket.addr.port), addr.port, static_cast<uint32_t>(load_seq(es.NoSeqLoc)),
                    static_cast<uint32_t>(load_seq(es.NoSeqDist)), 1, 1, 0, nullptr, 0);
    display_kel_tcp_pdu(pdu_r, "Construction du Pdu SYN ACK : \n");
    display_kel_tcp_sock_addr(addr, "Envoi du PDU SYN ACK à l'adresse:");
    IP_send(pdu_r, addr);

    auto *args = static_cast<arg_thread *>(checked_malloc(sizeof(arg_thread)));
    *args = arg_thread{};
    args->recpt = -1;
    args->socket = kel_sock;
    args->pdu_r = pdu_r;
    std::puts("avant creation thread TESA");
    // TESA runs detached: nothing waits for it, and it releases its
    // record itself when it ends.
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&envoi_syn_ack_tid, &detached, envoi_syn_ack, args) != 0) {
        std::free(args);
    }
    pthread_attr_destroy(&detached);
    std::puts("aprés creation thread TESA");
}

void *envoi_syn_ack(void *arg) {
    auto *args = static_cast<arg_thread *>(arg);
    debug_print("début du TESA : thread d'envoi de SYN ACK'\n");
    enhanced_socket &es = tab_sockets[args->socket];
    for (;;) {
        const protocol_state state = load_state(es);
        if (state == SYN_RECEIVED) {
            display_kel_tcp_pdu(args->pdu_r, "renvoi du pdu syn ack");
            const kel_tcp_sock_addr dist_addr = load_addr(es.dist_addr);
            display_kel_tcp_sock_addr(dist_addr, "a l'adresse");
            IP_send(args->pdu_r, dist_addr);
            debug_print("TESA: je renvoie le Syn ack\n");
        } else if (state == ESTABLISHED) {
            std::fputs("!Destruction du TESA!", stdout);
            std::free(args);
            flush_output();
            return nullptr;
        }
        flush_output();  // about to sleep: its lines so far go out
        usleep(static_cast<useconds_t>(timeout > 0 ? timeout : 0));
    }
}

int kel_tcp_recv(int socket, char *mesg, int max_mesg_size) {
    // The whole line in one call: no other thread's output can land inside it.
    std::fputs("[KEL-TCP] Appel de la fonction: kel_tcp_recv\n", stdout);
    if (valid_socket(socket) == 0) {
        return -1;
    }
    if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) {
        return -1;  // no room to deliver into: consume nothing
    }
    std::puts("procède au app_buffer_get");
    const int32_t delivered_size = app_buffer_get({mesg, max_mesg_size});
    std::puts("payload récupéré");
    return delivered_size;
}
