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

// Rows a fetch asks the driver for at once (SQL_ATTR_ROW_ARRAY_SIZE).
constexpr int kBlockRows = 32;

// One row of a block as the driver writes it (row-wise binding). A
// statement binds its columns once, to the first block it is lent; a later
// block is reached by the difference of the two addresses, which the driver
// adds at each fetch (SQL_ATTR_ROW_BIND_OFFSET_PTR).
struct block_row {
  SQLLEN lengths[kMemberColumns] = {};
  char values[kMemberColumns][kFetchBuffer] = {};
};

// The buffers of one statement's fetched rows, kept by a connection and
// lent to one bound statement of a call at a time.
struct row_block {
  block_row rows[kBlockRows];
  bool lent = false;
};

// A prepared statement of a connection; lent to one call at a time.
struct store_statement {
  std::string text;
  SQLHSTMT handle = SQL_NULL_HSTMT;
  store_state *call = nullptr;  // the call it is lent to, null when free
  bool ran = false;
  bool whole = false;   // values read whole, not cut at 254 bytes
  bool singly = false;  // a row per fetch, every value by SQLGetData
  SQLULEN timeout = 0;  // the query time-out last set, in seconds
  unsigned long last_used = 0;
  // The bound values' lengths; the values are the caller's own, read by the
  // driver only while the statement executes.
  std::vector<SQLLEN> value_lengths;
  member_record *record = nullptr;  // filled by fetch_record, when bound to one
  // The result columns bound (SQLBindCol) to the block at bound_at, once.
  bool columns_bound = false;
  SQLULEN bound_at = 0;
  SQLULEN array_rows = 1;  // SQL_ATTR_ROW_ARRAY_SIZE as last set
  // Read by the driver at each fetch: the lent block's address less
  // bound_at (modulo 2^64).
  SQLULEN bind_offset = 0;
  row_block *block = nullptr;  // lent for the call once bound
  SQLULEN fetched = 0;         // rows the last fetch delivered
  SQLULEN next = 0;            // the block's next row to hand out
  SQLULEN rows_used = 0;       // the most rows one fetch of the call filled
  SQLUSMALLINT status[kBlockRows] = {};
  // Values of the current row longer than their buffer, read whole.
  std::string spill[kMemberColumns];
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
  // What SQLGetData can do besides unbound columns of a one-row fetch
  // (SQL_GETDATA_EXTENSIONS): read a bound column (SQL_GD_BOUND), a row of
  // a block after SQLSetPos (SQL_GD_BLOCK).
  bool get_bound = false;
  bool get_in_block = false;
  // Row buffers lent to the statements of a call; kept across calls.
  std::vector<std::unique_ptr<row_block>> blocks;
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

// Lends a free row block of `c`, made when none is free.
row_block *lend_block(connection &c);

// Ends a call's use of `s`: its cursor closed, its rows forgotten and its
// block given back. False when the driver would not close the cursor.
bool give_back(store_statement &s);
