#!/bin/bash
# Builds the benchmarks (native 64-bit, Release, in build-bench/) and runs
# them all.  Each result is a ratio against a baseline measured in the same
# run; goals print PASS or MISS and never fail the script.
# Usage: bench/run.sh [throughput latency whitelist connect codec csv]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target qvbench >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
build-bench/bench/qvbench "$@"
