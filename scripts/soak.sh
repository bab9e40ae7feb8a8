#!/usr/bin/env bash
# Soak run of the two programs: N distinct numbered lines through the client
# and the server of the default build (level 4, 50 % loss; its attempt of
# 5 ms, though, unless SOAK_TIMEOUT says otherwise), checked with the
# invariants of an exchange (see pair_check in pair-common.sh), and the
# memory of each process (VmHWM, the peak resident size, and VmRSS) read
# from /proc/<pid>/status after every 1000 messages and at the end, while
# both still run. The client must not grow with the number of messages;
# the server reads continuously, so it must not grow either (beyond the
# few messages queued and not yet read).
#
# Usage: scripts/soak.sh [N]      (default 10000)
#   SOAK_BUILD_DIR    build directory (default <repo>/build-soak)
#   SOAK_TIME_LIMIT   seconds the client may take (default 60 + N / 20)
#   SOAK_GROWTH_KB    largest growth of VmHWM and of VmRSS allowed between
#                     the sample after 1000 messages (half-way when N is
#                     below 2000) and the end, in KiB (default 256)
#   SOAK_KEEP_TRACES  1 to keep the kept trace lines in <build dir>/soak-*.log
#   SOAK_TIMEOUT      the programs' attempt, in µs (default 5000). The
#                     default build's 1000 µs leaves a loaded machine no room:
#                     its wait threads often have not run when their attempt
#                     ends, and the exchange crawls
# Uses the fixed UDP ports 13487/13488: one exchange per machine at a time.
set -euo pipefail
pair_name=soak
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/pair-common.sh"

n=${1:-10000}
case $n in '' | *[!0-9]* | 0) pair_fail "N must be a positive whole number, not '$n'" ;; esac
build=${SOAK_BUILD_DIR:-$pair_root/build-soak}
time_limit=${SOAK_TIME_LIMIT:-$((60 + n / 20))}
attempt_us=${SOAK_TIMEOUT:-5000}
case $attempt_us in '' | *[!0-9]* | 0) pair_fail "SOAK_TIMEOUT must be a positive whole number, not '$attempt_us'" ;; esac
growth_kb=${SOAK_GROWTH_KB:-256}
# Samples after every 1000 messages; a run of fewer than 2000 takes its
# first one half-way, so that a short run still compares two.
sample_every=$((n >= 2000 ? 1000 : (n + 1) / 2))

work=$(mktemp -d /tmp/keltcp-soak.XXXXXX)
cleanup() {
    exec 3>&- 2>/dev/null || true
    pair_cleanup
    if [ "${SOAK_KEEP_TRACES:-0}" = 1 ] && [ -d "$build" ]; then
        cp "$work/client.kept" "$build/soak-client.log" 2>/dev/null || true
        cp "$work/server.kept" "$build/soak-server.log" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pair_log "building into $build (attempt of $attempt_us µs)"
pair_build "$build" "$attempt_us"

# The lines: distinct, numbered, of varied lengths (13 to 73 bytes with
# the newline), written to the client through a pipe that stays open after
# the last one, so that both processes can be measured before they end.
awk -v n="$n" 'BEGIN {
    fill = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    for (i = 1; i <= n; i++) printf "soak %06d %s\n", i, substr(fill, 1, (i * 7) % 61)
}' >"$work/sent"
mkfifo "$work/in" "$work/client.out" "$work/server.out"

LC_ALL=C grep -a --line-buffered -E "$pair_server_filter" <"$work/server.out" >"$work/server.kept" &
filters=($!)
LC_ALL=C grep -a --line-buffered -E "$pair_client_filter" <"$work/client.out" >"$work/client.kept" &
filters+=($!)
pair_pids+=("${filters[@]}")

start=$SECONDS
pair_start "$build/server" >"$work/server.out" 2>&1
server=$pair_started
pair_wait_line "$work/server.kept" 'kel_tcp_accept' 30 "$server" || pair_fail "the server did not reach its accept"

# This shell holds the pipe's writing end (opened read-write, so the open
# does not wait for a reader); no child inherits it, so closing it is the
# client's end of input.
exec 3<>"$work/in"
pair_start "$build/client" <"$work/in" >"$work/client.out" 2>&1 3>&-
client=$pair_started
cat "$work/sent" >&3 3>&- &
pair_pids+=($!)

