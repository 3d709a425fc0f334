#!/usr/bin/env bash
# Sets up (packages, build) and runs every C++ and Python test through ctest.
#   ORVANE_SANITIZE=1 scripts/run_tests.sh   runs them under ASan/UBSan (build-asan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ "${ORVANE_SANITIZE:-0}" = 1 ]; then
  build=$root/build-asan
  export ASAN_OPTIONS=detect_leaks=0
fi
"$root/scripts/setup.sh" "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
