#include "kit/store.h"

#include <dlfcn.h>
#include <odbcinst.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/connect_lock.h"
#include "kit/request.h"
#include "reqclean/strip.h"

namespace {

std::string column_list() {
  std::string list;
  for (const member_column &c : member_table) list += std::string(list.empty() ? "" : ",") + c.name;
  return list;
}

std::string markers(int count) {
  std::string list;
  for (int n = 0; n < count; ++n) list += n == 0 ? "?" : ",?";
  return list;
}

bool is_key(const member_column &c) {
  return c.field == &member_record::fname || c.field == &member_record::mname ||
         c.field == &member_record::lname;
}

}  // namespace

const std::string select_members = "SELECT " + column_list() + " FROM batch1";

const std::string member_order = " ORDER BY fname,mname,lname";

bool same_names(const member_record &a, const member_record &b) {
  return a.fname == b.fname && a.mname == b.mname && a.lname == b.lname;
}

bool other_columns_before(const member_record &a, const member_record &b) {
  for (const member_column &c : member_table) {
    if (is_key(c)) continue;
    // std::string compares bytes as unsigned, as SQLite's BINARY and
    // PostgreSQL's C collation do.
    int order = (a.*c.field).compare(b.*c.field);
    if (order != 0) return order < 0;
  }
  return false;
}

const std::string member_key = " WHERE fname=? AND mname=? AND lname=?";

const std::string update_member = [] {
  std::string text = "UPDATE batch1 SET ";
  for (int n = 0; n < kMemberColumns; ++n) {
    text += std::string(n ? "," : "") + member_table[n].name + "=?";
  }
  return text + member_key;
}();

const std::string insert_member = "INSERT INTO batch1 (" + column_list() + ") SELECT " +
                                  markers(kMemberColumns) +
                                  " WHERE NOT EXISTS (SELECT 1 FROM batch1" + member_key + ")";

struct thread_handles;

struct store_state {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  // The thread's handles, lent to this call; null when the call has handles
  // of its own (the thread's were already lent to an open store_conn).
  thread_handles *lent = nullptr;
  // Every wait of the call on the store ends by then (store_wait_ms).
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::unique_ptr<store_statement>> statements;
  std::string failure;  // the first failure, "SQLSTATE: message"
};

namespace {

constexpr int kFetchBuffer = 255;  // 254 bytes of text and the NUL
constexpr int kDefaultWaitMs = 5000;
// A restarted server leaves every idle pooled connection dead, and the pool
// hands out one after another; each costs one quick failed round trip.
constexpr int kReconnects = 16;
constexpr char kOutOfTime[] = "HYT00: the call's time on the store ran out";

using clock_type = std::chrono::steady_clock;

bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// "SQLSTATE: message" of the handle's first diagnostic, on one line.
std::string diagnosis(SQLSMALLINT type, SQLHANDLE handle, const char *what) {
  SQLCHAR state[6] = "HY000";
  SQLCHAR message[512] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (handle == SQL_NULL_HANDLE ||
      !succeeded(SQLGetDiagRec(type, handle, 1, state, &native, message,
                               sizeof message, &length))) {
    std::snprintf(reinterpret_cast<char *>(message), sizeof message,
                  "%s failed", what);
  }
  std::string text = std::string(reinterpret_cast<char *>(state)) + ": " +
                     reinterpret_cast<char *>(message);
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Keeps the first failure only: later ones are mostly its consequences.
void record_failure(store_state &conn, const std::string &text) {
  if (conn.failure.empty()) conn.failure = text;
}

// Whole seconds left of the call's wait, at least 1 (0 means no limit to
// ODBC); 0 when nothing is left.
SQLULEN seconds_left(const store_state &conn) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  conn.deadline - clock_type::now())
                  .count();
  if (left <= 0) return 0;
  return static_cast<SQLULEN>((left + 999) / 1000);
}

