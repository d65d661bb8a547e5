// The handlers' one road to the member data: the data source "BATCH".
//
// Each thread keeps one connection to "BATCH", made on its first call and
// kept across calls, with every statement text prepared once on it. A call
// borrows them with store_open and hands them back with store_close, every
// cursor closed, no transaction open and autocommit on: only the
// connection and the prepared statements outlive a call, never a value, a
// row or a result. The connection lives in the process's one store library
// (libbatchstore.so), so that all plug-ins of a thread share it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/member.h"

#define STORE_API __attribute__((visibility("default")))

// What kind of failure the store met; each decision of the store (drop the
// connection, run again, prepare again) is made on it.
enum class store_kind {
  none,
  lost_connection,  // the connection is gone (class 08, 57P, a driver that
                    // lost its server): dropped, and made again
  ended_by_server,  // the server ended the connection on an
                    // administrator's command (a fast shutdown, a
                    // terminated backend) and said so: as lost_connection,
                    // and the statement it was running kept nothing
  retry,            // the server could not serialize the transaction or
                    // chose it as a deadlock's victim (class 40)
  locked,           // SQLite found the database locked or busy
  stale_statement,  // a prepared statement whose tables changed under it
  timed_out,        // the call's wait ran out, or the driver's time-out
  other,
};

// The step of a call that failed.
enum class store_step {
  none, environment, connect, prepare, bind, execute, row_count, fetch, setting, commit, rollback,
};

// What went wrong on the store: the ODBC diagnostic of the first failure of
// a call, read once where it happened. An empty state means none.
struct STORE_API store_error {
  std::string state;    // SQLSTATE, five characters
  long native = 0;      // the driver's own code
  std::string message;  // on one line
  store_kind kind = store_kind::none;
  store_step step = store_step::none;
  // What the statement was for, e.g. "select batch1", "update batch1";
  // empty for a step without a statement (connect).
  std::string purpose;

  bool ok() const { return state.empty(); }
  // "SQLSTATE: message"; empty when ok.
  std::string text() const;
};

// The step's name as the log says it: "connect", "fetch", ...
STORE_API const char *store_step_name(store_step step);

// A statement run by store_execute; owned by the thread's connection and
// lent to one call at a time.
struct store_statement;

// What one call holds on the store. The kit's alone.
struct store_state;

// One call's hold on "BATCH". Released by store_close or, at the latest,
// when it goes out of scope. Not to be shared between calls or threads.
struct STORE_API store_conn {
  store_conn();
  store_conn(store_conn &&other) noexcept;
  store_conn(const store_conn &) = delete;
  store_conn &operator=(const store_conn &) = delete;
  store_conn &operator=(store_conn &&) = delete;
  ~store_conn();
  std::unique_ptr<store_state> state;
};

// True while `conn` is connected.
STORE_API bool store_connected(const store_conn &conn);

// The first failure of the call on `conn` (within a transaction's work, the
// attempt's); ok() when there was none.
STORE_API const store_error &store_failure(const store_conn &conn);

// True when a connect, a statement or a fetch on `conn` has failed.
STORE_API bool store_failed(const store_conn &conn);

// Tells the ODBC connection handle that `conn` works on apart from another
// (null when it has none), for diagnostics and tests.
STORE_API const void *store_connection_handle(const store_conn &conn);

// How long one call may wait on the store in all, in milliseconds: the
// "Timeout" of the data source "BATCH" where it sets one, else 5,000. Read
// once per process.
STORE_API int store_wait_ms();

// Lends the calling thread's connection to the call, connecting first when
// the thread has none or dropped it. With SQLite, the database file at the
// data source's path must be the one the connection opened (device and
// inode); a different file is connected to afresh, a missing one is a
// failure. A second store_conn open at once on the same thread gets a
// connection of its own, closed at its store_close. Connects are serialised
// process-wide; a call waits for its turn and for its connect no longer
// than what is left of its wait. A server that refuses the connect or is
// shutting down or starting up (lost_connection) is tried again after a
// short pause, 10 ms growing to 100 ms, while the call's wait lasts, so
// that a server restarting meanwhile costs the call only the time it is
// away. Never fails outright: a failure is recorded on the result and
// every statement run on it delivers no rows.
STORE_API store_conn store_open();

