# shellcheck shell=bash
# Shared by scripts/valgrind-pair.sh and scripts/soak.sh (sourced, not run):
# building the two programs, starting processes with the interrupt signal
# at its default action, bounded waits, ending every process started by
# its pid, and the checks of what the server delivered against what the
# client sent.
#
# The programs use the fixed UDP ports 13487 and 13488: run one exchange
# at a time on a machine (or each in a network namespace of its own).

pair_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pair_pids=()

pair_log() { printf '%s: %s\n' "$pair_name" "$*" >&2; }
pair_fail() {
    pair_log "FAILED: $*"
    exit 1
}

# pair_build <build dir> [timeout µs]: the client and the server as the
# default build makes them (level 4, debug 1, timeout 1000 µs, loss 50 %,
# with -g), or with the given timeout.
pair_build() {
    cmake -S "$pair_root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTCP_BUILD_TESTS=OFF \
        -DKELTCP_VERSION=4 -DKELTCP_DEBUG=1 -DKELTCP_TIMEOUT="${2:-1000}" -DKELTCP_LOSS_RATE=50 >/dev/null
    cmake --build "$1" --target client server -j "${PAIR_JOBS:-4}" >/dev/null
}

# A background process started by a non-interactive shell ignores SIGINT;
# the server has no handler of its own, so it is started with the signal
# put back to its default action, and SIGINT ends it as CTRL+C would.
if env --default-signal=INT true 2>/dev/null; then
    pair_default_int=(env --default-signal=INT)
else
    pair_default_int=(python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])')
fi

# pair_start <command...>: starts it in the background (the caller's
# redirections apply), records its pid in pair_pids and in $pair_started.
# Standard input is named explicitly: a background command of a shell
# without job control would otherwise read /dev/null.
pair_start() {
    "${pair_default_int[@]}" "$@" <&0 &
    pair_started=$!
    pair_pids+=("$pair_started")
}

