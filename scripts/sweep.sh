#!/usr/bin/env bash
# Runs the built client and server over a grid of levels, loss rates,
# timeouts, delays, bursts and seeds, with the programs' options (no
# rebuild); writes one CSV row per run and an SVG plot against the
# protocol's model (tools/keltcp_summary/model.py says how it is made), and
# ends with one line per level: how far the points lie from the model.
#
# Usage: scripts/sweep.sh [--build DIR] --levels 2,3,4 --losses 0,10,20,30,40,50
#            --messages 200 [--seeds 1,2,3] [--timeouts US,...] [--delays US,...]
#            [--jitter US] [--bursts N,...] [--early-end] [--debug 0|1]
#            [--max-silence S] [--parallel N] [--keep DIR] --csv FILE --svg FILE
#        scripts/sweep.sh ... --keep DIR --print-jobs
#        scripts/sweep.sh --gather DIR --csv FILE --svg FILE
#   --build DIR    the build whose client and server run (default: build/, built
#                  with the default preset when it has no programs yet)
#   --seeds        one run per seed and grid point; the client runs with
#                  --seed N, the server with --seed N+1000 (default: 1)
#   --timeouts     the programs' attempt, in µs (default: the build's value);
#                  --timeout US is a list of one
#   --delays, --jitter, --bursts
#                  the channel: both programs of a run get --delay, --jitter and
#                  --burst (given only when asked for, so that programs without
#                  these options run the rest)
#   --early-end    both programs run with --early-end (an attempt ends at its answer)
#   --debug 0|1    the programs' trace (default 0, which keeps up better)
#   --max-silence S  the client ends after S s with no datagram from the server
#                  (default, when the client has the option: 50 attempts, and
#                  2 s at least)
#   --parallel N   N runs at once, each in a network namespace of its own (as
#                  root); without namespaces the sweep says so and runs one at
#                  a time. The rows come in grid order either way.
#   --keep DIR     keeps each run's folder there (traces, settings lines, event
#                  logs, the lines sent), named L<level>-loss<rate>-seed<N>, with
#                  -t<timeout>, -d<delay>, -b<burst> before -seed when that axis
#                  has more than one value
#   --print-jobs   writes one shell command per run on standard output, each
#                  runnable alone (into its folder under --keep DIR), and runs
#                  nothing; --gather DIR then makes the CSV and the plot
#   SWEEP_TIME_LIMIT  seconds a client may take (default 60 + messages / 5; 3
#                  where the model says no message completes: loss 100 from
#                  level 2 on); a client still sending then is ended, and its
#                  row is "unfinished"
#
# Exit status: 0 when every run passed, 1 when a run FAILED (an invariant of
# its summary), ended in error, or did not finish where the model says it
# would, 2 for bad usage or an output that cannot be written.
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

sweep_py() {
    PYTHONPATH=$pair_root/tools${PYTHONPATH:+:$PYTHONPATH} python3 -m keltcp_summary.sweep "$@"
}

# Microseconds of the shell's own clock, without a process.
now_us() {
    local t=${EPOCHREALTIME/[.,]/}
    echo "$t"
}

# wait_for <seconds> <pid> <command...>: 0 once the command succeeds, 1 when
# the process has ended or the time is up; polls every 5 ms.
wait_for() {
    local limit_us=$(($1 * 1000000)) pid=$2 start
    shift 2
    start=$(now_us)
    until "$@"; do
        pair_alive "$pid" || return 1
        [ $(($(now_us) - start)) -lt "$limit_us" ] || return 1
        sleep 0.005
    done
}

server_ready() { grep -aqF kel_tcp_accept "$1" 2>/dev/null; }

