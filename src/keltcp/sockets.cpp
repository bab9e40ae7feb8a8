// The socket table, the engine's settings, and the plain socket calls:
// kel_tcp_socket, kel_tcp_bind, kel_tcp_accept, kel_tcp_close, with the
// engine's small helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keltcp_engine.h"

#ifndef KELTCP_VERSION
#define KELTCP_VERSION 4
#endif
#ifndef KELTCP_DEBUG
#define KELTCP_DEBUG 1
#endif
#ifndef KELTCP_TIMEOUT
#define KELTCP_TIMEOUT 1000
#endif
#ifndef KELTCP_EARLY_END
#define KELTCP_EARLY_END 0
#endif

enhanced_socket tab_sockets[kSocketTableSize];
int32_t socket_desc = 0;
signed char version = KELTCP_VERSION;
char debug = KELTCP_DEBUG;
int32_t timeout = KELTCP_TIMEOUT;
bool early_end = KELTCP_EARLY_END != 0;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t envoi_syn_ack_tid{};

namespace {

void banner(const char *name) {
    std::printf("[KEL-TCP] Appel de la fonction: %s\n", name);
}

}  // namespace

enhanced_socket snapshot(enhanced_socket &es) {
    enhanced_socket copy{};
    copy.socket.fd = load_shared(es.socket.fd);
    copy.socket.state = load_state(es);
    copy.socket.addr = load_addr(es.socket.addr);
    copy.dist_addr = load_addr(es.dist_addr);
    copy.NoSeqLoc = load_seq(es.NoSeqLoc);
    copy.NoSeqDist = load_seq(es.NoSeqDist);
    copy.buffer = es.buffer;
    return copy;
}

int kel_tcp_socket(start_mode sm) {
    banner("kel_tcp_socket");
    const int32_t d = socket_desc;
    if (d >= kSocketTableSize) {
        return -1;  // the table is spent: descriptors are never reused
    }
    enhanced_socket &es = tab_sockets[d];
    store_shared(es.socket.fd, d);
    store_state(es, IDLE);
    // Handed out once its entry is set up: the dispatcher scans only the
    // entries below socket_desc.
    store_shared(socket_desc, d + 1);
    display_enhanced_socket(snapshot(es), "état du socket");
    store_seq(es.NoSeqLoc, 0);
    if (initialize_components(sm) < 0) {
        return -1;
    }
    return es.socket.fd;
}

int kel_tcp_bind(int socket, kel_tcp_sock_addr addr) {
    banner("kel_tcp_bind");
    if (valid_socket(socket) == 0 || load_state(tab_sockets[socket]) != IDLE) {
        return -1;
    }
    enhanced_socket &es = tab_sockets[socket];
    store_addr(es.socket.addr, addr);
    store_state(es, WAITING);
    display_enhanced_socket(snapshot(es), "");
    return 0;
}

int kel_tcp_accept(int socket, kel_tcp_sock_addr *addr) {
    (void)addr;  // the peer's address lives in the entry's dist_addr
    banner("kel_tcp_accept");
    if (valid_socket(socket) == 0) {
        return -1;
    }
    enhanced_socket &es = tab_sockets[socket];
    store_state(es, ACCEPTING);
    display_enhanced_socket(snapshot(es), "état du socket en attendant l'établissement de connection");
    if (version <= 3) {
        // No handshake below level 4: the socket is open at once.
        store_state(es, ESTABLISHED);
        store_seq(es.NoSeqDist, 0);
        store_seq(es.NoSeqLoc, 0);
    }
    if (load_state(es) != ESTABLISHED) {
        flush_output();  // about to wait for the handshake: the trace so far goes out
    }
    // The state is tested and the wait begun under one hold of mutex, so
    // the dispatcher's broadcast cannot fall between them.
    if (pthread_mutex_lock(&mutex) != 0) {
        error("erreur lock mutex", 136);
    }
    while (load_state(es) != ESTABLISHED) {
        pthread_cond_wait(&end_accept_cond, &mutex);
    }
    if (pthread_mutex_unlock(&mutex) != 0) {
        error("erreur unlock mutex", 138);
    }
    display_enhanced_socket(snapshot(es), "État du socket aprés la connection :");
    return 0;
}

int kel_tcp_close(int socket) {
    std::printf("[KEL-TCP] Appel de la fonction :  %s\n", "kel_tcp_close");
    if (valid_socket(socket) == 1 && load_state(tab_sockets[socket]) == ESTABLISHED) {
        store_state(tab_sockets[socket], CLOSED);
        store_shared(tab_sockets[socket].socket.fd, -1);
        return 0;
    }
    return -1;
}

int valid_socket(int socket) {
    return socket >= 0 && socket < load_socket_desc() && load_shared(tab_sockets[socket].socket.fd) != -1 ? 1 : 0;
}

int bound_socket(int socket) {
    const protocol_state s = load_state(tab_sockets[socket]);
    return s == IDLE || s == CLOSED || s == CLOSING ? 0 : 1;
}

int same_addr(const kel_tcp_sock_addr *addr1, const kel_tcp_sock_addr *addr2) {
    if (addr1->port != addr2->port) {
        return 0;
    }
    if (addr1->ip_addr_size != addr2->ip_addr_size) {
        return 0;
    }
    const std::size_t n = addr1->ip_addr_size > 0 ? static_cast<std::size_t>(addr1->ip_addr_size) : 0;
    // No bytes to compare (an unbound address has a null text): equal.
    return n == 0 || std::memcmp(addr1->ip_addr, addr2->ip_addr, n) == 0 ? 1 : 0;
}

void set_kel_tcp_pdu(kel_tcp_pdu *pdu, uint16_t source_port, uint16_t dest_port, uint32_t seq_num, uint32_t ack_num,
                     uint8_t syn, uint8_t ack, uint8_t fin, const char *data, int32_t size) {
    pdu->header.source_port = source_port;
    pdu->header.dest_port = dest_port;
    pdu->header.seq_num = seq_num;
    pdu->header.ack_num = ack_num;
    pdu->header.syn = syn;
    pdu->header.ack = ack;
    pdu->header.fin = fin;
    // The PDU refers to the caller's bytes; no path writes through them.
    pdu->payload.data = const_cast<char *>(data);
    pdu->payload.size = size;
}

void error(const char *message, int32_t line) {
    std::printf("%s at line %d\n", message, line);
    std::exit(1);
}

void debug_print(const char *text) {
    if (debug != 0) {
        std::fputs(text, stdout);
    }
}
