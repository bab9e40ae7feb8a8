#!/usr/bin/env bash
# The whole test suite: the normal build, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzz run of
# the server's receive path.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== tests (RelWithDebInfo) =="
cmake --workflow --preset test
echo "== tests under ASan + UBSan =="
cmake --workflow --preset asan
if [ -x fuzz/run.sh ]; then
    echo "== fuzzing the receive path (60 s) =="
    fuzz/run.sh 60
fi
echo "== all tests passed =="
