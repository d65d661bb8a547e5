#include "kit/store.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int kFetchBuffer = 255;  // 254 bytes of text and the NUL
constexpr int kDefaultWaitMs = 5000;
// Prepared statements kept per connection; the least recently used one
// goes first. The searches, the forms and the desk use about 120 texts in
// all (the desk's listings one per column and way of matching).
constexpr size_t kKeptStatements = 160;

using clock_type = std::chrono::steady_clock;

// The one lock of the process around SQLConnect and the allocation of an
// environment; every plug-in shares it, as it shares this library.
// psqlODBC's connect calls setlocale(LC_CTYPE, "") and reads the name it
// returns, which a connect in another thread frees meanwhile (a heap
// use-after-free under AddressSanitizer); unixODBC 2.3.11 writes
// process-wide state unlocked while it allocates an environment (a race
// under ThreadSanitizer). A call waits for it no longer than its own wait
// on the store, so connects to a server that never answers do not add up.
// (A flag and a condition variable rather than std::timed_mutex, whose
// timed lock ThreadSanitizer does not follow.)
class connect_turn {
 public:
  explicit connect_turn(clock_type::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    held_ = free_.wait_until(hold, deadline, [] { return !busy_; });
    if (held_) busy_ = true;
  }
  connect_turn(const connect_turn &) = delete;
  connect_turn &operator=(const connect_turn &) = delete;
  ~connect_turn() {
    if (!held_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      busy_ = false;
    }
    free_.notify_one();
  }
  bool held() const { return held_; }

 private:
  static std::mutex lock_;
  static std::condition_variable free_;
  static bool busy_;
  bool held_ = false;
};

std::mutex connect_turn::lock_;
std::condition_variable connect_turn::free_;
bool connect_turn::busy_ = false;

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool mentions(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// The handle's first diagnostic; `what` names the step where the driver
// gave none.
store_error diagnosis(SQLSMALLINT type, SQLHANDLE handle, const char *what) {
  SQLCHAR state[6] = "";
  SQLCHAR message[512] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  store_error error;
  if (handle != SQL_NULL_HANDLE &&
      succeeded(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length))) {
    error.state = reinterpret_cast<char *>(state);
    error.native = native;
    error.message = reinterpret_cast<char *>(message);
  }
  if (error.state.size() != 5) error.state = "HY000";
  if (error.message.empty()) error.message = std::string(what) + " failed";
  for (char &c : error.message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return error;
}

store_error out_of_time() { return {"HYT00", 0, "the call's time on the store ran out"}; }

// The path of the data source's SQLite database, "" where it sets none.
// Read once per process.
const std::string &sqlite_path() {
  static const std::string path = [] {
    char text[4096] = "";
    SQLGetPrivateProfileString("BATCH", "Database", "", text, sizeof text, "ODBC.INI");
    return std::string(text);
  }();
  return path;
}

// Whether "BATCH" is an SQLite file: its driver's name says SQLite and it
// names a database file. Read once per process.
bool on_sqlite() {
  static const bool sqlite = [] {
    char driver[256] = "";
    SQLGetPrivateProfileString("BATCH", "Driver", "", driver, sizeof driver, "ODBC.INI");
    std::string name = driver;
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return mentions(name, "sqlite") && !sqlite_path().empty();
  }();
  return sqlite;
}

}  // namespace

std::string store_error::text() const { return ok() ? std::string() : state + ": " + message; }

bool connection_lost(const store_error &e) {
  if (e.ok()) return false;
  // Class 08: connection exceptions; 57P: the server shut down or is not
  // yet accepting connections.
  if (starts_with(e.state, "08") || starts_with(e.state, "57P")) return true;
  // psqlODBC tells some losses of its server under a general state.
  const std::string &m = e.message;
  return mentions(m, "connection dead") || mentions(m, "server closed the connection") ||
         mentions(m, "terminating connection") || mentions(m, "no connection to the server") ||
         mentions(m, "could not send") || mentions(m, "could not receive") ||
         mentions(m, "Connection refused") || mentions(m, "connection is closed");
}

