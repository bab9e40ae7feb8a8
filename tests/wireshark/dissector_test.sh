#!/usr/bin/env bash
# The dissector on datagrams spelled out byte by byte: text2pcap wraps them
# in UDP between the protocol's ports, tshark decodes them with
# tools/wireshark/keltcp.lua, and the fields, the Info column, the warnings,
# the tree's texts and the display filters must be as listed here.
# Skipped (status 77) when tshark or text2pcap is not installed.
set -euo pipefail
ws_name=dissector
# shellcheck source=tests/wireshark/wireshark-common.sh
source "$(dirname "$0")/wireshark-common.sh"
ws_need tshark text2pcap mergecap

work=$(mktemp -d "${TMPDIR:-/tmp}/keltcp-dissector.XXXXXX")
trap 'rm -rf "$work"' EXIT
ws_make_home "$work"
ws_errors=$work/tshark.err
ws_check_loaded "$work"

# One datagram per line: its bytes, then the fields tshark must decode
# (kind|srcport|dstport|seq|ack|syn|ack|fin|len|payload|Info|warning).
# Frames 1-8 go from the client's UDP port to the server's, 9-12 back,
# 13-16 from the client again, and 17 from a port of neither side; the
# Info column names the direction by the UDP ports.
client_to_server=(
    # The SYN of the wire format's example.
    "00 00 d2 04 00 00 00 00 ff ff ff ff 01 00 00
SYN|0|1234|0|4294967295|1|0|0|0||client → server SYN seq=0|"
    # The handshake's ACK.
    "00 00 d2 04 ff ff ff ff 00 00 00 00 00 01 00
ACK|0|1234|4294967295|0|0|1|0|0||client → server ACK ack=0|"
    # Data with sequence bit 0: "bonjour", newline and NUL.
    "00 00 d2 04 00 00 00 00 ff ff ff ff 00 00 00 62 6f 6e 6a 6f 75 72 0a 00
DATA|0|1234|0|4294967295|0|0|0|9|bonjour\\n|client → server DATA seq=0 len=9|"
    # Data with sequence bit 1, in UTF-8: \"ça va ?\", newline and NUL.
    "00 00 d2 04 01 00 00 00 ff ff ff ff 00 00 00 c3 a7 61 20 76 61 20 3f 0a 00
DATA|0|1234|1|4294967295|0|0|0|10|ça va ?\\n|client → server DATA seq=1 len=10|"
    # A datagram shorter than the header: only the whole fields show.
    "00 00 d2 04 00 00 00
OTHER|0|1234||||||||client → server OTHER short datagram, 7 bytes|Datagram of 7 bytes, shorter than the 15-byte header"
    # An ACK flag byte of 2.
    "00 00 d2 04 00 00 00 00 ff ff ff ff 00 02 00
OTHER|0|1234|0|4294967295|0|2|0|0||client → server OTHER seq=0|ACK flag byte is 2, not 0 or 1"
    # A SYN flag byte of 2, alone and with the ACK flag: no SYN, no SYN-ACK.
    "00 00 d2 04 00 00 00 00 ff ff ff ff 02 00 00
OTHER|0|1234|0|4294967295|2|0|0|0||client → server OTHER seq=0|SYN flag byte is 2, not 0 or 1"
    "00 00 d2 04 00 00 00 00 ff ff ff ff 02 01 00
OTHER|0|1234|0|4294967295|2|1|0|0||client → server OTHER seq=0|SYN flag byte is 2, not 0 or 1"
)
server_to_client=(
    # The SYN-ACK to the SYN above.
    "d2 04 00 00 00 00 00 00 00 00 00 00 01 01 00
SYN-ACK|1234|0|0|0|1|1|0|0||server → client SYN-ACK seq=0 ack=0|"
    # The ACK of data with sequence bit 1.
    "d2 04 00 00 ff ff ff ff 01 00 00 00 00 01 00
ACK|1234|0|4294967295|1|0|1|0|0||server → client ACK ack=1|"
    # FIN alone: the dispatcher never reads fin, and takes this as data.
    "d2 04 00 00 00 00 00 00 ff ff ff ff 00 00 01
DATA|1234|0|0|4294967295|0|0|1|0||server → client DATA seq=0 len=0|"
    # The SYN-ACK to a SYN whose seq_num was 4294967295: its ack_num is a number.
    "d2 04 00 00 00 00 00 00 ff ff ff ff 01 01 00
SYN-ACK|1234|0|0|4294967295|1|1|0|0||server → client SYN-ACK seq=0 ack=4294967295|"
)
client_again=(
    # Data whose seq_num is 4294967295, which the server takes as data.
    "00 00 d2 04 ff ff ff ff ff ff ff ff 00 00 00 61
DATA|0|1234|4294967295|4294967295|0|0|0|1|a|client → server DATA seq=4294967295 len=1|"
    # Short datagrams that hold the sequence number, and the ack_num too.
    "00 00 d2 04 00 00 00 00
OTHER|0|1234|0|||||||client → server OTHER short datagram, 8 bytes|Datagram of 8 bytes, shorter than the 15-byte header"
    "00 00 d2 04 00 00 00 00 05 00 00 00
OTHER|0|1234|0|5||||||client → server OTHER short datagram, 12 bytes|Datagram of 12 bytes, shorter than the 15-byte header"
    "00 00 d2 04 00 00 00 00 05 00 00 00 00 01
OTHER|0|1234|0|5||||||client → server OTHER short datagram, 14 bytes|Datagram of 14 bytes, shorter than the 15-byte header"
)
stranger=(
    "00 00 d2 04 00 00 00 00 ff ff ff ff 01 00 00
SYN|0|1234|0|4294967295|1|0|0|0||port 40000 → server SYN seq=0|"
)

