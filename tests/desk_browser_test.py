#!/usr/bin/env python3
"""The members' desk in headless Chromium, as a club secretary uses it, on
the sample members: find by part of a name or in any field, page 2, sort,
correct a phone in four steps, correct a misspelt name, two tabs saving one
member, a batch month on no list, the batches, delete with confirmation, an
insert without a code, the CSV; every desk page checked with axe-core at
1280 and at 390 px, and the steps of the README's tasks counted.

usage: desk_browser_test.py HOSTD PLUGIN_DIR SOURCE_DIR SQLITE_ODBC_DRIVER AXE_DIR sqlite|postgres
(postgres: BATCH_PG_STATE names the cluster that scripts/pg-cluster started)
"""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import WebDriver, check, free_port  # noqa: E402

PLACEHOLDERS = {"mname": ". .", "phoner": "N.A", "phoneo": "N.A", "email": "N.A", "project": "N.A"}
COLUMNS = ["code", "byear", "bmonth", "btime", "fname", "mname", "lname", "address", "city",
           "pin", "phoner", "phoneo", "email", "project"]
ORDER = ["fname", "mname", "lname"] + [c for c in COLUMNS if c not in ("fname", "mname", "lname")]


class Store:
    """Direct SQL on the test's database, beside the site, to check it."""

    def __init__(self, backend, work, source):
        self.backend = backend
        schema = open(f"{source}/db/schema.sql" if backend == "sqlite"
                      else f"{source}/db/postgres-schema.sql").read()
        sample = open(f"{source}/db/sample.sql").read()
        if backend == "sqlite":
            self.db = f"{work}/batch.db"
            self.sql("PRAGMA journal_mode=WAL;" + schema + sample)
        else:
            state = {}
            for line in open(os.environ["BATCH_PG_STATE"]):
                key, _, value = line.strip().partition("=")
                state[key] = value
            self.pg = state
            self.db = f"desk{os.getpid()}"
            self.psql("postgres", f"CREATE DATABASE {self.db}")
            self.sql(schema + open(f"{source}/db/postgres-letters.sql").read() + sample)

    def psql(self, database, text):
        pg = self.pg
        result = subprocess.run(
            [f"{pg['PG_BIN']}/psql", "-q", "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
             "-h", "127.0.0.1", "-p", pg["PG_PORT"], "-U", pg["PG_USER"], "-d", database],
            input=text, text=True, capture_output=True, check=True)
        return result.stdout

    def sql(self, text):
        if self.backend == "sqlite":
            return subprocess.run(["sqlite3", "-separator", "\t", self.db], input=text, text=True,
                                  capture_output=True, check=True).stdout
        return self.psql(self.db, text)

    def rows(self, where=""):
        order = ",".join(f"{c} NULLS FIRST" for c in ORDER)
        out = self.sql(f"SELECT {','.join(COLUMNS)} FROM batch1 {where} ORDER BY {order};")
        return [dict(zip(COLUMNS, line.split("\t"))) for line in out.splitlines() if line]

    def insert(self, member, copies=1):
        values = ",".join("'" + member[c].replace("'", "''") + "'" for c in COLUMNS)
        self.sql("".join(f"INSERT INTO batch1 ({','.join(COLUMNS)}) VALUES ({values});"
                         for _ in range(copies)))

    def odbc_ini(self, work, driver, plugins):
        with open(f"{work}/odbcinst.ini", "w") as f:
            if self.backend == "sqlite":
                f.write(f"[ODBC]\n\n[SQLite3]\nDriver = {driver}\n")
            else:
                f.write(f"[ODBC]\n\n[PostgreSQL]\nDriver = {self.pg['PG_DRIVER']}\n")
        with open(f"{work}/odbc.ini", "w") as f:
            if self.backend == "sqlite":
                f.write(f"[BATCH]\nDriver = SQLite3\nDatabase = {self.db}\nTimeout = 10000\n"
                        f"LoadExt = {plugins}/letters.so\n")
            else:
                f.write(f"[BATCH]\nDriver = PostgreSQL\nServername = 127.0.0.1\n"
                        f"Port = {self.pg['PG_PORT']}\nDatabase = {self.db}\n"
                        f"Username = {self.pg['PG_USER']}\n")

    def drop(self):
        if self.backend == "postgres":
            self.psql("postgres", f"DROP DATABASE IF EXISTS {self.db} WITH (FORCE)")


