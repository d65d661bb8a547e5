#!/usr/bin/env bash
# scripts/pg-cluster never leaves a postmaster behind: not when started
# twice on one state file, not when a start is interrupted; a port taken
# between its pick and the server's start costs another pick, not the start.
#   pg_cluster_test.sh SOURCE_DIR
set -euo pipefail
cluster="$1/scripts/pg-cluster"
work="$(mktemp -d "${TMPDIR:-/tmp}/batch-pgtest-XXXXXX")"
state="$work/state"
holder=""
trap '"$cluster" stop "$state"; [ -z "$holder" ] || kill "$holder"; rm -rf "$work"' EXIT
status=0
running() { pgrep -f -- "-D $1/data" >/dev/null; }

"$cluster" start "$state" 2>/dev/null
first="$(sed -n 's/^PG_DIR=//p' "$state")"
"$cluster" start "$state" 2>/dev/null
second="$(sed -n 's/^PG_DIR=//p' "$state")"
if running "$first" || [ -d "$first" ]; then
  echo "a second start left the first cluster in $first"; status=1
fi
"$cluster" stop "$state"
if running "$second" || [ -e "$state" ]; then
  echo "stop left the cluster in $second"; status=1
fi

# The first port tried is held by another process.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(600)' > "$work/held" &
holder=$!
for _ in $(seq 100); do [ -s "$work/held" ] && break; sleep 0.1; done
held="$(cat "$work/held")"
if ! PG_CLUSTER_PORT="$held" "$cluster" start "$state" 2>"$work/start.err"; then
  echo "a start whose first port was taken failed:"; cat "$work/start.err"; status=1
else
  # shellcheck disable=SC1090
  . "$state"
  if [ "$PG_PORT" = "$held" ] || ! grep -q "port $held was taken" "$work/start.err" ||
     ! "$PG_BIN/psql" -qAt -h 127.0.0.1 -p "$PG_PORT" -U batch -d postgres -c 'SELECT 1' >/dev/null; then
    echo "a start whose first port ($held) was taken: not serving on another ($PG_PORT)"; status=1
  fi
fi
"$cluster" stop "$state"

# Interrupted at some point of its start, then stopped as ./test's trap does.
for delay in 0.3 0.8 1.5; do
  "$cluster" start "$state" 2>/dev/null &
  starter=$!
  sleep "$delay"
  kill -TERM "$starter" 2>/dev/null || true
  wait "$starter" 2>/dev/null || true
  dir="$(sed -n 's/^PG_DIR=//p' "$state" 2>/dev/null || true)"
  "$cluster" stop "$state"
  sleep 0.2
  for left in "$work"/../batch-pg-*; do
    if [ -n "$dir" ] && [ "$left" -ef "$dir" ]; then
      echo "an interrupted start ($delay s) left $dir"; status=1
    fi
  done
  if [ -n "$dir" ] && running "$dir"; then
    echo "an interrupted start ($delay s) left a postmaster in $dir"; status=1
  fi
done
exit "$status"
