#!/usr/bin/env bash
# Builds the dispatcher's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it, in one process, for the given
# time on a fresh copy of the seed corpus fuzz/corpus/. Exits non-zero on
# any crash, hang, leak, sanitizer report or failed check of the target;
# the input that caused it is left in <build dir>/artifacts/.
#
# Usage: fuzz/run.sh [seconds]          (default 60)
#   FUZZ_BUILD_DIR   build directory    (default <repo>/build-fuzz)
#   FUZZ_JOBS        build parallelism  (default 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
case $seconds in '' | *[!0-9]*)
    echo "fuzz/run.sh: seconds must be a whole number, not '$seconds'" >&2
    exit 2
    ;;
esac

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELTCP_BUILD_FUZZ=ON -DKELTCP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target dispatch_fuzz -j "${FUZZ_JOBS:-4}"

corpus=$build/corpus-work
artifacts=$build/artifacts
rm -rf "$corpus" "$artifacts"
mkdir -p "$corpus" "$artifacts"
cp "$root"/fuzz/corpus/* "$corpus"/

# The target opens the client-mode UDP endpoint (port 13488), which fails
# while another socket holds that port. In a network namespace of its own
# it finds the port free and keeps it free for anything else running on
# the machine; nothing it sends leaves anyway (loss rate 100).
isolate=()
if unshare -n true 2>/dev/null; then
    isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
    isolate=(unshare -rn)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
"${isolate[@]}" "$build/fuzz/dispatch_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" || status=$?

found=$(find "$artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz/run.sh: FAILED (exit status $status, $found input(s) in $artifacts)" >&2
    exit $((status != 0 ? status : 1))
fi
echo "fuzz/run.sh: no finding in $seconds s ($(find "$corpus" -type f | wc -l) inputs in the corpus)"
