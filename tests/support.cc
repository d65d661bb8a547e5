/*
 * Gives the tests a private database, calls into plugins and a running host process. A
 * use_..._data_source function comes first: it makes a temporary folder, writes the ODBC settings
 * for PostgreSQL or SQLite, and moves the process into that folder's site. The store helpers then
 * reach the database through "BATCH", while lock_holder and elsewhere reach it from separate shell
 * processes. Plugin entries are called in-process over a socket pair, or through a host started by
 * start_host and spoken to over loopback. The folder, the cluster and the database name are
 * globals, because exit handlers need them too.
 */
#include "tests/support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/replies.h"

namespace {

// Set by make_folder_and_ini and empty before it. It is a global because the exit handler that
// removes the folder can take no arguments or captures.
std::string g_folder;

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The statements of db/`file`, without comments: each ends with a line that
// ends in ";", but not inside a function body ($$ ... $$) or a trigger's
// BEGIN ... END.
std::vector<std::string> schema_statements(const std::string &file) {
  std::ifstream in(std::string(SOURCE_DIR) + "/db/" + file);
  std::vector<std::string> statements;
  std::string statement, line;
  while (std::getline(in, line)) {
    // Comments go: the SQLite driver reads a quote in one as a string's.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // A doubled quote flips the state twice and so changes nothing. In "x TEXT DEFAULT 'a--b' --
      // note" the first "--" is kept and the line is cut at the second.
      if (line[i] == '\'') quoted = !quoted;
      if (!quoted && line.compare(i, 2, "--") == 0) {
        line.resize(i);
        break;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The newline stays because the trigger test below looks for BEGIN alone on its line. A
    // comment line leaves just this newline behind.
    statement += line + "\n";
    if (line.empty() || line.back() != ';') continue;
    size_t quotes = 0;
    for (size_t at = statement.find("$$"); at != std::string::npos;
         at = statement.find("$$", at + 2)) {
      ++quotes;
    }
    // An odd count means a function body is still open, so this ";" belongs to the body and more
    // lines are gathered.
    if (quotes % 2 != 0) continue;
    // Without "$$", a BEGIN on its own line marks a trigger, whose inner statements also end in
    // ";". It is complete only at a line that is exactly "END;".
    if (quotes == 0 && statement.find("\nBEGIN\n") != std::string::npos && line != "END;") continue;
    // Drops the last two characters, the ";" and the newline added after it.
    statements.push_back(statement.substr(0, statement.size() - 2));
    statement.clear();
  }
  if (statements.empty()) ADD_FAILURE() << "no statements in db/" << file;
  return statements;
}

// The throwaway PostgreSQL cluster named by BATCH_PG_STATE, if any.
struct pg_cluster {
  // Values read from the state file: bin is the folder of psql, dir the one that holds server.log,
  // and keeper the password for the login "keeper".
  std::string port, user, driver, keeper, bin, dir;
};

// An unset or empty variable is a plain false, which selects SQLite. A state file that yields no
// port also fails the test.
bool pg_from_env(pg_cluster *pg) {
  const char *state = getenv("BATCH_PG_STATE");
  if (state == nullptr || *state == '\0') return false;
  std::ifstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first "=" lets a value contain further ones. Lines without "=" and unknown
    // keys are passed over.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "PG_PORT") pg->port = value;
    if (key == "PG_USER") pg->user = value;
    if (key == "PG_DRIVER") pg->driver = value;
    if (key == "PG_KEEPER") pg->keeper = value;
    if (key == "PG_BIN") pg->bin = value;
    if (key == "PG_DIR") pg->dir = value;
  }
  if (pg->port.empty()) {
    ADD_FAILURE() << "no cluster described in " << state;
    return false;
  }
  return true;
}

// One statement on the cluster's maintenance database, outside "BATCH",
// through psql (unixODBC's pool would keep its connection).
void pg_admin(const pg_cluster &pg, const std::string &text) {
  // The text stands inside double quotes on a shell command line, so callers must keep double
  // quotes, backquotes, backslashes and "$" out of it.
  std::string command = pg.bin + "/psql -q -X -h 127.0.0.1 -p " + pg.port + " -U " +
                        pg.user + " -d postgres -v ON_ERROR_STOP=1 -c \"" + text +
                        "\" >/dev/null";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "on the cluster: " << text;
}

pg_cluster g_pg;
// Doubles as the flag behind on_postgres(): it is filled as soon as a cluster is found, even for
// an unreachable data source.
std::string g_pg_database;

// A folder of this process's own, "BATCH" defined in its ini files; on
// PostgreSQL as `login` with `password` when a login is given.
void make_folder_and_ini(bool reachable, const std::string &login = "",
                         const std::string &password = "",
                         const std::string &settings = "") {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/batch-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_folder = pattern;
  // Exit handlers run in reverse order of registration, so the database drop registered further
  // down runs before the folder goes.
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });

  if (pg_from_env(&g_pg)) {
    // Process id and clock keep concurrent or later runs apart, as in "t4321_98765". The leading
    // letter lets the name stand unquoted in SQL.
    g_pg_database = "t" + std::to_string(getpid()) + "_" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    write_text(g_folder + "/odbcinst.ini",
               "[ODBC]\nTrace = No\nPooling = No\n\n[PostgreSQL]\nDriver = " +
                   g_pg.driver + "\nDebug = 0\nCommLog = 0\n");
    // Port 1 on loopback refuses every connect; a "Port = " line of the
    // settings takes the cluster's place.
    std::string port = reachable ? g_pg.port : std::string("1"), rest = settings;
    size_t given = rest.find("Port = ");
    if (given != std::string::npos) {
      // With settings "Port = 6000\nTimeout = 5\n", given is 0 and end is 11, so four characters
      // from 7 give "6000" and erasing twelve leaves "Timeout = 5\n". The Port line must end in a
      // newline for this arithmetic to hold.
      size_t end = rest.find('\n', given);
      port = rest.substr(given + 7, end - given - 7);
      rest.erase(given, end - given + 1);
    }
    write_text(g_folder + "/odbc.ini",
               "[BATCH]\nDriver = PostgreSQL\nServername = 127.0.0.1\nPort = " + port +
                   "\nDatabase = " + g_pg_database + "\nUsername = " +
                   (login.empty() ? g_pg.user : login) +
                   (login.empty() ? "" : "\nPassword = " + password) + "\n" + rest);
  } else {
    write_text(g_folder + "/odbcinst.ini",
               "[ODBC]\nTrace = No\nPooling = No\n\n[SQLite3]\nDriver = " SQLITE_ODBC_DRIVER "\n");
    // The extension that gives SQLite the capitals of every letter, as
    // deploy/odbc-sqlite.ini loads it, unless `settings` name another.
    bool own_extension = settings.find("LoadExt") != std::string::npos;
    // The unreachable variant names a folder that is not created, so the database cannot be
    // opened. Given settings replace the default Timeout line instead of adding to it, so a caller
    // that needs a timeout must include one.
    write_text(g_folder + "/odbc.ini",
               "[BATCH]\nDriver = SQLite3\nDatabase = " + g_folder +
                   (reachable ? "/batch.db" : "/missing-folder/batch.db") + "\n" +
                   (own_extension ? "" : "LoadExt = " PLUGIN_DIR "/letters.so\n") +
                   (settings.empty() ? "Timeout = 10000\n" : settings));
  }
  // unixODBC reads where its ini files are once per process: before any
  // ODBC call.
  setenv("ODBCSYSINI", g_folder.c_str(), 1);
  setenv("ODBCINI", (g_folder + "/odbc.ini").c_str(), 1);
  // on_postgres() already answers here because the database name was set above. The unreachable
  // variant creates no database and therefore registers no drop.
  if (reachable && on_postgres()) {
    pg_admin(g_pg, "CREATE DATABASE " + g_pg_database +
                       (login.empty() ? "" : " OWNER " + login));
    // FORCE ends sessions still connected to the database, which would otherwise make the drop
    // fail.
    atexit([] { pg_admin(g_pg, "DROP DATABASE IF EXISTS " + g_pg_database + " WITH (FORCE)"); });
  }
  // The store never makes a missing SQLite file: an empty one is an empty
  // database.
  if (reachable && !on_postgres()) write_text(g_folder + "/batch.db", "");
  std::filesystem::create_directories(g_folder + "/site/project/htdocs");
  // start_host relies on this working directory: it copies pages to the relative "project/htdocs"
  // and passes "." as the root.
  if (chdir((g_folder + "/site").c_str()) != 0) abort();
}

}  // namespace

