#!/bin/bash
# The gateway's HTTP under clients that try to starve it (native 64-bit,
# Release, in build-bench/): /healthz and /metrics with 500 idle
# connections, 50 slowloris clients and 50 wrong-password logins in flight,
# against the unloaded server of the same run.  Prints PASS or MISS for the
# goal (p99 under 100 ms) and never fails on it.
# Usage: bench/http.sh [requests per figure] [--tls]   (--tls: the same over HTTPS)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DQV_NATIVE64=ON -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j6 --target qvgw_http_bench qvparkd >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); native 64-bit build (Release)"
QVPARKD=$PWD/$dir/bin/qvparkd "$dir"/bin/qvgw_http_bench "$@"
