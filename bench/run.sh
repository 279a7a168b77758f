#!/bin/bash
# Builds the benchmarks and runs them all.  Each result is a ratio against a
# baseline measured in the same run; goals print PASS or MISS and never fail
# the script.
# Usage: bench/run.sh [--m32] [throughput fairness retention latency whitelist connect codec csv decode isolation]
#   default  native 64-bit, Release, in build-bench/
#   --m32    the 32-bit product build (i386, RelWithDebInfo as shipped), in
#            build-bench32/
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --m32 ]; then
  shift
  dir=build-bench32
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
  build="32-bit product build (i386, RelWithDebInfo)"
else
  dir=build-bench
  cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
  build="native 64-bit build (Release)"
fi
cmake --build "$dir" -j8 --target qvbench >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); $build"
"$dir"/bench/qvbench "$@"
