#!/usr/bin/env bash
# ./run --odbc-ini refuses, with one clear line and before building or
# starting anything, a file that does not define "BATCH" with a driver.
#   run_test.sh SOURCE_DIR
set -uo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/batch-runtest-XXXXXX")"
trap 'rm -rf "$work"' EXIT
status=0
printf '\x00\x01garbage\n' > "$work/garbage.ini"
printf '[OTHER]\nDriver = SQLite3\nDatabase = x.db\n' > "$work/no-batch.ini"
printf '[BATCH]\nDatabase = x.db\n[OTHER]\nDriver = SQLite3\n' > "$work/no-driver.ini"
printf '[BATCH]\nDriver =\n' > "$work/empty-driver.ini"
for case in "missing.ini:no such readable file" "garbage.ini:defines no [BATCH]" \
            "no-batch.ini:defines no [BATCH]" "no-driver.ini:names no Driver" \
            "empty-driver.ini:names no Driver"; do
  file="$work/${case%%:*}"
  want="${case#*:}"
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" --odbc-ini "$file" --port 1 2>&1)"
  rc=$?
  if [ "$rc" -ne 1 ] || [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ] || [[ "$out" != *"$want"* ]]; then
    echo "${case%%:*}: exit $rc, said: $out (want one line with \"$want\")"
    status=1
  fi
  if [ -e "$work/run" ]; then
    echo "${case%%:*}: the run folder was made"
    status=1
  fi
done
exit "$status"
