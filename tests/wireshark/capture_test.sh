#!/usr/bin/env bash
# A short run of the real pair, captured on the loopback interface of a
# network namespace of its own with dumpcap, and decoded by tshark with
# tools/wireshark/keltcp.lua. Checks:
#   - every captured datagram is KEL-TCP of a kind the protocol sends, with
#     no warning, in its direction, with the KEL-TCP ports of the pair;
#   - the handshake and the numbers of each kind are as the protocol makes
#     them ("no number" where a number means nothing);
#   - the data payloads are the lines sent, in order, with alternating
#     sequence bits;
#   - on each side, the datagrams on the wire are the sends of its trace
#     less its "[KELTCP-CORE] Perte du paquet" lines: what the loss emulator
#     drops never reaches the wire.
#
# Usage: capture_test.sh <dir of the programs> <level> <debug> <loss rate>
# Skipped (status 77), with the reason, when tshark or dumpcap is missing,
# when no network namespace can be made, or for a build whose trace it
# cannot read (it needs level 4 and debug 1, the default build).
set -euo pipefail
ws_name=capture
# shellcheck source=tests/wireshark/wireshark-common.sh
source "$(dirname "$0")/wireshark-common.sh"
pair_name=capture
# shellcheck source=scripts/pair-common.sh
source "$ws_root/scripts/pair-common.sh"

bin=$1 level=$2 debug=$3 loss=$4
ws_need tshark dumpcap ip unshare
[ "$level" = 4 ] && [ "$debug" = 1 ] ||
    ws_skip_test "reads the trace of a level-4 build with debug 1; this build has level $level, debug $debug"
[ "$loss" -lt 100 ] || ws_skip_test "with a loss rate of $loss nothing reaches the wire"

# The capture and the pair run on a loopback interface of their own.
if [ "${KELTCP_CAPTURE_NETNS:-}" != 1 ]; then
    if ! why=$(unshare -n true 2>&1); then
        ws_skip_test "cannot make a network namespace (unshare -n: $why)"
    fi
    exec unshare -n env KELTCP_CAPTURE_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/keltcp-capture.XXXXXX")
trap 'pair_cleanup; rm -rf "$work"' EXIT
ws_make_home "$work"
ws_errors=$work/tshark.err
ws_check_loaded "$work"

lines=("ligne 1 : bonjour" "ligne 2 : ça va ?" "ligne 3" "ligne 4 : au revoir")
printf '%s\n' "${lines[@]}" >"$work/sent"

pair_start dumpcap -i lo -f 'udp port 13487 or udp port 13488' -w "$work/run.pcapng" </dev/null \
    >"$work/dumpcap.out" 2>"$work/dumpcap.err"
dumpcap=$pair_started
pair_wait_line "$work/dumpcap.err" '^Capturing on' 20 "$dumpcap" ||
    ws_fail "dumpcap did not start capturing: $(cat "$work/dumpcap.err")"

pair_start "$bin/server" </dev/null >"$work/server.out" 2>&1
server=$pair_started
pair_wait_line "$work/server.out" 'kel_tcp_accept' 30 "$server" || ws_fail "the server did not reach its accept"
pair_start "$bin/client" <"$work/sent" >"$work/client.out" 2>&1
client=$pair_started
pair_wait_exit "$client" 60 || ws_fail "the client did not end within 60 s"
[ "$pair_status" = 0 ] || ws_fail "the client ended with status $pair_status"
# The first eight messages always arrive; then the server goes quiet.
for _ in $(seq 600); do
    [ "$(pair_count "$work/server.out" '[VARLO] Message Recu : ')" -lt "${#lines[@]}" ] || break
    sleep 0.05
done
[ "$(pair_count "$work/server.out" '[VARLO] Message Recu : ')" = "${#lines[@]}" ] ||
    ws_fail "the server printed $(pair_count "$work/server.out" '[VARLO] Message Recu : ') of ${#lines[@]} lines"
size=-1
for _ in $(seq 50); do
    now=$(stat -c %s "$work/server.out")
    [ "$now" != "$size" ] || break
    size=$now
    sleep 0.2
done
pair_stop "$server" INT 10 || ws_fail "the server had to be killed"
pair_stop "$dumpcap" TERM 20 || ws_fail "dumpcap had to be killed"

