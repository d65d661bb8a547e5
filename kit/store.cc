#include "kit/store.h"

#include <sqlext.h>

#include <cstdio>
#include <cstring>

const char *const member_columns[14] = {
    "code",    "byear", "bmonth", "btime",  "fname",  "mname", "lname",
    "address", "city",  "pin",    "phoner", "phoneo", "email", "project"};

const char *const select_members =
    "SELECT code,byear,bmonth,btime,fname,mname,lname,address,city,pin,"
    "phoner,phoneo,email,project FROM batch1";

const char *const member_order =
    " ORDER BY fname,mname,lname,code,byear,bmonth,btime,address,city,pin,"
    "phoner,phoneo,email,project";

namespace {

constexpr int kColumns = 14;
constexpr int kFetchBuffer = 255;  // 254 bytes of text and the NUL

std::string member_record::*const kFields[kColumns] = {
    &member_record::code,    &member_record::byear,  &member_record::bmonth,
    &member_record::btime,   &member_record::fname,  &member_record::mname,
    &member_record::lname,   &member_record::address, &member_record::city,
    &member_record::pin,     &member_record::phoner, &member_record::phoneo,
    &member_record::email,   &member_record::project};

bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Keeps the first failure only: later ones are mostly its consequences.
void record_failure(store_conn &conn, SQLSMALLINT type, SQLHANDLE handle,
                    const char *what) {
  if (!conn.failure.empty()) return;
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
  conn.failure = std::string(reinterpret_cast<char *>(state)) + ": " +
                 reinterpret_cast<char *>(message);
  for (char &c : conn.failure) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

}  // namespace

struct store_statement {
  store_conn *conn = nullptr;
  SQLHSTMT handle = SQL_NULL_HSTMT;
  bool ran = false;
  // Bound parameters must outlive the execution.
  std::vector<std::string> values;
  std::vector<SQLLEN> value_lengths;
  member_record *record = nullptr;
  char buffers[kColumns][kFetchBuffer] = {};
  SQLLEN lengths[kColumns] = {};
};

std::string &record_value(member_record &record, int n) {
  return record.*kFields[n];
}

store_conn::store_conn(store_conn &&other) noexcept
    : env(other.env),
      dbc(other.dbc),
      connected(other.connected),
      statements(std::move(other.statements)),
      failure(std::move(other.failure)) {
  other.env = SQL_NULL_HENV;
  other.dbc = SQL_NULL_HDBC;
  other.connected = false;
  other.statements.clear();
  for (auto &statement : statements) statement->conn = this;
}

store_conn::~store_conn() { store_close(*this); }

store_conn store_open() {
  store_conn conn;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &conn.env))) {
    conn.env = SQL_NULL_HENV;
    record_failure(conn, SQL_HANDLE_ENV, SQL_NULL_HANDLE, "environment");
    return conn;
  }
  SQLSetEnvAttr(conn.env, SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, conn.env, &conn.dbc))) {
    conn.dbc = SQL_NULL_HDBC;
    record_failure(conn, SQL_HANDLE_ENV, conn.env, "connection");
    return conn;
  }
  SQLCHAR dsn[] = "BATCH";
  SQLCHAR empty[] = "";
  SQLRETURN rc = SQLConnect(conn.dbc, dsn, SQL_NTS, empty, 0, empty, 0);
  conn.connected = succeeded(rc);
  if (!conn.connected) record_failure(conn, SQL_HANDLE_DBC, conn.dbc, "connect");
  return conn;
}

store_statement *store_execute(store_conn &conn, const std::string &text,
                               const std::vector<std::string> &values) {
  if (!conn.connected) return nullptr;
  auto statement = std::make_unique<store_statement>();
  statement->conn = &conn;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &statement->handle))) {
    record_failure(conn, SQL_HANDLE_DBC, conn.dbc, "statement");
    return nullptr;
  }
  store_statement *s = statement.get();
  conn.statements.push_back(std::move(statement));

  s->values = values;
  s->value_lengths.resize(values.size());
  for (size_t i = 0; i < s->values.size(); ++i) {
    std::string &value = s->values[i];
    s->value_lengths[i] = static_cast<SQLLEN>(value.size());
    SQLULEN size = value.empty() ? 1 : value.size();
    SQLRETURN rc = SQLBindParameter(
        s->handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
        SQL_C_CHAR, SQL_VARCHAR, size, 0, value.data(),
        static_cast<SQLLEN>(value.size()), &s->value_lengths[i]);
    if (!succeeded(rc)) {
      record_failure(conn, SQL_HANDLE_STMT, s->handle, "bind");
      return s;
    }
  }
  std::string statement_text = text;
  SQLRETURN rc = SQLExecDirect(
      s->handle, reinterpret_cast<SQLCHAR *>(statement_text.data()), SQL_NTS);
  // An update that matches no row answers SQL_NO_DATA: it still ran.
  s->ran = succeeded(rc) || rc == SQL_NO_DATA;
  if (!s->ran) record_failure(conn, SQL_HANDLE_STMT, s->handle, "execute");
  return s;
}

void bind_record(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  for (int n = 0; n < kColumns; ++n) {
    SQLBindCol(statement->handle, static_cast<SQLUSMALLINT>(n + 1), SQL_C_CHAR,
               statement->buffers[n], kFetchBuffer, &statement->lengths[n]);
  }
}

bool fetch_record(store_statement *statement) {
  if (statement == nullptr || !statement->ran) return false;
  SQLRETURN rc = SQLFetch(statement->handle);
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    record_failure(*statement->conn, SQL_HANDLE_STMT, statement->handle,
                   "fetch");
    return false;
  }
  if (statement->record != nullptr) {
    for (int n = 0; n < kColumns; ++n) {
      const char *buffer = statement->buffers[n];
      std::string &value = record_value(*statement->record, n);
      if (statement->lengths[n] == SQL_NULL_DATA) {
        value.clear();
      } else {
        value.assign(buffer, strnlen(buffer, kFetchBuffer - 1));
      }
    }
  }
  return true;
}

void close_result(store_statement *statement) {
  if (statement == nullptr) return;
  SQLFreeStmt(statement->handle, SQL_CLOSE);
}

bool store_failed(const store_conn &conn) { return !conn.failure.empty(); }

void log_store_failure(const char *plugin, const store_conn &conn) {
  std::fprintf(stderr, "%s: store failure: %s\n", plugin, conn.failure.c_str());
}

void store_close(store_conn &conn) {
  for (auto &statement : conn.statements) {
    SQLFreeHandle(SQL_HANDLE_STMT, statement->handle);
  }
  conn.statements.clear();
  if (conn.connected) SQLDisconnect(conn.dbc);
  conn.connected = false;
  if (conn.dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, conn.dbc);
  conn.dbc = SQL_NULL_HDBC;
  if (conn.env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, conn.env);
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
