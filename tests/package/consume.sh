#!/usr/bin/env bash
# The library as another program uses it. Three steps, each a test of its own:
#
#   consume.sh <env file> build
#       installs the suite's build into a fresh prefix, checks the installed
#       tree, and builds the consumer of consumer/ three ways: with
#       find_package against the prefix, with pkg-config against the prefix,
#       and with add_subdirectory of the source tree, and the installed
#       example pair from the prefix alone;
#   consume.sh <env file> clean
#       removes this run's stage folder;
#   consume.sh <env file> run <find_package|pkg-config|add_subdirectory|examples>
#       runs that way's consumer server and client (or the example
#       receiver and sender), which exchange a few messages over the
#       protocol's UDP ports, with bounded waits, and ends the server by
#       pid once the client has ended.
#
# The env file (written by CMake) gives the source and build trees, the
# stage folder, the compiler, its flags and the suite's build settings.
set -euo pipefail
pair_name=package
# shellcheck source=scripts/pair-common.sh
source "$(dirname "$0")/../../scripts/pair-common.sh"
# shellcheck source=/dev/null
source "$1"
step=$2

# Each run of the suite builds in a folder of its own, named after the
# ctest process that runs the steps (their parent), so that two runs in one
# checkout do not remove or overwrite each other's consumers.
stage=$stage/run-$PPID
prefix=$stage/prefix
consumer_src=$source_dir/tests/package/consumer
messages=5
settings="level=$keltcp_version debug=$keltcp_debug timeout=$keltcp_timeout loss=$keltcp_loss_rate"

check() { "$@" || pair_fail "check failed: $*"; }

# configure <build dir> <cmake arguments...>: the consumer's build with
# the suite's compiler and flags.
configure() {
    local dir=$1
    shift
    cmake -S "$consumer_src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
        -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$exe_linker_flags" "$@"
}

build_step() {
    rm -rf "$stage"
    mkdir -p "$stage"
    cmake --install "$build_dir" --prefix "$prefix" >"$stage/install.log"

    # The installed tree: the headers in a folder of their own, nothing of
    # the source tree's layout at the top of include/.
    local f
    for f in "$libdir/libkeltcp.a" bin/keltcp-client bin/keltcp-server include/keltcp/keltcp.h \
        include/keltcp/api/keltcp_core.h "$libdir/cmake/keltcp/keltcpConfig.cmake" \
        "$libdir/cmake/keltcp/keltcpConfigVersion.cmake" "$libdir/pkgconfig/keltcp.pc" \
        share/doc/keltcp/examples/CMakeLists.txt share/keltcp/wireshark/keltcp.lua; do
        [ -f "$prefix/$f" ] || pair_fail "not installed: $f"
    done
    [ ! -e "$prefix/include/keltcp.h" ] && [ ! -e "$prefix/include/api" ] ||
        pair_fail "headers installed outside include/keltcp/"

    # find_package: the installed target and settings; the package of
    # another major version is refused.
    configure "$stage/find_package" -DCMAKE_PREFIX_PATH="$prefix" >"$stage/find_package.log"
    cmake --build "$stage/find_package" -j 4 >>"$stage/find_package.log"
    # Built from the installed headers alone.
    if grep -qF -e "$source_dir/include" -e "$build_dir/include" "$stage/find_package/compile_commands.json"; then
        pair_fail "the find_package consumer used headers of the source or build tree"
    fi
    # Another major version is refused, a higher or a lower one; the same
    # major is accepted.
    local wanted
    for wanted in 2.0 0.5; do
        if configure "$stage/find_package_$wanted" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_KELTCP_VERSION="$wanted" \
            >"$stage/find_package_$wanted.log" 2>&1; then
            pair_fail "find_package(keltcp $wanted) accepted version 1.0"
        fi
        grep -q 'version: 1\.0' "$stage/find_package_$wanted.log" ||
            pair_fail "find_package(keltcp $wanted) failed, not for its version"
    done
    configure "$stage/find_package_1.0" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_KELTCP_VERSION=1 \
        >"$stage/find_package_1.0.log" 2>&1 || pair_fail "find_package(keltcp 1) refused version 1.0"

    # The installed example pair, built from the installed tree alone.
    cmake -S "$prefix/share/doc/keltcp/examples" -B "$stage/examples" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$exe_linker_flags" \
        -DCMAKE_PREFIX_PATH="$prefix" >"$stage/examples.log"
    cmake --build "$stage/examples" -j 4 >>"$stage/examples.log"

    # pkg-config: only the installed keltcp.pc is visible.
    export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
    [ "$(pkg-config --modversion keltcp)" = 1.0 ] || pair_fail "keltcp.pc gives version $(pkg-config --modversion keltcp)"
    local pc_settings
    pc_settings="level=$(pkg-config --variable=keltcp_version keltcp) debug=$(pkg-config --variable=keltcp_debug keltcp)"
    pc_settings+=" timeout=$(pkg-config --variable=keltcp_timeout keltcp) loss=$(pkg-config --variable=keltcp_loss_rate keltcp)"
    [ "$pc_settings" = "$settings" ] || pair_fail "keltcp.pc variables '$pc_settings', the build has '$settings'"
    local cflags libs program
    cflags=$(pkg-config --cflags keltcp)
    libs=$(pkg-config --libs keltcp)
    [[ " $cflags " == *" -pthread "* && " $libs " == *" -pthread "* ]] || pair_fail "no -pthread in '$cflags' / '$libs'"
    mkdir -p "$stage/pkg-config"
    for program in consumer_client consumer_server; do
        # shellcheck disable=SC2086 # the flags are lists of words
        "$cxx" -std=c++20 $cxx_flags $cxx_config_flags -Wall -Wextra -Wpedantic -Werror $cflags \
            -DCONSUMER_LEVEL="$(pkg-config --variable=keltcp_version keltcp)" \
            -DCONSUMER_DEBUG="$(pkg-config --variable=keltcp_debug keltcp)" \
            -DCONSUMER_TIMEOUT="$(pkg-config --variable=keltcp_timeout keltcp)" \
            -DCONSUMER_LOSS_RATE="$(pkg-config --variable=keltcp_loss_rate keltcp)" \
            "$consumer_src/$program.cpp" -o "$stage/pkg-config/$program" $exe_linker_flags $libs
    done

    # add_subdirectory: the library built again from its source tree, with
    # the suite's settings.
    configure "$stage/add_subdirectory" -DKELTCP_SOURCE_DIR="$source_dir" -DKELTCP_VERSION="$keltcp_version" \
        -DKELTCP_DEBUG="$keltcp_debug" -DKELTCP_TIMEOUT="$keltcp_timeout" -DKELTCP_LOSS_RATE="$keltcp_loss_rate" \
        >"$stage/add_subdirectory.log"
    cmake --build "$stage/add_subdirectory" --target consumer_client consumer_server -j 4 \
        >>"$stage/add_subdirectory.log"
    pair_log "installed into $prefix and built the consumer three ways"
}

