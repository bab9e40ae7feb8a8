#!/usr/bin/env bash
# Runs the built client and server over a grid of levels, loss rates and
# seeds, with the programs' options (no rebuild), one run at a time; writes
# one CSV row per run and an SVG plot of the attempts per message and of
# the delivered share against the loss rate, per level, beside the
# protocol's model (tools/keltcp_sweep.py says how it is made), and ends
# with one line per level: how far the points lie from the model.
#
# Usage: scripts/sweep.sh [--build DIR] --levels 2,3,4 --losses 0,10,20,30,40,50
#            --messages 200 [--seeds 1,2,3] [--timeout US] [--debug 0|1]
#            [--keep DIR] --csv FILE --svg FILE
#   --build DIR    the build whose client and server run (default: build/, built
#                  with the default preset when it has no programs yet)
#   --seeds        one run per seed and grid point; the client runs with
#                  --seed N, the server with --seed N+1000 (default: 1)
#   --timeout US   the programs' attempt (default: the build's value)
#   --debug 0|1    the programs' trace (default 0, which keeps up better)
#   --keep DIR     keeps each run's traces and settings lines there, one
#                  folder per run, named L<level>-loss<rate>-seed<N>
#   SWEEP_TIME_LIMIT  seconds a client may take (default 60 + messages / 5);
#                  a run that takes longer is ended and has no figures
#
# The programs use the fixed UDP ports 13487 and 13488. Run as root (with
# unshare and ip at hand), each run gets a network namespace of its own, so
# the sweep can go on while other pairs run; otherwise the ports must be
# free, and the sweep stops when they are not.
set -euo pipefail
pair_name=sweep
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/pair-common.sh"
# shellcheck source=scripts/udp-ports.sh
source "$(dirname "$0")/udp-ports.sh"
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
sweep_tool=$pair_root/tools/keltcp_sweep.py

# One run, in the folder given, with the programs of the build given:
#   sweep.sh --one-run DIR BUILD LEVEL LOSS CLIENT_SEED SERVER_SEED TIMEOUT DEBUG LIMIT
# Writes DIR/client.log, server.log, *.settings, *.err and DIR/result
# ("<duration in s> <status>").
one_run() {
    local dir=$1 build=$2 level=$3 loss=$4 cseed=$5 sseed=$6 attempt=$7 debug=$8 limit=$9
    local options=(--level "$level" --loss "$loss" --debug "$debug")
    [ -z "$attempt" ] || options+=(--timeout "$attempt")
    if [ -n "${SWEEP_IN_NAMESPACE:-}" ]; then
        ip link set lo up
    fi
    trap pair_cleanup EXIT
    pair_start "$build/server" "${options[@]}" --seed "$sseed" >"$dir/server.log" 2>"$dir/server.err"
    local server=$pair_started
    if ! pair_wait_line "$dir/server.log" 'kel_tcp_accept' 30 "$server"; then
        echo "0 server did not start: $(head -c 200 "$dir/server.err" | tr '\n' ' ')" >"$dir/result"
        return 0
    fi
    local start end status
    start=$(date +%s.%N)
    pair_start "$build/client" "${options[@]}" --seed "$cseed" <"$dir/sent" >"$dir/client.log" 2>"$dir/client.err"
    local client=$pair_started
    if pair_wait_exit "$client" "$limit"; then
        end=$(date +%s.%N)
        status=ok
        [ "$pair_status" -eq 0 ] || status="client exit status $pair_status"
    else
        end=$(date +%s.%N)
        status="client did not finish within $limit s"
        pair_stop "$client" KILL 2 || true
    fi
    pair_settle_stop "$server" "$dir/server.log" 0.1 5 || true
    for side in client server; do
        grep -a "^$side: settings " "$dir/$side.err" >"$dir/$side.settings" || true
    done
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $status" >"$dir/result"
}
if [ "${1:-}" = --one-run ]; then
    shift
    one_run "$@"
    exit 0
