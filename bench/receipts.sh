#!/bin/bash
# What end-to-end receipts cost the gateway: memory and journal bytes per
# undelivered event, and tracking plus receipting against serialising the
# event (same run).  Prints figures; no goal.
# Usage: bench/receipts.sh [events]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j4 --target qvgw_receipts_bench >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); native 64-bit build (Release)"
"$dir"/bin/qvgw_receipts_bench "${1:-100000}" "$PWD/$dir"