// As store_open, for a call that writes many rows in one transaction (an
// import, its undo): each statement gets a whole wait of its own, as a
// stream's does, rather than a share of the call's.
STORE_API store_conn store_open_long();

// Binds `values` in order to the "?" markers of `text` as character input
// parameters and runs it once, within what is left of the call's wait (the
// driver's time-out is the whole seconds left, rounded down, at least one),
// on the connection's prepared statement for `text` (prepared on first use;
// a connection keeps at most 160, and a new text frees the least recently
// used one that no call holds).
// No value ever becomes part of the text. Returns the statement, lent to
// `conn` until store_close, or null when the connection failed or no
// statement could be prepared. A statement that did not run delivers no
// rows; any failure is recorded on `conn`.
// Outside a transaction, a statement that fails because the connection is
// gone runs once more on a new connection when that cannot do anything
// twice: a SELECT, or any statement that the server said it ended
// (ended_by_server). The connection goes with every statement prepared on
// it; a statement of the call still open then fails at its next fetch. A
// write whose connection went without the server's word
// (lost_connection) is never run again. A statement refused as stale
// (stale_statement) is prepared again and run once more.
STORE_API store_statement *store_execute(store_conn &conn, const std::string &text,
                                         const std::vector<std::string> &values);

// As store_execute, for a statement whose caller vouches that running it
// twice leaves what running it once does (an UPDATE that sets the values it
// is given): it also runs once more on a new connection after its
// connection went without the server's word (lost_connection).
STORE_API store_statement *store_execute_idempotent(store_conn &conn, const std::string &text,
                                                    const std::vector<std::string> &values);

// True when "BATCH" is an SQLite file (its driver says SQLite), false for
// PostgreSQL: for the few statements that differ. Safe from any thread.
STORE_API bool store_on_sqlite();

// How many of this process's threads wait for SQLite's write turn (its
// writers take turns in the order they came, see store_transaction); 0 on
// PostgreSQL. For tests and diagnostics. Safe from any thread.
STORE_API size_t store_writers_waiting();

// How many commits SQLite's shared writer has made in this process: one for
// each group of transactions committed together (store_transaction); 0 on
// PostgreSQL. For tests and diagnostics. Safe from any thread.
STORE_API unsigned long store_shared_commits();

// For tests and measurements, process-wide: how long after its first
// member was done a group of SQLite's writer takes more (2,000 µs by
// default); a holder that finds it older commits it before its own work.
// Safe from any thread.
STORE_API void store_group_age(long microseconds);

// Gives `statement`, lent to `conn` by store_execute, back before the call
// ends, its cursor closed: a call that runs one text many times (rows a lot
// at a time) then uses one prepared statement, not one each. Not to be used
// afterwards; null, or one not lent to `conn`, does nothing.
STORE_API void store_give_back(store_conn &conn, store_statement *statement);

// Runs `text` with `values` once, as a transaction of its own at the
// serializable level, so that a check and a change in one statement are
// one step even on a server that runs transactions side by side. When the
// data source cannot serialize it or is busy (retry, locked), the
// transaction is rolled back and run again after a short pause, within
// what is left of the call's wait. Returns the number of rows it changed,
// or -1 when it failed (the failure is recorded on `conn`; nothing of it is
// stored); a driver that cannot tell how many rows changed is a failure,
// and the transaction is rolled back. The level is asked for inside the
// transaction, never as a setting of the connection, so that a transaction
// pooler keeps it with the transaction. The connection is back in autocommit afterwards, or dropped
// when it could not be put back. A transaction whose connection goes before
// its commit was sent (nothing of it was kept) runs again on a new
// connection, within the call's wait; one whose connection goes at its
// commit is a failure (whether it was kept cannot be told).
STORE_API long store_execute_serializable(store_conn &conn, const std::string &text,
                                          const std::vector<std::string> &values);

