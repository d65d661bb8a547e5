#!/usr/bin/env bash
# ./run refuses, with one clear line and before building or starting
# anything, an --odbc-ini file that does not define "BATCH" with a driver,
# and bad or missing values.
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
# Bad or missing values are refused the same way (exit 2); --help is not.
for args in "--port 99999" "--port x1" "--port" "--listen" "--odbc-ini" "--bogus"; do
  # shellcheck disable=SC2086
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" $args 2>&1)"
  rc=$?
  if [ "$rc" -ne 2 ] || [ -z "$out" ] || [ -e "$work/run" ]; then
    echo "./run $args: exit $rc, said: $out (want exit 2 and a reason, nothing made)"
    status=1
  fi
done
if ! "$1/run" --help | grep -q "BATCH_RUN_DIR"; then
  echo "./run --help does not tell of BATCH_RUN_DIR"
  status=1
fi
exit "$status"
