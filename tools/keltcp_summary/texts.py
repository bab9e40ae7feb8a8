"""Every trace text the tools recognise, in one place: the call banners, the
applications' lines, the client's sending lines, the rows of the server's
dispatcher and the other lines the server prints. Bytes, as the programs
write them, in UTF-8."""

import re


def t(text):
    return text.encode("utf-8")


BANNER_SOCKET = t("[KEL-TCP] Appel de la fonction: kel_tcp_socket")
BANNER_BIND = t("[KEL-TCP] Appel de la fonction: kel_tcp_bind")
BANNER_CLOSE = t("[KEL-TCP] Appel de la fonction :  kel_tcp_close")
BANNER_SYN = t("[KEL-TCP] Appel de la fonction: process_syn_pdu")
SOCKET_FAILED = t("[VARLO] Erreur a la creation du socket KELTCP!")
BIND_FAILED = t("[VARLO] Erreur lors du bind du socket KELTCP!")
ACCEPT_FAILED = t("[VARLO] Erreur lors de l'accept sur le socket KELTCP!")
SOCKET_OK = t("[VARLO] Creation du socket KELTCP: OK")
CONNECTED = t("[VARLO] Connexion du socket KELTCP: OK")
READY = t("[VARLO] Entrez vos message a envoyer, CTRL+D pour quitter")
SEND_SIZE = t("[VARLO] Appel de kel_send avec un message de taille : ")
SEND_RESULT = t("[VARLO] Appel de kel_send valeur de retour : ")
RECV_SIZE = t("[VARLO] Reception d'un message de taille : ")
RECV_TEXT = t("[VARLO] Message Recu : ")
NOT_CONNECTED = t("l'utilisateur n’est pas connecté ")

DROPPED = t("[KELTCP-CORE] Perte du paquet")
ATTEMPT = t("avant creation thread TAA")
SYN_AGAIN = t("SYN ACK pas encore recu, envoi d'un doublon du syn")
SYNACK_OK = t("Bon PDU SYN ACK recu ")
NOT_SYNACK = t("Le pdu recu n'est pas un SYN ACK")
PACKET_SENT = t("Packet envoye")
RESENT = t("Pas de pdu recu, envoi d'un doublon")
LOSS_ACCEPTED = t("===========Perte Acceptée============")
LOSS_REFUSED = t("============Perte inacceptable=============")
RIGHT_ACK = t("le bon Ack a été reçu")
SYNACK_AGAIN = t("PDU SYN ACK recu a nouveau (Doublon) ")
WRONG_PDU = t("mauvais pdu reçu")
DATA_DUMP = t("creation du pdu data:")
PAYLOAD_DATA = t("Payload Data: ")
PAYLOAD_NULL = t("Payload Data is NULL")
HISTORY = t("Buffer: --------------- ")
SOCKET_DUMP = t("Socket File Descriptor: ")

RECEIVED = t("j'ai recv")
RECV_ERROR = t("Error in recv")
ROW_SYN_DUP = t("Doublon PDU SYN recu")
ROW_ACK = t("PDU ACK recu ")
ROW_DATA = t("PDU data recu ")
ROW_DATA_DUP = t("PDU data recu (Doublon)")
ROW_UNEXPECTED = t("PDU inattendu recu :")
IN_BUFFER = t("data in the buffer")
TESA_RESEND = t("TESA: je renvoie le Syn ack")
# The prefixes of the server's address dumps (debug 1), each just before a
# send: the passive open's SYN-ACK, TESA's, an ACK of new data, an ACK of a
# repeat.
SEND_SYNACK = t("Envoi du PDU SYN ACK à l'adresse:")
SEND_TESA = t("a l'adresse")
SEND_ACK = t("envoi du pdu ACK vers l'adresse :")
SEND_ACK_AGAIN = t("renvoi du pdu ACK vers l'adresse :")
ADDRESS_RULE = t("-" * 34)

# The line by which the server's dispatcher shows the row of its decision
# table that a datagram met.
DISPATCH_ROWS = {BANNER_SYN: 1, ROW_SYN_DUP: 2, ROW_ACK: 3, ROW_DATA: 4, ROW_DATA_DUP: 5, ROW_UNEXPECTED: 6,
                 RECV_ERROR: "error"}

# A banner written in three pieces (the prefix, the name, the line break), as
# the server's of process_syn_pdu and kel_tcp_recv have been, can have
# another thread's line after its prefix, or after its name.
BANNER_PREFIX = t("[KEL-TCP] Appel de la fonction: ")
SPLIT_BANNER_NAMES = (t("process_syn_pdu"), t("kel_tcp_recv"))
KERNEL_DROPS = t("server: kernel dropped ")  # "N datagrams (receive queue full)", on standard error at its end

# Pieces printed with no line break of their own: whatever is printed next
# (by any thread) follows them on the same line.
CLIENT_GLUE = (t("destruction du TAA"),)
SERVER_GLUE = (t("!Destruction du TESA!"),)

# The lines the server prints, whole or by their start: what can follow a
# message's text on its line.
SERVER_LINES = {t(x) for x in (
    "", "-" * 42, "-" * 34, "-" * 17, "Payload Data is NULL", "Buffer: --------------- ",
    "pdu reçu", "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :", "recreation du pdu ACK:",
    "renvoi du pdu ACK vers l'adresse :", "l'état du socket", "Construction du Pdu SYN ACK : ",
    "Envoi du PDU SYN ACK à l'adresse:", "renvoi du pdu syn ack", "a l'adresse",
    "début du TESA : thread d'envoi de SYN ACK'", "socket non trouvé", "debug : 169", "je vais recv",
    "Connexion établie", "avant creation thread TESA", "aprés creation thread TESA",
    "procède au app_buffer_get", "payload récupéré")} | {
    RECEIVED, RECV_ERROR, ROW_SYN_DUP, ROW_ACK, ROW_DATA, ROW_DATA_DUP, ROW_UNEXPECTED, IN_BUFFER, TESA_RESEND}
SERVER_LINE_STARTS = tuple(t(x) for x in (
    "[VARLO] ", "[KEL-TCP] ", "[KELTCP-CORE] ", "keltcp: ", "server: ", "ACK Flag: ", "FIN Flag: ",
    "SYN Flag: ", "Source Port: ", "Destination Port: ", "Sequence Number: ", "Acknowledgment Number: ",
    "Payload Size: ", "Payload Data: ", "Socket File Descriptor: ", "Socket Protocol State: ",
    "Socket Address IP: ", "Socket Address Port: ", "Remote Address IP: ", "Remote Address Port: ",
    "Local Sequence Number: ", "Remote Sequence Number: ", "IP Address: ", "Port: "))
LOSS_HISTORY_SLOTS = re.compile(rb"( -?[0-9]+ ;)+")

# The receive buffer of the text server, and the longest message of the
# text client (999 characters and the NUL).
SERVER_BUFFER = 1000
