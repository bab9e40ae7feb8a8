#!/usr/bin/env bash
# pair_check (scripts/pair-common.sh) on hand-made kept lines: each row is
# an exchange of ten lines, what the client did with each send (ok: its
# acknowledgement came; lost: given up) and what the server printed; the
# check must pass or fail as the row says.
set -uo pipefail
pair_name=pair_check_test
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/../../scripts/pair-common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# row <name> <expected status> <sends: ok|lost ...> -- <printed: line numbers or text ...>
failures=0
row() {
    local name=$1 want=$2 word
    shift 2
    seq -f 'line %g' 10 >"$work/sent"
    : >"$work/client"
    while [ "$1" != -- ]; do
        [ "$1" = lost ] && echo "===========Perte Acceptée============" >>"$work/client"
        echo "[VARLO] Appel de kel_send valeur de retour : 8" >>"$work/client"
        shift
    done
    shift
    : >"$work/server"
    for word in "$@"; do
        case $word in
        [0-9]*) echo "[VARLO] Message Recu : line $word" ;;
        *) echo "[VARLO] Message Recu : $word" ;;
        esac >>"$work/server"
    done
    local got=0
    pair_check "$work/sent" "$work/client" "$work/server" >"$work/out" 2>&1 || got=$?
    if [ "$got" != "$want" ]; then
        echo "FAILED $name: status $got, expected $want"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

ok10=(ok ok ok ok ok ok ok ok ok ok)
row all_delivered 0 "${ok10[@]}" -- 1 2 3 4 5 6 7 8 9 10
row printed_twice 1 "${ok10[@]}" -- 1 2 3 4 5 6 7 8 9 10 10
row out_of_order 1 "${ok10[@]}" -- 1 2 4 3 5 6 7 8 9 10
row unknown_message 1 "${ok10[@]}" -- 1 2 3 4 5 6 7 8 9 10 intrus
row missing_with_no_loss_accepted 1 "${ok10[@]}" -- 1 2 3 4 5 6 7 8 9
# The client ended before its last send completed.
row last_send_not_completed 1 ok ok ok ok ok ok ok ok ok -- 1 2 3 4 5 6 7 8 9 10
# Message 9 given up and missing.
row given_up_and_missing 0 ok ok ok ok ok ok ok ok lost ok -- 1 2 3 4 5 6 7 8 10
# Message 9 arrived but its acknowledgements were lost: the server is one
# ahead and takes message 10 for a repeat.
row given_up_arrived_next_missing 0 ok ok ok ok ok ok ok ok lost ok -- 1 2 3 4 5 6 7 8 9
# The last message given up after it arrived: nothing goes missing.
row last_given_up_but_arrived 0 ok ok ok ok ok ok ok ok ok lost -- 1 2 3 4 5 6 7 8 9 10
row two_given_up_two_missing 0 ok ok ok ok ok ok ok ok lost lost -- 1 2 3 4 5 6 7 8
row more_missing_than_given_up 1 ok ok ok ok ok ok ok ok lost ok -- 1 2 3 4 5 6 7 8
row line_missing_before_first_loss 1 ok ok ok ok ok ok ok ok ok lost -- 1 2 3 4 5 6 8 9
# The first eight always arrive, message 8 included.
row eighth_given_up_and_missing 1 ok ok ok ok ok ok ok lost ok ok -- 1 2 3 4 5 6 7 9 10

[ "$failures" = 0 ] || { echo "$failures rows failed"; exit 1; }