bool worth_retrying(const store_error &e) {
  return starts_with(e.state, "40") || mentions(e.message, "database is locked") ||
         mentions(e.message, "database is busy") || mentions(e.message, "database table is locked");
}

bool stale_statement(const store_error &e) {
  // PostgreSQL: a prepared plan whose result changed, or a named statement
  // that its server connection no longer has. SQLite: SQLITE_SCHEMA.
  return (e.state == "0A000" && mentions(e.message, "cached plan")) ||
         (e.state == "26000" && mentions(e.message, "prepared statement")) ||
         mentions(e.message, "schema has changed");
}

struct store_statement {
  std::string text;
  SQLHSTMT handle = SQL_NULL_HSTMT;
  store_state *call = nullptr;  // the call it is lent to, null when free
  bool ran = false;
  bool columns_bound = false;
  bool whole = false;  // values read whole with SQLGetData, not bound
  SQLULEN timeout = 0;  // the query time-out last set, in seconds
  unsigned long last_used = 0;
  // The bound values' lengths; the values are the caller's own, read by the
  // driver only while the statement executes.
  std::vector<SQLLEN> value_lengths;
  member_record *record = nullptr;
  char buffers[kMemberColumns][kFetchBuffer] = {};
  SQLLEN lengths[kMemberColumns] = {};
};

namespace {

// One ODBC connection to "BATCH" with the statements prepared on it.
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
  unsigned long uses = 0;
  std::vector<std::unique_ptr<store_statement>> statements;
  // For the transaction's opening setting: psqlODBC runs a prepared
  // statement inside a transaction under a savepoint of its own, which the
  // setting must come before.
  SQLHSTMT direct = SQL_NULL_HSTMT;
};

void free_statement(store_statement &s) {
  if (s.handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, s.handle);
  s.handle = SQL_NULL_HSTMT;
}

// Forgets the statements, disconnects and frees the connection handle,
// through the driver manager alone; the next connect starts afresh.
void drop(connection &c) {
  for (auto &s : c.statements) free_statement(*s);
  c.statements.clear();
  if (c.direct != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, c.direct);
  c.direct = SQL_NULL_HSTMT;
  if (c.connected) SQLDisconnect(c.dbc);
  if (c.dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
  c.dbc = SQL_NULL_HDBC;
  c.connected = false;
}

connection::~connection() {
  drop(*this);
  if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// The calling thread's kept connection, and whether a call has it now.
struct thread_slot {
  std::unique_ptr<connection> kept;
  bool lent = false;
};

thread_local thread_slot t_slot;

}  // namespace

struct store_state {
  connection *link = nullptr;        // what the call works on
  // A second store_conn of the thread has a connection of its own; else
  // link is the thread's kept one.
  std::unique_ptr<connection> own;
  clock_type::time_point deadline;   // every wait of the call ends by then
  std::vector<store_statement *> used;                 // lent to the call
  std::vector<std::unique_ptr<store_statement>> once;  // the same text twice at once
  bool autocommit_off = false;
  bool stream = false;  // each statement gets a whole wait of its own
  // Something happened after which the connection is not to be trusted.
  bool doubt = false;
  store_error failure;  // the first one
};

namespace {

// Keeps the first failure only: later ones are mostly its consequences.
void record_failure(store_state &call, const store_error &error) {
  if (call.failure.ok()) call.failure = error;
}

// Whole seconds left of the call's wait, at least 1 (0 means no limit to
// ODBC); 0 when nothing is left.
SQLULEN seconds_left(const store_state &call) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(call.deadline - clock_type::now())
          .count();
  if (left <= 0) return 0;
  return static_cast<SQLULEN>((left + 999) / 1000);
}

bool allocate(store_state &call, connection &c) {
  if (c.dbc != SQL_NULL_HDBC) return true;
  connect_turn turn(call.deadline);
  if (!turn.held()) {
    record_failure(call, out_of_time());
    return false;
  }
  if (c.env == SQL_NULL_HENV) {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env))) {
      c.env = SQL_NULL_HENV;
      record_failure(call, diagnosis(SQL_HANDLE_ENV, SQL_NULL_HANDLE, "environment"));
      return false;
    }
    SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc))) {
    c.dbc = SQL_NULL_HDBC;
    record_failure(call, diagnosis(SQL_HANDLE_ENV, c.env, "connection"));
    return false;
  }
  return true;
}

