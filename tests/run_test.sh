#!/usr/bin/env bash
# ./run refuses, with one clear line and before building or starting
# anything, an --odbc-ini file that does not define "BATCH" with a driver,
# and bad or missing values; it reads the file as unixODBC does; --empty
# has a database of its own.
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
# The file as unixODBC reads it: names in any case, spaces around names and
# values, comments, the first [BATCH] and its first Driver. Each case is
# also put to unixODBC itself (odbcinst), which must agree.
mkdir "$work/sys"
: > "$work/sys/odbc.ini"
: > "$work/sys/odbcinst.ini"
printf '[batch]\ndriver = SQLite3\n' > "$work/lower.ini"
printf '# made by hand\n[other]\nDriver = PostgreSQL\n\n  [ Batch ] ; the site\n  DRIVER\t=  SQLite3 \r\n' > "$work/spaced.ini"
printf '[BATCH]\n; Driver = PostgreSQL\nDatabase = x.db\nDriver = SQLite3\nDriver = PostgreSQL\n[batch]\nDriver = other\n' > "$work/first.ini"
printf 'Driver = SQLite3\n[BATCH]\nDriver = SQLite3\n' > "$work/before-section.ini"
printf '  [BATCH]\nDriver = SQLite3\n' > "$work/indented-first.ini"
for case in "lower.ini:SQLite3" "spaced.ini:SQLite3" "first.ini:SQLite3" \
            "before-section.ini:" "indented-first.ini:"; do
  file="$work/${case%%:*}"
  want="${case#*:}"
  got="$("$1/scripts/odbc-ini-driver" "$file" 2>&1)"
  unixodbc="$(ODBCSYSINI="$work/sys" ODBCINI="$file" odbcinst -q -s -n BATCH 2>/dev/null |
    grep -i -m1 '^driver=' | cut -d= -f2-)"
  if [ "$got" != "$want" ] || [ "$unixodbc" != "$want" ]; then
    echo "${case%%:*}: read Driver \"$got\", unixODBC \"$unixodbc\", want \"$want\""
    status=1
  fi
done
# ./run takes such a file: it goes on to the next check, the port's.
for name in lower.ini spaced.ini; do
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" --odbc-ini "$work/$name" --port 99999 2>&1)"
  rc=$?
  if [ "$rc" -ne 2 ] || [[ "$out" != *"not a port"* ]] || [ -e "$work/run" ]; then
    echo "./run --odbc-ini $name: exit $rc, said: $out (want the file taken, the port refused)"
    status=1
  fi
done
for name in before-section.ini indented-first.ini; do
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" --odbc-ini "$work/$name" --port 99999 2>&1)"
  if [[ "$out" != *"defines no [BATCH]"* ]]; then
    echo "./run --odbc-ini $name: said: $out (want it refused as unixODBC reads nothing of it)"
    status=1
  fi
done

# --empty: a database of its own with the schema and no member; the
# sample's database beside it keeps its members, and each run's odbc.ini
# names the one asked for.
"$1/scripts/sqlite-source" "$work" 2>/dev/null
"$1/scripts/sqlite-source" "$work" empty 2>/dev/null
if [ "$(sqlite3 "$work/empty.db" 'SELECT count(*) FROM batch1')" != 0 ] ||
   ! grep -q "^Database = $work/empty.db\$" "$work/odbc.ini"; then
  echo "sqlite-source empty: not an empty database of its own"
  status=1
fi
"$1/scripts/sqlite-source" "$work" 2>/dev/null
if [ "$(sqlite3 "$work/batch.db" 'SELECT count(*) FROM batch1')" != 240 ] ||
   ! grep -q "^Database = $work/batch.db\$" "$work/odbc.ini"; then
  echo "sqlite-source after empty: the sample's database is not the one named"
  status=1
fi
rm -f "$work"/*.db* "$work/odbc.ini"

# Bad or missing values are refused the same way (exit 2); --help is not.
for args in "--port 99999" "--port x1" "--port" "--listen" "--odbc-ini" "--bogus" \
            "--empty --odbc-ini $work/lower.ini"; do
  # shellcheck disable=SC2086
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" $args 2>&1)"
  rc=$?
  if [ "$rc" -ne 2 ] || [ -z "$out" ] || [ -e "$work/run" ]; then
    echo "./run $args: exit $rc, said: $out (want exit 2 and a reason, nothing made)"
    status=1
  fi
done
if ! "$1/run" --help | grep -q "BATCH_RUN_DIR" || ! "$1/run" --help | grep -q -- "--empty"; then
  echo "./run --help does not tell of BATCH_RUN_DIR and --empty"
  status=1
fi
exit "$status"