# One run, in the folder given, which holds `sent`:
#   sweep.sh --one-run DIR BUILD LIMIT OPTION...
# OPTION... are both programs' options; the client's and the server's seeds
# come from the folder's job file. Writes DIR/client.log, server.log,
# *.settings and DIR/result ("<elapsed µs> ok|unfinished|error <note>").
one_run() {
    local dir=$1 build=$2 limit=$3
    shift 3
    local options=("$@") cseed="" sseed="" silence="" events="" lines=0 line
    while IFS= read -r line; do
        case $line in
        client_seed=*) cseed=${line#*=} ;;
        server_seed=*) sseed=${line#*=} ;;
        max_silence=*) silence=${line#*=} ;;
        events=*) events=${line#*=} ;;
        messages=*) lines=${line#*=} ;;
        esac
    done <"$dir/job"
    [ -z "${SWEEP_IN_NAMESPACE:-}" ] || ip link set lo up
    # Ended early (the sweep interrupted), the run ends its programs first.
    trap pair_cleanup EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    local events_c=() events_s=()
    if [ "$events" = 1 ]; then
        events_c=(--events "$dir/client.ndjson")
        events_s=(--events "$dir/server.ndjson")
    fi
    pair_start "$build/server" "${options[@]}" --seed "$sseed" "${events_s[@]}" >"$dir/server.log" 2>"$dir/server.settings"
    local server=$pair_started
    if ! wait_for 30 "$server" server_ready "$dir/server.log"; then
        echo "0 error the server did not start: $(head -c 200 "$dir/server.settings" | tr '\n' ' ')" >"$dir/result"
        return 0
    fi
    local client_options=("${options[@]}" --seed "$cseed" "${events_c[@]}")
    [ -z "$silence" ] || client_options+=(--max-silence "$silence")
    # timeout(1) ends a client still sending at the limit; the wait for the
    # client is then a plain wait, which returns as the client ends.
    local start end status code=0
    start=$(now_us)
    timeout -s KILL "$limit" "$build/client" "${client_options[@]}" <"$dir/sent" >"$dir/client.log" 2>"$dir/client.settings" &
    local client=$!
    pair_pids+=("$client")
    wait "$client" || code=$?
    end=$(now_us)
    case $code in
    0) status=ok ;;
    124 | 137) status="unfinished the client was still sending after $limit s" ;;
    1 | 2) status="error the client ended with status $code: $(grep -av '^client: settings ' "$dir/client.settings" | head -c 200 | tr '\n' ' ')" ;;
    *) status="unfinished the client ended with status $code (no answer for ${silence:-?} s)" ;;
    esac
    # The server prints each message just after it acknowledges it: once
    # it has printed every line, or its count has stayed put for 40 ms, it
    # is interrupted as CTRL+C would.
    local printed=-1 now stable=0 i
    for ((i = 0; i < 500; i++)); do
        now=$(pair_count "$dir/server.log" "[VARLO] Message Recu : ")
        [ "$now" -lt "$lines" ] || break
        if [ "$now" -eq "$printed" ]; then
            stable=$((stable + 1))
            [ "$stable" -lt 4 ] || break
        else
            stable=0
        fi
        printed=$now
        sleep 0.01
    done
    kill -INT "$server" 2>/dev/null || true
    wait_for 5 "$server" false || true
    pair_stop "$server" KILL 1 || true
    echo "$((end - start)) $status" >"$dir/result"
}

# A namespace of its own per run needs root, unshare (util-linux) and ip
# (iproute2), to bring its loopback up.
namespace_ok() {
    # Asked once per sweep: the sweep tells its jobs in SWEEP_NAMESPACES.
    [ -z "${SWEEP_NAMESPACES:-}" ] || return "$SWEEP_NAMESPACES"
    [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null
}

# One job of the grid, runnable alone:
#   sweep.sh --job DIR BUILD LIMIT NAME=VALUE... -- OPTION...
# Makes the folder, its job file (the NAME=VALUE words) and its `sent`
# (MESSAGES numbered lines), then runs it in a namespace of its own when it
# can, else on this namespace's ports when they are free.
job() {
    local dir=$1 build=$2 limit=$3
    shift 3
    local fields=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        fields+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    rm -rf "$dir"
    mkdir -p "$dir"
    printf '%s\n' "${fields[@]}" >"$dir/job"
    local messages="" field
    for field in "${fields[@]}"; do
        case $field in messages=*) messages=${field#*=} ;; esac
    done
    awk -v n="$messages" 'BEGIN { for (i = 1; i <= n; i++) printf "sweep %05d mesure du protocole\n", i }' >"$dir/sent"
    local run=(bash "$self" --one-run "$dir" "$build" "$limit" "$@")
    if namespace_ok; then
        run=(env SWEEP_IN_NAMESPACE=1 unshare -n "${run[@]}")
    else
        udp_ports_check sweep || pair_fail "stop the pair that holds the ports, or run the sweep as root"
    fi
    # The run waits in the background, so that a signal to this job ends it
    # (and, through its own trap, its programs).
    "${run[@]}" &
    job_child=$! job_stop=""
    trap 'kill -TERM "$job_child" 2>/dev/null; job_stop=143' TERM
    trap 'kill -TERM "$job_child" 2>/dev/null; job_stop=130' INT
    wait "$job_child" || true
    if [ -n "$job_stop" ]; then
        wait "$job_child" || true
        exit "$job_stop"
    fi
    trap - TERM INT
    local elapsed status
    read -r elapsed status _ <"$dir/result"
    pair_log "$(basename "$dir"): $status ($((elapsed / 1000)) ms)"
}

case ${1:-} in
--one-run)
    shift
    one_run "$@"
    exit 0
    ;;