// Reads the identity of the SQLite file at the data source's path; false
// when there is none.
bool file_identity(dev_t *device, ino_t *inode) {
  struct stat st;
  if (stat(sqlite_path().c_str(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

store_error file_gone() {
  return {"08001", 0, "the database file " + sqlite_path() + " is gone"};
}

bool connect(store_state &call, connection &c) {
  if (!allocate(call, c)) return false;
  // A missing SQLite file would be made anew, empty, by the driver.
  dev_t device = 0;
  ino_t inode = 0;
  if (on_sqlite() && !file_identity(&device, &inode)) {
    record_failure(call, file_gone());
    return false;
  }
  SQLCHAR dsn[] = "BATCH";
  SQLCHAR empty[] = "";
  SQLRETURN rc;
  {
    connect_turn turn(call.deadline);
    SQLULEN seconds = seconds_left(call);
    if (!turn.held() || seconds == 0) {
      record_failure(call, out_of_time());
      return false;
    }
    SQLSetConnectAttr(c.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    if (c.stream) {
      // StepAPI steps a statement row by row, which the SQLite driver does
      // safely only while it is the connection's one statement; psqlODBC
      // reads a SELECT through a cursor in its own transaction.
      std::string text = on_sqlite() ? "DSN=BATCH;StepAPI=1"
                                     : "DSN=BATCH;UseDeclareFetch=1;Fetch=1000";
      rc = SQLDriverConnect(c.dbc, nullptr, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS,
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    } else {
      rc = SQLConnect(c.dbc, dsn, SQL_NTS, empty, 0, empty, 0);
    }
  }
  if (!succeeded(rc)) {
    record_failure(call, diagnosis(SQL_HANDLE_DBC, c.dbc, "connect"));
    return false;
  }
  c.connected = true;
  // The file as it was before the connect: were it replaced meanwhile, the
  // next call sees a change and connects again.
  c.device = device;
  c.inode = inode;
  // A driver that offers only the serializable level (SQLite's) needs no
  // asking. The connection's isolation attribute is no way to ask: psqlODBC
  // sends it as a session setting of its own, which a transaction pooler
  // may pass to another server connection than the transaction's.
  SQLUINTEGER levels = 0;
  c.ask_serializable =
      !succeeded(SQLGetInfo(c.dbc, SQL_TXN_ISOLATION_OPTION, &levels, sizeof levels, nullptr)) ||
      levels != SQL_TXN_SERIALIZABLE;
  return true;
}

// Makes sure the call's connection is there and on the file at the path.
bool ready(store_state &call) {
  connection &c = *call.link;
  if (c.connected && on_sqlite()) {
    dev_t device;
    ino_t inode;
    if (!file_identity(&device, &inode)) {
      drop(c);
      record_failure(call, file_gone());
      return false;
    }
    // A file put in its place (a backup restored): connect to that one.
    if (device != c.device || inode != c.inode) drop(c);
  }
  return c.connected || connect(call, c);
}

// The connection's prepared statement for `text`, lent to the call; null
// when it could not be prepared (the failure is in *error).
store_statement *lend(store_state &call, const std::string &text, store_error *error) {
  connection &c = *call.link;
  ++c.uses;
  store_statement *found = nullptr;
  bool busy = false;
  for (auto &s : c.statements) {
    if (s->text != text) continue;
    if (s->call == nullptr) {
      found = s.get();
      break;
    }
    busy = true;
  }
  if (found == nullptr) {
    auto made = std::make_unique<store_statement>();
    made->text = text;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &made->handle))) {
      made->handle = SQL_NULL_HSTMT;
      *error = diagnosis(SQL_HANDLE_DBC, c.dbc, "statement");
      return nullptr;
    }
    if (!succeeded(SQLPrepare(made->handle, reinterpret_cast<SQLCHAR *>(made->text.data()),
                              SQL_NTS))) {
      *error = diagnosis(SQL_HANDLE_STMT, made->handle, "prepare");
      free_statement(*made);
      return nullptr;
    }
    found = made.get();
    if (busy) {
      // The same text open twice in one call: this one lives for the call.
      call.once.push_back(std::move(made));
    } else {
      if (c.statements.size() >= kKeptStatements) {
        auto oldest = c.statements.end();
        for (auto it = c.statements.begin(); it != c.statements.end(); ++it) {
          if ((*it)->call == nullptr &&
              (oldest == c.statements.end() || (*it)->last_used < (*oldest)->last_used)) {
            oldest = it;
          }
        }
        if (oldest != c.statements.end()) {
          free_statement(**oldest);
          c.statements.erase(oldest);
        }
      }
      c.statements.push_back(std::move(made));
    }
  }
  found->call = &call;
  found->last_used = c.uses;
  found->ran = false;
  call.used.push_back(found);
  return found;
}

// Ends the call's use of `s`: its cursor closed, its row forgotten.
// False when the driver would not close the cursor.
bool give_back(store_statement &s) {
  bool closed = s.handle == SQL_NULL_HSTMT || succeeded(SQLFreeStmt(s.handle, SQL_CLOSE));
  s.call = nullptr;
  s.ran = false;
  s.record = nullptr;
  s.whole = false;
  s.value_lengths.clear();
  if (s.columns_bound) std::memset(s.buffers, 0, sizeof s.buffers);
  return closed;
}

// Forgets a statement that the store refused, so that it is prepared anew.
void discard(store_state &call, store_statement *s) {
  call.used.erase(std::remove(call.used.begin(), call.used.end(), s), call.used.end());
  auto drop_from = [s](std::vector<std::unique_ptr<store_statement>> &list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == s) {
        free_statement(**it);
        list.erase(it);
        return;
      }
    }
  };
  drop_from(call.link->statements);
  drop_from(call.once);
}

// Binds and runs `s` once; false with *error set when it did not run.
bool execute(store_state &call, store_statement &s, const std::vector<std::string> &values,
             store_error *error) {
  if (call.stream) call.deadline = clock_type::now() + std::chrono::milliseconds(store_wait_ms());
  SQLULEN seconds = seconds_left(call);
  if (seconds == 0) {
    *error = out_of_time();
    return false;
  }
  if (s.timeout != seconds &&
      succeeded(SQLSetStmtAttr(s.handle, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(seconds), 0))) {
    s.timeout = seconds;
  }
  s.value_lengths.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string &value = values[i];
    s.value_lengths[i] = static_cast<SQLLEN>(value.size());
    // Never the value's own length: psqlODBC takes a VARCHAR of width 5 for
    // a possible boolean ("false") and first parses and describes the
    // statement in round trips of their own, which PgBouncer in transaction
    // pooling may send to different server connections.
    SQLULEN size = std::max<size_t>(value.size(), kFetchBuffer - 1);
    SQLRETURN rc = SQLBindParameter(s.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                    SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                    const_cast<char *>(value.data()),
                                    static_cast<SQLLEN>(value.size()), &s.value_lengths[i]);
    if (!succeeded(rc)) {
      *error = diagnosis(SQL_HANDLE_STMT, s.handle, "bind");
      return false;
    }
  }
  SQLRETURN rc = SQLExecute(s.handle);
  // An update that matches no row answers SQL_NO_DATA: it still ran.
  s.ran = succeeded(rc) || rc == SQL_NO_DATA;
  if (!s.ran) {
    *error = diagnosis(SQL_HANDLE_STMT, s.handle, "execute");
    // A time-out the driver enforced cancelled something on the server;
    // a late cancel could hit the connection's next statement.
    if (starts_with(error->state, "HYT") || error->state == "57014") call.doubt = true;
  }
  return s.ran;
}

