#!/usr/bin/env python3
"""Two hostd on one PostgreSQL through PgBouncer (transaction pooling), with
nginx from deploy/ in front: what an admin who deploys the site gets.

usage: scale_out_test.py SOURCE_DIR BUILD_DIR
"""
import grp
import html.parser
import os
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, sys.argv[1] + "/tests")
from site_cluster import LOGIN, READER, SiteCluster  # noqa: E402


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def update_form(tag, city="PUNE", names=("SANJAY", "KUMAR", "RAO")):
    # SANJAY KUMAR RAO, the sample's first member, unless named otherwise.
    return urllib.parse.urlencode([
        ("code", tag), ("fname", names[0]), ("mname", names[1]), ("lname", names[2]),
        ("byear", "2022"), ("bmonth", "APR"), ("btime", "MORNING"), ("address", "13 LAKE VIEW"),
        ("city", city), ("pin", "158846"), ("phoner", ""), ("phoneo", ""), ("email", ""),
        ("project", tag)])


def member_form(fname):
    # A new member: the update's form with names nobody has.
    return update_form("N1").replace("fname=SANJAY", "fname=" + urllib.parse.quote_plus(fname)).replace(
        "lname=RAO", "lname=NEW")


class FormFields(html.parser.HTMLParser):
    """The inputs of the page's form that posts to `action`, in order."""

    def __init__(self, action):
        super().__init__()
        self.action, self.inside, self.fields = action, False, []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.inside = a.get("action") == self.action
        elif tag == "input" and self.inside:
            self.fields.append((a.get("name"), a.get("value") or ""))

    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False


def form_of(page, action):
    parser = FormFields(action)
    parser.feed(page)
    return parser.fields


