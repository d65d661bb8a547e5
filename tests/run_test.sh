#!/usr/bin/env bash
# ./run refuses, with one clear line and before building or starting
# anything, an --odbc-ini file that does not define "BATCH" with a driver,
# and bad or missing values; it reads the file as unixODBC does; --empty
# has a database of its own. Two sites from one run folder, the sample and
# --empty, started at once and written to at once, each keep their writes
# and archive pages to themselves; a busy port is named with --port; the
# names of --server-name are answered, others get 421.
#   run_test.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR: a built tree to run)
set -uo pipefail
work="$(mktemp -d "${TMPDIR:-/tmp}/batch-runtest-XXXXXX")"
sites=()
trap 'for p in "${sites[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p"; done; rm -rf "$work"' EXIT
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
# sample's database beside it keeps its members, and each one's data-source
# file names it.
"$1/scripts/sqlite-source" "$work" batch "$work/batch.ini" 2>/dev/null
"$1/scripts/sqlite-source" "$work" empty "$work/empty.ini" 2>/dev/null
if [ "$(sqlite3 "$work/empty.db" 'SELECT count(*) FROM batch1')" != 0 ] ||
   ! grep -q "^Database = $work/empty.db\$" "$work/empty.ini"; then
  echo "sqlite-source empty: not an empty database of its own"
  status=1
fi
if [ "$(sqlite3 "$work/batch.db" 'SELECT count(*) FROM batch1')" != 240 ] ||
   ! grep -q "^Database = $work/batch.db\$" "$work/batch.ini"; then
  echo "sqlite-source beside empty: the sample's database is not the one named"
  status=1
fi
rm -f "$work"/*.db* "$work"/*.ini
# Eight runs making the sample's database at once end on one whole one.
for _ in $(seq 8); do "$1/scripts/sqlite-source" "$work" batch "$work/batch.ini" 2>/dev/null & done
wait
if [ "$(sqlite3 "$work/batch.db" 'SELECT count(*) FROM batch1' 2>&1)" != 240 ] ||
   [ "$(find "$work" -maxdepth 1 -name '*.new' | wc -l)" != 0 ]; then
  echo "sqlite-source eight at once: not one whole sample database"
  status=1
fi
rm -f "$work"/*.db* "$work"/*.ini

# Bad or missing values are refused the same way (exit 2); --help is not.
for args in "--port 99999" "--port x1" "--port" "--listen" "--server-name" "--odbc-ini" "--bogus" \
            "--empty --odbc-ini $work/lower.ini"; do
  # shellcheck disable=SC2086
  out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" $args 2>&1)"
  rc=$?
  if [ "$rc" -ne 2 ] || [ -z "$out" ] || [ -e "$work/run" ]; then
    echo "./run $args: exit $rc, said: $out (want exit 2 and a reason, nothing made)"
    status=1
  fi
done
out="$(BATCH_RUN_DIR="$work/run" timeout 20 "$1/run" --port 8080 --bogus 2>&1)"
if [[ "$out" != *"--bogus"* ]]; then
  echo "./run --bogus: said: $out (want the option named)"
  status=1
fi
if ! "$1/run" --help | grep -q "BATCH_RUN_DIR" || ! "$1/run" --help | grep -q -- "--empty"; then
  echo "./run --help does not tell of BATCH_RUN_DIR and --empty"
  status=1
fi

# Two sites from one run folder started at once, the sample and --empty,
# each on a free port, and a third on a data source of its own.
two="$work/two"
start_site() {  # NAME ARGS...: ./run in the background, its messages in $work/NAME.err
  local name="$1"
  shift
  BATCH_RUN_DIR="$two" BATCH_RUN_BUILD="$build" "$src/run" "$@" >/dev/null 2>"$work/$name.err" &
  sites+=($!)
}
address_of() {  # NAME PID: the address that ./run printed, once it has
  for _ in $(seq 600); do
    sed -n 's|^the site: \(http://[^ ]*/\) .*|\1|p' "$work/$1.err" | grep . && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "./run ($1) did not start:" >&2
  cat "$work/$1.err" >&2
  return 1
}
src="$1"
build="$2"
mkdir -p "$work/own"
"$src/scripts/sqlite-source" "$work/own" batch "$work/own.ini" 2>/dev/null
start_site sample --port 0
start_site empty --empty --port 0
start_site own --odbc-ini "$work/own.ini" --port 0 --server-name members.example \
  --server-name other.example
sample="$(address_of sample "${sites[0]}")" || exit 1
empty="$(address_of empty "${sites[1]}")" || exit 1
own="$(address_of own "${sites[2]}")" || exit 1
# --server-name goes on to the host: each name given is answered, another
# gets 421 (on every site, a loopback name is answered as ever).
for case in "$own members.example 200" "$own Other.Example 200" "$own elsewhere.example 421" \
            "$sample members.example 421" "$sample localhost 200"; do
  read -r address host want <<<"$case"
  got="$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "$address")"
  if [ "$got" != "$want" ]; then
    echo "Host: $host at $address: $got (want $want)"
    status=1
  fi