// Runs `text` on the call's connection, preparing it again once when the
// store refuses the prepared one as stale. Returns the statement (null when
// none could be prepared); *error is set when it did not run.
store_statement *run(store_state &call, const std::string &text,
                     const std::vector<std::string> &values, store_error *error) {
  for (int attempt = 0;; ++attempt) {
    *error = store_error();
    store_statement *s = lend(call, text, error);
    if (s == nullptr || execute(call, *s, values, error)) return s;
    if (attempt > 0 || !stale_statement(*error)) return s;
    discard(call, s);
  }
}

// A statement that only reads may run again after its connection was lost.
bool only_reads(const std::string &text) { return text.rfind("SELECT ", 0) == 0; }

// Gives back every statement of the call; false when a cursor would not
// close.
bool give_back_all(store_state &call) {
  bool clean = true;
  for (store_statement *s : call.used) clean = give_back(*s) && clean;
  call.used.clear();
  for (auto &s : call.once) free_statement(*s);
  call.once.clear();
  return clean;
}

bool set_autocommit(connection &c, bool on) {
  SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  return succeeded(
      SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0));
}

// Sleeps a little before a transaction runs again: longer with each
// attempt, with jitter, never past the call's deadline.
void pause_before_retry(const store_state &call, int attempt) {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id())));
  int ceiling = std::min(1 << std::min(attempt, 6), 50);  // milliseconds
  auto wait = std::chrono::microseconds(500 + random() % (ceiling * 1000));
  auto until = std::min(clock_type::now() + wait, call.deadline);
  std::this_thread::sleep_until(until);
}