def main():
    source, build = sys.argv[1:3]
    site = SiteCluster(source, f"{build}", hosts=2)
    try:
        site.start()
        a, b = site.hosts[0]["port"], site.hosts[1]["port"]

        status, page = site.get("/lookup1/select1?column=city&value=hyderabad", login=LOGIN)
        check(status == 200 and "SANJAY KUMAR RAO" in page, "a search through nginx with the login")
        if site.unix_sockets:
            # nginx reaches the hosts through their sockets, which other users
            # cannot connect to.
            info = os.stat(a)
            check(stat.S_IMODE(info.st_mode) == 0o660 and
                  (site.socket_group is None or grp.getgrgid(info.st_gid).gr_name == site.socket_group),
                  f"host A's socket is 0660 in nginx's group ({oct(info.st_mode)}, gid {info.st_gid})")
            if os.geteuid() == 0:
                probe = subprocess.run(["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c",
                                        "import socket, sys; s = socket.socket(socket.AF_UNIX); "
                                        f"s.connect({a!r})"], capture_output=True, text=True)
                check(probe.returncode != 0 and "PermissionError" in probe.stderr,
                      "another local user cannot connect to it")
        else:
            print("note: this hostd cannot listen on a Unix socket; the hosts are on TCP")
        status, page = site.get("/lookup2/select2?selector=1&byear=2022", login=LOGIN)
        check(status == 200 and "SANJAY KUMAR RAO" in page, "a batch search through nginx with the login")

        # Each host keeps its own archive pages: both get one of each.
        for port in (a, b):
            site.get("/lookup1/select1?column=city&value=hyderabad", port=port)
            site.get("/lookup2/select2?selector=1&byear=2022", port=port)

        # Whatever shows or changes members asks for the login; the desk's
        # paths too, before their plug-ins exist.
        private = [("GET", "/lookup1/select1?column=city&value=hyderabad", None),
                   ("GET", "/lookup2/select2?selector=1&byear=2022", None),
                   ("GET", "/odbc1.html", None), ("GET", "/odbc2.html", None),
                   ("POST", "/update/update", update_form("T0")),
                   ("POST", "/insert/insert", member_form("NOLOGIN")),
                   ("GET", "/browse/browse", None), ("GET", "/edit/edit?fname=SANJAY", None),
                   ("POST", "/save/save", "code=M1"), ("POST", "/delete/erase", "code=M1"),
                   ("GET", "/batches/batches", None),
                   ("GET", "/lookup1//select1?column=city&value=pune", None),
                   ("GET", "/%6Fdbc1.html", None), ("GET", "/x/../odbc2.html", None)]
        for method, path, form in private:
            status, page = site.request(method, path, form)
            check(status == 401 and "SANJAY" not in page and "ASHA" not in page,
                  f"{method} {path} without the login: 401 ({status})")
        check("NOLOGIN" not in site.sql("SELECT fname FROM batch1"), "and the refused insert stored nothing")
        status, page = site.request("GET", "/odbc1.html", login=LOGIN)
        check(status == 200 and "SANJAY KUMAR RAO" in page, "with the login the archive page shows")
        status, page = site.request("POST", "/update/update", update_form("T1", "NASIK"), login=LOGIN)
        check(status == 200 and "YOUR DATA IS UPDATED" in page, "with the login the update works")
        # The history keeps the login as who changed the record; a header of
        # the client's own naming someone else never passes nginx.
        status, page = site.request("POST", "/update/update", update_form("T1", "AGRA"), login=LOGIN,
                                    headers={"X-Remote-User": "mallory"})
        who = site.sql("SELECT who FROM history_set ORDER BY id DESC LIMIT 1").strip()
        check(status == 200 and who == LOGIN[0], f"the history names the login ({who})")
        # A reader searches, browses and reads the history, and writes nothing.
        for path in ("/lookup1/select1?column=city&value=pune", "/browse/browse?value=sanj",
                     "/history/recent"):
            status, _ = site.request("GET", path, login=READER)
            check(status == 200, f"a reader may GET {path.split('?')[0]} ({status})")
        for path, form in (("/update/update", update_form("T1", "READ")), ("/save/save", "code=M1"),
                           ("/delete/erase", "code=M1"), ("/insert/insert", member_form("READER")),
                           ("/history/undo", "set=1&confirm=yes"), ("/import/load", "")):
            status, _ = site.request("POST", path, form, login=READER)
            check(status == 403, f"a reader's POST {path}: 403 ({status})")
        check("READ" not in site.sql("SELECT city FROM batch1") and
              site.sql("SELECT who FROM history_set ORDER BY id DESC LIMIT 1").strip() == LOGIN[0],
              "and nothing of the reader's was written")

        # The desk is behind the same login, each of its entries.
        for method, path in (("GET", "/browse/browse?value=sanj"),
                             ("GET", "/edit/edit?fname=SANJAY&mname=KUMAR&lname=RAO"),
                             ("POST", "/save/save"), ("POST", "/delete/erase")):
            status, _ = site.request(method, path, "" if method == "POST" else None)
            check(status == 401, f"{path.split('?')[0]} asks for the login")
        status, page = site.request("GET", "/browse/browse?column=lname&match=exact&value=rao",
                                    login=LOGIN)
        check(status == 200 and " members</strong>" in page, "with the login the desk lists members")
        # One edit page saved through each host: the second save is refused.
        _, page = site.request("GET", "/edit/edit?fname=SANJAY&mname=KUMAR&lname=RAO", port=b)
        fields = [(n, "02012345" if n == "phoner" else v) for n, v in form_of(page, "/save/save")]
        status, page = site.request("POST", "/save/save", urllib.parse.urlencode(fields), port=a)
        check(status == 200 and "The record is saved" in page, "a desk save through host A")
        status, page = site.request("POST", "/save/save", urllib.parse.urlencode(fields), port=b)
        check(status == 409 and "changed meanwhile" in page,
              "the same page saved again through host B is refused")
        # nginx passes on the host and scheme as the browser named them, so
        # that the host takes a write from the site's own page for its own;
        # one from another site it refuses (the host with sockets has both).
        own = {"Origin": f"http://127.0.0.1:{site.port}"}
        status, page = site.request("POST", "/update/update", update_form("T1", "NASIK"), login=LOGIN,
                                    headers=own)
        check(status == 200 and "YOUR DATA IS UPDATED" in page, "a write from the site's own page is taken")
        if site.unix_sockets:
            status, page = site.request("POST", "/update/update", update_form("T1", "EVIL"), login=LOGIN,
                                        headers={"Origin": "http://evil.example"})
            check(status == 403 and "EVIL" not in site.sql("SELECT city FROM batch1"),
                  f"a write from another site is refused ({status})")

        # The static pages and forms stay open.
        for path in ("/", "/index.html", "/search.html", "/batsrch.html", "/update.html",
                     "/insert.html", "/style.css", "/batsrch.js"):
            status, page = site.get(path)
            check(status == 200 and page, f"{path} without the login: 200")

        # Security headers, once each, on every kind of reply: a static
        # page, a plug-in's, nginx's 401, the host's 404.
        wanted = {"X-Frame-Options": "DENY", "X-Content-Type-Options": "nosniff",
                  "Referrer-Policy": "same-origin"}
        for method, path, login, code in (("GET", "/batsrch.html", None, 200),
                                          ("GET", "/batsrch.js", None, 200),
                                          ("GET", "/lookup1/select1?column=city&value=pune", LOGIN, 200),
                                          ("GET", "/lookup1/select1?column=city&value=pune", None, 401),
                                          ("GET", "/nothing.html", LOGIN, 404)):
            status, headers, _ = site.exchange(method, path, login=login)
            csp = headers.get_all("Content-Security-Policy") or []
            check(status == code and all(headers.get_all(k) == [v] for k, v in wanted.items()) and
                  len(csp) == 1 and "default-src 'self'" in csp[0] and "frame-ancestors 'none'" in csp[0],
                  f"{path} ({status}) carries the security headers once each")
        check("<script>" not in site.get("/batsrch.html")[1], "the batch form has no inline script")
        # A browser runs the batch form's script under that policy: it marks
        # the month as ignored for a search by year alone.
        with tempfile.TemporaryDirectory() as profile:
            browser = ["chromium", "--headless", "--disable-gpu", f"--user-data-dir={profile}", "--dump-dom",
                       f"http://127.0.0.1:{site.port}/batsrch.html"]
            if os.geteuid() == 0:
                browser.insert(1, "--no-sandbox")  # Chromium refuses to start as root otherwise
            dom = subprocess.run(browser, capture_output=True, text=True, timeout=120).stdout
        check('<select id="bmonth" name="bmonth" disabled="">' in dom,
              "the batch form's script runs under the security policy")

        # The PUBLIC SEARCHES block of deploy/ opens the searches and the
        # archive pages, and nothing else.
        public = site.start_nginx("public", public_searches=True)
        for method, path, form, code in (
                ("GET", "/lookup1/select1?column=city&value=hyderabad", None, 200),
                ("GET", "/lookup2/select2?selector=1&byear=2022", None, 200),
                ("GET", "/odbc1.html", None, 200), ("GET", "/odbc2.html", None, 200),
                ("POST", "/update/update", update_form("T0"), 401),
                ("POST", "/insert/insert", member_form("NOLOGIN"), 401),
                ("GET", "/browse/browse", None, 401), ("POST", "/save/save", "code=M1", 401)):
            status, _ = site.request(method, path, form, port=public)
            check(status == code, f"with public searches, {method} {path} without the login: {code} ({status})")

        # An update through one host is seen by a search through the other.
        status, page = site.request("POST", "/update/update", update_form("T2", "SURAT"), port=a)
        check("YOUR DATA IS UPDATED" in page, "an update through host A")
        status, page = site.get("/lookup1/select1?column=project&value=t2", port=b)
        check("SURAT" in page, "host B sees it")

        def transactions(send):
            """What `send()` returned, and how many transactions it cost at PgBouncer."""
            before = site.bouncer_transactions()
            result = send()
            return result, site.bouncer_transactions() - before

        # Every search is one transaction at PgBouncer, whatever its value:
        # one that runs in several may have its parts sent to different
        # server connections. psqlODBC once split a parameter of exactly
        # five characters into three.
        #
        # A connection the host's pool has not made yet would add psqlODBC's
        # own set-up transactions; this search leaves one made and free.
        site.get("/lookup1/select1?column=code&value=M0", port=a)
        for value in ("M000", "M0001", "M00001", "DELHI"):
            (status, _), spent = transactions(
                lambda: site.get(f"/lookup1/select1?column=code&value={value}", port=a))
            check(status == 200 and spent == 1,
                  f"a search for {value!r} is one transaction at PgBouncer (took {spent})")
        spent = []
        for city in ("PUNE", "DELHI"):
            _, n = transactions(lambda: site.request("POST", "/update/update", update_form("T3", city), port=a))
            spent.append(n)
        check(spent[0] == spent[1], f"an update's transactions do not hang on a value's width {spent}")

        # Sixteen clients at once through both hosts, each search, batch
        # search and update on its own member: every reply is that member's
        # page, and no statement of one host or connection is ever taken for
        # another's (PgBouncer lends each transaction whichever server
        # connection is free, and knows nothing of prepared statements).
        members = [line.split("|") for line in site.sql(
            "SELECT code, fname, mname, lname, byear, bmonth FROM batch1 "
            "WHERE code BETWEEN 'M0101' AND 'M0116' ORDER BY code").splitlines()]
        wrong, lock = [], threading.Lock()
        stop_at = time.time() + 4

        def client(code, fname, mname, lname, byear, bmonth):
            name = f"{fname} {mname} {lname}"
            k = 0
            while time.time() < stop_at:
                k += 1
                for what, (status, page) in (
                        ("search", site.get(f"/lookup1/select1?column=code&value={code}", login=LOGIN)),
                        ("batch search", site.get(f"/lookup2/select2?selector=2&byear={byear}&bmonth={bmonth}",
                                                  login=LOGIN)),
                        ("update", site.request("POST", "/update/update", update_form(
                            code, f"C{k}", (fname, mname, lname)).replace(
                                "byear=2022&bmonth=APR", f"byear={byear}&bmonth={bmonth}"), login=LOGIN))):
                    right = "YOUR DATA IS UPDATED" in page if what == "update" else name in page
                    if status != 200 or not right:
                        with lock:
                            wrong.append(f"{what} of {code}: {status} {page[:120]!r}")
        clients = [threading.Thread(target=client, args=m) for m in members]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        check(len(members) == 16 and not wrong,
              f"16 clients at once: every page is its member's ({len(wrong)} not: {wrong[:3]})")
        errors = "".join(site.read(f"{h['root']}/hostd.err") for h in site.hosts)
        check("prepared statement" not in errors,
              "no prepared statement went missing or clashed: " +
              "; ".join(line for line in errors.splitlines() if "prepared statement" in line)[:300])

        # psqlODBC writes the values into the statement text: quotes and
        # backslashes stay values.
        status, page = site.get("/lookup1/select1?column=city&value=" +
                                urllib.parse.quote("x' OR '1'='1"), port=a)
        check(status == 200 and "SANJAY" not in page, "a quote in a searched value finds nobody")
        odd = "D'SOUZA\\' OR ''='"
        status, page = site.request("POST", "/insert/insert", member_form(odd), port=a)
        stored = site.sql("SELECT fname FROM batch1 WHERE lname = 'NEW' AND fname LIKE 'D%'").strip()
        check("YOUR DATA IS INSERTED" in page and stored == odd,
              f"a name with quotes and a backslash is stored as given ({stored!r})")

        # An insert asks for the serializable level inside its transaction:
        # a session setting would reach some other server connection than
        # the transaction's, and leave the transaction at read committed,
        # where two inserts of one new member may both store it.
        (status, page), spent = transactions(
            lambda: site.request("POST", "/insert/insert", member_form("ONCE"), port=a))
        check("YOUR DATA IS INSERTED" in page and spent == 1,
              f"an insert is one transaction at PgBouncer (took {spent})")
        pages, lock = [], threading.Lock()

        def insert(name, port):
            _, page = site.request("POST", "/insert/insert", member_form(name), port=port)
            with lock:
                pages.append(page)

        for r in range(20):
            inserts = [threading.Thread(target=insert, args=(f"SAME{r}", (a, b)[i % 2])) for i in range(16)]
            for t in inserts:
                t.start()
            for t in inserts:
                t.join()
        stored = site.sql("SELECT count(*), count(DISTINCT fname) FROM batch1 WHERE fname LIKE 'SAME%'").strip().split("|")
        confirmed = sum("YOUR DATA IS INSERTED" in page for page in pages)
        check(stored == ["20", "20"],
              f"16 inserts at once of each of 20 new members through both hosts store each once ({stored})")
        check(confirmed == 20, f"and confirm each once ({confirmed} confirmations)")

        # The visitor's address reaches the host's log through nginx.
        with socket.create_connection(("127.0.0.1", site.port), source_address=("127.0.0.2", 0)) as s:
            s.sendall(b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n")
            while s.recv(65536):
                pass
        time.sleep(0.3)
        logs = site.read(f"{site.hosts[0]['root']}/access.log") + \
            site.read(f"{site.hosts[1]['root']}/access.log")
        check("127.0.0.2 - - [" in logs, "the hosts log the visitor's address, not nginx's")

        # Host A stops (SIGTERM) while members are added through nginx: no
        # confirmed write is lost and the site goes on through host B.
        confirmed, failed, lock = [], [], threading.Lock()
        stop_at = time.time() + 4

        def writer(w):
            k = 0
            while time.time() < stop_at:
                name = f"W{w}X{k}"
                k += 1
                form = update_form(name).replace("SANJAY", name).replace("lname=RAO", "lname=LOAD")
                status, page = site.request("POST", "/insert/insert", form, login=LOGIN)
                with lock:
                    (confirmed if status == 200 and "YOUR DATA IS INSERTED" in page else failed).append(name)
        writers = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
        for t in writers:
            t.start()
        time.sleep(1.5)
        code = site.stop_host(0)
        check(code == 0, "host A stops cleanly on SIGTERM")
        for t in writers:
            t.join()
        stored = set(site.sql("SELECT fname FROM batch1 WHERE lname='LOAD'").split())
        check(len(confirmed) > 20, f"writes went on ({len(confirmed)} confirmed, {len(failed)} not)")
        lost = [name for name in confirmed if name not in stored]
        check(not lost, f"every confirmed member is stored (lost: {lost[:5]})")
        after = [site.get("/lookup1/select1?column=city&value=pune", login=LOGIN)[0] for _ in range(20)]
        check(all(s == 200 for s in after), "after host A stopped every request is answered")
        status, page = site.request("POST", "/insert/insert", update_form("N1").replace(
            "SANJAY", "MEERA"), login=LOGIN)
        check("YOUR DATA IS INSERTED" in page, "writes go on through host B")

        # A search host on a streaming replica sees a write to the primary
        # after the replication delay, and cannot write itself.
        site.start_replica()
        site.start_host(server_port=site.replica_port)
        replica = site.hosts[-1]["port"]
        status, page = site.request("POST", "/update/update", update_form("R1", "SHILLONG"), port=b)
        check("YOUR DATA IS UPDATED" in page, "an update on the primary")
        seen = False
        for _ in range(100):
            if "SHILLONG" in site.get("/lookup1/select1?column=project&value=r1", port=replica)[1]:
                seen = True
                break
            time.sleep(0.1)
        check(seen, "the replica's host sees it within 10 s")
        status, page = site.request("POST", "/update/update", update_form("R2", "AIZAWL"), port=replica)
        check(status == 503 and "CANNOT BE REACHED" in page, "a write through the replica's host fails")
        check("AIZAWL" not in site.sql("SELECT city FROM batch1"), "and changes nothing")
        return 0
    finally:
        site.stop()


if __name__ == "__main__":
    sys.exit(main())