fi

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
fail_usage() {
    echo "sweep: $*" >&2
    echo "sweep: scripts/sweep.sh --help says how to call it" >&2
    exit 2
}
# list_of <name> <value> <low> <high>: a comma-separated list of whole numbers.
list_of() {
    local item
    [ -n "$2" ] || fail_usage "$1 needs a list, such as 2,3,4"
    IFS=, read -r -a items <<<"$2"
    for item in "${items[@]}"; do
        case $item in '' | *[!0-9]*) fail_usage "$1: '$item' is not a whole number" ;; esac
        if [ "$item" -lt "$3" ] || [ "$item" -gt "$4" ]; then
            fail_usage "$1: $item is outside $3 to $4"
        fi
    done
}

build=$pair_root/build
build_given=0
levels="" losses="" messages="" seeds=1 attempt="" debug=0 keep="" csv_out="" svg_out=""
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    --build | --levels | --losses | --messages | --seeds | --timeout | --debug | --keep | --csv | --svg)
        [ $# -ge 2 ] || fail_usage "$1 needs a value"
        case $1 in
        --build) build=$2; build_given=1 ;;
        --levels) levels=$2 ;;
        --losses) losses=$2 ;;
        --messages) messages=$2 ;;
        --seeds) seeds=$2 ;;
        --timeout) attempt=$2 ;;
        --debug) debug=$2 ;;
        --keep) keep=$2 ;;
        --csv) csv_out=$2 ;;
        --svg) svg_out=$2 ;;
        esac
        shift 2
        ;;
    *) fail_usage "unknown argument '$1'" ;;
    esac
done
list_of --levels "$levels" 1 4
list_of --losses "$losses" 0 100
list_of --seeds "$seeds" 0 4294966295
list_of --messages "$messages" 1 1000000
[ -z "$attempt" ] || list_of --timeout "$attempt" 1 2147483647
list_of --debug "$debug" 0 1
[ -n "$csv_out" ] || fail_usage "--csv FILE is needed"
[ -n "$svg_out" ] || fail_usage "--svg FILE is needed"
limit=${SWEEP_TIME_LIMIT:-$((60 + messages / 5))}

if [ ! -x "$build/client" ] || [ ! -x "$build/server" ]; then
    [ "$build_given" = 0 ] || pair_fail "no client and server in $build: build them first"
    pair_log "building the programs into $build"
    { cmake --preset default -S "$pair_root" && cmake --build "$build" --target client server -j 4; } >/dev/null
fi

# A namespace of its own per run needs root, unshare (util-linux) and ip
# (iproute2), to bring its loopback up.
namespace=0
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    namespace=1
fi

work=$(mktemp -d /tmp/keltcp-sweep.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
runs=${keep:-$work/runs}
mkdir -p "$runs"
awk -v n="$messages" 'BEGIN { for (i = 1; i <= n; i++) printf "sweep %05d mesure du protocole\n", i }' >"$work/sent"

python3 "$sweep_tool" header >"$csv_out"
IFS=, read -r -a level_list <<<"$levels"
IFS=, read -r -a loss_list <<<"$losses"
IFS=, read -r -a seed_list <<<"$seeds"
total=$((${#level_list[@]} * ${#loss_list[@]} * ${#seed_list[@]}))
done_runs=0
for level in "${level_list[@]}"; do
    for loss in "${loss_list[@]}"; do
        for seed in "${seed_list[@]}"; do
            dir=$runs/L$level-loss$loss-seed$seed
            rm -rf "$dir"
            mkdir -p "$dir"
            cp "$work/sent" "$dir/sent"
            args=("$dir" "$build" "$level" "$loss" "$seed" "$((seed + 1000))" "$attempt" "$debug" "$limit")
            if [ "$namespace" = 1 ]; then
                SWEEP_IN_NAMESPACE=1 unshare -n bash "$self" --one-run "${args[@]}"
            else
                udp_ports_check sweep || pair_fail "stop the pair that holds the ports, or run the sweep as root"
                bash "$self" --one-run "${args[@]}"
            fi
            read -r duration status <"$dir/result"
            python3 "$sweep_tool" row "$dir" "$level" "$loss" "$seed" "$seed" "$((seed + 1000))" \
                "${attempt:-build}" "$debug" "$duration" "$status" >>"$csv_out"
            done_runs=$((done_runs + 1))
            pair_log "run $done_runs of $total: level $level, loss $loss %, seed $seed: $status ($duration s)"
        done
    done
done
python3 "$sweep_tool" plot "$csv_out" "$svg_out"
echo "rows: $csv_out"
echo "plot: $svg_out"