// Connects the call's connection handle; true on success.
bool connect(store_state &conn) {
  SQLULEN seconds = seconds_left(conn);
  if (seconds == 0) {
    record_failure(conn, kOutOfTime);
    return false;
  }
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLCHAR dsn[] = "BATCH";
  SQLCHAR empty[] = "";
  SQLRETURN rc;
  {
    std::lock_guard<std::mutex> hold(*store_connect_lock());
    rc = SQLConnect(conn.dbc, dsn, SQL_NTS, empty, 0, empty, 0);
  }
  conn.connected = succeeded(rc);
  if (!conn.connected) {
    record_failure(conn, diagnosis(SQL_HANDLE_DBC, conn.dbc, "connect"));
  }
  return conn.connected;
}

// A statement that only reads may run again after its connection was lost.
bool only_reads(const std::string &text) { return text.rfind("SELECT ", 0) == 0; }

// Drops a UTF-8 character that the 254-byte fetch buffer cut in two.
void trim_cut_character(std::string *value) {
  size_t size = value->size();
  size_t lead = size;
  // A character has at most three continuation bytes (10xxxxxx).
  while (lead > 0 && size - lead < 4 &&
         (static_cast<unsigned char>((*value)[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return;
  unsigned char first = static_cast<unsigned char>((*value)[lead - 1]);
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (want > 1 && size - (lead - 1) < want) value->resize(lead - 1);
}

}  // namespace

// Made on a thread's first store_open, released when the thread ends.
struct thread_handles {
  ~thread_handles() {
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool lent = false;
};

namespace {

thread_local thread_handles t_handles;

// Allocates an environment and a connection handle into *env and *dbc;
// a failure is recorded on `conn` and leaves null handles.
void allocate(store_state &conn, SQLHENV *env, SQLHDBC *dbc) {
  // unixODBC 2.3.11 writes process-wide state unlocked while it allocates
  // an environment (ThreadSanitizer shows the race); this runs once a thread.
  std::lock_guard<std::mutex> hold(*store_connect_lock());
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, env))) {
    *env = SQL_NULL_HENV;
    record_failure(conn, diagnosis(SQL_HANDLE_ENV, SQL_NULL_HANDLE, "environment"));
    return;
  }
  SQLSetEnvAttr(*env, SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, *env, dbc))) {
    *dbc = SQL_NULL_HDBC;
    record_failure(conn, diagnosis(SQL_HANDLE_ENV, *env, "connection"));
  }
}

}  // namespace

struct store_statement {
  store_state *conn = nullptr;
  SQLHSTMT handle = SQL_NULL_HSTMT;
  bool ran = false;
  // Bound parameters must outlive the execution.
  std::vector<std::string> values;
  std::vector<SQLLEN> value_lengths;
  member_record *record = nullptr;
  char buffers[kMemberColumns][kFetchBuffer] = {};
  SQLLEN lengths[kMemberColumns] = {};
};

std::string &record_value(member_record &record, int n) {
  return record.*member_table[n].field;
}

const std::string &record_value(const member_record &record, int n) {
  return record.*member_table[n].field;
}

std::vector<std::string> member_values(const member_record &record) {
  std::vector<std::string> values;
  values.reserve(kMemberColumns);
  for (int n = 0; n < kMemberColumns; ++n) values.push_back(record_value(record, n));
  return values;
}

bool read_member_form(const char *text, member_record *record) {
  const char *form = text == nullptr ? "" : text;
  bool complete = true;
  int stop = 0;
  for (int position = 0; position < kMemberColumns; ++position) {
    for (const member_column &c : member_table) {
      if (c.form_position != position) continue;
      std::string &value = record->*c.field;
      stop = read_field(stop, form, &value);
      if (value.empty() && c.required) complete = false;
      if (value.empty() && c.when_empty != nullptr) value = c.when_empty;
    }
  }
  return complete;
}

member_form read_member_request(char *request, member_record *record) {
  strip(request);
  if (!read_member_form(request, record)) return member_form::incomplete;
  for (const std::string &value : member_values(*record)) {
    if (!readable_text(value)) return member_form::unreadable;
  }
  return member_form::complete;
}

