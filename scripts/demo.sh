#!/usr/bin/env bash
# Builds the programs, starts the server, feeds the client the lines of a
# file across the lossy channel, stops the server, shows what arrived and
# what did not, and ends with the summary of the run and the paths of its
# plot and of the ladder of its first messages.
#
# Usage: scripts/demo.sh [FILE]   the lines to send (default: demo/sample.txt)
#   KEEP=1   keeps the run in the folder build/demo, as scripts/run-pair.sh --out
#            writes one: client.log, server.log, client.settings, server.settings,
#            client.ndjson and server.ndjson (when the programs write event logs),
#            sent and report.html (read it again: tools/keltcp-summary build/demo)
#   OPTIONS="--level 2 --loss 10"   options given to both programs (see client --help)
# The plot of the run goes to build/demo-run.svg, the ladder of its first
# messages (every datagram, drop and timeout) to build/demo-ladder.svg. The
# demo shows both programs' settings lines first: what the run was made with.
#
# The programs need UDP ports 13487 and 13488. When another process holds
# one, the demo says which and stops; run it in a network namespace of its
# own instead (as root): unshare -n sh -c 'ip link set lo up && scripts/demo.sh'
set -euo pipefail
case "${1:-}" in -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
# An empty name is a mistake (an unset variable, say), not a request for the
# sample.
if [ $# -gt 0 ] && [ -z "$1" ]; then
    echo "demo: the file name is empty (no argument runs demo/sample.txt)" >&2
    exit 1
fi
input=${1:-$root/demo/sample.txt}
build=$root/build
summary=$root/tools/keltcp-summary
plot=$build/demo-run.svg
ladder=$build/demo-ladder.svg
kept=$build/demo

if [ ! -f "$input" ] || [ ! -r "$input" ]; then
    echo "demo: cannot read $input" >&2
    exit 1
fi
# The summary runs in the demo's own folder: the file by a name that holds
# from there.
case $input in
/*) ;;
*) input=$PWD/$input ;;
esac

# shellcheck source=scripts/udp-ports.sh
source "$root/scripts/udp-ports.sh"

check_ports() {
    if ! udp_ports_check demo; then
        echo "demo: stop it (a server of the pair: kill -TERM <pid>), or run the demo in a network namespace" \
            "of its own: unshare -n sh -c 'ip link set lo up && scripts/demo.sh'" >&2
        exit 1
    fi
}
check_ports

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

check_ports
# The event logs, where the programs write them: a program that has the
# option names it in its help text, which is in the program's file.
client_events=()
server_events=()
if grep -qaF -- '--events' "$build/client"; then
    client_events=(--events "$work/client.ndjson")
fi
if grep -qaF -- '--events' "$build/server"; then
    server_events=(--events "$work/server.ndjson")
fi
# Standard error apart: its first line is the settings line, kept beside
# the trace as server.settings (the summary looks for it there).
# shellcheck disable=SC2086 # OPTIONS is a list of options
"$build/server" ${OPTIONS:-} "${server_events[@]}" >"$work/server.log" 2>"$work/server.err" &
server_pid=$!
# The server is ready once its accept is waiting.
for _ in $(seq 100); do
    grep -q "kel_tcp_accept" "$work/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || {
        cat "$work/server.log" "$work/server.err"
        echo "demo: the server did not start" >&2
        exit 1
    }
    sleep 0.05
done

# 30 s, and a little more for long files.
limit=$((30 + $(wc -l <"$input") / 20))
# shellcheck disable=SC2086
"$build/client" ${OPTIONS:-} "${client_events[@]}" <"$input" >"$work/client.log" 2>"$work/client.err" &
client_pid=$!
for _ in $(seq $((limit * 20))); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$client_pid" 2>/dev/null; then
    echo "demo: the client did not finish within $limit s" >&2
    exit 1
fi
wait "$client_pid" && status=0 || status=$?
client_pid=""
# The server prints each new message after it acknowledged it: wait until
# it has printed every one its dispatcher took in ("data in the buffer").
occurrences() { grep -aoF -- "$1" "$work/server.log" | wc -l; }
for _ in $(seq 100); do
    [ "$(occurrences 'data in the buffer')" -eq "$(occurrences "[VARLO] Reception d'un message de taille : ")" ] && break
    sleep 0.05
done
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

for side in client server; do
    # The settings line, and the server's count of the datagrams the kernel
    # dropped, which the summary reads there.
    grep -a -e "^$side: settings " -e "^server: kernel dropped " "$work/$side.err" >"$work/$side.settings" || true
    # Anything else the program said on standard error, as it said it.
    grep -av -e "^$side: settings " "$work/$side.err" >&2 || true
done
if [ "${KEEP:-0}" = 1 ]; then
    rm -rf "$kept"
    mkdir -p "$kept"
    for side in client server; do
        cp "$work/$side.log" "$kept/$side.log"
        cp "$work/$side.err" "$kept/$side.settings"
        [ ! -f "$work/$side.ndjson" ] || cp "$work/$side.ndjson" "$kept/$side.ndjson"
    done
    cp "$input" "$kept/sent"
fi

echo "== Settings of the run =="
cat "$work/client.settings" "$work/server.settings"
echo

# What arrived, from the summary's rows: the server's deliveries counted by
# its size lines, each matched to the message the client sent.
tool_status=0
summarise() { (cd "$work" && python3 "$summary" --input "$input" "$@" client.log server.log); }
summarise --csv >"$work/rows.csv" 2>"$work/rows.err" || tool_status=$?
if [ "$tool_status" -ge 2 ]; then
    cat "$work/rows.err" >&2
    echo "demo: the traces could not be summarised (client exit status $status)" >&2
    exit 1
fi
python3 - "$work/rows.csv" <<'EOF'
import csv, sys
with open(sys.argv[1], encoding="utf-8", newline="") as f:
    rows = list(csv.DictReader(f))
def shown(text):  # NUL bytes, CRs and other control characters as escapes
    return "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in text)
got = [r for r in rows if r["delivered"] == "yes"]
print(f"== What the server received: {len(got)} of {len(rows)} messages ==")
for r in got:
    print("  " + shown(r["text"]))
missing = [r for r in rows if r["delivered"] != "yes"]
if missing:
    print()
    print("== Sent but not received ==")
    for r in missing:
        print(f"  {shown(r['text'])}\n      (message {r['message']}: {r['description']})")
EOF
echo
echo "== Summary of the run (tools/keltcp-summary) =="
summarise --svg "$plot" --ladder "$ladder" || tool_status=$?
echo
echo "client exit status: $status"
echo "plot of the run: $plot"
echo "ladder of its first messages: $ladder"
if [ "${KEEP:-0}" = 1 ]; then
    # Named from inside the folder, as scripts/run-pair.sh names them.
    (cd "$kept" && python3 "$summary" . --html report.html >/dev/null) || true
    echo "run kept in $kept: the traces, their settings lines, the lines sent, and the report $kept/report.html"
    echo "  (summarise it again: tools/keltcp-summary $kept)"
else
    echo "full traces and a report page: rerun with KEEP=1 to keep them"
fi
[ "$status" -eq 0 ] && [ "$tool_status" -eq 0 ]
