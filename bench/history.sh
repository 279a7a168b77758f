#!/bin/bash
# The event history's search on a generated file of 1 million events (kept
# in build-bench/ for the next run) and its commit cost; the goal prints
# PASS or MISS and never fails the script.  Then the plate latency through
# the gateway with the history off and on.
# Usage: bench/history.sh [events]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j6 --target qvgw_history_bench qvgw_bench qvparkd >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); native 64-bit build (Release), SQLite $(sqlite3 --version | cut -d' ' -f1)"
"$dir"/bin/qvgw_history_bench "${1:-1000000}" "$PWD/$dir"
QVPARKD=$PWD/$dir/bin/qvparkd "$dir"/bin/qvgw_bench history
