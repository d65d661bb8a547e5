#include "kit/store_link.h"

#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kit/store_failure.h"
#include "kit/store_source.h"
#include "kit/store_turn.h"

namespace {

// Prepared statements kept per connection. The searches and forms use a
// few dozen texts; the desk makes one per column, way of matching and kind
// of listing, hundreds in all, of which a worker meets some.
constexpr size_t kKeptStatements = 160;

bool allocate(connection &c, clock_type::time_point deadline, store_error *error) {
  if (c.dbc != SQL_NULL_HDBC) return true;
  connect_turn turn(deadline);
  if (!turn.held()) {
    *error = out_of_time(store_step::connect);
    return false;
  }
  if (c.env == SQL_NULL_HENV) {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env))) {
      c.env = SQL_NULL_HENV;
      *error = diagnose(SQL_HANDLE_ENV, SQL_NULL_HANDLE, store_step::environment);
      return false;
    }
    SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc))) {
    c.dbc = SQL_NULL_HDBC;
    *error = diagnose(SQL_HANDLE_ENV, c.env, store_step::environment);
    return false;
  }
  return true;
}

// SQLConnect, or SQLDriverConnect with the settings the store needs: for a
// stream those that make the driver read rows as they are fetched.
SQLRETURN open_link(connection &c) {
  if (!c.stream && on_sqlite()) {
    SQLCHAR dsn[] = "BATCH";
    SQLCHAR empty[] = "";
    return SQLConnect(c.dbc, dsn, SQL_NTS, empty, 0, empty, 0);
  }
  if (!c.stream) {
    // psqlODBC wraps each statement of a transaction in a savepoint of its
    // own unless told to roll the whole transaction back on an error (the
    // "-1" of Protocol): two round trips more a statement. The store rolls
    // a failed transaction back whole anyway, and runs it again whole where
    // it runs a statement again (store_transaction.cc).
    std::string text = "DSN=BATCH;Protocol=7.4-1";
    return SQLDriverConnect(c.dbc, nullptr, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS,
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  // StepAPI steps a statement row by row, which the SQLite driver does
  // safely only while it is the connection's one statement; psqlODBC reads
  // a SELECT through a cursor in its own transaction.
  std::string text =
      on_sqlite() ? "DSN=BATCH;StepAPI=1" : "DSN=BATCH;UseDeclareFetch=1;Fetch=1000";
  return SQLDriverConnect(c.dbc, nullptr, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS,
                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

store_error connect_once(connection &c, clock_type::time_point deadline) {
  store_error error;
  if (!allocate(c, deadline, &error)) return error;
  // A missing SQLite file would be made anew, empty, by the driver.
  dev_t device = 0;
  ino_t inode = 0;
  if (on_sqlite() && !file_identity(&device, &inode)) return file_gone(sqlite_path());
  SQLRETURN rc;
  {
    connect_turn turn(deadline);
    SQLULEN seconds = seconds_until(deadline);
    if (!turn.held() || seconds == 0) return out_of_time(store_step::connect);
    SQLSetConnectAttr(c.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    rc = open_link(c);
  }
  // Not asked whether it is dead: a connection not made yet is.
  if (!succeeded(rc)) return diagnose(SQL_HANDLE_DBC, c.dbc, store_step::connect);
  c.connected = true;
  // The file as it was before the connect: were it replaced meanwhile, the
  // next call sees a change and connects again.
  c.device = device;
  c.inode = inode;
  // A driver that offers only the serializable level (SQLite's) needs no
  // asking. The connection's isolation attribute is no way to ask: psqlODBC
  // sends it as a session setting of its own, which a transaction pooler
  // may pass to another server connection than the transaction's.
  SQLUINTEGER getdata = 0;
  if (succeeded(SQLGetInfo(c.dbc, SQL_GETDATA_EXTENSIONS, &getdata, sizeof getdata, nullptr))) {
    c.get_bound = (getdata & SQL_GD_BOUND) != 0;
    c.get_in_block = c.get_bound && (getdata & SQL_GD_BLOCK) != 0;
  }
  SQLUINTEGER levels = 0;
  c.ask_serializable =
      !succeeded(SQLGetInfo(c.dbc, SQL_TXN_ISOLATION_OPTION, &levels, sizeof levels, nullptr)) ||
      levels != SQL_TXN_SERIALIZABLE;
  return error;
}

}  // namespace

SQLULEN seconds_until(clock_type::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  if (left <= 0) return 0;
  // Rounded up, the driver would wait past the deadline.
  return static_cast<SQLULEN>(std::max<long long>(left / 1000, 1));
}

void free_statement(store_statement &s) {
  if (s.handle == SQL_NULL_HSTMT) return;
  // Closed first: psqlODBC 13 keeps the parse of a statement whose execute
  // failed (a server that went away) until the statement is closed or runs
  // again, and freeing the handle alone leaves it behind.
  SQLFreeStmt(s.handle, SQL_CLOSE);
  SQLFreeHandle(SQL_HANDLE_STMT, s.handle);
  s.handle = SQL_NULL_HSTMT;
}

void drop(connection &c) {
  for (auto &s : c.statements) {
    free_statement(*s);
    if (s->block != nullptr) s->block->lent = false;
  }
  c.statements.clear();
  if (c.direct != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, c.direct);
  c.direct = SQL_NULL_HSTMT;
  if (c.connected && !succeeded(SQLDisconnect(c.dbc)) && on_sqlite()) {
    // SQLite rolled its transaction back on its own (a full disk, a
    // trigger's RAISE(ROLLBACK)), and the driver, which still counts one
    // open, will neither disconnect nor roll back one that is not there:
    // a BEGIN gives it one to roll back. Else the handle, its file and its
    // cache would stay for the life of the process. In autocommit off: in
    // autocommit (a connection put back after such a rollback, whose
    // commit failed) the driver's rollback does nothing.
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                      0);
    SQLHSTMT begin = SQL_NULL_HSTMT;
    if (succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &begin))) {
      SQLCHAR text[] = "BEGIN";
      SQLExecDirect(begin, text, SQL_NTS);
      SQLFreeHandle(SQL_HANDLE_STMT, begin);
    }
    SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK);
    SQLDisconnect(c.dbc);
  }
  if (c.dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
  c.dbc = SQL_NULL_HDBC;
  c.connected = false;
}

connection::~connection() {
  drop(*this);
  if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

store_error connect_link(connection &c, clock_type::time_point deadline) {
  for (int attempt = 0;; ++attempt) {
    store_error error = connect_once(c, deadline);
    if (error.ok() || !connection_gone(error) || on_sqlite()) return error;
    // The server is away: try again while the call's wait lasts.
    drop(c);
    auto pause = std::chrono::milliseconds(std::min(10 << std::min(attempt, 4), 100));
    if (clock_type::now() + pause >= deadline) return error;
    std::this_thread::sleep_for(pause);
  }
}

store_statement *find_free(connection &c, const std::string &text, bool *busy) {
  *busy = false;
  for (auto &s : c.statements) {
    if (s->text != text) continue;
    if (s->call == nullptr) return s.get();
    *busy = true;
  }
  return nullptr;
}

std::unique_ptr<store_statement> prepare(connection &c, const std::string &text,
                                         store_error *error) {
  auto made = std::make_unique<store_statement>();
  made->text = text;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &made->handle))) {
    made->handle = SQL_NULL_HSTMT;
    *error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::prepare, c.dbc);
    return nullptr;
  }
  if (!succeeded(SQLPrepare(made->handle, reinterpret_cast<SQLCHAR *>(made->text.data()),
                            SQL_NTS))) {
    *error = diagnose(SQL_HANDLE_STMT, made->handle, store_step::prepare, c.dbc);
    free_statement(*made);
    return nullptr;
  }
  return made;
}