void upper_case_member(member_record *record) {
  for (const member_column &c : member_table) {
    if (c.upper) to_upper_ascii(&(record->*c.field));
  }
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

store_conn::store_conn() : state(std::make_unique<store_state>()) {}

store_conn::store_conn(store_conn &&other) noexcept : state(std::move(other.state)) {}

store_conn::~store_conn() {
  if (state) store_close(*this);
}

bool store_connected(const store_conn &conn) { return conn.state && conn.state->connected; }

const std::string &store_failure(const store_conn &conn) {
  static const std::string none;
  return conn.state ? conn.state->failure : none;
}

const void *store_connection_handle(const store_conn &conn) {
  return conn.state ? conn.state->dbc : nullptr;
}

store_conn store_open() {
  store_conn result;
  store_state &conn = *result.state;
  conn.deadline = clock_type::now() + std::chrono::milliseconds(store_wait_ms());
  if (!t_handles.lent) {
    if (t_handles.dbc == SQL_NULL_HDBC) {
      if (t_handles.env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, t_handles.env);
      t_handles.env = SQL_NULL_HENV;
      allocate(conn, &t_handles.env, &t_handles.dbc);
      if (t_handles.dbc == SQL_NULL_HDBC) return result;
    }
    t_handles.lent = true;
    conn.lent = &t_handles;
    conn.env = t_handles.env;
    conn.dbc = t_handles.dbc;
  } else {
    allocate(conn, &conn.env, &conn.dbc);
    if (conn.dbc == SQL_NULL_HDBC) return result;
  }
  connect(conn);
  return result;
}

namespace {

// Opens, binds and runs one statement on `conn`; the statement is kept by
// `conn` either way. Returns it, or null when none could be opened; sets
// *failed to the statement's diagnosis when it did not run.
store_statement *run(store_state &conn, const std::string &text,
                     const std::vector<std::string> &values, std::string *failed) {
  auto statement = std::make_unique<store_statement>();
  statement->conn = &conn;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &statement->handle))) {
    *failed = diagnosis(SQL_HANDLE_DBC, conn.dbc, "statement");
    return nullptr;
  }
  store_statement *s = statement.get();
  conn.statements.push_back(std::move(statement));

  SQLULEN seconds = seconds_left(conn);
  if (seconds == 0) {
    *failed = kOutOfTime;
    return s;
  }
  SQLSetStmtAttr(s->handle, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(seconds), 0);
  s->values = values;
  s->value_lengths.resize(values.size());
  for (size_t i = 0; i < s->values.size(); ++i) {
    std::string &value = s->values[i];
    s->value_lengths[i] = static_cast<SQLLEN>(value.size());
    // Never the value's own length: psqlODBC takes a VARCHAR of width 5 for
    // a possible boolean ("false") and first parses and describes the
    // statement in round trips of their own. That is three transactions
    // instead of one, which PgBouncer in transaction pooling may send to
    // three different server connections.
    SQLULEN size = std::max<size_t>(value.size(), kFetchBuffer - 1);
    SQLRETURN rc = SQLBindParameter(
        s->handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
        SQL_C_CHAR, SQL_VARCHAR, size, 0, value.data(),
        static_cast<SQLLEN>(value.size()), &s->value_lengths[i]);
    if (!succeeded(rc)) {
      *failed = diagnosis(SQL_HANDLE_STMT, s->handle, "bind");
      return s;
    }
  }
  std::string statement_text = text;
  SQLRETURN rc = SQLExecDirect(
      s->handle, reinterpret_cast<SQLCHAR *>(statement_text.data()), SQL_NTS);
  // An update that matches no row answers SQL_NO_DATA: it still ran.
  s->ran = succeeded(rc) || rc == SQL_NO_DATA;
  if (!s->ran) *failed = diagnosis(SQL_HANDLE_STMT, s->handle, "execute");
  return s;
}

