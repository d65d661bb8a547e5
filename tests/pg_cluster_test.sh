#!/usr/bin/env bash
# scripts/pg-cluster never leaves a postmaster behind: not when started
# twice on one state file, not when a start is interrupted.
#   pg_cluster_test.sh SOURCE_DIR
set -euo pipefail
cluster="$1/scripts/pg-cluster"
work="$(mktemp -d "${TMPDIR:-/tmp}/batch-pgtest-XXXXXX")"
state="$work/state"
trap '"$cluster" stop "$state"; rm -rf "$work"' EXIT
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
