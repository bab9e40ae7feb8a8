#!/usr/bin/env bash
# A second run of the client against the same server, at levels 2 and 3
# (no handshake), with the real programs and no loss: the server keeps the
# first run's sequence bit, so the second run's first message is dropped
# as a repeat exactly when the server took in an odd number of messages
# from the first run.
#   second_client_test.sh <keltcp_trace_client> <keltcp_trace_server>
set -euo pipefail
pair_name=second_client
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/../../scripts/pair-common.sh"
client=$1
server=$2
work=$(mktemp -d)
trap 'pair_cleanup; rm -rf "$work"' EXIT
export KELTCP_TEST_LOSS_RATE=0 KELTCP_TEST_DEBUG=0 KELTCP_TEST_TIMEOUT=5000

# row <level> <lines of the first run> <lines of the second run> <expected printed, in order>
row() {
    local level=$1 first=$2 second=$3 want=$4 printed
    export KELTCP_TEST_VERSION=$level
    pair_start "$server" >"$work/server.out" 2>&1 </dev/null
    local server_pid=$pair_started
    pair_wait_line "$work/server.out" "kel_tcp_accept" 10 "$server_pid" || pair_fail "the server did not start"
    local run lines
    for lines in "$first" "$second"; do
        # shellcheck disable=SC2086 # a list of words
        printf '%s\n' $lines >"$work/in"
        pair_start "$client" <"$work/in" >"$work/client.out" 2>&1
        run=$pair_started
        pair_wait_exit "$run" 30 || pair_fail "level $level: a client did not end within 30 s"
        [ "$pair_status" = 0 ] || pair_fail "level $level: a client ended with status $pair_status"
    done
    # The server prints each message just after acknowledging it.
    pair_settle_stop "$server_pid" "$work/server.out" 0.2 5 || true
    printed=$(grep -a '^\[VARLO\] Message Recu : ' "$work/server.out" | sed 's/^\[VARLO\] Message Recu : //' | paste -sd ' ' -)
    [ "$printed" = "$want" ] || pair_fail "level $level, first run '$first', second run '$second': the server printed '$printed', expected '$want'"
    pair_log "level $level: first run '$first', second '$second': printed '$printed'"
}

row 2 "a b c" "d e" "a b c e"
row 2 "a b" "d e" "a b d e"
row 3 "a b c" "d e" "a b c e"
row 3 "a b c d" "e f" "a b c d e f"
