#!/usr/bin/env bash
# Valgrind memcheck over a real exchange: the server and the client of the
# default build (level 4, 50 % loss, -g), each under memcheck, N numbered
# lines from the client to the server; the server is then stopped with
# SIGINT, as CTRL+C would (memcheck still makes its leak check at that
# exit). Passes when neither log shows an error, nor a block definitely,
# indirectly or possibly lost beyond those that scripts/valgrind.supp names
# (blocks the system keeps for the life of the process), and when the
# exchange keeps the invariants of pair_check (pair-common.sh).
#
# Under memcheck everything runs many times slower while a wait attempt
# still lasts 1000 µs, so the protocol resends much more: that is expected.
#
# Usage: scripts/valgrind-pair.sh [N]   (default 300)
#   VALGRIND_BUILD_DIR   build directory (default <repo>/build-valgrind)
#   VALGRIND_TIME_LIMIT  seconds the client may take (default 900)
#   VALGRIND_KEEP_LOGS   1 to keep the memcheck logs in the build directory
#   VALGRIND_OPTIONS     more memcheck options, added after the script's own
# Uses the fixed UDP ports 13487/13488: one exchange per machine at a time.
set -euo pipefail
pair_name=valgrind-pair
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/pair-common.sh"

n=${1:-300}
case $n in '' | *[!0-9]* | 0) pair_fail "N must be a positive whole number, not '$n'" ;; esac
build=${VALGRIND_BUILD_DIR:-$pair_root/build-valgrind}
time_limit=${VALGRIND_TIME_LIMIT:-900}
command -v valgrind >/dev/null || pair_fail "valgrind is not installed"

work=$(mktemp -d /tmp/keltcp-valgrind.XXXXXX)
cleanup() {
    pair_cleanup
    if [ "${VALGRIND_KEEP_LOGS:-0}" = 1 ] && [ -d "$build" ]; then
        cp "$work"/*.memcheck "$build"/ 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pair_log "building into $build"
pair_build "$build"

# shellcheck disable=SC2054 # the commas belong to the options
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --num-callers=30
    --suppressions="$pair_root/scripts/valgrind.supp")
# Extra memcheck options, e.g. VALGRIND_OPTIONS="--show-leak-kinds=all --gen-suppressions=all".
read -r -a extra <<<"${VALGRIND_OPTIONS:-}"
memcheck+=("${extra[@]}")

awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "valgrind %04d une ligne de texte\n", i }' >"$work/sent"
mkfifo "$work/client.out" "$work/server.out"
LC_ALL=C grep -a --line-buffered -E "$pair_server_filter" <"$work/server.out" >"$work/server.kept" &
filters=($!)
LC_ALL=C grep -a --line-buffered -E "$pair_client_filter" <"$work/client.out" >"$work/client.kept" &
filters+=($!)
pair_pids+=("${filters[@]}")

start=$SECONDS
pair_start "${memcheck[@]}" --log-file="$work/server.memcheck" "$build/server" >"$work/server.out" 2>&1
server=$pair_started
pair_wait_line "$work/server.kept" 'kel_tcp_accept' 120 "$server" || pair_fail "the server did not reach its accept"

pair_start "${memcheck[@]}" --log-file="$work/client.memcheck" "$build/client" <"$work/sent" \
    >"$work/client.out" 2>&1
client=$pair_started
pair_wait_exit "$client" "$time_limit" || pair_fail "the client did not end within $time_limit s"
client_status=$pair_status
elapsed=$((SECONDS - start))

pair_settle_stop "$server" "$work/server.kept" 0.5 120 || pair_fail "the server did not end on SIGINT"
for pid in "${filters[@]}"; do
    pair_wait_exit "$pid" 10 || pair_fail "a trace filter did not end"
done

failed=0
pair_log "$n messages in $elapsed s under memcheck; the client resent $(pair_count "$work/client.kept" "Pas de pdu recu") data PDUs"
pair_check "$work/sent" "$work/client.kept" "$work/server.kept" >&2 || failed=1
[ "$client_status" -eq 0 ] || {
    pair_log "  the client ended with status $client_status (99: memcheck found errors)"
    failed=1
}
grep -q 'Process terminating with default action of signal 2 (SIGINT)' "$work/server.memcheck" || {
    pair_log "  the server's log does not show its end by SIGINT"
    failed=1
}

# Each log: its error count (leaks of the counted kinds included) and its
# leak summary, which must show nothing lost outside the suppressed blocks.
for who in server client; do
    log=$work/$who.memcheck
    summary=$(grep -E 'ERROR SUMMARY:' "$log" | tail -1 | sed 's/^==[0-9]*== //')
    pair_log "$who: $summary"
    grep -E '(definitely|indirectly|possibly) lost:|still reachable:| suppressed: [0-9,]+ bytes|All heap blocks were freed' "$log" |
        sed "s/^==[0-9]*== */  $who: /" >&2 || true
    grep -q 'ERROR SUMMARY: 0 errors' "$log" || failed=1
    if grep -qE '(definitely|indirectly|possibly) lost: [1-9]' "$log"; then
        pair_log "  $who: blocks lost outside the suppressions"
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    for who in server client; do
        pair_log "---- $who memcheck log (errors and losses) ----"
        grep -vE '^==[0-9]+== *$' "$work/$who.memcheck" | sed -n '/Invalid\|uninitialised\|lost in loss record\|Mismatched\|Syscall param/,+25p' |
            head -150 >&2 || true
    done
    pair_fail "memcheck found errors or leaks, or the exchange broke an invariant"
fi
pair_log "OK"
