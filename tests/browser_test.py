#!/usr/bin/env python3
"""The site in a real browser: headless Chromium driven through chromedriver
(the W3C WebDriver protocol, spoken with the standard library), against a
hostd of this test's own on its own SQLite data source.

usage: browser_test.py HOSTD PLUGIN_DIR SOURCE_DIR SQLITE_ODBC_DRIVER
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read().decode()[:500]}")

    def start(self, chromium, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return found[ELEMENT]

    def click(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/click"), {})

    def type(self, css, text):
        element = self.find(css)
        self.call("POST", self.s(f"/element/{element}/clear"), {})
        self.call("POST", self.s(f"/element/{element}/value"), {"text": text})

    def script(self, code):
        return self.call("POST", self.s("/execute/sync"), {"script": code, "args": []})

    def text(self):
        return self.script("return document.body ? document.body.innerText : '';")

    def submit_and_wait(self, css):
        before = self.script("return location.href;")
        self.click(css)
        for _ in range(100):
            if self.script("return location.href;") != before and \
                    self.script("return document.readyState;") == "complete":
                return
            time.sleep(0.1)
        raise RuntimeError("the form's reply never came")

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def main():
    hostd, plugins, source, driver = sys.argv[1:5]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("chromium and chromedriver are needed", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="batch-browser-")
    processes = []
    web = None
    try:
        with open(f"{work}/odbcinst.ini", "w") as f:
            f.write(f"[ODBC]\n\n[SQLite3]\nDriver = {driver}\n")
        with open(f"{work}/odbc.ini", "w") as f:
            f.write(f"[BATCH]\nDriver = SQLite3\nDatabase = {work}/batch.db\nTimeout = 10000\n"
                    f"LoadExt = {plugins}/letters.so\n")
        schema = open(f"{source}/db/schema.sql").read()
        member = ("INSERT INTO batch1 VALUES ('M1','2021','JAN','MORNING','ASHA','DEVI','MENON',"
                  "'12 A&B ROAD','KOCHI','682001','4841234','N.A','ASHA@EXAMPLE.ORG','ISRO');")
        subprocess.run(["sqlite3", f"{work}/batch.db"], input=schema + member, text=True, check=True)
        os.makedirs(f"{work}/site/project/htdocs")
        for name in os.listdir(f"{source}/site"):
            shutil.copy(f"{source}/site/{name}", f"{work}/site/project/htdocs/")

        env = dict(os.environ, ODBCSYSINI=work, ODBCINI=f"{work}/odbc.ini")
        err = open(f"{work}/hostd.err", "w+")
        processes.append(subprocess.Popen(
            [hostd, "--port", "0", "--root", f"{work}/site", "--plugins", plugins],
            env=env, stdout=subprocess.DEVNULL, stderr=err))
        port = None
        for _ in range(100):
            err.seek(0)
            for line in err.read().splitlines():
                if "listening on http://127.0.0.1:" in line:
                    port = int(line.rsplit(":", 1)[1].strip("/"))
            if port:
                break
            time.sleep(0.1)
        if not port:
            raise RuntimeError("hostd did not come up")
        site = f"http://127.0.0.1:{port}"

        driver_port = free_port()
        processes.append(subprocess.Popen([chromedriver, f"--port={driver_port}"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        web = WebDriver(driver_port)
        for _ in range(100):
            try:
                if web.call("GET", "/status").get("ready"):
                    break
            except Exception:
                pass
            time.sleep(0.1)
        web.start(chromium, f"{work}/profile")

        # A field search finds the member and shows the page rendered.
        web.go(f"{site}/search.html")
        web.click("#column option[value=city]")
        web.type("#value", "kochi")
        web.submit_and_wait("button[type=submit]")
        text = web.text()
        check("NAME :ASHA DEVI MENON" in " ".join(text.split()), "the search lists the member")
        check("12 A&B ROAD" in text, "the address shows its '&' as text")

        # The no-data page is rendered as a page, not shown as its tags.
        web.go(f"{site}/search.html")
        web.type("#value", "nobody")
        web.submit_and_wait("button[type=submit]")
        text = web.text()
        check("NO DATA FOUND" in text and "<h2>" not in text, "the no-data page is rendered")

        # A search is a link a visitor can keep.
        web.go(f"{site}/lookup1/select1?column=city&value=Kochi")
        check("ASHA DEVI MENON" in " ".join(web.text().split()), "a search link finds the member")

        # The batch search: a year, a month from its list, the time ignored
        # until the comparison takes it.
        web.go(f"{site}/batsrch.html")
        months = web.script("return Array.from(document.querySelectorAll('#bmonth option'))"
                            ".map(o => o.value).join(' ');")
        check(months == "JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC", "the month is a list")
        check(web.script("return document.getElementById('bmonth').disabled && "
                         "document.getElementById('btime').disabled;"),
              "year only: month and time are shown as ignored")
        web.click("input[name=selector][value='2']")
        check(web.script("return !document.getElementById('bmonth').disabled && "
                         "document.getElementById('btime').disabled;"),
              "year and month: only the time is ignored")
        times = web.script("return Array.from(document.querySelectorAll('#times option'))"
                           ".map(o => o.value).join(' ');")
        check("MORNING" in times, "the time has suggestions")
        web.type("#byear", "2021")
        web.click("#bmonth option[value=JAN]")
        web.submit_and_wait("button[type=submit]")
        check("ASHA DEVI MENON" in " ".join(web.text().split()), "the batch search lists the member")
        check("/lookup2/select2?selector=2&byear=2021&bmonth=JAN" in
              web.script("return location.href;"), "the batch search is a link too")

        # The update form rewrites the member; a search shows the new values.
        web.go(f"{site}/update.html")
        values = {"code": "M1", "fname": "asha", "mname": "devi", "lname": "menon",
                  "byear": "2021", "bmonth": "JAN", "btime": "MORNING",
                  "address": "7 Hill Road", "city": "Kochi", "pin": "682002"}
        for name, value in values.items():
            web.type(f"#{name}", value)
        web.submit_and_wait("button[type=submit]")
        check("YOUR DATA IS UPDATED IN OUR DATABASE" in web.text(), "the update is confirmed")
        web.go(f"{site}/search.html")
        web.click("#column option[value=pin]")
        web.type("#value", "682002")
        web.submit_and_wait("button[type=submit]")
        text = web.text()
        check("7 HILL ROAD" in text and "N.A" in text, "a search shows the updated member")

        # A new member is added, found by a search whatever the letter case
        # it was typed in, and is not added twice.
        new = {"code": "M2", "fname": "ravi", "lname": "iyer", "byear": "2030",
               "address": "1 Sea Road", "city": "Goa", "email": "Ravi.Iyer@Example.org"}
        web.go(f"{site}/insert.html")
        for name, value in new.items():
            web.type(f"#{name}", value)
        web.click("#bmonth option[value=MAR]")
        web.click("#btime option[value=WEEKEND]")
        web.submit_and_wait("button[type=submit]")
        check("YOUR DATA IS INSERTED IN OUR DATABASE" in web.text(), "the insert is confirmed")
        web.go(f"{site}/search.html")
        web.click("#column option[value=email]")
        web.type("#value", "RAVI.IYER@EXAMPLE.ORG")
        web.submit_and_wait("button[type=submit]")
        check("RAVI . . IYER" in " ".join(web.text().split()), "a search finds the new member")
        web.go(f"{site}/insert.html")
        for name, value in new.items():
            web.type(f"#{name}", value)
        web.submit_and_wait("button[type=submit]")
        check("ALREADY IN OUR DATABASE" in web.text(), "the same member is not added twice")

        # Every page links to the searches, the insert and the desk's edit;
        # the update form stays linked from the home page (and itself).
        for page in ("index", "search", "batsrch", "update", "insert"):
            web.go(f"{site}/{page}.html")
            links = web.script("return Array.from(document.querySelectorAll('a'))"
                               ".map(a => a.getAttribute('href')).join(' ');").split()
            check(all(f in links for f in ("/search.html", "/batsrch.html", "/browse/browse",
                                           "/insert.html")), f"{page}.html links to every form")
            check(("/update.html" in links) == (page in ("index", "update")),
                  f"{page}.html links to the update form only if it is the home page or itself")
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
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
