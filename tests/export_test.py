#!/usr/bin/env python3
"""The desk's export through a real host, with the tools a keeper uses:
curl, the README's loading commands (Debian's sqlite3 shell, or psql), and a
reader of .xlsx files (openpyxl). Awkward values come back byte for byte;
the workbook holds text cells; an export cut by the host stopping is one
that curl reports (exit 18); ten clients that leave exports part-way leave
every worker free for the searches that come next.

usage: export_test.py HOSTD PLUGIN_DIR SOURCE_DIR SQLITE_ODBC_DRIVER sqlite|postgres
(postgres: BATCH_PG_STATE names the cluster that scripts/pg-cluster started)
"""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import openpyxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import check  # noqa: E402
from desk_browser_test import COLUMNS, Store, start_host  # noqa: E402

LABELS = ["Code", "Batch year", "Batch month", "Batch time", "First name", "Middle name",
          "Last name", "Address", "City", "PIN", "Phone (residence)", "Phone (office)",
          "E-mail address", "Project done in"]

# Values that a CSV, a spreadsheet or a loader may change, each in a column
# that the after-load SQL leaves as it is (it raises the names and places).
AWKWARD = ["\tTAB FIRST", "\rCR FIRST", "\nLF FIRST", "'=1+1", "'QUOTED'", "=SUM(A1)",
           "+91 1234", "-5", "@HOME", "x" * 300, "Pätel, Genève", 'say "hi"', "a,b,,c",
           "ends with CR\r", "it's", "'", "08022223333"]


def quote(value):
    return "'" + value.replace("'", "''") + "'"


def literal(store, value):
    """An SQL literal of `value`, control characters included."""
    if store.backend == "sqlite":
        return "CAST(x'" + value.encode().hex() + "' AS TEXT)"
    return "convert_from('\\x" + value.encode().hex() + "'::bytea, 'UTF8')"


def fill_awkward(store):
    rows = []
    for i, value in enumerate(AWKWARD):
        code = f"K{i:02}"
        values = [code, "2024", "JAN", "MORNING", f"F{i:02}", ". .", "L", "1 ROAD", "PUNE",
                  value, value, "N.A", value, value]
        rows.append("(" + ",".join(literal(store, v) for v in values) + ")")
    store.sql(f"DELETE FROM batch1; INSERT INTO batch1 ({','.join(COLUMNS)}) VALUES "
              + ",".join(rows) + ";")


def hex_rows(store):
    if store.backend == "sqlite":
        cells = ",".join(f"hex({c})" for c in COLUMNS)
    else:
        cells = ",".join(f"encode(convert_to({c}, 'UTF8'), 'hex')" for c in COLUMNS)
    return sorted(store.sql(f"SELECT {cells} FROM batch1;").splitlines())


def curl(*args):
    return subprocess.run(["curl", "-s", *args], capture_output=True).returncode


def after_load_sql(store, work):
    """The README's after-load SQL, made by its own lines, with the capitals
    of the store's back end."""
    if store.backend == "sqlite":
        caps = 'caps() { echo "coalesce(letters_upper($1), $1)"; }'
    else:
        caps = 'caps() { echo "upper($1 COLLATE \\"und-x-icu\\")"; }'
    script = caps + """
{ echo "UPDATE batch1 SET fname = $(caps fname), mname = $(caps mname),
          lname = $(caps lname), address = $(caps address), city = $(caps city);"
  for c in code byear bmonth btime fname mname lname address city pin \\
           phoner phoneo email project; do
    echo "UPDATE batch1 SET $c = substr($c, 2) WHERE substr($c, 1, 1) = '''';"
  done; } > after-load.sql"""
    subprocess.run(["bash", "-c", script], cwd=work, check=True)
    return open(f"{work}/after-load.sql").read()