// psqlODBC 13 marks a connection whose server went away as lost, yet still
// answers SQL_ATTR_CONNECTION_DEAD with "alive", so unixODBC's pool hands the
// dead connection out again on every connect. Disconnecting it in the
// driver itself makes it report dead, and the pool then drops it.
void disconnect_in_driver(store_state &conn) {
  SQLHDBC driver_dbc = SQL_NULL_HDBC;
  char driver[256] = "";
  if (!succeeded(SQLGetInfo(conn.dbc, SQL_DRIVER_HDBC, &driver_dbc, sizeof driver_dbc, nullptr)) ||
      !succeeded(SQLGetInfo(conn.dbc, SQL_DRIVER_NAME, driver, sizeof driver, nullptr))) {
    return;
  }
  void *library = dlopen(driver, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return;
  using disconnect_call = SQLRETURN (*)(SQLHDBC);
  auto disconnect = reinterpret_cast<disconnect_call>(dlsym(library, "SQLDisconnect"));
  if (disconnect != nullptr && driver_dbc != SQL_NULL_HDBC) disconnect(driver_dbc);
  dlclose(library);
}

void free_statements(store_state &conn) {
  for (auto &statement : conn.statements) {
    SQLFreeHandle(SQL_HANDLE_STMT, statement->handle);
  }
  conn.statements.clear();
}

}  // namespace

store_statement *store_execute(store_conn &c, const std::string &text,
                               const std::vector<std::string> &values) {
  store_state &conn = *c.state;
  if (!conn.connected) return nullptr;
  bool may_reconnect = conn.statements.empty() && only_reads(text);
  std::string failed;
  store_statement *s = run(conn, text, values, &failed);
  for (int tries = 0; may_reconnect && !failed.empty() &&
                      failed.compare(0, 2, "08") == 0 && tries < kReconnects;
       ++tries) {
    free_statements(conn);
    disconnect_in_driver(conn);
    SQLDisconnect(conn.dbc);
    conn.connected = false;
    if (!connect(conn)) return nullptr;
    failed.clear();
    s = run(conn, text, values, &failed);
  }
  if (!failed.empty()) record_failure(conn, failed);
  return s;
}

namespace {

// A failure after which the same transaction may well succeed: the server
// could not serialize it (40001) or chose it as a deadlock's victim
// (40P01), or SQLite found the database locked by another writer.
bool worth_retrying(const std::string &failed) {
  return failed.compare(0, 2, "40") == 0 || failed.find("database is locked") != std::string::npos ||
         failed.find("database is busy") != std::string::npos;
}

// Whether a transaction has to ask for the serializable level itself: a
// driver that offers only that level (SQLite's) needs nothing. The
// connection's isolation attribute is no way to ask: psqlODBC turns it into
// a session setting sent as a query of its own, which a transaction pooler
// (PgBouncer) passes to some server connection, not necessarily the one that
// then runs the transaction, and leaves set there for whoever comes next.
bool must_ask_serializable(SQLHDBC dbc) {
  SQLUINTEGER levels = 0;
  if (!succeeded(SQLGetInfo(dbc, SQL_TXN_ISOLATION_OPTION, &levels, sizeof levels, nullptr))) {
    return true;
  }
  return levels != SQL_TXN_SERIALIZABLE;
}

// Standard SQL; it holds for the transaction it opens, and nothing after.
const char kSerializable[] = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";

}  // namespace

long store_execute_serializable(store_conn &c, const std::string &text,
                                const std::vector<std::string> &values) {
  store_state &conn = *c.state;
  if (!conn.connected) return -1;
  bool ask = must_ask_serializable(conn.dbc);
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  long changed = -1;
  for (;;) {
    std::string failed;
    if (ask) run(conn, kSerializable, {}, &failed);
    store_statement *s = failed.empty() ? run(conn, text, values, &failed) : nullptr;
    SQLLEN rows = -1;
    if (failed.empty() && s != nullptr && !succeeded(SQLRowCount(s->handle, &rows))) {
      failed = diagnosis(SQL_HANDLE_STMT, s->handle, "row count");
    }
    if (failed.empty()) {
      if (succeeded(SQLEndTran(SQL_HANDLE_DBC, conn.dbc, SQL_COMMIT))) {
        changed = static_cast<long>(rows);
        break;
      }
      failed = diagnosis(SQL_HANDLE_DBC, conn.dbc, "commit");
    }
    SQLEndTran(SQL_HANDLE_DBC, conn.dbc, SQL_ROLLBACK);
    if (!worth_retrying(failed) || seconds_left(conn) == 0) {
      record_failure(conn, failed);
      break;
    }
  }
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  return changed;
}

void bind_record(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  for (int n = 0; n < kMemberColumns; ++n) {
    SQLBindCol(statement->handle, static_cast<SQLUSMALLINT>(n + 1), SQL_C_CHAR,
               statement->buffers[n], kFetchBuffer, &statement->lengths[n]);
  }
}