--job)
    shift
    job "$@"
    exit 0
    ;;
esac

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
fail_usage() {
    echo "sweep: $*" >&2
    echo "sweep: scripts/sweep.sh --help says how to call it" >&2
    exit 2
}
# list_of <name> <value> <low> <high> [one]: a comma-separated list of whole
# numbers, each in range and given once (one: a single number). Sets
# $items to the numbers written plainly (no leading zeros).
list_of() {
    local item plain seen=","
    [ -n "$2" ] || fail_usage "$1 needs a value"
    case $2 in ,* | *, | *,,*) fail_usage "$1: '$2' has an empty item" ;; esac
    if [ "${5:-}" = one ]; then
        case $2 in *,*) fail_usage "$1 takes one number, not a list: '$2'" ;; esac
    fi
    IFS=, read -r -a raw <<<"$2"
    items=()
    for item in "${raw[@]}"; do
        case $item in '' | *[!0-9]*) fail_usage "$1: '$item' is not a whole number" ;; esac
        plain=${item#"${item%%[!0]*}"}
        plain=${plain:-0}
        # More digits than any bound has: out of range before any arithmetic.
        if [ "${#plain}" -gt 10 ] || [ "$plain" -lt "$3" ] || [ "$plain" -gt "$4" ]; then
            fail_usage "$1: $item is outside $3 to $4"
        fi
        case $seen in *",$plain,"*) fail_usage "$1: $plain is given twice" ;; esac
        seen+="$plain,"
        items+=("$plain")
    done
}

build=$pair_root/build
build_given=0
levels="" losses="" messages="" seeds=1 timeouts="" delays="" jitter="" bursts="" early_end=0 debug=0
silence="" parallel=1 keep="" csv_out="" svg_out="" print_jobs=0 gather=""
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    --early-end) early_end=1; shift ;;
    --print-jobs) print_jobs=1; shift ;;
    --build | --levels | --losses | --messages | --seeds | --timeout | --timeouts | --delays | --jitter | --bursts | \
        --debug | --max-silence | --parallel | --keep | --csv | --svg | --gather)
        [ $# -ge 2 ] || fail_usage "$1 needs a value"
        case $1 in
        --build) build=$2; build_given=1 ;;
        --levels) levels=$2 ;;
        --losses) losses=$2 ;;
        --messages) messages=$2 ;;
        --seeds) seeds=$2 ;;
        --timeout) list_of --timeout "$2" 1 2147483647 one; timeouts=$2 ;;
        --timeouts) timeouts=$2 ;;
        --delays) delays=$2 ;;
        --jitter) jitter=$2 ;;
        --bursts) bursts=$2 ;;
        --debug) debug=$2 ;;
        --max-silence) silence=$2 ;;
        --parallel) parallel=$2 ;;
        --keep) keep=$2 ;;
        --csv) csv_out=$2 ;;
        --svg) svg_out=$2 ;;
        --gather) gather=$2 ;;
        esac
        shift 2
        ;;
    *) fail_usage "unknown argument '$1'" ;;
    esac
