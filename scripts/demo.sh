#!/usr/bin/env bash
# Builds the programs, starts the server, feeds the client the sample lines
# across the lossy channel, stops the server and shows what it received.
# Usage: scripts/demo.sh [lines-file]   (default: demo/sample.txt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
input=${1:-$root/demo/sample.txt}
build=$root/build

work=$(mktemp -d)
echo "demo: building the programs into $build"
if ! { cmake --preset default -S "$root" && cmake --build "$build" --target client server -j 4; } >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "demo: the build failed" >&2
    rm -rf "$work"
    exit 1
fi

server_pid=""
client_pid=""
cleanup() {
    for pid in $client_pid $server_pid; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/server" >"$work/server.out" 2>&1 &
server_pid=$!
# The server is ready once its accept is waiting.
for _ in $(seq 100); do
    grep -q "kel_tcp_accept" "$work/server.out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out"; echo "demo: the server did not start" >&2; exit 1; }
    sleep 0.05
done

"$build/client" <"$input" >"$work/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 600); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$client_pid" 2>/dev/null; then
    echo "demo: the client did not finish within 30 s" >&2
    exit 1
fi
wait "$client_pid" && status=0 || status=$?
client_pid=""
sleep 0.2  # the last acknowledged message reaches the server's output
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

sent=$(grep -c '' "$input" || true)
received=$(grep -c '^\[VARLO\] Message Recu : ' "$work/server.out" || true)
dropped=$(grep -c 'Perte du paquet' "$work/client.out" "$work/server.out" | awk -F: '{s += $2} END {print s}')
accepted=$(grep -c '===========Perte Acceptée============' "$work/client.out" || true)

echo "== What the server received =="
grep '^\[VARLO\] Message Recu : ' "$work/server.out" | sed 's/^\[VARLO\] Message Recu : /  /'
grep '^\[VARLO\] Message Recu : ' "$work/server.out" | sed 's/^\[VARLO\] Message Recu : //' >"$work/received.txt" || true
if ! grep -Fxvf "$work/received.txt" "$input" >"$work/missing.txt"; then :; fi
if [ -s "$work/missing.txt" ]; then
    echo
    echo "== Sent but not received (given up by the client, or dropped as a duplicate) =="
    sed 's/^/  /' "$work/missing.txt"
fi
echo
echo "== Summary =="
echo "  lines sent by the client:            $sent (client exit status $status)"
echo "  messages printed by the server:      $received"
echo "  datagrams dropped by the emulator:   $dropped"
echo "  losses the client accepted:          $accepted"
echo "  full traces: rerun with KEEP=1 to keep them"
if [ "${KEEP:-0}" = 1 ]; then
    cp "$work/server.out" "$root/demo-server.log"
    cp "$work/client.out" "$root/demo-client.log"
    echo "  kept: demo-server.log, demo-client.log"
fi
