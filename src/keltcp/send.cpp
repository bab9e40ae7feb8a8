// The sender: one message in one data PDU, sent once at level 1, until
// acknowledged from level 2 (stop-and-wait on one sequence bit), and given
// up from level 3 when the loss history allows it.
#include <cstdio>
#include <cstdlib>

#include "keltcp_engine.h"

int accept_loss(int socket) {
    int sum = 0;
    for (const signed char slot : tab_sockets[socket].buffer.table) {
        sum += slot;
    }
    return sum > 7 ? 1 : 0;
}

void addValueCircularBuff(circularBuffer *buffer, signed char Value) {
    const auto slot = static_cast<signed char>((buffer->last_index + 1) % 10);
    buffer->table[slot] = Value;
    buffer->last_index = slot;
}

uint64_t messages_sent = 0;

namespace {

// The message's outcome in the event log: "accepted" or "given_up".
void message_event(const char *ev, uint64_t index, int size) {
    char fields[64];
    std::snprintf(fields, sizeof fields, ",\"index\":%llu,\"size\":%d", static_cast<unsigned long long>(index), size);
    events_write(ev, fields);
}

}  // namespace

int kel_tcp_send(int kel_sock, const char *mesg, int mesg_size) {
    if (kel_sock < 0 || kel_sock >= load_socket_desc()) {
        return -1;
    }
    enhanced_socket &es = tab_sockets[kel_sock];
    if (load_state(es) != ESTABLISHED) {
        std::puts("l'utilisateur n’est pas connecté ");
        std::exit(1);
    }
    // The receiver keeps at most 1485 payload bytes and would acknowledge a
    // longer message cut short as if it were whole: refuse what cannot
    // arrive whole.
    if (mesg_size < 0 || (mesg == nullptr && mesg_size > 0) || mesg_size > kReceivePayloadCapacity) {
        return -1;
    }

    const uint64_t index = ++messages_sent;
    kel_tcp_pdu pdu{};
    set_kel_tcp_pdu(&pdu, es.socket.addr.port, es.dist_addr.port, static_cast<uint32_t>(es.NoSeqLoc), kNoNumber, 0, 0,
                    0, mesg, mesg_size);
    display_kel_tcp_pdu(pdu, "creation du pdu data:");
    display_kel_tcp_sock_addr(es.dist_addr, "envoi du pdu data vers l'adresse :");
    display_enhanced_socket(snapshot(es), "etat du socket");
    int sent_size = IP_send(pdu, es.dist_addr);
    std::puts("Packet envoye");
    if (version <= 1) {
        return sent_size;
    }

    store_state(es, WAITING);
    const arg_thread_ptr args = new_arg_thread();
    for (;;) {
        const int32_t recpt = wait_attempt(args.get());
        if (recpt == -1) {
            if (version >= 3) {
                if (accept_loss(kel_sock) == 1) {
                    addValueCircularBuff(&es.buffer, 0);
                    std::puts("===========Perte Acceptée============");
                    if (events_on) {
                        message_event("given_up", index, mesg_size);
                    }
                    store_state(es, ESTABLISHED);
                    return sent_size;
                }
                std::puts("============Perte inacceptable=============");
            }
            sent_size = IP_send(pdu, es.dist_addr);
            std::puts("Pas de pdu recu, envoi d'un doublon");
            continue;
        }
        const kel_tcp_header &h = args->pdu_r.header;
        display_kel_tcp_pdu(args->pdu_r, "pdu reçu :");
        // A SYN-ACK is tested first: it is always the passive side
        // repeating itself, never the acknowledgement of a message, even
        // when its ack_num happens to equal the sequence bit.
        if (h.ack == 1 && h.syn == 1) {
            // A repeated SYN-ACK: the handshake's ACK was lost; answer again.
            std::puts("PDU SYN ACK recu a nouveau (Doublon) ");
            kel_tcp_pdu pdu_d{};
            set_kel_tcp_pdu(&pdu_d, es.socket.addr.port, es.dist_addr.port, kNoNumber, h.seq_num, 0, 1, 0, nullptr, 0);
            display_kel_tcp_pdu(pdu_d, "creation du pdu ACK:");
            display_kel_tcp_sock_addr(es.dist_addr, "envoi du pdu ACK vers l'adresse :");
            IP_send(pdu_d, es.dist_addr);
        } else if (h.ack == 1 && h.ack_num == static_cast<uint32_t>(es.NoSeqLoc)) {
            // The right ACK: the message is through.
            std::puts("le bon Ack a été reçu");
            store_state(es, ESTABLISHED);
            es.NoSeqLoc = next_seq(es.NoSeqLoc);
            display_enhanced_socket(snapshot(es), "État du socket aprés la reception du ack");
            if (version >= 3) {
                addValueCircularBuff(&es.buffer, 1);
            }
            if (events_on) {
                message_event("accepted", index, mesg_size);
            }
            return sent_size;
        } else {
            // Anything else, a late ACK of the previous message included.
            std::puts("mauvais pdu reçu");
        }
    }
}
