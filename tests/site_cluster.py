"""Several hostd on one PostgreSQL, as deploy/ puts them: a throwaway
cluster (scripts/pg-cluster), PgBouncer in transaction pooling in front of
it, N hosts on PgBouncer, run from the build installed as deploy/ installs
it (cmake --install), and nginx with deploy/nginx-batchsite.conf (ports and
paths filled in) in front of the hosts. Used by tests/scale_out_test.py and
bench/scale-out; only the standard library.
"""
import base64
import grp
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time

LOGIN = ("keeper", "site-keeper-password")
# A login named in the readers file: searches and reads, never writes.
READER = ("reader", "site-reader-password")
# nginx's group in deploy/: the hosts' sockets are made in it, and nginx's
# workers run in it when the cluster runs as root.
WEB_GROUP = "www-data"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_owner(command):
    """As root the servers run as "nobody" (PostgreSQL and PgBouncer refuse root)."""
    return ["runuser", "-u", "nobody", "--"] + command if os.geteuid() == 0 else command


class UnixConnection(http.client.HTTPConnection):
    """HTTP over a Unix socket."""

    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


class SiteCluster:
    def __init__(self, source, build, hosts=2, workers=None, nginx_workers="auto", unix_sockets=None,
                 cores=None, check_passwords=True):
        """unix_sockets: the hosts listen on Unix sockets, as deploy/ has it
        for nginx on the same machine (None: where hostd can). cores: the
        cores (taskset lists) each part runs on, {"front", "db" (PgBouncer
        and PostgreSQL), "hosts": [one list a host, taken in turn]}; a part
        not named runs anywhere. check_passwords=False: the front takes
        the login named in a request unchecked (its hosts still see it), to
        measure the hosts without the front's password hash a request."""
        self.source, self.build, self.host_count, self.workers = source, build, hosts, workers
        self.nginx_workers = nginx_workers
        self.unix_sockets = unix_sockets
        self.work = tempfile.mkdtemp(prefix="batch-scale-")
        os.chmod(self.work, 0o777)  # PgBouncer runs as "nobody" under root and writes here
        self.state = f"{self.work}/pg.state"
        self.hosts = []  # dicts: process, port, root, log, err
        self.processes = []
        self.fronts = {}  # nginx name: Popen
        self.cores = cores or {}
        self.check_passwords = check_passwords

    def pinned(self, part, command, n=0):
        """`command` run on the cores of `part` (host n's for "hosts")."""
        cores = self.cores.get(part)
        if part == "hosts" and cores:
            cores = cores[n % len(cores)]
        return ["taskset", "-c", cores] + command if cores else command

    # --- set-up --------------------------------------------------------------

    def install(self):
        """The build installed under WORK/opt; self.installed."""
        self.installed = f"{self.work}/opt"
        subprocess.run(["cmake", "--install", self.build, "--prefix", self.installed], check=True,
                       stdout=subprocess.DEVNULL)
        for needed in ("bin/hostd", "lib/batchsite/plugins/lookup1.so", "share/batchsite/site/index.html"):
            if not os.path.exists(f"{self.installed}/{needed}"):
                raise RuntimeError(f"cmake --install left out {needed}")

    def start(self):
        self.install()
        if self.unix_sockets is None:
            usage = subprocess.run([f"{self.installed}/bin/hostd", "--help"], capture_output=True,
                                   text=True)
            self.unix_sockets = "unix:PATH" in usage.stdout + usage.stderr
        # As root the sockets' group is nginx's, as in deploy/.
        self.socket_group = WEB_GROUP if os.geteuid() == 0 else None
        if self.socket_group:
            grp.getgrnam(self.socket_group)  # a missing group fails the set-up
        subprocess.run(self.pinned("db", [f"{self.source}/scripts/pg-cluster", "start", self.state]), check=True,
                       stderr=subprocess.DEVNULL)
        pg = dict(line.split("=", 1) for line in open(self.state).read().split())
        self.pg = pg
        psql = [f"{pg['PG_BIN']}/psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                "-p", pg["PG_PORT"], "-U", pg["PG_USER"]]
        subprocess.run(psql + ["-d", "postgres", "-c", "CREATE DATABASE site"], check=True)
        subprocess.run(psql + ["-d", "site", "-f", f"{self.source}/db/postgres-schema.sql",
                               "-f", f"{self.source}/db/postgres-letters.sql",
                               "-f", f"{self.source}/db/sample.sql"], check=True,
                       stdout=subprocess.DEVNULL)
        self.psql = psql + ["-d", "site", "-A", "-t"]
        self.start_pgbouncer()
        for _ in range(self.host_count):
            self.start_host()
        self.start_nginx()

    def start_pgbouncer(self):
        self.bouncer_port = free_port()
        with open(f"{self.work}/userlist.txt", "w") as f:
            f.write(f'"{self.pg["PG_USER"]}" ""\n')
        with open(f"{self.work}/pgbouncer.ini", "w") as f:
            f.write(f"""[databases]
site = host=127.0.0.1 port={self.pg['PG_PORT']} dbname=site user={self.pg['PG_USER']}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.bouncer_port}
unix_socket_dir =
auth_type = trust
auth_file = {self.work}/userlist.txt
pool_mode = transaction
admin_users = {self.pg['PG_USER']}
max_client_conn = 2000
default_pool_size = 20
query_timeout = 10
query_wait_timeout = 10
ignore_startup_parameters = extra_float_digits
logfile = {self.work}/pgbouncer.log
pidfile = {self.work}/pgbouncer.pid
""")
        self.bouncer = subprocess.Popen(
            self.pinned("db", as_owner(["pgbouncer", f"{self.work}/pgbouncer.ini"])),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(self.bouncer)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.bouncer_port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("pgbouncer did not come up: " + self.read(f"{self.work}/pgbouncer.log"))

    def start_replica(self):
        """A streaming replica of the cluster (pg_basebackup -R), on a port of
        its own; self.replica_port. A hot standby needs at least the
        primary's max_connections (scripts/pg-cluster sets 300)."""
        self.replica_port = free_port()
        data = f"{self.work}/replica"
        bin_ = self.pg["PG_BIN"]
        subprocess.run(as_owner([f"{bin_}/pg_basebackup", "-h", "127.0.0.1", "-p", self.pg["PG_PORT"],
                                 "-U", self.pg["PG_USER"], "-D", data, "-R", "-X", "stream",
                                 # at once, not after a spread checkpoint (about two minutes)
                                 "-c", "fast"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(as_owner([f"{bin_}/pg_ctl", "-D", data, "-l", f"{self.work}/replica.log", "-w",
                                 "-o", f"-c port={self.replica_port} -c listen_addresses=127.0.0.1 -c max_connections=300 "
                                       f"-c unix_socket_directories={data}", "start"]),
                       check=True, stdout=subprocess.DEVNULL)
        self.replica = data

    def start_host(self, server_port=None):
        """A host on PgBouncer, or straight on the server at `server_port`;
        its "port" is a socket's path when the hosts listen on Unix sockets."""
        n = len(self.hosts)
        root = f"{self.work}/host{n}"
        os.makedirs(f"{root}/site/project/htdocs")
        pages = f"{self.installed}/share/batchsite/site"
        for name in os.listdir(pages):
            shutil.copy(f"{pages}/{name}", f"{root}/site/project/htdocs/")
        os.makedirs(f"{root}/drivers")
        open(f"{root}/drivers/odbc.ini", "w").close()
        with open(f"{root}/drivers/odbcinst.ini", "w") as f:
            # unixODBC's pooling off, as deploy/ has it: the store keeps its own.
            f.write(f"[ODBC]\nPooling = No\n\n[PostgreSQL]\nDriver = {self.pg['PG_DRIVER']}\n"
                    "Debug = 0\nCommLog = 0\n")
        with open(f"{root}/odbc.ini", "w") as f:
            # Transaction pooling: statement_timeout and named prepared
            # statements are session state, which PgBouncer does not keep;
            # its query_timeout bounds the waits, and psqlODBC puts each
            # call's values into the statement text itself.
            f.write(f"[BATCH]\nDriver = PostgreSQL\nServername = 127.0.0.1\n"
                    f"Port = {server_port or self.bouncer_port}\nDatabase = site\n"
                    f"Username = {self.pg['PG_USER']}\n"
                    "IgnoreTimeout = 1\nUseServerSidePrepare = 0\n")
        env = dict(os.environ, ODBCSYSINI=f"{root}/drivers", ODBCINI=f"{root}/odbc.ini")
        args = [f"{self.installed}/bin/hostd", "--root", f"{root}/site",
                "--plugins", f"{self.installed}/lib/batchsite/plugins"]
        if self.unix_sockets:
            args += ["--listen", f"unix:{root}/hostd.sock", "--trust-proxy", "unix"]
            if self.socket_group:
                args += ["--socket-group", self.socket_group]
        else:
            args += ["--port", "0", "--trust-proxy", "127.0.0.1"]
        if self.workers:
            args += ["--threads", str(self.workers), "--loops", "1"]
        log = open(f"{root}/access.log", "w")
        err = open(f"{root}/hostd.err", "w+")
        process = subprocess.Popen(self.pinned("hosts", args, n), env=env, stdout=log, stderr=err)
        port = None
        for _ in range(100):
            for line in self.read(f"{root}/hostd.err").splitlines():
                if "listening on http://127.0.0.1:" in line:
                    port = int(line.rsplit(":", 1)[1].strip("/"))
                elif "listening on unix:" in line:
                    port = line.split("listening on unix:", 1)[1].strip()
            if port:
                break
            time.sleep(0.1)
        if not port:
            raise RuntimeError("hostd did not come up: " + self.read(f"{root}/hostd.err"))
        self.hosts.append({"process": process, "port": port, "root": root})

    def start_nginx(self, name="nginx", public_searches=False):
        """deploy/nginx-batchsite.conf with this cluster's ports and paths,
        its PUBLIC SEARCHES block switched on where asked; returns its port.
        The first one started is self.port. Replies other than 2xx and 3xx
        go to WORK/NAME.access.log, errors to WORK/NAME.err."""
        port = free_port()
        conf = open(f"{self.source}/deploy/nginx-batchsite.conf").read()
        servers = "".join(f"    server {self.upstream(h['port'])} max_fails=1 fail_timeout=5s;\n"
                          for h in self.hosts)
        start = conf.index("upstream batch_hosts {")
        end = conf.index("}", start)
        conf = (conf[:start] + "upstream batch_hosts {\n" + servers + conf[end:])
        conf = conf.replace("listen 80;", f"listen 127.0.0.1:{port};")
        conf = conf.replace("/etc/nginx/batchsite.htpasswd", f"{self.work}/htpasswd")
        conf = conf.replace("/etc/nginx/batchsite-readers*.map", f"{self.work}/batchsite-readers*.map")
        if not self.check_passwords:
            checked = '    auth_basic "Member records";\n'
            if conf.count(checked) != 1:
                raise RuntimeError("deploy/nginx-batchsite.conf changed shape: " + checked)
            conf = conf.replace(checked, "    auth_basic off;\n")
        if public_searches:
            block = conf[conf.index("# ---- PUBLIC SEARCHES"):conf.index("# ---- end of PUBLIC SEARCHES")]
            opened = "\n".join(line.replace("#location", "location", 1) for line in block.split("\n"))
            if opened.count("\n    location") != 3:
                raise RuntimeError("deploy/nginx-batchsite.conf: the PUBLIC SEARCHES block changed shape")
            conf = conf.replace(block, opened)
        for needed in (f"listen 127.0.0.1:{port};", f"{self.work}/htpasswd",
                       f"{self.work}/batchsite-readers*.map",
                       f"server {self.upstream(self.hosts[0]['port'])} "):
            if needed not in conf:
                raise RuntimeError("deploy/nginx-batchsite.conf changed shape: " + needed)
        open(f"{self.work}/{name}.site.conf", "w").write(conf)
        if not os.path.exists(f"{self.work}/htpasswd"):
            with open(f"{self.work}/htpasswd", "w") as f:
                for login in (LOGIN, READER):
                    hashed = subprocess.run(["openssl", "passwd", "-apr1", login[1]], check=True,
                                            capture_output=True, text=True).stdout.strip()
                    f.write(f"{login[0]}:{hashed}\n")
            os.chmod(f"{self.work}/htpasswd", 0o644)
            with open(f"{self.work}/batchsite-readers.map", "w") as f:
                f.write(f"{READER[0]} 1;\n")
            os.chmod(f"{self.work}/batchsite-readers.map", 0o644)
        temp = f"{self.work}/{name}.temp"
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        with open(f"{self.work}/{name}.conf", "w") as f:
            user = f"user {WEB_GROUP} {WEB_GROUP};\n" if self.socket_group else ""
            f.write(f"""{user}worker_processes {self.nginx_workers};
pid {self.work}/{name}.pid;
error_log {self.work}/{name}.err;
daemon off;
events {{ worker_connections 4096; }}
http {{
  map $status $unusual {{ ~^[23] 0; default 1; }}
  log_format unusual '$time_iso8601 $status $request_method $request_uri upstream=$upstream_addr '
                     'upstream_status=$upstream_status upstream_time=$upstream_response_time';
  access_log {self.work}/{name}.access.log unusual if=$unusual;
  client_body_temp_path {temp}; proxy_temp_path {temp}; fastcgi_temp_path {temp};
  uwsgi_temp_path {temp}; scgi_temp_path {temp};
  include {self.work}/{name}.site.conf;
}}
""")
        process = subprocess.Popen(
            self.pinned("front", ["nginx", "-p", self.work, "-c", f"{self.work}/{name}.conf"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        self.fronts[name] = process
        if not hasattr(self, "port"):
            self.port = port
        for _ in range(100):
            try:
                if self.get("/index.html", port=port)[0] == 200:
                    return port
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("nginx did not come up: " + self.read(f"{self.work}/{name}.err"))

    @staticmethod
    def upstream(port):
        return f"unix:{port}" if isinstance(port, str) else f"127.0.0.1:{port}"

    # --- use -----------------------------------------------------------------

    @staticmethod
    def read(path):
        try:
            return open(path).read()
        except OSError:
            return ""

    def request(self, method, path, form=None, login=None, port=None, headers=None):
        """(status, page)."""
        status, _, page = self.exchange(method, path, form, login, port, headers)
        return status, page

    def exchange(self, method, path, form=None, login=None, port=None, headers=None):
        """(status, headers, page) of one request to nginx, or to `port`: a
        host's port or socket."""
        port = port or self.port
        if isinstance(port, str):
            connection = UnixConnection(port, timeout=30)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = dict(headers or {})
        if form is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if login:
            headers["Authorization"] = "Basic " + base64.b64encode(
                f"{login[0]}:{login[1]}".encode()).decode()
        try:
            connection.request(method, path, body=form.encode() if form is not None else None,
                               headers=headers)
            reply = connection.getresponse()
            return reply.status, reply.headers, reply.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def get(self, path, port=None, login=None):
        return self.request("GET", path, port=port, login=login)

    def cpu_seconds(self):
        """CPU seconds (user and system) spent so far by each part, with its
        child processes: {"nginx", "pgbouncer", "hosts", "postgres"}."""
        children, times = {}, {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                stat = open(f"/proc/{pid}/stat").read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            children.setdefault(int(fields[1]), []).append(int(pid))
            # utime, stime, and those of the children it has reaped
            times[int(pid)] = sum(int(f) for f in fields[11:15])

        def tree(pid):
            return times.get(pid, 0) + sum(tree(c) for c in children.get(pid, []))
        postmaster = int(open(f"{self.pg['PG_DIR']}/data/postmaster.pid").readline())
        tick = os.sysconf("SC_CLK_TCK")
        return {"nginx": sum(tree(p.pid) for p in self.fronts.values()) / tick,
                "pgbouncer": tree(self.bouncer.pid) / tick,
                "hosts": sum(tree(h["process"].pid) for h in self.hosts) / tick,
                "postgres": tree(postmaster) / tick}

    def sql(self, text):
        return subprocess.run(self.psql + ["-c", text], check=True, capture_output=True,
                              text=True).stdout

    def bouncer_transactions(self):
        """How many transactions PgBouncer has passed on to the server for the
        site's database so far (SHOW STATS, kept live)."""
        out = subprocess.run([f"{self.pg['PG_BIN']}/psql", "-X", "-A", "-h", "127.0.0.1",
                              "-p", str(self.bouncer_port), "-U", self.pg["PG_USER"],
                              "-d", "pgbouncer", "-c", "SHOW STATS"],
                             check=True, capture_output=True, text=True).stdout.splitlines()
        header = out[0].split("|")
        for line in out[1:]:
            row = dict(zip(header, line.split("|")))
            if row.get("database") == "site":
                return int(row["total_xact_count"])
        raise RuntimeError("PgBouncer shows no stats for the site: " + "\n".join(out))

    def stop_host(self, n):
        host = self.hosts[n]
        host["process"].terminate()
        return host["process"].wait(timeout=60)

    def stop(self):
        for host in self.hosts:
            if host["process"].poll() is None:
                host["process"].terminate()
        for p in self.processes + [h["process"] for h in self.hosts]:
            try:
                p.terminate()
                p.wait(timeout=20)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                p.kill()
        if getattr(self, "replica", None):
            subprocess.run(as_owner([f"{self.pg['PG_BIN']}/pg_ctl", "-D", self.replica, "-m",
                                     "immediate", "stop"]), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run([f"{self.source}/scripts/pg-cluster", "stop", self.state])
        shutil.rmtree(self.work, ignore_errors=True)