bool fetch_record(store_statement *statement) {
  if (statement == nullptr || !statement->ran) return false;
  SQLRETURN rc = SQLFetch(statement->handle);
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    record_failure(*statement->conn,
                   diagnosis(SQL_HANDLE_STMT, statement->handle, "fetch"));
    return false;
  }
  if (statement->record != nullptr) {
    for (int n = 0; n < kMemberColumns; ++n) {
      const char *buffer = statement->buffers[n];
      std::string &value = record_value(*statement->record, n);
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

void close_result(store_statement *statement) {
  if (statement == nullptr) return;
  SQLFreeStmt(statement->handle, SQL_CLOSE);
}

bool store_failed(const store_conn &conn) { return !store_failure(conn).empty(); }

void log_store_failure(const char *plugin, const store_conn &conn) {
  std::fprintf(stderr, "%s: store failure: %s\n", plugin, store_failure(conn).c_str());
}

void store_close(store_conn &c) {
  if (!c.state) return;
  store_state &conn = *c.state;
  free_statements(conn);
  if (conn.connected) SQLDisconnect(conn.dbc);
  conn.connected = false;
  if (conn.lent != nullptr) {
    conn.lent->lent = false;
    conn.lent = nullptr;
  } else {
    if (conn.dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, conn.dbc);
    if (conn.env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, conn.env);
  }
  conn.dbc = SQL_NULL_HDBC;
  conn.env = SQL_NULL_HENV;
}

namespace {

void append_escaped(std::string *page, const std::string &value) {
  size_t from = 0;
  for (size_t at; (at = value.find_first_of("&<>\"'", from)) != std::string::npos;
       from = at + 1) {
    page->append(value, from, at - from);
    switch (value[at]) {
      case '&': *page += "&amp;"; break;
      case '<': *page += "&lt;"; break;
      case '>': *page += "&gt;"; break;
      case '"': *page += "&quot;"; break;
      default: *page += "&#39;"; break;
    }
  }
  page->append(value, from, std::string::npos);
}

void append_names(std::string *page, const member_record &r) {
  append_escaped(page, r.fname);
  page->push_back(' ');
  append_escaped(page, r.mname);
  page->push_back(' ');
  append_escaped(page, r.lname);
}

}  // namespace

void render_record(std::string *page, const member_record &r,
                   block_style style, int number) {
  std::string &p = *page;
  switch (style) {
    case block_style::field_search_style:
      p += " " + std::to_string(number) +
           ".<center><font color=\"#804040\" size=\"3\" ><u><b> NAME  :";
      append_names(page, r);
      p += "</b></u></font></center><br>";
      break;
    case block_style::batch_search_style:
      p += std::to_string(number) +
           ".<font color=\"#804040\" size=\"3\" ><center><b><u> NAME  :";
      append_names(page, r);
      p += "\n</center></font></b></u><br>";
      break;
    case block_style::update_style:
      p += "<center><b><u> NAME  :";
      append_names(page, r);
      p += "\n</center></b></u><br>";
      break;
  }
  p += "<b>BATCH YEAR:</b>";
  append_escaped(page, r.byear);
  p += " <b>BATCH MONTH:</b>";
  append_escaped(page, r.bmonth);
  p += " <b>BATCH TIME:</b>";
  append_escaped(page, r.btime);
  p += "\n<br><b>ADDRESS:</b> ";
  append_escaped(page, r.address);
  p += "\n<br><b>CITY:</b>";
  append_escaped(page, r.city);
  p += "  <b>PIN:</b>";
  append_escaped(page, r.pin);
  p += "\n<br><b>PHONE(R):</b> ";
  append_escaped(page, r.phoner);
  p += " <b>PHONE(O):</b> ";
  append_escaped(page, r.phoneo);
  p += "\n<br><b>E-MAIL ADDRESS:</b> ";
  append_escaped(page, r.email);
  p += "\n<br><b>PROJECT DONE IN:</b> ";
  append_escaped(page, r.project);
  p += "\n<br>";
  if (style != block_style::update_style) {
    p += " ************************************<p>";
  }
}
