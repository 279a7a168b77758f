#!/bin/bash
# What HTTPS adds to the gateway's HTTP (native 64-bit, Release, in
# build-bench/): a request on a new connection in HTTPS against plain HTTP,
# and the first start (certificate made) against later ones (reused).
# Usage: bench/https.sh [requests per figure]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j6 --target qvgw_https_bench qvparkd >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); native 64-bit build (Release)"
QVPARKD=$PWD/$dir/bin/qvparkd "$dir"/bin/qvgw_https_bench "$@"