def shell_env(plugins):
    """The environment in which Debian's sqlite3 shell loads the build's
    extension: one built with AddressSanitizer needs its runtime loaded first
    (the shell itself is not what the test checks)."""
    env = dict(os.environ)
    libs = subprocess.run(["ldd", f"{plugins}/letters.so"], capture_output=True, text=True,
                          check=True).stdout
    for line in libs.splitlines():
        if "libasan.so" in line and "=>" in line:
            env["LD_PRELOAD"] = line.split("=>")[1].split()[0]
            env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def load_back(store, work, plugins):
    """members.csv into the emptied table with the README's commands."""
    store.sql("DELETE FROM batch1;")
    if store.backend == "sqlite":
        subprocess.run(["sqlite3", store.db, ".timeout 5000",
                        ".import --csv --skip 1 members.csv batch1"], cwd=work, check=True)
        subprocess.run(["sqlite3", "-cmd", f".load {plugins}/letters", store.db],
                       input=after_load_sql(store, work), text=True, cwd=work, check=True,
                       env=shell_env(plugins))
        return
    pg = store.pg
    columns = ", ".join(COLUMNS)
    subprocess.run([f"{pg['PG_BIN']}/psql", "-q", "-X", "-v", "ON_ERROR_STOP=1",
                    "-h", "127.0.0.1", "-p", pg["PG_PORT"], "-U", pg["PG_USER"],
                    "-d", store.db, "-c",
                    f"\\copy batch1 FROM 'members.csv' WITH (FORMAT csv, HEADER true, "
                    f"FORCE_NOT_NULL ({columns}))"], cwd=work, check=True)
    store.sql(after_load_sql(store, work))


def round_trip(store, site, work, plugins):
    fill_awkward(store)
    before = hex_rows(store)
    status = curl("-f", "-o", f"{work}/members.csv",
                  f"{site}/browse/browse?value=&format=csv&header=columns")
    check(status == 0, f"the export for loading back arrives whole (curl {status})")
    load_back(store, work, plugins)
    after = hex_rows(store)
    check(len(after) == len(AWKWARD), f"every row is back ({len(after)} of {len(AWKWARD)})")
    check(after == before, "every value comes back byte for byte: "
          + repr([bytes.fromhex(c) for a, b in zip(before, after) if a != b
                  for c in a.split("|")[:1]]))


def workbook(store, site, work):
    store.sql("DELETE FROM batch1; INSERT INTO batch1 (" + ",".join(COLUMNS) + ") VALUES "
              "('007','2024','JAN','MORNING','ASHA','. .','PÄTEL','1 ROAD','GENÈVE','0411001',"
              "'08022223333','N.A','=HYPERLINK(\"http://x\")','+91 1234');")
    status = curl("-f", "-o", f"{work}/members.xlsx", f"{site}/browse/browse?value=&format=xlsx")
    check(status == 0, f"the workbook arrives whole (curl {status})")
    sheet = openpyxl.load_workbook(f"{work}/members.xlsx").active
    rows = list(sheet.iter_rows())
    check([c.value for c in rows[0]] == LABELS, "the workbook's first row is the labels")
    check(len(rows) == 2, f"one member, one row ({len(rows) - 1})")
    cells = {LABELS[n]: rows[1][n] for n in range(len(LABELS))}
    want = {"Code": "007", "PIN": "0411001", "Phone (residence)": "08022223333",
            "Last name": "PÄTEL", "City": "GENÈVE",
            "E-mail address": '=HYPERLINK("http://x")', "Project done in": "+91 1234"}
    for label, value in want.items():
        cell = cells[label]
        check(cell.data_type == "s" and cell.value == value,
              f"{label} is the text {value!r} (got {cell.data_type} {cell.value!r})")
    for label in ("Middle name", "Phone (office)"):
        check(cells[label].value is None, f"the placeholder of {label} is an empty cell")


def fill_many(store, count):
    store.sql("DELETE FROM batch1; INSERT INTO batch1 (" + ",".join(COLUMNS) + ") "
              f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count}) "
              "SELECT 'C' || i, '2000', 'JAN', 'AM', 'F' || (100000 + i), 'M', 'L', "
              "'A LONG ADDRESS OF A MEMBER', 'PUNE', '411001', '02022223333', 'N.A', "
              "'member@example.org', 'A PROJECT' FROM n;")


