#!/usr/bin/env python3
"""The history in headless Chromium, as a club secretary uses it, on the
sample members: a save, a rename and a delete, each seen in the member's
history (who, when, field old and new) and in the recent changes; the
deleted member brought back with all fourteen values, the save undone, and
an undo refused because the record changed since; a file of 20 rows loaded
(5 new, 5 changed, 5 the same, 5 bad) through its preview and Load, then
undone; every page checked with axe-core and at a phone's width.

usage: history_browser_test.py HOSTD PLUGIN_DIR SOURCE_DIR SQLITE_ODBC_DRIVER AXE_DIR sqlite|postgres
(postgres: BATCH_PG_STATE names the cluster that scripts/pg-cluster started)
"""
import csv
import io
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import check, free_port  # noqa: E402
from desk_browser_test import COLUMNS, Desk, Store, start_host  # noqa: E402


def open_edit(web, site, code):
    web.go(f"{site}/browse/browse?column=code&match=exact&value={code}")
    web.submit_and_wait("tbody th a[href^='/edit/edit']")


def save_field(web, name, value):
    web.set_field(name, value)
    web.submit_and_wait("form.edit button:not(.delete)")
    check("The record is saved" in web.text(), f"the save of {name} is confirmed")


def main():
    hostd, plugins, source, driver, axe_dir, backend = sys.argv[1:7]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    chromedriver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    axe = open(f"{axe_dir}/node_modules/axe-core/axe.min.js").read()
    work = tempfile.mkdtemp(prefix="batch-history-browser-")
    processes = []
    web = None
    store = None
    try:
        store = Store(backend, work, source)
        # The sample is where the history starts.
        store.sql("DELETE FROM history_entry; DELETE FROM history_set;")
        store.odbc_ini(work, driver, plugins)
        host, port = start_host(hostd, plugins, work, source)
        processes.append(host)
        site = f"http://127.0.0.1:{port}"
        driver_port = free_port()
        processes.append(subprocess.Popen([chromedriver, f"--port={driver_port}"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        web = Desk(driver_port, site, axe)
        for _ in range(100):
            try:
                if web.call("GET", "/status").get("ready"):
                    break
            except Exception:
                pass
            time.sleep(0.1)
        web.start(chromium, f"{work}/profile")
        me = pwd.getpwuid(os.geteuid()).pw_name + " (local user)"

        # A save, a rename and a delete.
        saved = store.rows("WHERE code = 'M0002'")[0]
        open_edit(web, site, "M0002")
        save_field(web, "phoner", "04412345678")
        renamed = store.rows("WHERE code = 'M0003'")[0]
        open_edit(web, site, "M0003")
        save_field(web, "fname", "Sunita")
        deleted = store.rows("WHERE code = 'M0006'")[0]
        open_edit(web, site, "M0006")
        web.submit_and_wait("form.edit button.delete")
        web.submit_and_wait("form button.delete")
        check(store.rows("WHERE code = 'M0006'") == [], "the member is deleted")

        # The saved member's history, from its edit page: who, when, the
        # field old and new.
        open_edit(web, site, "M0002")
        web.submit_and_wait("a[href^='/history/member']")
        names = f"{saved['fname']} {saved['mname']} {saved['lname']}"
        check(web.heading() == f"History of {names}", "the edit page links to the history")
        text = web.text()
        check(me in text and " UTC" in text, f"the entry says who ({me}) and when (UTC)")
        cells = web.script("return Array.from(document.querySelectorAll('section.entry td'))"
                           ".map(td => td.innerText);")
        check(cells == ["Phone (residence)", saved["phoner"], "04412345678"],
              f"the one field changed, old and new side by side ({cells})")
        web.audit("member history page")

        # The renamed member's history holds the rename, old name and new.
        web.go(f"{site}/history/member?fname=SUNITA&mname={renamed['mname']}"
               f"&lname={renamed['lname']}")
        cells = web.script("return Array.from(document.querySelectorAll('section.entry td'))"
                           ".map(td => td.innerText);")
        check(cells == ["First name", renamed["fname"], "SUNITA"], f"the rename is kept ({cells})")

        # The recent changes: the three, newest first, as a page and as CSV.
        web.go(f"{site}/index.html")
        web.submit_and_wait("a[href='/history/recent']")
        kinds = web.script("return Array.from(document.querySelectorAll('td[data-label=What]'))"
                           ".map(td => td.innerText);")
        check(kinds == ["Deleted on the desk, 1 record", "Saved on the desk, 1 record",
                        "Saved on the desk, 1 record"], f"the recent changes list the three ({kinds})")
        check(web.script("return !!document.querySelector("
                         "'td[data-label=Members] a[href^=\"/history/member\"]');"),
              "each links to the members it touched")
        web.audit("recent changes page")
        link = web.script("return document.querySelector('a[href*=\"format=csv\"]').href;")
        with urllib.request.urlopen(link, timeout=30) as reply:
            table = list(csv.reader(io.StringIO(reply.read().decode("utf-8"), newline="")))
        check(len(table) == 4 and table[1][2] == me and table[1][3] == "delete",
              f"the CSV holds the same three ({table})")

        # The deleted member comes back from its history, reached from the
        # page that says it is gone.
        web.go(f"{site}/edit/edit?fname={deleted['fname']}&mname={deleted['mname']}"
               f"&lname={deleted['lname']}")
        web.submit_and_wait("a[href^='/history/member']")
        web.submit_and_wait("form.undo button")
        check(web.heading().startswith("Undo change"), "an undo asks first")
        check(len(store.rows("WHERE code = 'M0006'")) == 0, "nothing is written before it is confirmed")
        web.audit("undo confirmation page")
        web.submit_and_wait("main > form button")
        check("is undone" in web.text(), "the undo is confirmed")
        web.audit("undone page")
        check(store.rows("WHERE code = 'M0006'") == [deleted],
              "the member is back with all fourteen values")

        # The save undone from the member's history.
        web.go(f"{site}/history/member?fname={saved['fname']}&mname={saved['mname']}"
               f"&lname={saved['lname']}")
        web.submit_and_wait("form.undo button")
        web.submit_and_wait("main > form button")
        check(store.rows("WHERE code = 'M0002'") == [saved], "the save is undone")

        # An undo over a later change is refused and writes nothing.
        member = store.rows("WHERE code = 'M0005'")[0]
        open_edit(web, site, "M0005")
        save_field(web, "phoner", "1111")
        web.go(f"{site}/history/member?fname={member['fname']}&mname={member['mname']}"
               f"&lname={member['lname']}")
        first_undo = web.script("return document.querySelector('form.undo input[name=set]').value;")
        open_edit(web, site, "M0005")
        save_field(web, "city", "Mysuru")
        later = store.rows("WHERE code = 'M0005'")
        sets = store.sql("SELECT COUNT(*) FROM history_set;")
        web.go(f"{site}/history/member?fname={member['fname']}&mname={member['mname']}"
               f"&lname={member['lname']}")
        web.submit_and_wait(f"form.undo input[value='{first_undo}'] + button")
        web.submit_and_wait("main > form button")
        check(web.heading() == "Undo refused" and "MYSURU" in web.text(),
              "the undo is refused, naming what stands there now")
        web.audit("undo refused page")
        check(store.rows("WHERE code = 'M0005'") == later and
              store.sql("SELECT COUNT(*) FROM history_set;") == sets, "nothing was written")
        check(all(c in COLUMNS for c in later[0]), "the record is whole")

        # A file of 20 rows: 5 new members, 5 on record with a new city, 5 on
        # record as they are, 5 that cannot be taken.
        table_before = store.rows()
        sample = store.rows("WHERE code IN ('M0010','M0011','M0012','M0013','M0014',"
                            "'M0015','M0016','M0017','M0018','M0019')")
        lines = [",".join(COLUMNS)]
        for i in range(5):
            new = dict(sample[0], code=f"N{i}", fname=f"new{i}", mname="", phoneo="")
            lines.append(",".join(new[c] for c in COLUMNS))
        for row in sample[:5]:
            lines.append(",".join(dict(row, city="GOA")[c] for c in COLUMNS))
        for row in sample[5:]:
            lines.append(",".join(row[c] for c in COLUMNS))
        lines.append(",".join(dict(sample[0], code="B1", fname="BAD1", city="")[c] for c in COLUMNS))
        lines.append(",".join(dict(sample[0], code="B2", fname="BAD2", address="A" * 300)[c]
                              for c in COLUMNS))
        lines.append("B3,BAD3")
        lines.append(",".join(dict(sample[0], code="B4", fname="BAD4", email="\udcc3(")[c]
                              for c in COLUMNS))
        lines.append(",".join(sample[9][c] for c in COLUMNS))
        with open(f"{work}/members.csv", "wb") as f:
            f.write("\r\n".join(lines).encode("utf-8", "surrogateescape") + b"\r\n")
        web.go(f"{site}/index.html")
        web.submit_and_wait("a[href='/import.html']")
        web.audit("import page")
        element = web.find("#file")
        web.call("POST", web.s(f"/element/{element}/value"), {"text": f"{work}/members.csv"})
        web.submit_and_wait("form button[type=submit]")
        counts = web.script("return Array.from(document.querySelectorAll('main > ul li'))"
                            ".map(li => li.innerText);")
        check(counts == ["5 new members", "5 members on record whose values differ",
                         "5 members on record as they are", "5 rows that cannot be taken"],
              f"the preview counts each kind ({counts})")
        check(store.rows() == table_before, "the preview writes nothing")
        web.audit("import preview page")
        web.click("#update")
        web.submit_and_wait("form.load button")
        check("10 records were written as one change" in web.text(), "Load says what it wrote")
        web.audit("loaded page")
        check(len(store.rows("WHERE code LIKE 'N%' AND fname LIKE 'NEW%' AND mname = '. .' "
                             "AND phoneo = 'N.A'")) == 5,
              "the 5 new members are in, with the insert's defaults and capitals")
        check(len(store.rows("WHERE city = 'GOA'")) == 5, "the 5 on record are updated")
        check(len(store.rows()) == len(table_before) + 5, "and nothing else is added")
        web.go(f"{site}/history/recent")
        web.submit_and_wait("form.undo button")
        web.submit_and_wait("main > form button")
        check(store.rows() == table_before, "one undo takes the whole load back")

        host.terminate()
        host.wait(timeout=30)
        log = open(f"{work}/hostd.err").read()
        check(not any(r in log for r in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:")),
              "the host reported nothing of a sanitizer")
        return 0
    finally:
        if web:
            web.stop()
        for p in processes:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if store:
            store.drop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
