#!/bin/bash
# The example application against the camera simulator, as the demo runs
# them but shorter: two lanes for three seconds, then a clean stop with
# SIGTERM.  Checks the two summaries against each other and the pictures on
# disk.
#
# Usage: app_smoke.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
tmp=$(mktemp -d /tmp/qvappsmoke.XXXXXX)
app_pid=
cleanup() { [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- parking_app"; cat "$tmp/app.out" || true
         echo "--- qvcamsim"; cat "$tmp/sim.out" || true; exit 1; }

# Whole outputs to files first: grep -q stopping early would kill the writer.
"$bin/parking_app" --help >"$tmp/help" || fail "parking_app --help"
grep -q '^usage: parking_app' "$tmp/help" || fail "parking_app --help text"
rc=0; "$bin/parking_app" 2>/dev/null || rc=$?
[ "$rc" = 2 ] || fail "parking_app without arguments gave $rc, not 2"
"$bin/qvcamsim" --help >"$tmp/help" || fail "qvcamsim --help"
grep -q '^usage: qvcamsim' "$tmp/help" || fail "qvcamsim --help text"
rc=0; "$bin/qvcamsim" --cameras 2 2>/dev/null || rc=$?
[ "$rc" = 2 ] || fail "qvcamsim without --port gave $rc, not 2"

mkdir -p "$tmp/pictures" "$tmp/log"
# Retention is on by default: an old picture of the library's naming goes,
# a file of someone else's stays.
old_day="$tmp/pictures/CaptureImage/2020-01-01/127.0.0.9/08"
mkdir -p "$old_day"
echo old >"$old_day/20200101080000_127.0.0.9_090(A1).jpg"
echo mine >"$old_day/notes.txt"
touch -d '400 days ago' "$old_day/20200101080000_127.0.0.9_090(A1).jpg" "$old_day/notes.txt"
port=
for attempt in 1 2 3 4 5 6 7 8; do
  try=$((20000 + RANDOM % 40000))
  "$bin/parking_app" --pictures "$tmp/pictures" --log "$tmp/log" --work "$tmp/work" \
    "$try" "$src/examples/whitelist.csv" >"$tmp/app.out" 2>&1 &
  app_pid=$!
  for _ in $(seq 50); do
    grep -q "listening on port $try" "$tmp/app.out" && { port=$try; break; }
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=
done
[ -n "$port" ] || fail "parking_app did not start"

# Lanes on addresses of their own, so that parallel tests do not collide.
first=127.0.$((RANDOM % 200 + 20)).2
"$bin/qvcamsim" --port "$port" --cameras 2 --first-ip "$first" --duration 3 --rate 2 \
  --loss 0.1 --state-every 1 --time-every 1 >"$tmp/sim.out" 2>&1 || fail "qvcamsim failed"
kill -TERM "$app_pid"
rc=0; wait "$app_pid" || rc=$?
app_pid=
[ "$rc" = 0 ] || fail "parking_app stopped with $rc"

value() { sed -n "/^\[.*summary\]$/,/^\[end\]$/s/^$2=//p" "$1" | head -n 1; }
a() { value "$tmp/app.out" "$1"; }
s() { value "$tmp/sim.out" "$1"; }
expect() { [ "$2" = "$3" ] || fail "$1: $2, expected $3"; }
positive() { [ -n "$2" ] && [ "$2" -gt 0 ] || fail "$1: '$2', expected more than 0"; }

expect "cameras seen by the application" "$(a cameras)" 2
expect "lanes online" "$(s online)" 2
positive "plates" "$(a plates)"
expect "plates delivered by the cameras" "$(s plates_delivered)" "$(a plates)"
expect "plates sent" "$(s plates_sent)" "$(s plates_delivered)"
positive "registered plates" "$(a registered)"
positive "unregistered plates" "$(a unregistered)"
expect "gates opened for registered plates" "$(a gates_opened)" "$(a registered)"
expect "gate commands received" "$(s gate_open)" "$(a gates_opened)"
expect "LED commands received" "$(s led)" "$(a plates)"
expect "announcements received" "$(s voice)" "$(a announced)"
positive "lost pieces re-sent" "$(s pieces_resent)"
expect "every lost piece re-sent" "$(s pieces_resent)" "$(s pieces_lost)"
expect "pictures saved" "$(a pictures_saved)" "$(a plates)"
expect "white lists imported" "$(a imports_done)" 2
expect "white lists verified by the cameras" "$(s whitelists_verified)" 2
expect "white lists refused or broken" "$(s whitelists_bad)" 0
positive "state reports" "$(a state_reports)"
positive "time answers checked" "$(s time_ok)"
expect "time answers wrong" "$(s time_bad)" 0
positive "gate latencies" "$(s latency_count)"

# The picture files: JPEG data, in the camera's hour directory.
while IFS= read -r path; do
  case $path in "$tmp/pictures/CaptureImage/"*) ;; *) fail "picture outside the tree: $path" ;; esac
  [ "$(head -c 3 "$path" | od -An -tx1 | tr -d ' \n')" = ffd8ff ] || fail "not a JPEG: $path"
done < <(sed -n 's/^picture=//p' "$tmp/app.out")
# The white list the cameras checked is the TXT file the application sent.
md5=$(md5sum <"$tmp/work/whitelist.txt" | cut -d' ' -f1)
[ "$(grep -c "^whitelist=.* verified=1 md5=$md5\$" "$tmp/sim.out")" = 2 ] || fail "white-list digest"
grep -q 'ZiDeziDaviri_' <(ls "$tmp/log") || fail "no log file"
[ ! -e "$old_day/20200101080000_127.0.0.9_090(A1).jpg" ] || fail "old picture kept (retention)"
[ -e "$old_day/notes.txt" ] || fail "retention removed a file that is not the library's"
echo "application smoke test passed: $(a plates) plates, $(a gates_opened) gates"