// On PostgreSQL only: runs the UPDATE or DELETE `write`, after the WITH
// queries `with` ("opened AS (...)", or empty), as one statement in
// autocommit, one round trip, its own transaction at the server's default
// level (read committed); `values` bind to the markers of `with`, then of
// `write`. For a write that is whole on its own at that level: one that
// changes the rows it finds by a condition which the server checks again
// on each row once it holds the row's lock (an UPDATE or DELETE by the
// names), not one whose check reads rows it does not change (NOT EXISTS).
// The statement marks itself in the same transaction: a token of the call
// in write_mark (db/postgres-schema.sql), a row for each row it changed.
// When its connection goes before its answer (or the server ended it),
// whether it was kept cannot be told from the connection, and it may even
// still run on the server: it runs again on a new connection with the same
// token, within the call's wait. That run keeps nothing when an earlier
// one was kept (the token is refused as marked already, once the earlier
// run's transaction ended), and the earlier run's rows are the answer (as
// when the run again finds none of them, another's delete since); so
// the write is kept once at most, never again over a later write of
// another call. A run the server ended for a deadlock kept nothing: it
// runs again after a pause, within the call's wait, with the same token.
// Returns the rows it changed, or -1 when it failed (the
// failure recorded on `conn`; nothing of it is stored, unless no run got
// an answer at all within the call's wait, when a run the server still
// ran may be kept after). A write of the process at most every 100 ms
// also deletes, in its statement, marks older than a minute beyond the
// call's wait (store_wait_ms) by the server's clock.
STORE_API long store_execute_marked(store_conn &conn, const std::string &with,
                                    const std::string &write,
                                    const std::vector<std::string> &values);

// The statements of one transaction run by store_transaction: `work` runs
// them with store_execute_in and answers true to commit, false to roll
// back. It is run again whole when the transaction is retried, so it keeps
// nothing of an attempt that it does not compute again.
using store_work = std::function<bool(store_conn &conn)>;

// Runs `work` as one transaction at the serializable level, as
// store_execute_serializable runs its one statement: the same opening
// setting, the same retries of the whole (every statement again) after a
// pause within the call's wait, the same new connection when the opening
// setting finds the kept one gone, autocommit on afterwards. Returns 1 when
// `work` answered true and the transaction committed; 0 when it answered
// false (rolled back, nothing of it stored); -1 on a failure, recorded on
// `conn`, nothing of it stored. Runs on the calling thread. `named_by` is
// the statement text whose purpose names the transaction where a failed
// commit is logged ("commit of insert batch1"); empty: "transaction".
// On SQLite the process's transactions may commit together (group commit,
// kit/store_transaction.cc): one whose work is done while others wait
// hands them its open transaction, their work runs in it in turn, each
// under a savepoint of its own, and 1 comes only once the one commit of
// them all succeeded; a failed commit fails every one of them, nothing of
// any kept. The work's reads see the writes of those before it.
STORE_API int store_transaction(store_conn &conn, const store_work &work,
                                const std::string &named_by = "");

// Within a store_transaction's work only: runs `text` with `values` once,
// as store_execute binds and runs them, on the transaction. Returns the
// number of rows it changed, or -1 when it failed (or an earlier statement
// of the attempt did, or there is no transaction); `work` then answers at
// once, and the runner decides from the failure whether to try again. For
// statements that change rows; a driver that cannot tell how many is a
// failure.
STORE_API long store_execute_in(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values);

// Who is asking for the calls of the calling thread, as the host was told
// it (a keeper's login behind the proxy, the local user under ./run): set
// by the host on its worker before each plug-in call, read by the history
// of a change. Empty until set; a value of the thread's own.
STORE_API void store_set_caller(const std::string &who);
STORE_API const std::string &store_caller();
// The same setter for the host, which finds it by this unmangled name in
// the library its plug-ins load (dlsym); null sets it empty.
extern "C" STORE_API void store_caller_is(const char *who);

// Opens a call for one long read, such as an export of every member: a
// connection of its own, made for the call and closed by store_close, that
// runs one SELECT whose rows are fetched over as long as the caller likes.
// The rows come from the server as they are fetched where the driver can
// (PostgreSQL: a cursor read 1,000 rows at a time; SQLite: stepped when the
// statement has no values, else read at execute), and every row comes from
// one snapshot taken when the statement runs. The call has no deadline of
// its own: its connect, its execute and each fetch may each wait up to
// store_wait_ms(), and the caller ends it with store_close (when its
// client leaves, say). Fails as store_open does.
STORE_API store_conn store_open_stream();