bool on_postgres() { return !g_pg_database.empty(); }

// Reads the environment itself, so it also works before a data source is chosen. Zero means there
// is no cluster.
int cluster_port() {
  pg_cluster pg;
  return getenv("BATCH_PG_STATE") != nullptr && pg_from_env(&pg) ? std::stoi(pg.port) : 0;
}

std::string server_log() {
  pg_cluster pg;
  return getenv("BATCH_PG_STATE") != nullptr && pg_from_env(&pg) ? pg.dir + "/server.log" : "";
}

// Usable only after a PostgreSQL data source is set up, since g_pg is filled there. The session
// doing this is on the "postgres" database, so it does not end itself.
void end_server_connections() {
  pg_admin(g_pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                     g_pg_database + "'");
}

// Runs the script in a separate shell process and returns once that shell has answered. The script
// has to leave its transaction open: the shell then waits for more input with the locks held,
// until release() closes the pipe.
lock_holder::lock_holder(const std::string &script) {
  std::vector<std::string> args;
  if (on_postgres()) {
    args = {g_pg.bin + "/psql", "-q", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", g_pg.port,
            "-U", g_pg.user, "-d", g_pg_database};
  } else {
    args = {"sqlite3", g_folder + "/batch.db"};
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) abort();
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept the write end of its own input, it would never see the end of input, and
    // release() would wait forever.
    close(in[1]);
    close(out[0]);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Plain exit would run the handlers inherited from the test process and remove its folder and
    // database.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy closed, a shell that dies early makes the read below return 0 instead
  // of blocking.
  close(out[1]);
  input = in[1];
  // The marker comes after the script, so its output shows that the shell has got past the
  // statements that take the lock.
  std::string text = script + "\nSELECT 'locked';\n";
  if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  std::string seen;
  char chunk[256];
  ssize_t n;
  // Output is gathered across reads because the marker may arrive in pieces.
  while (seen.find("locked") == std::string::npos &&
         (n = read(out[0], chunk, sizeof chunk)) > 0) {
    seen.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  EXPECT_NE(seen.find("locked"), std::string::npos) << "the lock was not taken: " << seen;
}

lock_holder::~lock_holder() { release(); }

void lock_holder::release() {
  // The pid is set to -1 after the first release, so an explicit call followed by the destructor
  // closes the pipe once.
  if (pid <= 0) return;
  // At the end of its input the shell ends, and its transaction with it.
  close(input);
  // Waiting for the shell means its process has ended by the time the caller goes on.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs the main schema first and, on PostgreSQL, the letters statements after it. A failed
// assertion leaves just run_sql, so later statements still run and report their own failures.
void create_schema() {
  for (const std::string &statement :
       schema_statements(on_postgres() ? "postgres-schema.sql" : "schema.sql")) {
    run_sql(statement);
  }
  if (!on_postgres()) return;
  for (const std::string &statement : schema_statements("postgres-letters.sql")) {
    run_sql(statement);
  }
}

std::string use_test_data_source(const std::string &settings) {
  make_folder_and_ini(true, "", "", settings);
  create_schema();
  return g_folder;
}

// False means there is no cluster and nothing was set up, so the caller can skip its test. With
// the wrong password the schema is left out, because run_sql would log in with that same password.
bool use_keeper_data_source(bool right_password) {
  pg_cluster pg;
  if (!pg_from_env(&pg)) return false;
  make_folder_and_ini(true, "keeper", right_password ? pg.keeper : "not-" + pg.keeper);
  if (right_password) create_schema();
  return true;
}

std::string use_unreachable_data_source() {
  make_folder_and_ini(false);
  return g_folder;
}

// Points "BATCH" at a listener that is never accepted from: the kernel completes connections into
// the backlog, but no byte is answered, so a client waits. The caller owns the returned descriptor
// and must keep it open that long; -1 means failure.
int use_silent_data_source(const std::string &settings) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so bind picks a free one and getsockname reads it back for the ini
  // file.
  if (bind(silent, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(silent, 64) != 0 ||
      getsockname(silent, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    ADD_FAILURE() << "no silent listener: " << std::strerror(errno);
    close(silent);
    return -1;
  }
  std::string folder = use_unreachable_data_source();
  std::string ini = read_file(folder + "/odbc.ini");
  size_t at = ini.find("Port = ");
  if (at == std::string::npos || ini.find("PostgreSQL") == std::string::npos) {
    ADD_FAILURE() << "needs the PostgreSQL cluster: " << ini;
    close(silent);
    return -1;
  }
  // Swaps just the port number: the text before "Port = ", the new line, then everything from the
  // old line's newline on. This must happen before the first ODBC call, like the rest of the
  // settings.
  ini = ini.substr(0, at) + "Port = " + std::to_string(ntohs(address.sin_port)) +
        ini.substr(ini.find('\n', at)) + settings;
  write_text(folder + "/odbc.ini", ini);
  return silent;
}

// Makes updates of batch1 fail through a row trigger; an update that matches no row still
// succeeds. Calls must alternate between true and false, since creating an existing trigger or
// dropping a missing one is an error.
void refuse_updates(bool refuse) {
  if (on_postgres()) {
    if (refuse) {
      // On PostgreSQL the trigger depends on the function, so the function is created first and
      // dropped last.
      run_sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE "
              "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
      run_sql("CREATE TRIGGER refuse BEFORE UPDATE ON batch1 FOR EACH ROW "
              "EXECUTE FUNCTION refuse()");
    } else {
      run_sql("DROP TRIGGER refuse ON batch1");
      run_sql("DROP FUNCTION refuse()");
    }
  } else if (refuse) {
    run_sql("CREATE TRIGGER refuse BEFORE UPDATE ON batch1 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  } else {
    run_sql("DROP TRIGGER refuse");
  }
}

const std::string &test_folder() { return g_folder; }

// Opens the store anew for each call, so a transaction cannot be spread over several calls. The
// assertion ends this function, not the calling test.
void run_sql(const std::string &text, const std::vector<std::string> &values) {
  store_conn conn = store_open();
  store_execute(conn, text, values);
  ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text() << "\n" << text;
}

// Replaces the whole content of batch1. An empty list just clears it, and the first failing insert
// stops the rest.
void set_members(const std::vector<member_record> &members) {
  store_conn conn = store_open();
  store_execute(conn, "DELETE FROM batch1", {});
  std::string columns, markers;
  // Builds matching lists, such as "a,b,c" and "?,?,?" for three columns. member_values must give
  // its values in the order of member_columns.
  for (const char *column : member_columns) {
    columns += std::string(columns.empty() ? "" : ",") + column;
    markers += markers.empty() ? "?" : ",?";
  }
  std::string insert = "INSERT INTO batch1 (" + columns + ") VALUES (" + markers + ")";
  ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
  store_close(conn);
  // A call each: long values fill the index of parts slowly under a
  // sanitizer, past one call's wait for them all.
  for (const member_record &m : members) {
    store_conn one = store_open();
    store_execute(one, insert, member_values(m));
    ASSERT_FALSE(store_failed(one)) << store_failure(one).text();
  }
}

std::vector<member_record> all_members() {
  store_conn conn = store_open();
  store_statement *statement = store_execute(
      conn, std::string(select_members) + " ORDER BY code, fname", {});
  member_record record;
  // The same record is the target of each fetch, so rows takes a copy before the next one
  // overwrites it.
  bind_record(statement, &record);
  std::vector<member_record> rows;
  while (fetch_record(statement)) rows.push_back(record);
  // EXPECT is used because ASSERT cannot return from a function with a result. Rows read before a
  // failure are still returned.
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  return rows;
}

// Fills each column with its own name in capitals plus the tag, so a column "fname" with tag "1"
// holds "FNAME1". Distinct values make swapped columns show up in a comparison.
member_record sample_member(const std::string &tag) {
  member_record m;
  for (int n = 0; n < kMemberColumns; ++n) {
    std::string name = member_columns[n];
    for (char &c : name) c = static_cast<char>(toupper(c));
    record_value(m, n) = name + tag;
  }
  return m;
}

plugin_entry load_entry(const char *plugin, const char *entry) {
  std::string path = std::string(PLUGIN_DIR) + "/" + plugin + ".so";
  // RTLD_NOW makes an unresolved function fail here, not in the middle of a call, and RTLD_LOCAL
  // keeps one plugin's symbols from serving another. The handle stays open so the returned pointer
  // remains valid.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << dlerror();
    return nullptr;
  }
  return reinterpret_cast<plugin_entry>(dlsym(handle, entry));
}

// Without a line end, find gives npos and the whole reply is returned.
std::string reply::status_line() const { return bytes.substr(0, bytes.find("\r\n")); }

std::string reply::body() const {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? "" : bytes.substr(end + 4);
}

// Runs the entry on a second thread while this one reads, so a reply larger than the socket's
// buffer cannot block. The entry has to close its descriptor, as that is what ends the read loop.
// A caller that passes buffer can see afterwards what the entry did to the request text.
reply call_entry(plugin_entry entry, const std::string &request,
                 std::string *buffer) {
  std::string local;
  std::string &text = buffer ? *buffer : local;
  text = request;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  reply r;
  std::thread call([&] { r.result = entry(text.data(), fds[0]); });
  char chunk[65536];
  ssize_t n;
  while ((n = read(fds[1], chunk, sizeof chunk)) > 0) r.bytes.append(chunk, n);
  // The result is written on the other thread, so it may be read only after this join.
  call.join();
  close(fds[1]);
  return r;
}

std::string member_form_text(const member_record &m) {
  std::string text;
  // Orders the fields by form_position, not by their place in the table; a position outside the
  // range is left out. Values are not percent-encoded, so they should hold no "&", "=" or "+" of
  // their own.
  for (int position = 0; position < kMemberColumns; ++position) {
    for (const member_column &c : member_table) {
      if (c.form_position != position) continue;
      text += std::string(text.empty() ? "" : "&") + c.name + "=" + m.*c.field;
    }
  }
  return text;
}

// The counterpart of call_entry: here the entry runs on the calling thread and the reading moves
// to the other, which matters for state kept per thread.
reply call_here(plugin_entry entry, const std::string &request) {
  std::string text = request;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  reply r;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[1], chunk, sizeof chunk)) > 0) r.bytes.append(chunk, n);
  });
  r.result = entry(text.data(), fds[0]);
  reader.join();
  close(fds[1]);
  return r;
}