store_statement *keep(connection &c, std::unique_ptr<store_statement> s) {
  if (c.statements.size() >= kKeptStatements) {
    auto oldest = c.statements.end();
    for (auto it = c.statements.begin(); it != c.statements.end(); ++it) {
      if ((*it)->call != nullptr) continue;
      if (oldest == c.statements.end() || (*it)->last_used < (*oldest)->last_used) oldest = it;
    }
    if (oldest != c.statements.end()) {
      free_statement(**oldest);
      c.statements.erase(oldest);
    }
  }
  c.statements.push_back(std::move(s));
  return c.statements.back().get();
}

row_block *lend_block(connection &c) {
  for (auto &b : c.blocks) {
    if (!b->lent) {
      b->lent = true;
      return b.get();
    }
  }
  c.blocks.push_back(std::make_unique<row_block>());
  c.blocks.back()->lent = true;
  return c.blocks.back().get();
}

bool give_back(store_statement &s) {
  bool closed = s.handle == SQL_NULL_HSTMT || succeeded(SQLFreeStmt(s.handle, SQL_CLOSE));
  s.call = nullptr;
  s.ran = false;
  s.record = nullptr;
  s.whole = false;
  s.singly = false;
  s.value_lengths.clear();
  if (s.block != nullptr) {
    // No value outlives the call: the bytes its rows filled are wiped.
    for (SQLULEN i = 0; i < s.rows_used; ++i) {
      block_row &row = s.block->rows[i];
      for (int n = 0; n < kMemberColumns; ++n) {
        SQLLEN length = row.lengths[n];
        size_t filled = length >= 0 && length < kFetchBuffer ? static_cast<size_t>(length) + 1
                                                              : kFetchBuffer;
        if (length != SQL_NULL_DATA) std::memset(row.values[n], 0, filled);
        row.lengths[n] = 0;
      }
    }
    s.block->lent = false;
    s.block = nullptr;
  }
  s.fetched = s.next = s.rows_used = 0;
  for (std::string &value : s.spill) value.clear();
  return closed;
}