class Desk(WebDriver):
    def __init__(self, port, site, axe):
        super().__init__(port)
        self.site = site
        self.axe = axe
        self.checked = set()

    def cdp(self, command, params):
        self.call("POST", self.s("/goog/cdp/execute"), {"cmd": command, "params": params})

    def heading(self):
        return self.script("return document.querySelector('h1').innerText;")

    def audit(self, what):
        """At 1280 px (a desktop) and at 390 px (a phone): axe-core finds
        nothing serious or critical, the page does not scroll sideways, and
        every member's link (the name) is in view, nothing of a table hidden
        beside it."""
        if not self.script("return !!window.axe;"):
            self.script(self.axe + "; return true;")
        for width, height, mobile in ((1280, 900, False), (390, 844, True)):
            self.cdp("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": height, "deviceScaleFactor": 1 if width > 400 else 3,
                      "mobile": mobile})
            found = self.call("POST", self.s("/execute/async"), {"script": """
                const done = arguments[arguments.length - 1];
                axe.run(document, {resultTypes: ['violations']}).then(
                    r => done(JSON.stringify(r.violations.map(v => ({id: v.id, impact: v.impact,
                          nodes: v.nodes.map(n => n.target.join(' ')).slice(0, 3)})))),
                    e => done(JSON.stringify([{id: 'axe failed', impact: 'critical', nodes: [String(e)]}])));
                """, "args": []})
            bad = [v for v in json.loads(found) if v["impact"] in ("serious", "critical")]
            check(not bad, f"axe-core at {width} px: nothing serious or critical on the {what} ({bad})")
            wide = self.script("""return [document.documentElement.scrollWidth, window.innerWidth,
                Math.max(0, ...Array.from(document.querySelectorAll('.scroll'))
                                   .map(r => r.scrollWidth - r.clientWidth)),
                Array.from(document.querySelectorAll('table.members tbody th a'))
                     .filter(a => a.getBoundingClientRect().right > window.innerWidth).length];""")
            check(wide[0] <= wide[1] and wide[2] <= 0 and wide[3] == 0,
                  f"at {width} px the {what} does not scroll sideways and shows every name link ({wide})")
        self.cdp("Emulation.clearDeviceMetricsOverride", {})
        self.checked.add(what)

    def submit_and_wait(self, css):
        """Clicks and waits for a new document, even at the same address."""
        self.script("window.deskOldPage = true;")
        self.click(css)
        for _ in range(100):
            if self.script("return window.deskOldPage === undefined && "
                           "document.readyState === 'complete';"):
                return
            time.sleep(0.1)
        raise RuntimeError("the reply never came")

    def type_and_enter(self, css, text):
        """Types `text` and Enter, and waits for the page it submits."""
        self.script("window.deskOldPage = true;")
        self.type(css, text + "\ue007")
        for _ in range(100):
            if self.script("return window.deskOldPage === undefined && "
                           "document.readyState === 'complete';"):
                return
            time.sleep(0.1)
        raise RuntimeError("the reply never came")

    def options(self, css):
        return self.script(f"return Array.from(document.querySelectorAll('{css} option'))"
                           ".map(o => o.value).filter(v => v);")

    def field(self, name):
        return self.script(f"return document.querySelector('form.edit [name={name}]').value;")

    def set_field(self, name, value):
        self.type(f"form.edit #{name}", value)