// Standard SQL; it holds for the transaction it opens, and nothing after.
const char kSerializable[] = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";

// Runs kSerializable directly, unprepared: the first statement of the
// transaction.
store_error ask_serializable(store_state &call) {
  connection &c = *call.link;
  if (c.direct == SQL_NULL_HSTMT &&
      !succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &c.direct))) {
    c.direct = SQL_NULL_HSTMT;
    return diagnosis(SQL_HANDLE_DBC, c.dbc, "statement");
  }
  std::string text = kSerializable;
  SQLRETURN rc = SQLExecDirect(c.direct, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS);
  store_error error;
  if (!succeeded(rc) && rc != SQL_NO_DATA) error = diagnosis(SQL_HANDLE_STMT, c.direct, "execute");
  if (!succeeded(SQLFreeStmt(c.direct, SQL_CLOSE))) call.doubt = true;
  return error;
}

}  // namespace

store_conn::store_conn() : state(std::make_unique<store_state>()) {}

store_conn::store_conn(store_conn &&other) noexcept : state(std::move(other.state)) {}

store_conn::~store_conn() {
  if (state) store_close(*this);
}

bool store_connected(const store_conn &conn) {
  return conn.state && conn.state->link != nullptr && conn.state->link->connected;
}

const store_error &store_failure(const store_conn &conn) {
  static const store_error none;
  return conn.state ? conn.state->failure : none;
}

bool store_failed(const store_conn &conn) { return !store_failure(conn).ok(); }

const void *store_connection_handle(const store_conn &conn) {
  return store_connected(conn) ? conn.state->link->dbc : nullptr;
}

int store_wait_ms() {
  static const int ms = [] {
    char text[32] = "";
    SQLGetPrivateProfileString("BATCH", "Timeout", "", text, sizeof text, "ODBC.INI");
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    bool set = end != text && *end == '\0' && value > 0 && value <= 3600 * 1000;
    return set ? static_cast<int>(value) : kDefaultWaitMs;
  }();
  return ms;
}

store_conn store_open() {
  store_conn result;
  store_state &call = *result.state;
  call.deadline = clock_type::now() + std::chrono::milliseconds(store_wait_ms());
  if (!t_slot.lent) {
    if (!t_slot.kept) t_slot.kept = std::make_unique<connection>();
    t_slot.lent = true;
    call.link = t_slot.kept.get();
  } else {
    call.own = std::make_unique<connection>();
    call.link = call.own.get();
  }
  ready(call);
  return result;
}