// Both shells are told to stop at the first error, which elsewhere() relies on to see a failed
// script by its exit status.
std::string database_shell() {
  return on_postgres() ? g_pg.bin + "/psql -q -X -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                             g_pg.port + " -U " + g_pg.user + " -d " + g_pg_database
                       : "sqlite3 -bail " + g_folder + "/batch.db";
}

// Runs a script to its end on a connection of its own and returns its output and errors together.
// The script goes through a file, so its quotes need no shell escaping; calls share that file and
// must not overlap.
std::string elsewhere(const std::string &script) {
  std::string file = g_folder + "/elsewhere.sql";
  write_text(file, script + "\n");
  std::string command = database_shell() + " < " + file;
  FILE *out = popen((command + " 2>&1").c_str(), "r");
  if (out == nullptr) abort();
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
  int status = pclose(out);
  EXPECT_EQ(status, 0) << script << "\n" << text;
  return text;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // The marker sets a file that cannot be opened apart from an empty one. start_host depends on
  // getting text back while the log does not exist yet.
  if (!in) return "<missing>";
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Turns "a\nb\n" into "a\r\nb\r\n  \r\n": a carriage return before each newline, then a closing
// line of two spaces.
std::string archived(const std::string &page) {
  std::string out;
  for (char c : page) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out + "  \r\n";
}

host_process::host_process(host_process &&other) noexcept
    : pid(other.pid), port(other.port), access_log(std::move(other.access_log)),
      error_log(std::move(other.error_log)) {
  // Otherwise the destructor of the moved-from object would stop the host that the new object now
  // owns.
  other.pid = -1;
}

host_process::~host_process() { stop(); }

int host_process::stop() { return stop_after(false); }

int host_process::stop_repeating() { return stop_after(true); }

// Returns the exit code, or 128 plus the signal number, so a host ended by SIGKILL (9) gives 137.
// A second call finds pid at -1 and returns -1.
int host_process::stop_after(bool repeating) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  if (repeating) {
    // Sends SIGTERM about every millisecond until the process is gone, so that signals also arrive
    // while it is shutting down.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGTERM);
      usleep(1000);
    }
  } else {
    waitpid(pid, &status, 0);
  }
  pid = -1;
  // A sanitizer's report in the host is the test's failure too.
  std::string log = read_file(error_log);
  for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
    if (log.find(report) != std::string::npos) ADD_FAILURE() << "hostd: " << log;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Needs a data source set up first, for g_folder and the working directory. It returns when the
