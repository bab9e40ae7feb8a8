#!/usr/bin/env bash
# scripts/demo.sh in a copy of the tree where cmake, the two programs and
# the summary tool are stand-ins: its refusals and its exit status, with no
# build and no exchange. Holds the UDP ports for some rows (a suite test
# with the port lock).
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
holder=""
cleanup() {
    if [ -n "$holder" ]; then
        kill -TERM "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/scripts" "$root/demo" "$root/tools" "$root/build" "$work/bin"
cp "$src/scripts/demo.sh" "$src/scripts/udp-ports.sh" "$root/scripts/"
printf 'un\ndeux\n' >"$root/demo/sample.txt"
# cmake: the build succeeds at once.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
# The server waits for its end once its accept is traced; the client reads
# its input and notes that it ran.
printf '#!/bin/sh\necho "[KEL-TCP] Appel de la fonction: kel_tcp_accept"\nexec sleep 60\n' >"$root/build/server"
printf '#!/bin/sh\ncat >/dev/null\ntouch "%s/client-ran"\n' "$work" >"$root/build/client"
# The summary: rows for --csv, then the status of $SUMMARY_STATUS for the
# summary itself (and for --csv when $SUMMARY_CSV_STATUS is set).
# Like the real one, it reads the file given with --input, from where it runs.
cat >"$root/tools/keltcp-summary" <<'PY'
import os, sys
if "--input" in sys.argv and not os.path.isfile(sys.argv[sys.argv.index("--input") + 1]):
    sys.exit(f"keltcp-summary: cannot read {sys.argv[sys.argv.index('--input') + 1]}")
if "--csv" in sys.argv:
    print("message,text,delivered,description")
    print("1,un,yes,delivered")
    print("2,deux,yes,delivered")
    sys.exit(int(os.environ.get("SUMMARY_CSV_STATUS", "0")))
print("summary: ok" if os.environ.get("SUMMARY_STATUS", "0") == "0" else "summary: check failed")
sys.exit(int(os.environ.get("SUMMARY_STATUS", "0")))
PY
chmod +x "$work/bin/cmake" "$root/build/server" "$root/build/client"

# hold <address> <port>: a UDP socket bound there until the row ends.
hold() {
    rm -f "$work/held"
    python3 -c 'import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
open(sys.argv[3], "w").close()
time.sleep(60)' "$1" "$2" "$work/held" &
    holder=$!
    for _ in $(seq 100); do
        [ -e "$work/held" ] && return 0
        sleep 0.05
    done
    echo "the holder of $1:$2 did not start"
    exit 1
}
release() {
    kill -TERM "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=""
}

failures=0
# row <name> <expected status> <expected text in the output, or ""> [demo arguments...]
row() {
    local name=$1 want=$2 text=$3 got=0
    shift 3
    rm -f "$work/client-ran"
    PATH=$work/bin:$PATH timeout 60 bash "$root/scripts/demo.sh" "$@" >"$work/out" 2>&1 || got=$?
    if [ "$got" != "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$work/out"; }; then
        echo "FAILED $name: status $got (expected $want)${text:+, expected the text: $text}"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
        return 1
    fi
    echo "ok $name"
}
ran() { [ -e "$work/client-ran" ] || { echo "FAILED $1: the client did not run"; failures=$((failures + 1)); }; }
not_ran() { [ ! -e "$work/client-ran" ] || { echo "FAILED $1: the client ran"; failures=$((failures + 1)); }; }

# The exit status follows the summary: 0 when it is; not 0 when its check
# failed or when the traces could not be summarised.
row summary_ok 0 "summary: ok" && ran summary_ok
SUMMARY_STATUS=1 row summary_check_failed 1 "summary: check failed"
SUMMARY_CSV_STATUS=2 row summary_error 1 "the traces could not be summarised"

# An empty file name is refused, before anything runs.
row empty_file_name 1 "demo: the file name is empty" "" && not_ran empty_file_name
row unreadable_file 1 "demo: cannot read" "$work/no-such-file" && not_ran unreadable_file
# A file named from where the demo is started, as in scripts/demo.sh demo/sample.txt.
mkdir -p "$work/here/demo" && printf 'un\ndeux\n' >"$work/here/demo/lines.txt"
(cd "$work/here" && row relative_file_name 0 "summary: ok" demo/lines.txt) || failures=$((failures + 1))

# Ports: only what collides with the programs' binds of 127.0.0.1 stops
# the demo, and it names the port and the process.
for address in 127.0.0.2 ::1; do
    hold "$address" 13488
    row "port_13488_held_on_$address" 0 "" && ran "port_13488_held_on_$address"
    release
done
for held in 127.0.0.1:13488 0.0.0.0:13487 '[::]:13488'; do
    address=${held%:*}
    address=${address#[}
    address=${address%]}
    port=${held##*:}
    hold "$address" "$port"
    row "port_${port}_held_on_$address" 1 "demo: UDP port $port is taken by process $holder (" &&
        not_ran "port_${port}_held_on_$address"
    release
done

[ "$failures" = 0 ] || { echo "$failures rows failed"; exit 1; }