# write_pcap <file> <from UDP port> <to UDP port> <rows...>: the datagrams
# of the rows, from 127.0.0.1 to 127.0.0.1; their expected lines are added
# to $work/expected.
write_pcap() {
    local out=$1 from=$2 to=$3 row
    shift 3
    : >"$work/dump"
    for row in "$@"; do
        printf '0000  %s\n' "${row%%$'\n'*}" >>"$work/dump"
        printf '%s\n' "${row#*$'\n'}" >>"$work/expected"
    done
    text2pcap -q -4 127.0.0.1,127.0.0.1 -u "$from,$to" "$work/dump" "$out" ||
        ws_fail "text2pcap could not write $out"
}
: >"$work/expected"
write_pcap "$work/c2s.pcap" 13488 13487 "${client_to_server[@]}"
write_pcap "$work/s2c.pcap" 13487 13488 "${server_to_client[@]}"
write_pcap "$work/c2s-again.pcap" 13488 13487 "${client_again[@]}"
write_pcap "$work/stranger.pcap" 40000 13487 "${stranger[@]}"
mergecap -a -w "$work/known.pcap" "$work/c2s.pcap" "$work/s2c.pcap" "$work/c2s-again.pcap" "$work/stranger.pcap"

ws_decode "$work/known.pcap" >"$work/decoded"
diff -u "$work/expected" "$work/decoded" >"$work/diff" || ws_fail "decoded fields differ (- expected, + tshark):
$(cat "$work/diff")"

# The tree's texts: the byte order, the flags, "no number" only where a
# number means nothing. <frame>|<lines of its tree>.
trees=(
    "1|KEL-TCP, header in host byte order (little-endian), SYN, port 0 -> 1234
Acknowledgement number: 4294967295 (no number)
Flags: 01 00 00 (SYN)
SYN: 1 (set)
ACK: 0 (clear)
FIN: 0 (clear)
[Kind: SYN]"
    "2|Sequence number: 4294967295 (no number)"
    "12|Acknowledgement number: 4294967295"
    "13|Sequence number: 4294967295
Acknowledgement number: 4294967295 (no number)"
)
for row in "${trees[@]}"; do
    frame=${row%%|*}
    ws_tshark -r "$work/known.pcap" -V -Y "frame.number == $frame" >"$work/tree"
    while IFS= read -r line; do
        grep -qxE " *$(printf '%s' "$line" | sed 's/[][().*^$]/\\&/g')" "$work/tree" ||
            ws_fail "no line '$line' in the tree of frame $frame:
$(sed -n '/^KEL-TCP/,$p' "$work/tree")"
    done <<<"${row#*|}"
done

# Display filters on the fields: <filter>|<frames it keeps>.
filters=(
    'keltcp.flags.syn == 1|1 9 12 17'
    'keltcp.flags.ack == 1|2 8 9 10 12'
    'keltcp.flags.fin == 1|11'
    'keltcp.kind == "SYN"|1 17'
    'keltcp.kind == "SYN-ACK"|9 12'
    'keltcp.kind == "DATA"|3 4 11 13'
    'keltcp.kind == "OTHER"|5 6 7 8 14 15 16'
    'keltcp.seq == 4294967295|2 10 13'
    'keltcp.ack == 1|10'
    'keltcp.srcport == 1234 && keltcp.dstport == 0|9 10 11 12'
    'keltcp.payload contains "bonjour"|3'
    'keltcp.len > 0|3 4 13'
    '_ws.expert.severity == warning && keltcp|5 6 7 8 14 15 16'
)
for row in "${filters[@]}"; do
    filter=${row%|*}
    ws_tshark -r "$work/known.pcap" -Y "$filter" -T fields -e frame.number >"$work/kept"
    kept=$(tr '\n' ' ' <"$work/kept")
    [ "${kept% }" = "${row##*|}" ] || ws_fail "filter '$filter' kept frames '${kept% }', not '${row##*|}'"
done

# A capture made on a big-endian host: the preference reads the numbers
# the other way round.
ws_tshark -o keltcp.byte_order:big -r "$work/known.pcap" -Y 'frame.number == 1 || frame.number == 4' \
    -T fields -E separator='|' -e keltcp.dstport -e keltcp.seq -e _ws.col.Info >"$work/big"
printf '53764|0|client → server SYN seq=0\n53764|16777216|client → server DATA seq=16777216 len=10\n' >"$work/big.expected"
diff -u "$work/big.expected" "$work/big" >"$work/diff" || ws_fail "big-endian reading differs:
$(cat "$work/diff")"

echo "dissector: $((${#client_to_server[@]} + ${#server_to_client[@]} + ${#client_again[@]} + ${#stranger[@]})) datagrams and ${#filters[@]} filters as expected"