pair_alive() {
    kill -0 "$1" 2>/dev/null || return 1
    # A child that has ended but is not yet reaped is not alive.
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# pair_wait_exit <pid> <seconds>: 0 once the process has ended, 1 if it
# still runs after <seconds>. Its exit status goes to $pair_status.
pair_wait_exit() {
    local pid=$1 deadline=$((SECONDS + $2))
    while pair_alive "$pid"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
    pair_status=0
    wait "$pid" 2>/dev/null || pair_status=$?
    return 0
}

# pair_stop <pid> <signal> <seconds>: sends the signal, waits at most
# <seconds>, then SIGKILL. Returns 1 when SIGKILL was needed.
pair_stop() {
    local pid=$1
    pair_alive "$pid" || {
        wait "$pid" 2>/dev/null || true
        return 0
    }
    kill "-$2" "$pid" 2>/dev/null || true
    pair_wait_exit "$pid" "$3" && return 0
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
}

# pair_settle_stop <server pid> <kept server trace> <poll seconds> <stop limit>
# The server prints each message just after it acknowledges it: waits
# until its count of printed messages stays put, then interrupts it as
# CTRL+C would.
pair_settle_stop() {
    local printed=-1 now
    for _ in $(seq 50); do
        now=$(pair_count "$2" "[VARLO] Message Recu : ")
        [ "$now" -ne "$printed" ] || break
        printed=$now
        sleep "$3"
    done
    pair_stop "$1" INT "$4"
}

# Ends whatever is still running, youngest first, by pid.
pair_cleanup() {
    local i
    for ((i = ${#pair_pids[@]} - 1; i >= 0; i--)); do
        pair_stop "${pair_pids[i]}" TERM 2 || true
    done
    pair_pids=()
}

# pair_wait_line <file> <extended regexp> <seconds> <pid>: 0 once a line
# of the file matches; 1 on time-out or when the process has ended.
pair_wait_line() {
    local deadline=$((SECONDS + $3))
    until grep -aqE "$2" "$1" 2>/dev/null; do
        pair_alive "$4" || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# pair_count <file> <fixed text>: the lines of the file holding the text.
pair_count() {
    local c
    c=$(grep -acF -- "$2" "$1" 2>/dev/null) || true
    echo "${c:-0}"
}

# Kept lines of the traces: the client's "[VARLO]" lines and its accepted
# losses, the server's "[VARLO]" lines (the messages it printed) and its
# accept banner. Everything else of the traces is thrown away as it comes.
pair_client_filter='\[VARLO\] |===========Perte Acceptée============|Pas de pdu recu, envoi d.un doublon'
pair_server_filter='\[VARLO\] |kel_tcp_accept'

# pair_check <sent lines> <client kept lines> <server kept lines>
# The invariants of an exchange through the lossy channel:
#   - the client completed one send per line;
#   - what the server printed is the sent lines, in their order, each at
#     most once (and nothing else);
#   - the lines missing at the server are as many as the losses the client
#     accepted, or one fewer when the input ends inside a run of given-up
#     messages whose first had arrived. A message that arrives and is given
#     up (its ACKs were lost) puts the server one message ahead; it stays
#     ahead while the next ones are given up without arriving, and the
#     first of them that arrives is taken for a duplicate. When the input
#     ends before that, no message goes missing in its place;
#   - every line before the first accepted loss arrived; the first eight
#     always do (the loss history starts with no acknowledgement in it).
# Prints a summary line; returns 1 with the reasons on a failed invariant.
pair_check() {
    LC_ALL=C awk -v sent_file="$1" -v client_file="$2" -v server_file="$3" '
    BEGIN {
        marker = "[VARLO] Message Recu : "
        n = 0
        while ((getline line < sent_file) > 0) { n++; sent[n] = line; index_of[line] = n }
        # The client: a send ends with its "valeur de retour" line; an
        # accepted loss line before it means that message was given up.
        sends = 0; pending = 0; accepted = 0; first_loss = 0
        while ((getline line < client_file) > 0) {
            if (index(line, "Perte Accept") > 0) pending = 1
            else if (index(line, "[VARLO] Appel de kel_send valeur de retour") > 0) {
                sends++
                given_up[sends] = pending
                if (pending) { accepted++; if (!first_loss) first_loss = sends }
                pending = 0
            }
        }
        # The server: each printed message, in order.
        got = 0; last = 0; bad = 0
        while ((getline line < server_file) > 0) {
            at = index(line, marker)
            if (at == 0) continue
            text = substr(line, at + length(marker))
            if (!(text in index_of)) { printf "  unknown message printed: %s\n", text; bad++; continue }
            i = index_of[text]
            if (i <= last) { printf "  line %d printed after line %d (order or duplicate)\n", i, last; bad++ }
            if (i > last) last = i
            delivered[i]++
            got++
        }
        if (sends != n) { printf "  the client completed %d sends of %d lines\n", sends, n; bad++ }
        missing = 0
        for (i = 1; i <= n; i++) if (!(i in delivered)) missing++
        # The server is one message ahead at the end when a message of the
        # final run of given-up messages arrived.
        ahead = 0
        for (i = n; i >= 1 && given_up[i]; i--) if (i in delivered) ahead = 1
        expected = accepted - ahead
        if (missing != expected) {
            printf "  %d lines missing, %d accepted losses (expected %d missing)\n", missing, accepted, expected; bad++
        }
        limit = first_loss ? first_loss - 1 : n
        for (i = 1; i <= limit; i++) if (!(i in delivered)) { printf "  line %d missing before the first accepted loss\n", i; bad++ }
        for (i = 1; i <= 8 && i <= n; i++) if (!(i in delivered)) { printf "  line %d of the first eight missing\n", i; bad++ }
        printf "  lines sent %d, printed by the server %d, missing %d, losses accepted %d, first accepted loss at line %d\n", n, got, missing, accepted, first_loss
        exit bad ? 1 : 0
    }'
}
