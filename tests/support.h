// Real parts for the plug-in tests: a data source "BATCH" of this process's
// own, the plug-ins loaded from the build, and a socket pair to read the
// whole reply from.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kit/record_block.h"
#include "kit/store.h"

#include <ostream>

inline bool operator==(const member_record &a, const member_record &b) {
  member_record x = a, y = b;
  for (int n = 0; n < kMemberColumns; ++n) {
    if (record_value(x, n) != record_value(y, n)) return false;
  }
  return true;
}

inline std::ostream &operator<<(std::ostream &out, const member_record &m) {
  member_record copy = m;
  for (int n = 0; n < kMemberColumns; ++n) out << record_value(copy, n) << "|";
  return out;
}

#include "kit/entry.h"

// Makes a folder of this process's own, writes odbc.ini and odbcinst.ini
// defining "BATCH" there, points ODBCSYSINI and ODBCINI at them, creates an
// empty batch1 and changes into a site root holding project/htdocs. The
// back end is SQLite unless BATCH_PG_STATE names a running cluster (see
// scripts/pg-cluster), on which a database of the process's own is made.
// unixODBC pooling is off, as ./run has it: the store keeps each thread's
// connection itself. `settings` are lines added to
// the [BATCH] section (on SQLite they replace its "Timeout = 10000", and
// a LoadExt among them replaces the build's extension letters.so; on
// PostgreSQL a "Port = " line replaces the cluster's port).
// Call once per process, before any other ODBC call; returns the folder.
std::string use_test_data_source(const std::string &settings = "");

// True when "BATCH" is a PostgreSQL database (BATCH_PG_STATE names the
// cluster's state file); SQLite otherwise.
bool on_postgres();

// The port of the PostgreSQL cluster that BATCH_PG_STATE names; 0 without.
// Any time, also before use_test_data_source.
int cluster_port();

// The server log of that cluster (scripts/pg-cluster), where a session
// with log_statement set writes what it runs; empty without.
std::string server_log();

// Makes every update of batch1 fail (a trigger), or stops that.
void refuse_updates(bool refuse);

// Creates batch1 and its indexes where missing (on PostgreSQL also those of
// db/postgres-letters.sql).
void create_schema();

// Points "BATCH" at a database in a folder that does not exist, so that
// every connect fails. Call once per process instead of the above.
std::string use_unreachable_data_source();

// As use_unreachable_data_source, but "BATCH" is a PostgreSQL server on a
// loopback port that takes connections and never answers them, with
// `settings` added to [BATCH]. Returns the listening socket (the caller
// closes it), or -1 (a failure of the test) without the PostgreSQL cluster.
int use_silent_data_source(const std::string &settings);

// On PostgreSQL only (false elsewhere): as use_test_data_source, but
// "BATCH" logs in as the cluster's role "keeper" with the password that its
// odbc.ini holds, the right one or a wrong one.
bool use_keeper_data_source(bool right_password);

// On PostgreSQL: ends every server connection to "BATCH"'s database, as a
// server restart does to the connections in unixODBC's pool.
void end_server_connections();

// A separate process that holds a lock on "BATCH"'s data (sqlite3 or psql
// running `script`) until release() or destruction. The constructor returns
// once the lock is held.
struct lock_holder {
  explicit lock_holder(const std::string &script);
  ~lock_holder();
  void release();
  pid_t pid = -1;
  int input = -1;
};

// The folder that use_test_data_source made.
const std::string &test_folder();

// Runs one statement on "BATCH" with bound values; fails the test on error.
void run_sql(const std::string &text, const std::vector<std::string> &values = {});

// Empties batch1 and inserts `members` in order.
void set_members(const std::vector<member_record> &members);

// Every row of batch1, ordered by code, then first name.
std::vector<member_record> all_members();

// A member whose values are "<field><tag>", e.g. fname "FNAME1" for tag "1".
member_record sample_member(const std::string &tag);

