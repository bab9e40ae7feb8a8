#!/usr/bin/env bash
# Runs the server and the client once over the lossy channel and keeps
# everything of the run in one folder, then prints the run's summary.
#
# Usage: scripts/run-pair.sh --out DIR [--build DIR] [--client-opt "..."]
#                            [--server-opt "..."] [--limit S] [OPTION...] < lines
#   --out DIR          the run folder to write (made if needed; the files of an
#                      earlier run in it are replaced)
#   --build DIR        the build folder holding the programs client and server
#                      (default: build, configured and built as the demo does)
#   --client-opt "..." options for the client alone (split at spaces)
#   --server-opt "..." options for the server alone
#   --limit S          the longest the client may take, in seconds (default:
#                      30, and one more for every 20 lines)
#   OPTION...          options for both programs: --level 4 --loss 30 --seed 7
#                      (see build/client --help)
#
# The run folder:
#   client.log, server.log            the traces (each program's standard output)
#   client.settings, server.settings  each program's standard error: its
#                                     settings line and any notice
#   client.ndjson, server.ndjson      the event logs, when the programs have
#                                     the option --events
#   sent                              the lines given on standard input
#   report.html                       the report of the run, one file
#                                     (tools/keltcp-summary DIR --html FILE)
# Read it again with: tools/keltcp-summary DIR
#
# The server is stopped as CTRL+C would stop it (SIGINT) once the client has
# ended and the server has printed what it took in. The programs need UDP
# ports 13487 and 13488: when another process holds one, the script says
# which and stops; run it in a network namespace of its own instead (as root):
#   unshare -n sh -c 'ip link set lo up && scripts/run-pair.sh --out runs/a < demo/sample.txt'
#
# Exit status: 0 when the client ended with 0 and every invariant of the
# summary holds; 1 otherwise; 2 for bad usage.
set -euo pipefail
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
fail_usage() {
    echo "run-pair: $*" >&2
    echo "usage: scripts/run-pair.sh --out DIR [--build DIR] [--client-opt \"...\"] [--server-opt \"...\"]" \
        "[OPTION...] < lines" >&2
    exit 2
}

out=""
build=""
limit=""
client_opts=()
server_opts=()
both_opts=()
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        usage
        exit 0
        ;;
    --out | --build | --client-opt | --server-opt | --limit)
        [ $# -ge 2 ] || fail_usage "$1 needs a value"
        # A side's options are a list, split at spaces.
        # shellcheck disable=SC2206
        case "$1" in
        --out) out=$2 ;;
        --build) build=$2 ;;
        --client-opt) client_opts+=($2) ;;
        --server-opt) server_opts+=($2) ;;
        --limit) limit=$2 ;;
        esac
        shift 2
        ;;
    *)
        both_opts+=("$1")
        shift
        ;;
    esac
done
[ -n "$out" ] || fail_usage "--out DIR is needed: the run folder to write"
if [ -n "$limit" ] && ! [[ "$limit" =~ ^[1-9][0-9]*$ ]]; then
    fail_usage "--limit $limit: give a number of seconds"
fi

pair_name=run-pair
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/pair-common.sh"
# shellcheck source=scripts/udp-ports.sh
source "$pair_root/scripts/udp-ports.sh"
summary=$pair_root/tools/keltcp-summary

layout=(client.log server.log client.settings server.settings client.ndjson server.ndjson sent report.html)
if [ -e "$out" ] && [ ! -d "$out" ]; then
    fail_usage "--out $out is a file, not a folder"
fi
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -e "$out/client.log" ] && [ ! -e "$out/sent" ]; then
    fail_usage "--out $out holds files that are not a run's: give a new folder or an earlier run's"
fi
mkdir -p "$out"
given_out=$out
out=$(cd "$out" && pwd)
for f in "${layout[@]}"; do rm -f "${out:?}/$f"; done

# The lines given, kept first: the client reads them from the file.
cat >"$out/sent"

if [ -z "$build" ]; then
    build=$pair_root/build
    work_log=$(mktemp)
    if ! { cmake --preset default -S "$pair_root" && cmake --build "$build" --target client server -j 4; } \
        >"$work_log" 2>&1; then
        cat "$work_log" >&2
        rm -f "$work_log"
        pair_fail "the build failed"
    fi
    rm -f "$work_log"
fi
for program in client server; do
    [ -x "$build/$program" ] || pair_fail "$build/$program: no such program (build it, or give --build DIR)"
done

if ! udp_ports_check run-pair; then
    echo "run-pair: stop it (a server of the pair: kill -INT <pid>), or run in a network namespace of its" \
        "own: unshare -n sh -c 'ip link set lo up && scripts/run-pair.sh ...'" >&2
    exit 1
fi

# The event logs, where the programs write them.
client_events=()
server_events=()
if timeout 10 "$build/client" --help </dev/null 2>/dev/null | grep -q -- '--events'; then
    client_events=(--events "$out/client.ndjson")
fi
if timeout 10 "$build/server" --help </dev/null 2>/dev/null | grep -q -- '--events'; then
    server_events=(--events "$out/server.ndjson")
fi

trap pair_cleanup EXIT
trap 'exit 130' INT TERM

pair_start "$build/server" "${both_opts[@]}" "${server_opts[@]}" "${server_events[@]}" \
    </dev/null >"$out/server.log" 2>"$out/server.settings"
server_pid=$pair_started
if ! pair_wait_line "$out/server.log" "kel_tcp_accept" 10 "$server_pid"; then
    cat "$out/server.settings" >&2
    if pair_wait_exit "$server_pid" 0; then
        pair_fail "the server ended with status $pair_status before its accept (its trace: $out/server.log)"
    fi
    pair_fail "the server did not reach its accept within 10 s (its trace: $out/server.log)"
fi

lines=$(wc -l <"$out/sent")
limit=${limit:-$((30 + lines / 20))}
pair_start "$build/client" "${both_opts[@]}" "${client_opts[@]}" "${client_events[@]}" \
    <"$out/sent" >"$out/client.log" 2>"$out/client.settings"
client_pid=$pair_started
if ! pair_wait_exit "$client_pid" "$limit"; then
    pair_stop "$client_pid" INT 2 || true
    pair_fail "the client did not finish within $limit s (--limit S gives it longer; its trace: $out/client.log)"
fi
status=$pair_status
# Once the server has printed every message it took in, CTRL+C.
pair_settle_stop "$server_pid" "$out/server.log" 0.1 5 || pair_log "the server needed SIGKILL"
pair_pids=()

# Anything the programs said on standard error beyond their settings line.
for side in client server; do
    grep -av "^$side: settings " "$out/$side.settings" | sed "s/^/$side: /" >&2 || true
done
if [ "$status" -ne 0 ]; then
    pair_log "the client ended with status $status"
fi

# The page names the traces from inside the folder (./client.log), so
# that it can be shared without the machine's paths; the summary printed
# names them as they are found from here.
tool_status=0
(cd "$out" && python3 "$summary" . --html report.html >/dev/null 2>&1) || true
python3 "$summary" "$given_out" || tool_status=$?
[ -f "$out/report.html" ] || { pair_log "the report page could not be written"; tool_status=1; }
echo
echo "run folder: $given_out (report: $given_out/report.html)"
[ "$status" -eq 0 ] && [ "$tool_status" -eq 0 ]