# The installed example pair: the receiver prints each message that the
# sender sends.
examples_step() {
    local bin=$stage/examples
    work=$(mktemp -d "${TMPDIR:-/tmp}/keltcp-examples.XXXXXX")
    trap 'pair_cleanup; rm -rf "$work"' EXIT
    pair_start "$bin/receiver" >"$work/receiver.trace" 2>"$work/receiver.out" </dev/null
    local receiver=$pair_started
    pair_start "$bin/sender" un deux trois >"$work/sender.trace" 2>"$work/sender.out" </dev/null
    local sender=$pair_started
    pair_wait_exit "$sender" 60 || pair_fail "the sender did not end within 60 s"
    [ "$pair_status" = 0 ] || pair_fail "the sender ended with status $pair_status: $(tail -5 "$work/sender.trace")"
    pair_wait_line "$work/receiver.out" "^receiver: trois " 30 "$receiver" ||
        pair_fail "the receiver did not print the last message: $(cat "$work/receiver.out")"
    pair_stop "$receiver" TERM 10 || pair_fail "the receiver had to be killed"
    local want="receiver: un (3 bytes)
receiver: deux (5 bytes)
receiver: trois (6 bytes)"
    [ "$(cat "$work/receiver.out")" = "$want" ] || pair_fail "the receiver printed:
$(cat "$work/receiver.out")"
    [ "$(cat "$work/sender.out")" = "${want//receiver/sender}" ] || pair_fail "the sender printed:
$(cat "$work/sender.out")"
    pair_log "examples: 3 messages exchanged"
}

run_step() {
    local way=$1 bin
    case $way in
    examples)
        examples_step
        return
        ;;
    find_package | pkg-config | add_subdirectory) bin=$stage/$way ;;
    *) pair_fail "no such way: $way" ;;
    esac
    work=$(mktemp -d "${TMPDIR:-/tmp}/keltcp-consumer.XXXXXX")
    trap 'pair_cleanup; rm -rf "$work"' EXIT

    pair_start "$bin/consumer_server" >"$work/server.out" 2>&1 </dev/null
    local server=$pair_started
    pair_start "$bin/consumer_client" "$messages" >"$work/client.out" 2>&1 </dev/null
    local client=$pair_started
    # The first eight messages of a connection always arrive, whatever the
    # emulator drops; generous bounds for a loaded machine.
    pair_wait_exit "$client" 60 || pair_fail "the client did not end within 60 s"
    [ "$pair_status" = 0 ] || pair_fail "the client ended with status $pair_status: $(tail -5 "$work/client.out")"
    # The client ends once every message is acknowledged; the server
    # prints each just after acknowledging it.
    pair_wait_line "$work/server.out" "^got: message $messages " 30 "$server" ||
        pair_fail "the server did not print message $messages: $(tail -5 "$work/server.out")"
    pair_stop "$server" TERM 10 || pair_fail "the server had to be killed"

    local want got
    want=$(for i in $(seq "$messages"); do echo "got: message $i ($((${#i} + 9)) bytes)"; done)
    got=$(grep -a '^got: ' "$work/server.out" || true)
    [ "$got" = "$want" ] || pair_fail "the server printed:
$got
instead of:
$want"
    check grep -qxF "settings: $settings" "$work/server.out"
    check grep -qxF "library loss_rate: $keltcp_loss_rate" "$work/server.out"
    pair_log "$way: $messages messages exchanged; $settings"
}

case $step in
build) build_step ;;
clean) rm -rf "$stage" ;;
run) run_step "$3" ;;
*) pair_fail "usage: consume.sh <env file> build | clean | run <way>" ;;
esac