// The form text a browser sends for `m` from the update or insert form:
// the fourteen fields in the form's order, named after their columns.
std::string member_form_text(const member_record &m);

// Loads `plugin`.so from the build's plug-in folder and finds `entry`.
plugin_entry load_entry(const char *plugin, const char *entry);

// What one call gave: the bytes the client read until the close, and the
// entry's result.
struct reply {
  std::string bytes;
  int result = 0;
  std::string status_line() const;  // without CR LF
  std::string body() const;          // after the empty line
};

// Calls `entry` with a writable copy of `request` in `*buffer` (kept for
// inspection) and one end of a socket pair, reading the other end to EOF.
reply call_entry(plugin_entry entry, const std::string &request,
                 std::string *buffer = nullptr);

// As call_entry, but the entry runs on the calling thread, as a host's
// worker runs call after call on the connection that its thread keeps.
reply call_here(plugin_entry entry, const std::string &request);

// Runs `script` in another process on "BATCH"'s data (sqlite3, or psql with
// unaligned, tuples-only output) and returns what it printed; fails the test
// when the script fails.
std::string elsewhere(const std::string &script);

// The command line of that shell (sqlite3 or psql on "BATCH"'s data), which
// reads statements on its input.
std::string database_shell();

// The whole content of a file, or "<missing>".
std::string read_file(const std::string &path);

// The page as archive_page stores it.
std::string archived(const std::string &page);

// A hostd of the test's own, on a free loopback port, serving the site's
// pages from the test's site root and the plug-ins of the build. Stopped
// with SIGTERM when destroyed.
struct host_process {
  host_process() = default;
  host_process(host_process &&other) noexcept;
  host_process(const host_process &) = delete;
  ~host_process();
  // Sends SIGTERM and waits; returns the exit status (-1 if not running).
  // A sanitizer's report on the host's standard error fails the test.
  int stop();
  // Waits for the host to end, sending SIGTERM again every millisecond as an
  // impatient supervisor would; returns the exit status as stop() does.
  int stop_repeating();
  pid_t pid = -1;
  int port = 0;
  std::string access_log;  // file of its standard output
  std::string error_log;   // file of its standard error

 private:
  int stop_after(bool repeating);
};

// Copies the site's pages into the current site root and starts hostd
// there with `extra` arguments. Fails the test when it does not come up.
// With `descriptors` > 0, the host runs under that limit of open files
// (soft and hard).
host_process start_host(const std::vector<std::string> &extra = {}, int descriptors = 0);

// Sends `raw` to 127.0.0.1:port and reads until the server closes; gives up
// after `seconds` without data. Empty when the connect failed. A signal
// meanwhile does not end it.
std::string http_exchange(int port, const std::string &raw, int seconds = 20);

// recv(2) (with no flags unless given), called again when a signal
// interrupts it. A socket with a receive time-out (SO_RCVTIMEO) fails with
// EINTR on any signal, SA_RESTART or not, and even on one whose action is
// to be ignored: a SIGCHLD that comes while the thread it is sent to blocks
// it (glibc's popen blocks every signal until its child has started, system
// until its child has ended) is left pending for the process and wakes
// another thread.
ssize_t recv_some(int fd, char *buffer, size_t size, int flags = 0);

// Reads `fd` with recv_some until the peer closes, or for `seconds` (> 0)
// without data when given. Returns what came; `*reset`, when given, tells
// a reset (ECONNRESET) from a close.
std::string read_until_closed(int fd, int seconds = 0, bool *reset = nullptr);

// A connected client socket to 127.0.0.1:port, or -1.
int connect_to(int port);

// A plug-in's reply as a client of the host receives it: the plug-in's
// bytes with the host's security headers after the status line.
std::string relayed(const std::string &plugin_reply);

// A POST of a form, as a browser sends it.
std::string post_form(const std::string &path, const std::string &form);