# ended <name> <pid>: fails with how the process ended.
ended() {
    pair_wait_exit "$2" 5 || true
    pair_fail "the $1 ended during the exchange, after $(sends) of $n sends (status ${pair_status:-unknown})"
}
memory() { # <name> <pid>: sets hwm and rss (KiB) from /proc/<pid>/status, read while it runs
    # One read of the whole file (cat), which the kernel fills at once: the
    # shell's own line-by-line reads would see the text change between them.
    local status key value _
    status=$(cat "/proc/$2/status" 2>/dev/null) || true
    hwm='' rss=''
    while read -r key value _; do
        case $key in VmHWM:) hwm=$value ;; VmRSS:) rss=$value ;; esac
    done <<<"$status"
    if [ -z "$hwm" ] || [ -z "$rss" ] || ! pair_alive "$2"; then ended "$1" "$2"; fi
}
sends() { pair_count "$work/client.kept" "[VARLO] Appel de kel_send valeur de retour"; }

printf '%s: %8s %8s | %12s %12s | %12s %12s\n' "$pair_name" messages seconds "client HWM" "client RSS" \
    "server HWM" "server RSS" >&2
samples=()
next_sample=$((n < sample_every ? n : sample_every))
deadline=$((start + time_limit))
while :; do
    done_sends=$(sends)
    if [ "$done_sends" -ge "$next_sample" ]; then
        memory client "$client"
        ch=$hwm cr=$rss
        memory server "$server"
        sh=$hwm sr=$rss
        printf '%s: %8d %8d | %9d KiB %9d KiB | %9d KiB %9d KiB\n' "$pair_name" "$done_sends" \
            $((SECONDS - start)) "$ch" "$cr" "$sh" "$sr" >&2
        samples+=("$done_sends $ch $cr $sh $sr")
        [ "$done_sends" -lt "$n" ] || break
        next_sample=$((next_sample + sample_every > n ? n : next_sample + sample_every))
        continue
    fi
    pair_alive "$client" || ended client "$client"
    pair_alive "$server" || ended server "$server"
    [ "$SECONDS" -lt "$deadline" ] || pair_fail "the client took more than $time_limit s ($done_sends of $n sends)"
    sleep 0.05
done

# End of input: the client closes its socket and ends with status 0.
exec 3>&-
pair_wait_exit "$client" 30 || pair_fail "the client did not end at the end of its input"
[ "$pair_status" -eq 0 ] || pair_fail "the client ended with status $pair_status"
elapsed=$((SECONDS - start))

pair_settle_stop "$server" "$work/server.kept" 0.2 10 || pair_fail "the server did not end on SIGINT"
for pid in "${filters[@]}"; do # they end with the programs' output
    pair_wait_exit "$pid" 10 || pair_fail "a trace filter did not end"
done

retransmissions=$(pair_count "$work/client.kept" "Pas de pdu recu")
pair_log "$n messages in $elapsed s; the client resent $retransmissions data PDUs"
pair_check "$work/sent" "$work/client.kept" "$work/server.kept" >&2 || pair_fail "an invariant of the exchange does not hold"

# Memory: from the first sample to the end.
read -r _ ch0 cr0 sh0 sr0 <<<"${samples[0]}"
read -r _ ch1 cr1 sh1 sr1 <<<"${samples[${#samples[@]} - 1]}"
grew=0
for pair in "client VmHWM $ch0 $ch1" "client VmRSS $cr0 $cr1" "server VmHWM $sh0 $sh1" "server VmRSS $sr0 $sr1"; do
    read -r who what a b <<<"$pair"
    if [ $((b - a)) -gt "$growth_kb" ]; then
        pair_log "  $who $what grew by $((b - a)) KiB (from $a to $b), more than $growth_kb KiB"
        grew=1
    fi
done
[ "$grew" -eq 0 ] || pair_fail "memory grows with the number of messages"
pair_log "memory: client VmHWM $ch0 -> $ch1 KiB, server VmHWM $sh0 -> $sh1 KiB (at most $growth_kb KiB of growth allowed)"
pair_log "OK"