store_conn store_open_stream() {
  store_conn result;
  store_state &call = *result.state;
  call.deadline = clock_type::now() + std::chrono::milliseconds(store_wait_ms());
  call.stream = true;
  call.own = std::make_unique<connection>();
  call.own->stream = true;
  call.link = call.own.get();
  ready(call);
  return result;
}

store_statement *store_execute(store_conn &conn, const std::string &text,
                               const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  if (call.link == nullptr || !call.link->connected) return nullptr;
  bool may_reconnect = call.used.empty() && !call.autocommit_off && only_reads(text);
  store_error error;
  store_statement *s = run(call, text, values, &error);
  if (!error.ok() && may_reconnect && connection_lost(error)) {
    give_back_all(call);
    drop(*call.link);
    if (!connect(call, *call.link)) return nullptr;
    s = run(call, text, values, &error);
  }
  if (!error.ok()) record_failure(call, error);
  return s;
}

long store_execute_serializable(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  if (call.link == nullptr || !call.link->connected) return -1;
  connection &c = *call.link;
  if (!set_autocommit(c, false)) {
    record_failure(call, diagnosis(SQL_HANDLE_DBC, c.dbc, "autocommit off"));
    call.doubt = true;
    return -1;
  }
  call.autocommit_off = true;
  long changed = -1;
  store_error before;  // the last attempt's failure
  // The call's first statement may find the kept connection gone (a server
  // restarted since the thread's last call).
  bool may_reconnect = call.used.empty();
  for (int attempt = 0;; ++attempt) {
    size_t first = call.used.size();
    store_error error;
    if (c.ask_serializable) error = ask_serializable(call);
    if (may_reconnect && connection_lost(error)) {
      // Only the opening setting was sent: nothing of the transaction
      // reached the server, so it runs on a new connection.
      may_reconnect = false;
      drop(c);
      if (connect(call, c) && set_autocommit(c, false)) continue;
      record_failure(call, error);
      call.doubt = true;
      break;
    }
    store_statement *s = error.ok() ? run(call, text, values, &error) : nullptr;
    SQLLEN rows = -1;
    if (error.ok() && s != nullptr && !succeeded(SQLRowCount(s->handle, &rows))) {
      error = diagnosis(SQL_HANDLE_STMT, s->handle, "row count");
    }
    // The attempt's statements go back before the transaction ends, so
    // that the next attempt runs the same prepared ones.
    bool closed = true;
    for (size_t i = first; i < call.used.size(); ++i) closed = give_back(*call.used[i]) && closed;
    call.used.resize(first);
    if (!closed) call.doubt = true;
    if (error.ok()) {
      if (succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT))) {
        changed = static_cast<long>(rows);
        break;
      }
      error = diagnosis(SQL_HANDLE_DBC, c.dbc, "commit");
    }
    if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK))) call.doubt = true;
    // Time that ran out between attempts says less than why they failed.
    if (error.state == "HYT00" && error.native == 0 && !before.ok()) error = before;
    if (call.doubt || connection_lost(error) || !worth_retrying(error) ||
        seconds_left(call) == 0) {
      record_failure(call, error);
      break;
    }
    pause_before_retry(call, attempt);
    if (seconds_left(call) == 0) {
      record_failure(call, error);
      break;
    }
    before = error;
  }
  if (set_autocommit(c, true)) {
    call.autocommit_off = false;
  } else {
    record_failure(call, diagnosis(SQL_HANDLE_DBC, c.dbc, "autocommit on"));
    call.doubt = true;
  }
  return changed;
}

void bind_record(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  statement->whole = false;
  if (statement->columns_bound) return;
  for (int n = 0; n < kMemberColumns; ++n) {
    SQLBindCol(statement->handle, static_cast<SQLUSMALLINT>(n + 1), SQL_C_CHAR,
               statement->buffers[n], kFetchBuffer, &statement->lengths[n]);
  }
  statement->columns_bound = true;
}

void bind_record_whole(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  statement->whole = true;
  // SQLGetData reads unbound columns only.
  if (statement->columns_bound && succeeded(SQLFreeStmt(statement->handle, SQL_UNBIND))) {
    statement->columns_bound = false;
  }
}