done

if [ -n "$gather" ]; then
    if [ -z "$csv_out" ] || [ -z "$svg_out" ]; then
        fail_usage "--gather DIR needs --csv FILE and --svg FILE"
    fi
    [ -d "$gather" ] || fail_usage "--gather: no folder $gather"
    dirs=()
    for d in "$gather"/*/; do
        [ ! -f "$d/job" ] || dirs+=("${d%/}")
    done
    [ "${#dirs[@]}" -gt 0 ] || fail_usage "--gather: no run folder (with a job file) in $gather"
    sweep_py gather "$csv_out" "$svg_out" "${dirs[@]}" && status=0 || status=$?
    echo "rows: $csv_out"
    echo "plot: $svg_out"
    exit "$status"
fi

list_of --levels "$levels" 1 4; level_list=("${items[@]}")
list_of --losses "$losses" 0 100; loss_list=("${items[@]}")
# The programs take --seed 1 to 4294967295, and the server runs with N+1000.
list_of --seeds "$seeds" 1 4294966295; seed_list=("${items[@]}")
list_of --messages "$messages" 1 1000000 one; messages=${items[0]}
timeout_list=("") delay_list=("") burst_list=("")
[ -z "$timeouts" ] || { list_of --timeouts "$timeouts" 1 2147483647; timeout_list=("${items[@]}"); }
[ -z "$delays" ] || { list_of --delays "$delays" 0 60000000; delay_list=("${items[@]}"); }
[ -z "$bursts" ] || { list_of --bursts "$bursts" 1 1000000; burst_list=("${items[@]}"); }
[ -z "$jitter" ] || { list_of --jitter "$jitter" 0 60000000 one; jitter=${items[0]}; }
list_of --debug "$debug" 0 1 one; debug=${items[0]}
list_of --parallel "$parallel" 1 256 one; parallel=${items[0]}
[ -z "$silence" ] || { list_of --max-silence "$silence" 1 3600 one; silence=${items[0]}; }
if [ "$print_jobs" = 1 ]; then
    [ -n "$keep" ] || fail_usage "--print-jobs needs --keep DIR: the folder the jobs write their runs into"
else
    [ -n "$csv_out" ] || fail_usage "--csv FILE is needed"
    [ -n "$svg_out" ] || fail_usage "--svg FILE is needed"
    [ "$csv_out" != "$svg_out" ] || fail_usage "--csv and --svg name the same file"
fi
limit=${SWEEP_TIME_LIMIT:-$((60 + messages / 5))}

if [ ! -x "$build/client" ] || [ ! -x "$build/server" ]; then
    [ "$build_given" = 0 ] || pair_fail "no client and server in $build: build them first"
    [ "$print_jobs" = 0 ] || pair_fail "no client and server in $build: build them first"
    pair_log "building the programs into $build"
    { cmake --preset default -S "$pair_root" && cmake --build "$build" --target client server -j 4; } >/dev/null
fi
build=$(cd "$build" && pwd)
# The channel's options, asked for, must be the programs' own.
help_text=$("$build/client" --help 2>&1 || true)
for wanted in "$delays:--delay" "$jitter:--jitter" "$bursts:--burst" "${early_end#0}:--early-end"; do
    if [ -n "${wanted%:*}" ] && ! grep -q -- "${wanted#*:}" <<<"$help_text"; then
        fail_usage "the programs in $build have no ${wanted#*:} option: build them from a tree that has it"
    fi
done
# A client that can end after a silence ends the runs that cannot finish;
# unless told, after the longer of 2 s and 50 of its attempts, which a run
# that can finish does not spend without one answer.
silence_auto=0
if [ -z "$silence" ] && grep -q -- --max-silence <<<"$help_text"; then
    silence_auto=1
fi
# A client that writes an event log gives each run's time from its own clock.
events=0
if grep -q -- --events <<<"$help_text"; then
    events=1
fi

# Every output is checked before the first run.
if [ "$print_jobs" = 0 ]; then
    sweep_py check-outputs "$csv_out" "$svg_out" || exit 2
fi
work=""
if [ -n "$keep" ]; then
    if ! mkdir -p "$keep" 2>/dev/null || [ ! -w "$keep" ]; then
        fail_usage "--keep: cannot make or write the folder $keep"
    fi
    runs=$(cd "$keep" && pwd)
else
    work=$(mktemp -d /tmp/keltcp-sweep.XXXXXX)
    runs=$work/runs
    mkdir -p "$runs"
fi
# At any end, the runs still going are ended (by their pids) before their
# folders are removed.
end_sweep() {
    local pid
    for pid in $(jobs -p); do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [ -z "$work" ] || rm -rf "$work"
}
trap end_sweep EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The grid, in its order: level, loss, timeout, delay, burst, seed.
jobs_args=()
dirs=()
index=0
for level in "${level_list[@]}"; do
    for loss in "${loss_list[@]}"; do
        for timeout in "${timeout_list[@]}"; do
            for delay in "${delay_list[@]}"; do
                for burst in "${burst_list[@]}"; do
                    for seed in "${seed_list[@]}"; do
                        index=$((index + 1))
                        folder=L$level-loss$loss
                        [ "${#timeout_list[@]}" -eq 1 ] || folder+=-t$timeout
                        [ "${#delay_list[@]}" -eq 1 ] || folder+=-d$delay
                        [ "${#burst_list[@]}" -eq 1 ] || folder+=-b$burst
                        folder+=-seed$seed
                        options=(--level "$level" --loss "$loss" --debug "$debug")
                        [ -z "$timeout" ] || options+=(--timeout "$timeout")
                        [ -z "$delay" ] || options+=(--delay "$delay")
                        [ -z "$jitter" ] || options+=(--jitter "$jitter")
                        [ -z "$burst" ] || options+=(--burst "$burst")
                        [ "$early_end" = 0 ] || options+=(--early-end)
                        run_silence=$silence
                        if [ "$silence_auto" = 1 ]; then
                            run_silence=$(((${timeout:-1000} * 50 + 999999) / 1000000))
                            [ "$run_silence" -ge 2 ] || run_silence=2
                        fi
                        run_limit=$limit
                        if [ "$loss" = 100 ] && [ "$level" -ge 2 ] && [ -z "${SWEEP_TIME_LIMIT:-}" ]; then
                            run_limit=3
                        fi
                        fields=("index=$index" "level=$level" "loss=$loss" "seed=$seed" "client_seed=$seed"
                            "server_seed=$((seed + 1000))" "timeout=$timeout" "delay=$delay" "jitter=$jitter"
                            "burst=$burst" "early_end=$early_end" "debug=$debug" "messages=$messages"
                            "max_silence=$run_silence" "events=$events")
                        dirs+=("$runs/$folder")
                        jobs_args+=("$(printf '%q ' "$runs/$folder" "$build" "$run_limit" "${fields[@]}" -- "${options[@]}")")
                    done
                done
            done
        done
    done
done

if [ "$print_jobs" = 1 ]; then
    for a in "${jobs_args[@]}"; do
        echo "bash $(printf '%q' "$self") --job ${a% }"
    done
    exit 0
fi

total=${#jobs_args[@]}
if namespace_ok; then
    export SWEEP_NAMESPACES=0
else
    export SWEEP_NAMESPACES=1
fi
if [ "$parallel" -gt 1 ] && [ "$SWEEP_NAMESPACES" = 1 ]; then
    pair_log "--parallel $parallel needs a network namespace per run (root, unshare and ip): running one at a time"
    parallel=1
fi
pair_log "$total runs, $parallel at a time"
running=0
for a in "${jobs_args[@]}"; do
    if [ "$parallel" -gt 1 ]; then
        eval "job $a" &
        running=$((running + 1))
        if [ "$running" -ge "$parallel" ]; then
            wait -n || true
            running=$((running - 1))
        fi
    else
        # In a subshell, so that the job's traps stay its own.
        (eval "job $a") || exit 1
    fi
done
wait
sweep_py gather "$csv_out" "$svg_out" "${dirs[@]}" && status=0 || status=$?
echo "rows: $csv_out"
echo "plot: $svg_out"
exit "$status"
