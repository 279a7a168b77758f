#!/bin/bash
# The site gateway's benchmarks (native 64-bit, Release, in build-bench/):
# latency, throughput and spool write cost, each against a baseline of the
# same run; goals print PASS or MISS and never fail the script.
# Usage: bench/gateway.sh [latency throughput spool spoolrate commands history occupancy sustained overload]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j8 --target qvgw_bench qvgw_spool_bench qvparkd >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); native 64-bit build (Release), mosquitto $(mosquitto -h 2>/dev/null | sed -n 's/^mosquitto version //p')"
# spoolrate: the spool's own program (plates/s and disk per byte of data).
rest=()
for m in "$@"; do [ "$m" = spoolrate ] || rest+=("$m"); done
if [ $# = 0 ] || [ ${#rest[@]} != $# ]; then "$dir"/bin/qvgw_spool_bench; fi
if [ $# = 0 ] || [ ${#rest[@]} != 0 ]; then QVPARKD=$PWD/$dir/bin/qvparkd "$dir"/bin/qvgw_bench "${rest[@]}"; fi
