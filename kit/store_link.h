// One ODBC connection to "BATCH" with the statements prepared on it (its
// statement cache): a thread's kept connection, or a call's own. Used by
// one thread at a time. The store's units alone include this.
#pragma once

#include <sql.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

using clock_type = std::chrono::steady_clock;

constexpr int kFetchBuffer = 255;  // 254 bytes of text and the NUL

// A prepared statement of a connection; lent to one call at a time.
struct store_statement {
  std::string text;
  SQLHSTMT handle = SQL_NULL_HSTMT;
  store_state *call = nullptr;  // the call it is lent to, null when free
  bool ran = false;
  bool columns_bound = false;
  bool whole = false;   // values read whole with SQLGetData, not bound
  SQLULEN timeout = 0;  // the query time-out last set, in seconds
  unsigned long last_used = 0;
  // The bound values' lengths; the values are the caller's own, read by the
  // driver only while the statement executes.
  std::vector<SQLLEN> value_lengths;
  member_record *record = nullptr;
  char buffers[kMemberColumns][kFetchBuffer] = {};
  SQLLEN lengths[kMemberColumns] = {};
};

struct connection {
  connection() = default;
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection();

  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  // Made for one long read (store_open_stream): the driver reads rows as
  // they are fetched.
  bool stream = false;
  // Whether a transaction must ask for the serializable level itself.
  bool ask_serializable = true;
  // The SQLite file it opened (st_dev, st_ino), where "BATCH" is one.
  dev_t device = 0;
  ino_t inode = 0;
  unsigned long uses = 0;  // statements lent so far: their age
  std::vector<std::unique_ptr<store_statement>> statements;
  // For the transaction's opening setting: psqlODBC runs a prepared
  // statement inside a transaction under a savepoint of its own, which the
  // setting must come before.
  SQLHSTMT direct = SQL_NULL_HSTMT;
};

// The whole seconds until `deadline`, rounded down, at least 1 (0 means no
// limit to ODBC); 0 when the deadline has passed.
SQLULEN seconds_until(clock_type::time_point deadline);

// Forgets the statements, disconnects and frees the connection handle,
// through the driver manager alone; the next connect starts afresh.
void drop(connection &c);

// Connects `c` to "BATCH" by `deadline`, taking the process's connect turn
// for each try. A server that refuses or is shutting down or starting up
// (lost_connection, on PostgreSQL) is tried again after a pause growing
// from 10 to 100 ms while time is left. ok() on success, else the last
// try's failure.
store_error connect_link(connection &c, clock_type::time_point deadline);

// A free prepared statement of `c` for `text`, or null; *busy tells whether
// one for the text is lent out.
store_statement *find_free(connection &c, const std::string &text, bool *busy);

// A statement for `text` prepared on `c`; null with *error set when the
// driver refused it.
std::unique_ptr<store_statement> prepare(connection &c, const std::string &text,
                                         store_error *error);

// Keeps `s` among c's statements; when they are full, the least recently
// lent free one is freed first. Returns s.
store_statement *keep(connection &c, std::unique_ptr<store_statement> s);

// Frees the statement handle of `s`.
void free_statement(store_statement &s);

// Ends a call's use of `s`: its cursor closed, its row forgotten. False
// when the driver would not close the cursor.
bool give_back(store_statement &s);
