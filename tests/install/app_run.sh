# Running an example application with a simulated camera, sourced by the
# install tests; the caller defines fail() and sets QVCAMSIM.
app_pid=
# Starts "$@" with a free port put in place of PORT; sets port and app_pid.
start_app() { # OUTPUT COMMAND...
  local out=$1 try attempt; shift
  port=
  for attempt in 1 2 3 4 5 6 7 8; do
    try=$((20000 + RANDOM % 40000))
    "${@/#PORT/$try}" >"$out" 2>&1 &
    app_pid=$!
    for _ in $(seq 50); do
      grep -q "listening on port $try" "$out" && { port=$try; return 0; }
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=
  done
  cat "$out"; fail "$1 did not start"
}
stop_app() { kill -TERM "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=; }
camera() { # OUTPUT WHAT: one simulated camera ($QVCAMSIM) on its own address
  "$QVCAMSIM" --port "$port" --cameras 1 --first-ip "127.0.$((RANDOM % 200 + 20)).2" \
    --duration 2 --rate 3 --state-every 0 --time-every 0 --progress-every 0 >"$1" 2>&1 \
    || { cat "$1"; fail "qvcamsim with $2"; }
}
value() { sed -n "/^\[.*summary\]$/,/^\[end\]$/s/^$2=//p" "$1" | head -n 1; }
positive() { [ -n "$2" ] && [ "$2" -gt 0 ] || fail "$1: '$2', expected more than 0"; }