// host has logged its port, or with port 0 and a test failure.
host_process start_host(const std::vector<std::string> &extra, int descriptors) {
  std::filesystem::create_directories("project/htdocs");
  for (auto &page : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/site")) {
    std::filesystem::copy_file(page.path(), "project/htdocs/" + page.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Numbers the hosts of one process so that each gets its own pair of logs.
  static int started = 0;
  host_process host;
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++started);
  host.access_log = g_folder + "/hostd-" + tag + ".out";
  host.error_log = g_folder + "/hostd-" + tag + ".err";
  // Port 0 leaves the choice to the system; the number is taken from the host's log below.
  std::vector<std::string> args = {HOSTD, "--port", "0", "--root", ".",
                                   "--plugins", PLUGIN_DIR};
  args.insert(args.end(), extra.begin(), extra.end());
  host.pid = fork();
  if (host.pid == 0) {
    // A test killed on its time-out takes its host with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    freopen(host.access_log.c_str(), "w", stdout);
    freopen(host.error_log.c_str(), "w", stderr);
    if (descriptors > 0) {
      // Soft and hard limits are set alike, so without privileges the host cannot raise its own
      // limit again.
      rlimit limit{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(HOSTD, argv.data());
    _exit(127);
  }
  const std::string mark = "listening on http://";
  // Up to 200 tries with 50 ms pauses, about ten seconds in all.
  for (int i = 0; i < 200 && host.port == 0; ++i) {
    std::string log = read_file(host.error_log);
    size_t at = log.find(mark);
    size_t end = at == std::string::npos ? at : log.find("/\n", at);
    if (end != std::string::npos) {
      host.port = atoi(log.c_str() + log.rfind(':', end) + 1);
    } else {
      usleep(50 * 1000);
    }
  }
  EXPECT_GT(host.port, 0) << read_file(host.error_log);
  return host;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Repeats a receive broken off by a signal. Zero still means the peer closed, and a negative
// result leaves errno for the caller.
ssize_t recv_some(int fd, char *buffer, size_t size, int flags) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Returns whatever came before the close, an error or the time limit. The limit applies to each
// receive, not to the whole exchange, and zero seconds leaves the socket's current limit alone. A
// time-out does not count as a reset.
std::string read_until_closed(int fd, int seconds, bool *reset) {
  if (seconds > 0) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::string got;
  char chunk[65536];
  ssize_t n;
  while ((n = recv_some(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  if (reset != nullptr) *reset = n < 0 && errno == ECONNRESET;
  return got;
}

std::string http_exchange(int port, const std::string &raw, int seconds) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test.
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The reply is read even when sending broke off, since a server may answer before it has taken
    // the whole request.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply = read_until_closed(fd);
  close(fd);
  return reply;
}

// The form must already be encoded; its size in bytes becomes the length, 3 for "a=1".
std::string post_form(const std::string &path, const std::string &form) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Builds what a client should get from the host for a given plugin reply. The head, with its blank
// line, goes through with_security_headers and the body follows unchanged; without a blank line
// the text is returned as it is.
std::string relayed(const std::string &plugin_reply) {
  size_t end = plugin_reply.find("\r\n\r\n");
  if (end == std::string::npos) return plugin_reply;
  return with_security_headers(plugin_reply.substr(0, end + 4)) + plugin_reply.substr(end + 4);
}