def start_host(hostd, plugins, work, source):
    os.makedirs(f"{work}/site/project/htdocs")
    for name in os.listdir(f"{source}/site"):
        shutil.copy(f"{source}/site/{name}", f"{work}/site/project/htdocs/")
    env = dict(os.environ, ODBCSYSINI=work, ODBCINI=f"{work}/odbc.ini")
    err = open(f"{work}/hostd.err", "w+")
    host = subprocess.Popen([hostd, "--port", "0", "--root", f"{work}/site", "--plugins", plugins],
                            env=env, stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(100):
        err.seek(0)
        for line in err.read().splitlines():
            if "listening on http://127.0.0.1:" in line:
                return host, int(line.rsplit(":", 1)[1].strip("/"))
        time.sleep(0.1)
    raise RuntimeError("hostd did not come up")


def main():
    hostd, plugins, source, driver, axe_dir, backend = sys.argv[1:7]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    chromedriver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    axe = open(f"{axe_dir}/node_modules/axe-core/axe.min.js").read()
    work = tempfile.mkdtemp(prefix="batch-desk-browser-")
    processes = []
    web = None
    store = None
    try:
        store = Store(backend, work, source)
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

        # The home page and every form lead to the desk.
        for page in ("index", "search", "batsrch", "update", "insert"):
            web.go(f"{site}/{page}.html")
            check(web.script("return !!document.querySelector('a[href=\"/browse/browse\"]');"),
                  f"{page}.html links to the desk")
        web.go(f"{site}/index.html")
        check(web.script("return document.querySelector('a[href=\"/update.html\"]').innerText;")
              == "Rewrite a whole record by its three names", "the home page names the update form")
        web.go(f"{site}/index.html")
        web.submit_and_wait("a[href='/browse/browse']")
        total = len(store.rows())
        check(f"{total} members in all" in web.text(), f"the desk counts all {total} members")

        # Find by part of a name: the count is the table's.
        web.click("#column option[value=fname]")
        web.click("#match option[value=contains]")
        web.type("#value", "sanj")
        web.submit_and_wait("form.find button[type=submit]")
        expected = len(store.rows("WHERE UPPER(fname) LIKE '%SANJ%'"))
        check(expected > 1 and f"{expected} members" in web.text(),
              f"'sanj' in the first name: {expected} members, as the table has")
        shown = web.script("return document.querySelectorAll('table.members tbody tr').length;")
        check(shown == expected, "each of them is a row")
        check(web.script("return Array.from(document.querySelectorAll('tbody tr')).every(tr => "
                         "tr.querySelector('th a').getAttribute('href').startsWith('/edit/edit?'));"),
              "each member's name links to the edit page")
        web.audit("browse page")

        # Sorting: a click on a column's head, a second one turns it round;
        # the pages and the address keep it.
        web.go(f"{site}/browse/browse?value=&match=contains&column=any")
        web.submit_and_wait("thead a[href*='sort=city']")
        key = lambda r: (r["city"], r["fname"], r["mname"], r["lname"], r["code"])
        cities = [r["code"] for r in sorted(store.rows(), key=key)]
        shown = web.script("return Array.from(document.querySelectorAll("
                           "'td[data-label=Code]')).map(td => td.innerText);")
        check(shown == cities[:50], "one click on City sorts by city, A to Z")
        web.submit_and_wait("a[rel=next]")
        shown = web.script("return Array.from(document.querySelectorAll("
                           "'td[data-label=Code]')).map(td => td.innerText);")
        check(shown == cities[50:100] and "sort=city" in web.script("return location.href;"),
              "page 2 keeps the sort in its address")
        web.submit_and_wait("thead a[href*='sort=city']")
        down = sorted(store.rows(), key=lambda r: r["code"])
        down = sorted(down, key=lambda r: (r["fname"], r["mname"], r["lname"], r["code"]))
        down = [r["code"] for r in sorted(down, key=lambda r: r["city"], reverse=True)]
        shown = web.script("return Array.from(document.querySelectorAll("
                           "'td[data-label=Code]')).map(td => td.innerText);")
        check(shown == down[:50] and "dir=desc" in web.script("return location.href;"),
              "a second click sorts Z to A")
        web.audit("sorted listing")

        # The README's task: correct a phone, counted from the desk's page.
        member = store.rows("WHERE code = 'M0002'")[0]
        web.go(f"{site}/browse/browse")
        steps = 0
        web.type_and_enter("#anything", member["email"].lower())  # 1: type a value, Enter
        steps += 1
        name = " ".join(member[c] for c in ("fname", "mname", "lname") if member[c] != ". .")
        web.submit_and_wait(f"tbody th a[href^='/edit/edit']")  # 2: the member's name
        steps += 1
        check(web.heading() == f"Edit {name}", "the name opens the member's form")
        check(all(web.field(c) == ("" if PLACEHOLDERS.get(c) == member[c] else member[c])
                  for c in COLUMNS),
              "the form holds the fourteen values, placeholders empty")
        web.set_field("phoner", "04412345678")  # 3: the new phone
        steps += 1
        web.submit_and_wait("form.edit button:not(.delete)")  # 4: Save
        steps += 1
        check("The record is saved" in web.text(), "the save is confirmed")
        check(steps <= 4, f"a phone is corrected in {steps} steps from the desk")
        after = store.rows("WHERE code = 'M0002'")
        check(after == [dict(member, phoner="04412345678")], "one phone changed, thirteen values kept")

        # Page 2 of everyone, in the searches' order.
        web.go(f"{site}/browse/browse?value=&match=contains&column=city")
        web.submit_and_wait("a[rel=next]")
        codes = web.script("return Array.from(document.querySelectorAll("
                           "'td[data-label=Code]')).map(td => td.innerText);")
        check(codes == [r["code"] for r in store.rows()][50:100], "page 2 holds members 51 to 100")
        check(web.script("return !!document.querySelector('a[rel=prev]');"), "page 2 links back")

        web.audit("saved page")
        web.go(f"{site}/browse/browse?column=code&match=exact&value=M0002")
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        web.audit("edit page")

        # The batch month and time are the batch search's lists, on the
        # desk's form and on the insert's.
        edit_page = web.script("return location.href;")
        web.go(f"{site}/batsrch.html")
        months = web.options("#bmonth")
        times = web.options("#times")
        for form, css, url in (("edit page", "form.edit", edit_page),
                               ("insert form", "form", f"{site}/insert.html")):
            web.go(url)
            check(web.options(f"{css} #bmonth") == months and web.options(f"{css} #btime") == times,
                  f"the {form} offers the batch search's months and times")
        web.audit("insert form")

        # A month that is on no list: said, kept until another is chosen.
        store.sql("UPDATE batch1 SET bmonth = 'September' WHERE code = 'M0008';")
        web.go(f"{site}/browse/browse?column=code&match=exact&value=M0008")
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        check(web.field("bmonth") == "September" and "not one of the batch search's" in web.text(),
              "a stored month on no list stays chosen, and the page says so")
        web.audit("edit page with a month on no list")
        web.click("form.edit #bmonth option[value=SEP]")
        web.submit_and_wait("form.edit button:not(.delete)")
        check(store.rows("WHERE code = 'M0008'")[0]["bmonth"] == "SEP", "SEP is saved")

        # The batches: from the desk, a batch's members in two steps.
        batch = store.sql("SELECT byear, bmonth, btime, COUNT(*) FROM batch1 GROUP BY 1, 2, 3 "
                          "ORDER BY 4 DESC, 1, 2, 3 LIMIT 1;").strip().split("\t")
        web.go(f"{site}/browse/browse")
        web.submit_and_wait("nav a[href='/batches/batches']")  # 1
        count = store.sql("SELECT COUNT(*) FROM (SELECT DISTINCT byear, bmonth, btime FROM batch1) b;")
        check(f"{count.strip()} batches" in web.text(), "the overview counts every batch")
        web.audit("batches page")
        web.submit_and_wait(f"a[href$='byear={batch[0]}&bmonth={batch[1]}&btime={batch[2]}']")  # 2
        check(f"{batch[3]} members of the batch {batch[0]} {batch[1]} {batch[2]}" in web.text(),
              "a batch's link lists its members, in two steps from the desk")
        web.audit("batch listing")

        # A misspelt name corrected.
        store.sql("UPDATE batch1 SET fname = 'SUNTIA' WHERE code = 'M0003';")
        web.go(f"{site}/browse/browse?column=fname&match=exact&value=suntia")
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        web.set_field("fname", "Sunita")
        web.submit_and_wait("form.edit button:not(.delete)")
        check("is now called SUNITA" in web.text(), "the page says the name was corrected")
        check(store.rows("WHERE fname = 'SUNTIA'") == [] and
              len(store.rows("WHERE code = 'M0003' AND fname = 'SUNITA'")) == 1,
              "the member is renamed, not added twice")

        # A rename onto another member's names is refused.
        other = store.rows("WHERE code = 'M0004'")[0]
        web.go(f"{site}/browse/browse?column=code&match=exact&value=M0003")
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        for c in ("fname", "mname", "lname"):
            web.set_field(c, other[c])
        web.submit_and_wait("form.edit button:not(.delete)")
        check("Another member is already called" in web.text(), "a rename onto a namesake is refused")
        web.audit("refused rename page")
        check(len(store.rows("WHERE code = 'M0003' AND fname = 'SUNITA'")) == 1, "nothing was written")

        # Two tabs open on one member: the second save is refused, and its
        # form keeps what the second tab typed over the record as it now is.
        member = store.rows("WHERE code = 'M0005'")[0]
        edit_url = (f"{site}/browse/browse?column=code&match=exact&value=M0005")
        web.go(edit_url)
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        first = web.call("GET", web.s("/window"))
        second = web.call("POST", web.s("/window/new"), {"type": "tab"})["handle"]
        web.call("POST", web.s("/window"), {"handle": second})
        web.go(edit_url)
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        web.call("POST", web.s("/window"), {"handle": first})
        web.set_field("phoner", "1111")
        web.set_field("email", "first@example.org")
        web.submit_and_wait("form.edit button:not(.delete)")
        check("The record is saved" in web.text(), "the first tab saves")
        web.call("POST", web.s("/window"), {"handle": second})
        web.set_field("city", "Mysuru")
        web.set_field("phoner", "2222")
        web.submit_and_wait("form.edit button:not(.delete)")
        check("changed meanwhile" in web.text(), "the second tab is refused")
        check(store.rows("WHERE code = 'M0005'") ==
              [dict(member, phoner="1111", email="first@example.org")],
              "only the first tab's change is stored")
        check(web.field("city") == "MYSURU" and web.field("email") == "first@example.org",
              "its form keeps the city it typed and the e-mail the first tab saved")
        both = web.script("""
            const f = document.querySelector('fieldset.both');
            const row = Array.from(document.querySelectorAll('table.merge tr.both'));
            return f && {legend: f.querySelector('legend').innerText,
                         radios: Array.from(f.querySelectorAll('input[type=radio]'))
                             .map(r => [r.value, r.required, r.checked,
                                        document.querySelector('label[for=' + r.id + ']').innerText]),
                         background: getComputedStyle(f).backgroundColor,
                         plain: getComputedStyle(document.querySelector('form.edit')).backgroundColor,
                         rows: row.map(r => r.innerText)};""")
        check(both and "Phone (residence)" in both["legend"] and "both changed" in both["legend"],
              "the phone, changed in both tabs, is marked in words")
        check(both["background"] != both["plain"], "and highlighted")
        check([r[:3] for r in both["radios"]] == [["2222", True, False], ["1111", True, False]]
              and "2222" in both["radios"][0][3] and "1111" in both["radios"][1][3],
              "the keeper chooses between the typed phone and the stored one")
        check(len(both["rows"]) == 1 and "2222" in both["rows"][0] and "1111" in both["rows"][0]
              and member["phoner"] in both["rows"][0],
              "the table shows the phone typed, shown and stored now")
        web.audit("changed-meanwhile page")
        # Changed once more before the keeper saves: the save is checked
        # against the record as the page showed it, and merges again.
        store.sql("UPDATE batch1 SET project = 'ISRO LAB' WHERE code = 'M0005';")
        web.click("#phoner-yours")
        web.submit_and_wait("form.edit button:not(.delete)")
        check("changed meanwhile" in web.text() and web.field("phoner") == "2222" and
              web.field("project") == "ISRO LAB",
              "a change after the merge page stops its save, and the choice is kept")
        check(store.rows("WHERE code = 'M0005'")[0]["phoner"] == "1111", "nothing was written")
        web.submit_and_wait("form.edit button:not(.delete)")
        check("The record is saved" in web.text(), "the merged form saves")
        saved = dict(member, phoner="2222", email="first@example.org", city="MYSURU",
                     project="ISRO LAB")
        check(store.rows("WHERE code = 'M0005'") == [saved], "with every change of both tabs")
        # The names head the row; the other values are its cells, placeholders empty.
        names = " ".join(saved[c] for c in ("fname", "mname", "lname")
                         if saved[c] != PLACEHOLDERS.get(c))
        check(web.script("return document.querySelector('table.members tbody th').innerText;")
              == names and
              all(web.script(f"return Array.from(document.querySelectorAll('td[data-label]'))"
                             f".some(td => td.innerText === {json.dumps(saved[c])});")
                  for c in COLUMNS if c not in ("fname", "mname", "lname") and saved[c]
                  and saved[c] != PLACEHOLDERS.get(c)),
              "the saved page shows the values stored")
        web.call("DELETE", web.s("/window"))
        web.call("POST", web.s("/window"), {"handle": first})

        # Two identical rows; one removed meanwhile: neither a save nor a
        # delete of the page that showed two goes through.
        twin = dict(store.rows("WHERE code = 'M0008'")[0], fname="TWIN", mname="A", lname="ROW")
        for step in ("save", "delete"):
            store.sql("DELETE FROM batch1 WHERE fname = 'TWIN';")
            store.insert(twin, copies=2)
            web.go(f"{site}/edit/edit?fname=TWIN&mname=A&lname=ROW")
            check("2 records carry these three names" in web.text(), "the edit page shows two")
            if step == "save":
                web.set_field("phoner", "3333")
                button = "form.edit button:not(.delete)"
            else:
                web.submit_and_wait("form.edit button.delete")
                check(web.heading() == "Delete TWIN A ROW?", "the confirmation asks for two")
                button = "form button.delete"
            store.sql("DELETE FROM batch1 WHERE fname = 'TWIN';")
            store.insert(twin)
            web.submit_and_wait(button)
            check("changed meanwhile" in web.text(), f"the {step} of two when one is left is refused")
            check(store.rows("WHERE fname = 'TWIN'") == [twin], f"the {step} wrote nothing")
        store.sql("DELETE FROM batch1 WHERE fname = 'TWIN';")

        # Delete, with a confirmation first.
        web.go(f"{site}/browse/browse?column=code&match=exact&value=M0006")
        web.submit_and_wait("tbody th a[href^='/edit/edit']")
        name = web.heading()[len("Edit "):]
        web.submit_and_wait("form.edit button.delete")
        check(web.heading() == f"Delete {name}?", "the confirmation names the member")
        web.audit("delete confirmation")
        check(len(store.rows("WHERE code = 'M0006'")) == 1, "nothing is removed before the confirmation")
        web.submit_and_wait("form button.delete")
        check(f"Removed {name}" in web.text(), "the page says what was removed")
        web.audit("deleted page")
        check(store.rows("WHERE code = 'M0006'") == [], "the member is gone")

        # The insert's page for a member already on record links to the
        # member's edit page.
        member = store.rows("WHERE code = 'M0007'")[0]
        web.go(f"{site}/insert.html")
        for name in ("fname", "mname", "lname", "address", "city"):
            web.type(f"#{name}", member[name].lower())
        web.submit_and_wait("button[type=submit]")
        check("ALREADY IN OUR DATABASE" in web.text(), "the insert finds the member on record")
        check(not web.script("return !!document.querySelector('a[href=\"/update.html\"]');"),
              "and leads to the desk, not to the update form")
        web.submit_and_wait("a[href^='/edit/edit']")
        name = " ".join(member[c] for c in ("fname", "mname", "lname") if member[c] != ". .")
        check(web.heading() == f"Edit {name}", "and links to the member's edit page")

        # A new member without a code: given the next free one, and the page
        # leads to the record and to the desk.
        last = max(int(r["code"][1:]) for r in store.rows() if r["code"][:1] == "M")
        web.go(f"{site}/insert.html")
        for name, value in (("fname", "nisha"), ("lname", "kapoor"), ("address", "4 Ring Road"),
                            ("city", "Pune"), ("phoner", "02012345678")):
            web.type(f"#{name}", value)
        web.click("#bmonth option[value=MAR]")
        web.submit_and_wait("button[type=submit]")
        code = f"M{last + 1:04d}"
        check(f"MEMBER CODE: {code}" in web.text(), f"the new member is given {code}")
        check(web.script("return !!document.querySelector('a[href=\"/browse/browse\"]');"),
              "the page links to the desk")
        web.submit_and_wait("a[href^='/edit/edit']")
        check(web.heading() == "Edit NISHA KAPOOR" and web.field("code") == code and
              web.field("bmonth") == "MAR", "and to the new record")

        # A bad request has a page of its own.
        web.go(f"{site}/browse/browse?column=colour&value=red")
        check(web.heading() == "The desk cannot read that request", "a bad column gets a clear page")
        web.audit("bad-request page")

        # The CSV of a search: every match, opened as a spreadsheet would;
        # the workbook's link beside it.
        web.go(f"{site}/browse/browse?column=address&match=contains&value=lake+view")
        link = web.script("return document.querySelector('a[href*=\"format=csv\"]').href;")
        check(web.script("return !!document.querySelector('a[href*=\"format=xlsx\"]');"),
              "the listing links to its workbook too")
        with urllib.request.urlopen(link, timeout=30) as reply:
            kind = reply.headers["Content-Type"]
            text = reply.read().decode("utf-8")
        table = list(csv.reader(io.StringIO(text[1:], newline="")))
        matches = store.rows("WHERE UPPER(address) LIKE '%LAKE VIEW%'")
        for m in matches:
            for c in ("mname", "phoner", "phoneo", "email", "project"):
                if m[c] in (". .", "N.A"):
                    m[c] = ""
        check(kind == "text/csv; charset=utf-8", "the export is CSV")
        check(text[0] == "\ufeff", "it begins with a BOM")
        check(table[0][0] == "Code" and table[0][4] == "First name" and len(table[0]) == 14,
              "its header row is the fourteen labels")
        check([dict(zip(COLUMNS, r)) for r in table[1:]] == matches,
              f"it holds all {len(matches)} matches with their values, placeholders empty")
        # The desk's pages lead to the desk's edit, not to the update form.
        for url in ("/browse/browse", "/batches/batches"):
            web.go(site + url)
            check(not web.script("return !!document.querySelector('a[href=\"/update.html\"]');"),
                  f"{url} does not link to the update form")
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