def leave_part_way(port, path):
    """Asks for `path`, reads the reply's first bytes, and goes."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        s.recv(1)


def abandoned_exports(port, format):
    """Ten clients leave exports part-way; sixteen searches then each find a
    worker within the host's queue wait (1 s here), or get its 503. An
    export that went on after its client left would hold its worker for
    seconds more (600,000 members take about 2 s as CSV, 10 s as a
    workbook), and eight of them every worker."""
    path = f"/browse/browse?value=&format={format}"
    leavers = [threading.Thread(target=leave_part_way, args=(port, path)) for _ in range(10)]
    for t in leavers:
        t.start()
    for t in leavers:
        t.join()
    statuses = []

    def search():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/lookup1/select1?column=fname&value=F100007")
        statuses.append(c.getresponse().status)
        c.close()
    searches = [threading.Thread(target=search) for _ in range(16)]
    for t in searches:
        t.start()
    for t in searches:
        t.join()
    check(statuses == [200] * 16,
          f"sixteen searches after ten abandoned exports ({format}): {statuses}")


def cut_by_the_host(store, hostd, plugins, work, source):
    """An export that the host's end cuts: curl exits 18."""
    host, port = start_host(hostd, plugins, work, source)
    try:
        out = f"{work}/cut.csv"
        client = subprocess.Popen(["curl", "-s", "--limit-rate", "200k", "-o", out,
                                   f"http://127.0.0.1:{port}/browse/browse?value=&format=csv"])
        for _ in range(600):
            if os.path.exists(out) and os.path.getsize(out) > 0:
                break
            time.sleep(0.05)
        check(os.path.getsize(out) > 0, "the export had begun")
        host.send_signal(signal.SIGKILL)
        host.wait(timeout=30)
        status = client.wait(timeout=60)
        check(status == 18, f"curl reports the cut export (exit {status}, 18 expected)")
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def check_quiet(log_path):
    log = open(log_path).read()
    check(not any(r in log for r in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                     "WARNING: ThreadSanitizer", "runtime error:")),
          f"the host reported nothing of a sanitizer ({os.path.basename(log_path)})")


def main():
    hostd, plugins, source, driver, backend = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="batch-export-")
    store = None
    host = None
    try:
        store = Store(backend, work, source)
        store.odbc_ini(work, driver, plugins)
        host, port = start_host(hostd, plugins, work, source)
        site = f"http://127.0.0.1:{port}"
        round_trip(store, site, work, plugins)
        workbook(store, site, work)
        host.terminate()
        host.wait(timeout=30)
        check_quiet(f"{work}/hostd.err")

        fill_many(store, 600000)
        err_path = f"{work}/busy.err"
        env = dict(os.environ, ODBCSYSINI=work, ODBCINI=f"{work}/odbc.ini")
        os.makedirs(f"{work}/busy/project/htdocs")
        with open(err_path, "w+") as err:
            host = subprocess.Popen([hostd, "--port", "0", "--root", f"{work}/busy", "--plugins",
                                     plugins, "--threads", "8", "--wait-seconds", "1"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=err)
            for _ in range(100):
                err.seek(0)
                found = [line for line in err.read().splitlines() if "listening on http" in line]
                if found:
                    break
                time.sleep(0.1)
            check(bool(found), "the busy host came up")
            for format in ("csv", "xlsx"):
                abandoned_exports(int(found[0].rsplit(":", 1)[1].strip("/")), format)
            host.terminate()
            host.wait(timeout=30)
        check_quiet(err_path)

        os.rename(f"{work}/site", f"{work}/site.done")
        cut_by_the_host(store, hostd, plugins, work, source)
        return 0
    finally:
        if host and host.poll() is None:
            host.kill()
            host.wait()
        if store:
            store.drop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
