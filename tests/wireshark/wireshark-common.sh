# shellcheck shell=bash
# Shared by the dissector's tests (sourced): tshark with the project's
# dissector and nothing of the user's own configuration, and the skip of a
# test when the Wireshark tools are missing.

ws_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ws_dissector=$ws_root/tools/wireshark/keltcp.lua
# The exit status that CTest reports as a skipped test.
ws_skip=77

ws_fail() {
    printf '%s: FAILED: %s\n' "$ws_name" "$*" >&2
    exit 1
}
ws_skip_test() {
    printf '%s: skipped: %s\n' "$ws_name" "$*"
    exit "$ws_skip"
}

# ws_need <tool...>: skips the test when a tool is not installed.
ws_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || ws_skip_test "$tool is not installed (Debian: apt-get install tshark)"
    done
}

# ws_home: a fresh personal configuration, so that no preference or plugin
# of the user's changes what tshark shows (nor loads this dissector twice).
ws_make_home() {
    ws_home=$1/home
    mkdir -p "$ws_home"
}

# ws_tshark <arguments...>: tshark with the dissector loaded. Its standard
# error goes to $ws_errors; a dissector that fails to load fails the test.
ws_tshark() {
    local status=0
    HOME=$ws_home WIRESHARK_CONFIG_DIR=$ws_home/wireshark \
        tshark -X "lua_script:$ws_dissector" "$@" 2>"$ws_errors" || status=$?
    if grep -q 'Lua: Error' "$ws_errors"; then
        ws_fail "the dissector did not load: $(cat "$ws_errors")"
    fi
    [ "$status" = 0 ] || ws_fail "tshark $* ended with status $status: $(cat "$ws_errors")"
}

# The decoded fields, one line per frame, separated by |.
ws_fields=(-e keltcp.kind -e keltcp.srcport -e keltcp.dstport -e keltcp.seq -e keltcp.ack
    -e keltcp.flags.syn -e keltcp.flags.ack -e keltcp.flags.fin -e keltcp.len -e keltcp.payload
    -e _ws.col.Info -e _ws.expert.message)
ws_decode() {
    ws_tshark -r "$1" -T fields -E separator='|' -E occurrence=f "${ws_fields[@]}" "${@:2}"
}

# Fails unless tshark knows the protocol once the dissector is given: a
# tshark that runs no Lua, or none as root, registers nothing. (-G must
# come first on tshark's command line.)
ws_check_loaded() {
    HOME=$ws_home WIRESHARK_CONFIG_DIR=$ws_home/wireshark \
        tshark -G fields -X "lua_script:$ws_dissector" >"$1/fields" 2>"$ws_errors" || true
    grep -qP '^P\tKEL-TCP\tkeltcp$' "$1/fields" ||
        ws_fail "tshark did not register keltcp from $ws_dissector (no Lua, or Lua refused to root?): $(cat "$ws_errors")"
}
