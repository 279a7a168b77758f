#!/bin/bash
# Fuzz smoke run: builds the libFuzzer harnesses with clang (ASan + UBSan)
# for x86-64 and i386 in build-fuzz/, runs each harness for a bounded time
# (-timeout=1: no input may take a second), then replays the committed
# corpora and regression inputs once.  Fails when any harness reports a
# finding; the input is left in build-fuzz/<arch>/artifacts/.
#
# Usage: fuzz/run.sh [seconds per harness and architecture]   (default 10)
#        QV_FUZZ_HARNESSES="codec stream" fuzz/run.sh 60
# New inputs that the fuzzer found stay in build-fuzz/<arch>/corpus/<name>/;
# add a finding's input to fuzz/regressions/<name>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
jobs=$(nproc)
harnesses=(${QV_FUZZ_HARNESSES:-codec tail csv_line csv_file time names stream retention allow session})
# The gateway's harnesses: x86-64 only, like the gateway.
gw_harnesses=(${QV_FUZZ_GW_HARNESSES:-config http_routes csv_upload gw_texts gw_command gw_history gw_tls gw_occupancy gw_spool gw_receipts})
archs=(x86_64 i386)

for arch in "${archs[@]}"; do
  dir=build-fuzz/$arch
  opts=(-DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$arch" = x86_64 ] && opts+=(-DQV_NATIVE64=ON)
  CC=clang CXX=clang++ cmake -S . -B "$dir" "${opts[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" --target fuzz_all >/dev/null
done

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Options per harness.  The stream harness keeps pictures and transfers
# across inputs, which would make libFuzzer scan for leaks after nearly
# every input; LeakSanitizer still checks at the end of the run.
harness_opts() {
  case $1 in
    time|names) echo -max_len=64 ;;
    retention) echo -max_len=1024 ;;
    csv_file|csv_upload) echo -max_len=8192 ;;
    gw_texts|gw_history) echo -max_len=512 ;;
    gw_tls) echo -max_len=4096 ;;
    gw_spool) echo -max_len=8192 ;;
    stream) echo -max_len=32768 -detect_leaks=0 ;;
    session) echo -max_len=16384 ;;
    *) echo -max_len=4096 ;;
  esac
}

run_one() {   # arch harness seconds
  local arch=$1 h=$2 secs=$3 dir=build-fuzz/$1
  local work=$dir/corpus/$h seeds=fuzz/corpus/$h reg=fuzz/regressions/$h
  mkdir -p "$work" "$dir/artifacts" "$dir/logs"
  local inputs=("$seeds")
  [ -d "$reg" ] && inputs+=("$reg")
  local log=$dir/logs/$h.log
  if ! "$dir/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=1 -rss_limit_mb=2048 \
      $(harness_opts "$h") -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$h-" "$work" "${inputs[@]}" >"$log" 2>&1; then
    # A time-out counts when the input is slow on its own, not when the
    # machine was busy: run the input again, alone, three times.
    local slow
    slow=$(grep -o "Test unit written to [^ ]*timeout-[0-9a-f]*" "$log" | awk '{print $NF}' | tail -1)
    if grep -q 'libFuzzer: timeout' "$log" && [ -n "$slow" ] &&
       "$dir/fuzz/fuzz_$h" -runs=3 -timeout=1 "$slow" >"$log.recheck" 2>&1; then
      echo "note: $arch $h: one input took over 1 s once but not when run again alone ($slow)"
    else
      echo "FINDING: $arch $h (see $log)"; tail -40 "$log"; return 1
    fi
  fi
  if ! "$dir/fuzz/fuzz_$h" -runs=0 -timeout=1 "${inputs[@]}" >"$log.replay" 2>&1; then
    echo "REPLAY FAILED: $arch $h (see $log.replay)"; tail -40 "$log.replay"; return 1
  fi
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  printf '%-7s %-9s %8s runs, corpus %s\n' "$arch" "$h" "$execs" "$(ls "$work" | wc -l)"
}
export -f run_one harness_opts

status=0
pairs=()
for h in "${harnesses[@]}"; do for arch in "${archs[@]}"; do pairs+=("$arch $h"); done; done
for h in "${gw_harnesses[@]}"; do pairs+=("x86_64 $h"); done
# Runs in parallel, at most one per core.
printf '%s\n' "${pairs[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_one $0 $1 '"$secs" || status=1
if [ $status = 0 ]; then echo "fuzz: ${#pairs[@]} harness runs, no finding"; fi
exit $status
