#!/usr/bin/env bash
# The whole test suite: the normal build, the programs' end-to-end test in
# the early-end build, the same suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, a short fuzz run of
# the server's receive path, and a short soak of the two programs.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== tests (RelWithDebInfo) =="
cmake --workflow --preset test
echo "== the programs built with KELTCP_EARLY_END=ON, end to end =="
cmake --workflow --preset early-end
echo "== tests under ASan + UBSan =="
cmake --workflow --preset asan
echo "== tests under ThreadSanitizer =="
cmake --workflow --preset tsan
echo "== fuzzing the receive path (60 s) =="
fuzz/run.sh 60
echo "== a short soak of the two programs (500 messages) =="
scripts/soak.sh 500
echo "== all tests passed =="