done
for want in "sample:its database: $two/batch.db (\"BATCH\" as $two/batch.ini defines it)" \
            "empty:its database: $two/empty.db (\"BATCH\" as $two/empty.ini defines it)" \
            "own:its database: \"BATCH\" as $(realpath "$work/own.ini") defines it"; do
  if ! grep -qxF "${want#*:}" "$work/${want%%:*}.err"; then
    echo "./run (${want%%:*}) does not say \"${want#*:}\":"
    cat "$work/${want%%:*}.err"
    status=1
  fi
done

# A second site on the sample's port and database fails on the port alone,
# names it and --port, and leaves the running site as it was.
port="${sample##*:}"
port="${port%/}"
out="$(BATCH_RUN_DIR="$two" BATCH_RUN_BUILD="$build" timeout 60 "$src/run" --port "$port" 2>&1)"
rc=$?
if [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ] || [[ "$out" != *"port $port on 127.0.0.1 is taken"*"--port"* ]]; then
  echo "./run on a busy port: exit $rc, said: $out (want port $port named as taken, and --port)"
  status=1
fi
if [ "$(find "$two" -maxdepth 1 -name 'hostd-*.err' | wc -l)" -ne 3 ]; then
  echo "the run on a busy port left its host's messages behind:" "$two"/hostd-*.err
  status=1
fi

# A hundred inserts into each site at once, sixteen at a time per site;
# then each search's archive page. Prints how many replies were not the
# confirmation, and the archive page.
load() {  # ADDRESS NAME
  python3 - "$1" "$2" <<'PY'
import concurrent.futures, sys, time, urllib.error, urllib.parse, urllib.request
address, name = sys.argv[1:]
def call(target, form=None):
    data = urllib.parse.urlencode(form).encode() if form else None
    with urllib.request.urlopen(address + target, data, timeout=60) as reply:
        return reply.status, reply.read().decode()
fields = ["code", "fname", "mname", "lname", "byear", "bmonth", "btime", "address", "city",
          "pin", "phoner", "phoneo", "email", "project"]
def insert(i):
    # The form's fourteen fields, in its order.
    form = dict.fromkeys(fields, "")
    form.update(fname=name, lname=f"W{i}", address="STREET", city="TOWN")
    return call("insert/insert", form)
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    replies = list(pool.map(insert, range(100)))
print(sum(1 for s, page in replies if s != 200 or "YOUR DATA IS INSERTED" not in page))
call("lookup1/select1?" + urllib.parse.urlencode({"column": "fname", "value": name}))
# The archive is written after the reply has gone (until then, 404).
archive = ""
for _ in range(300):
    try:
        archive = call("odbc1.html")[1]
    except urllib.error.HTTPError:
        pass
    if name in archive:
        break
    time.sleep(0.1)
print(archive)
PY
}
load "$sample" SAMPLESITE > "$work/sample.load" 2>&1 &
sample_load=$!
load "$empty" EMPTYSITE > "$work/empty.load" 2>&1
wait "$sample_load"
for site in sample:batch:SAMPLESITE:EMPTYSITE empty:empty:EMPTYSITE:SAMPLESITE; do
  IFS=: read -r run db name other <<<"$site"
  load_file="$work/$run.load"
  failed="$(head -n1 "$load_file")"
  own_rows="$(sqlite3 "$two/$db.db" "SELECT count(DISTINCT lname) FROM batch1 WHERE fname = '$name'")"
  other_rows="$(sqlite3 "$two/$db.db" "SELECT count(*) FROM batch1 WHERE fname = '$other'")"
  if [ "$failed" != 0 ] || [ "$own_rows" != 100 ] || [ "$other_rows" != 0 ]; then
    echo "$db.db: $failed of 100 inserts not confirmed, $own_rows of its own in it, $other_rows of the other site's (want 0, 100, 0)"
    head -n3 "$load_file"
    status=1
  fi
  if ! grep -q "$name" "$load_file" || grep -q "$other" "$load_file"; then
    echo "$db's archive page is not its own search's:"
    tail -n +2 "$load_file" | head -c 2000
    status=1
  fi
done

if [ "$(sqlite3 "$work/own/batch.db" "SELECT count(*) FROM batch1 WHERE fname LIKE '%SITE'")" != 0 ]; then
  echo "the --odbc-ini site's database took writes sent to the others"
  status=1
fi

# Stopped, each site leaves no file of its host's messages behind.
for p in "${sites[@]}"; do
  kill -TERM "$p"
  rc=0
  wait "$p" || rc=$?
  [ "$rc" -eq 0 ] || { echo "./run (pid $p) stopped with exit $rc"; status=1; }
done
sites=()
if compgen -G "$two/hostd-*.err" >/dev/null; then
  echo "stopped sites left their host's messages behind:" "$two"/hostd-*.err
  status=1
fi
exit "$status"