namespace {

// Reads column `column` of the current row whole into *value, in pieces of
// the chunk's size: a driver answers "truncated" (01004) for each piece but
// the last. NULL reads as empty.
bool read_whole(SQLHSTMT handle, SQLUSMALLINT column, std::string *value, store_error *error) {
  value->clear();
  char chunk[4096];
  for (;;) {
    SQLLEN length = 0;
    SQLRETURN rc = SQLGetData(handle, column, SQL_C_CHAR, chunk, sizeof chunk, &length);
    if (rc == SQL_NO_DATA) return true;  // every piece read
    if (!succeeded(rc)) {
      *error = diagnosis(SQL_HANDLE_STMT, handle, "fetch");
      return false;
    }
    if (length == SQL_NULL_DATA) return true;
    bool more = rc == SQL_SUCCESS_WITH_INFO &&
                (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof chunk));
    if (!more) {
      value->append(chunk, static_cast<size_t>(length));
      return true;
    }
    value->append(chunk, sizeof chunk - 1);
  }
}

// Drops a UTF-8 character that the 254-byte fetch buffer cut in two: the
// lead byte tells how long its character is, at most four bytes.
void trim_cut_character(std::string *value) {
  size_t size = value->size();
  size_t lead = size;
  while (lead > 0 && size - lead < 3 &&
         (static_cast<unsigned char>((*value)[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return;
  unsigned char first = static_cast<unsigned char>((*value)[lead - 1]);
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (want > 1 && size - (lead - 1) < want) value->resize(lead - 1);
}

}  // namespace

bool fetch_record(store_statement *statement) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return false;
  SQLRETURN rc = SQLFetch(statement->handle);
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    store_error error = diagnosis(SQL_HANDLE_STMT, statement->handle, "fetch");
    if (connection_lost(error)) statement->call->doubt = true;
    record_failure(*statement->call, error);
    return false;
  }
  if (statement->record != nullptr && statement->whole) {
    for (int n = 0; n < kMemberColumns; ++n) {
      std::string &value = statement->record->*member_table[n].field;
      store_error error;
      if (!read_whole(statement->handle, static_cast<SQLUSMALLINT>(n + 1), &value, &error)) {
        if (connection_lost(error)) statement->call->doubt = true;
        record_failure(*statement->call, error);
        return false;
      }
    }
  } else if (statement->record != nullptr && statement->columns_bound) {
    for (int n = 0; n < kMemberColumns; ++n) {
      const char *buffer = statement->buffers[n];
      std::string &value = statement->record->*member_table[n].field;
      if (statement->lengths[n] == SQL_NULL_DATA) {
        value.clear();
      } else {
        value.assign(buffer, strnlen(buffer, kFetchBuffer - 1));
        if (value.size() == kFetchBuffer - 1) trim_cut_character(&value);
      }
    }
  }
  return true;
}

long changed_rows(store_statement *statement) {
  if (statement == nullptr || !statement->ran) return -1;
  SQLLEN rows = -1;
  if (!succeeded(SQLRowCount(statement->handle, &rows))) return -1;
  return static_cast<long>(rows);
}

void close_result(store_statement *statement) {
  if (statement == nullptr || statement->handle == SQL_NULL_HSTMT) return;
  SQLFreeStmt(statement->handle, SQL_CLOSE);
}

void log_store_failure(const char *plugin, const store_conn &conn) {
  std::fprintf(stderr, "%s: store failure: %s\n", plugin, store_failure(conn).text().c_str());
}

void store_close(store_conn &conn) {
  if (!conn.state || conn.state->link == nullptr) return;
  store_state &call = *conn.state;
  connection &c = *call.link;
  bool clean = give_back_all(call);
  if (c.connected && call.autocommit_off) {
    clean = succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK)) && clean;
    clean = set_autocommit(c, true) && clean;
    call.autocommit_off = false;
  }
  if (!clean || call.doubt || connection_lost(call.failure)) drop(c);
  if (call.own) {
    call.own.reset();
  } else {
    t_slot.lent = false;
  }
  call.link = nullptr;
}