// Binds the statement's result columns 1 to 14 to the values of `*record`.
// `record` must stay alive until the last fetch_record on `statement`.
// Does nothing on a null statement or one that did not run.
STORE_API void bind_record(store_statement *statement, member_record *record);

// As bind_record, but every value arrives whole on each fetch_record: any
// length the column holds, byte for byte (UTF-8 untouched), NULL as empty.
// Holds for this call's use of the statement only.
STORE_API void bind_record_whole(store_statement *statement, member_record *record);

// One fetched row: its fourteen values in table order as views of the
// store's buffers, valid until the next fetch on its statement or
// store_close, whichever comes first. NULL reads as empty.
struct member_row {
  std::string_view values[kMemberColumns];
};

// Binds the statement's result columns 1 to 14 for fetch_record_view: each
// value cut as bind_record cuts it (whole false) or whole, as
// bind_record_whole reads it (whole true). The store fetches many rows
// (32) per driver call where the driver offers row arrays, into buffers
// its connection keeps for the statements bound in a call; a whole value
// longer than its buffer is read with SQLGetData, from a row of the block
// where the driver can read one (psqlODBC), else with the rows fetched one
// at a time (SQLite's driver). A driver without bound reads is read a row
// at a time. Does nothing on a null statement or one that did not run.
STORE_API void bind_record_views(store_statement *statement, bool whole);

// The next row of a statement bound with bind_record_views, bind_record or
// bind_record_whole into `*row`: true when a row came, false at the end of
// the rows or on a failure, which is then recorded on the statement's
// store_conn. A caller that got false fetches no more.
STORE_API bool fetch_record_view(store_statement *statement, member_row *row);

// For tests and measurements, process-wide: true makes every statement
// bound afterwards be read a row per driver call, every value with
// SQLGetData, as a driver without row arrays or bound reads is; false (the
// default) goes back to blocks. Safe from any thread.
STORE_API void store_fetch_singly(bool singly);

// How the driver delivers the rows of `statement`, read back from its
// statement handle rather than from the store's own notes, for tests and
// measurements: whether blocks are really fetched.
struct store_fetch_shape {
  // SQL_ATTR_ROW_ARRAY_SIZE: the rows one fetch asks for (32 for a block,
  // 1 for a row at a time).
  unsigned long rows_per_fetch = 0;
  // The rows the last fetch delivered, by the count that the driver writes
  // at each fetch (SQL_ATTR_ROWS_FETCHED_PTR); 0 before the first fetch of
  // the call, or where the statement keeps no such count.
  unsigned long last_fetched = 0;
};

// The shape of `statement`, lent to its call, after a bind_record_views,
// bind_record or bind_record_whole; zeroes for a null statement, one whose
// connection was lost, or when the driver will not say.
STORE_API store_fetch_shape store_fetch_shape_of(const store_statement *statement);

// Fetches the next row into the bound record: true when a row came, false at
// the end of the rows or on a failure, which is then recorded on the
// statement's store_conn. Bound with bind_record, a value over 254 bytes
// arrives as its first 254, less a UTF-8 character cut in two at the end;
// NULL arrives as empty. A caller that got false fetches no more.
STORE_API bool fetch_record(store_statement *statement);

// Fetches the next row and reads its first `columns` result columns whole
// into `*row` (NULL as empty, any length, as bind_record_whole reads). As
// fetch_record otherwise: false at the end or on a failure, recorded on
// the statement's store_conn. Unbinds what bind_record bound.
STORE_API bool fetch_record_texts(store_statement *statement, int columns,
                                  std::vector<std::string> *row);

// Closes the statement's open result, so that another statement can run on
// the same connection without a cursor held open. Null is allowed.
STORE_API void close_result(store_statement *statement);

// Writes one line to standard error: "<plugin>: store failure: <step> of
// <purpose>: <SQLSTATE>: <message>" ("<step>: ..." for a step without a
// statement). Form values never reach it: they are bound, not in texts.
STORE_API void log_store_failure(const char *plugin, const store_conn &conn);

// Hands the thread's connection back: every cursor closed, any open
// transaction rolled back, autocommit on. After a failure that leaves the
// connection lost or in doubt, or when any of that cleanup fails, the
// connection and its statements are dropped, and the next call connects
// again. A connection of the call's own is closed. Safe to call more than
// once.
STORE_API void store_close(store_conn &conn);