# occurrences <file> <text...>: how many times the texts occur in the file.
occurrences() {
    local file=$1 total=0 text n
    shift
    for text in "$@"; do
        n=$(grep -aoF -- "$text" "$file" | wc -l)
        total=$((total + n))
    done
    echo "$total"
}
# The lines that each send of a side prints, with the debug trace on.
client_sends=$(occurrences "$work/client.out" "vers l'adresse :" "envoi d'un doublon")
server_sends=$(occurrences "$work/server.out" "vers l'adresse :" "Envoi du PDU SYN ACK à l'adresse:" \
    "TESA: je renvoie le Syn ack")
client_drops=$(occurrences "$work/client.out" "[KELTCP-CORE] Perte du paquet")
server_drops=$(occurrences "$work/server.out" "[KELTCP-CORE] Perte du paquet")

ws_tshark -r "$work/run.pcapng" -T fields -E separator='|' -E occurrence=f -e frame.protocols -e udp.srcport \
    "${ws_fields[@]}" >"$work/decoded"

LC_ALL=C awk -F'|' -v sent_file="$work/sent" -v client_wire=$((client_sends - client_drops)) \
    -v server_wire=$((server_sends - server_drops)) -v summary="$client_sends $client_drops $server_sends $server_drops" '
function bad(text) { printf "  frame %d: %s\n    %s\n", NR, text, $0; errors++ }
BEGIN {
    NO = "4294967295"
    n = 0
    while ((getline line < sent_file) > 0) { n++; sent[n] = line "\\n" }
}
{
    # protocols|udp port|kind|srcport|dstport|seq|ack|syn|ack|fin|len|payload|Info|warning
    protocols = $1; from = $2; kind = $3; sport = $4; dport = $5; seq = $6; ack = $7; payload = $12
    if (protocols !~ /:udp:keltcp$/) bad("not decoded as KEL-TCP")
    if ($14 != "") bad("warning: " $14)
    if (from == 13488 && index($13, "client → server ") != 1) bad("Info does not name the client → server direction")
    if (from == 13487 && index($13, "server → client ") != 1) bad("Info does not name the server → client direction")
    if (from == 13488) {
        client++
        if (sport != 0 || dport != 1234) bad("client PDU not from port 0 to 1234")
        if (kind == "SYN") { syn++; if (seq != 0 || ack != NO) bad("SYN numbers") }
        else if (kind == "ACK") { client_ack++; if (seq != NO || ack != 0) bad("client ACK numbers") }
        else if (kind == "DATA") {
            if (ack != NO) bad("data with an acknowledgement number")
            if (!(payload in first)) {
                data++
                first[payload] = data
                if (sent[data] != payload) bad("data " data " is not line " data)
                if (seq != (data - 1) % 2) bad("sequence bit of message " data)
            }
        }
        else bad("kind " kind " from the client")
    } else if (from == 13487) {
        server++
        if (sport != 1234 || dport != 0) bad("server PDU not from port 1234 to 0")
        if (kind == "SYN-ACK") { synack++; if (seq != 0 || ack != 0) bad("SYN-ACK numbers") }
        else if (kind == "ACK") { server_ack++; if (seq != NO || (ack != 0 && ack != 1)) bad("data ACK numbers") }
        else bad("kind " kind " from the server")
    } else bad("UDP source port " from)
}
END {
    if (!syn || !synack || !client_ack || !server_ack) { print "  a kind of the handshake or data ACK is missing"; errors++ }
    if (data != n) { printf "  %d distinct data payloads on the wire, %d lines sent\n", data, n; errors++ }
    split(summary, s, " ")
    if (client != client_wire) {
        printf "  %d client datagrams on the wire; its trace has %d sends, %d dropped\n", client, s[1], s[2]; errors++
    }
    if (server != server_wire) {
        printf "  %d server datagrams on the wire; its trace has %d sends, %d dropped\n", server, s[3], s[4]; errors++
    }
    printf "capture: %d frames; client %d sends, %d dropped, %d on the wire; server %d sends, %d dropped, %d on the wire\n",
        NR, s[1], s[2], client, s[3], s[4], server
    exit errors ? 1 : 0
}' "$work/decoded" >"$work/report" || ws_fail "the capture does not match the run:
$(cat "$work/report")"
cat "$work/report"
