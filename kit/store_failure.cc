#include "kit/store_failure.h"

#include <sqlext.h>

#include <cctype>
#include <cstring>

#include "kit/store_source.h"

namespace {

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool mentions(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// SQLite's result codes, which its driver gives as the native code.
constexpr long kSqliteBusy = 5, kSqliteLocked = 6, kSqliteSchema = 17;

// The kind of a diagnostic. psqlODBC tells some losses of its server only
// in libpq's words under a general state, and SQLite's driver some of its
// result codes only in SQLite's words; those words are read here and
// nowhere else.
store_kind classify(const store_error &e, bool dead) {
  const std::string &m = e.message;
  if (starts_with(e.state, "HYT") || e.state == "57014") return store_kind::timed_out;
  // PostgreSQL's word for a backend that a fast shutdown or
  // pg_terminate_backend ended between two steps of its work, never inside
  // a commit; psqlODBC passes it on in its message, under its own state.
  // (An immediate shutdown or a crash can end one anywhere: 57P01 and 57P02
  // with other words are lost connections.)
  if (mentions(m, "terminating connection due to administrator command")) {
    return store_kind::ended_by_server;
  }
  if (dead || starts_with(e.state, "08") || starts_with(e.state, "57P")) {
    return store_kind::lost_connection;
  }
  if (starts_with(e.state, "40")) return store_kind::retry;
  if (on_sqlite()) {
    if (e.native == kSqliteBusy || e.native == kSqliteLocked || mentions(m, "database is locked") ||
        mentions(m, "database is busy") || mentions(m, "database table is locked")) {
      return store_kind::locked;
    }
    if (e.native == kSqliteSchema || mentions(m, "schema has changed")) {
      return store_kind::stale_statement;
    }
    return store_kind::other;
  }
  // A prepared plan whose result changed, or a named statement that its
  // server connection no longer has.
  if ((e.state == "0A000" && mentions(m, "cached plan")) ||
      (e.state == "26000" && mentions(m, "prepared statement"))) {
    return store_kind::stale_statement;
  }
  if (mentions(m, "connection dead") || mentions(m, "server closed the connection") ||
      mentions(m, "no connection to the server") ||
      mentions(m, "could not send") || mentions(m, "could not receive") ||
      mentions(m, "Connection refused") || mentions(m, "connection is closed") ||
      mentions(m, "connection has been lost")) {
    return store_kind::lost_connection;
  }
  return store_kind::other;
}

// Whether the driver itself says that the connection is dead.
bool driver_says_dead(SQLHDBC dbc) {
  if (dbc == SQL_NULL_HDBC) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  return succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

}  // namespace

const char *store_step_name(store_step step) {
  switch (step) {
    case store_step::none: return "none";
    case store_step::environment: return "environment";
    case store_step::connect: return "connect";
    case store_step::prepare: return "prepare";
    case store_step::bind: return "bind";
    case store_step::execute: return "execute";
    case store_step::row_count: return "row count";
    case store_step::fetch: return "fetch";
    case store_step::setting: return "setting";
    case store_step::commit: return "commit";
    case store_step::rollback: return "rollback";
  }
  return "?";
}

std::string store_error::text() const { return ok() ? std::string() : state + ": " + message; }

store_error diagnose(SQLSMALLINT type, SQLHANDLE handle, store_step step, SQLHDBC dbc) {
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
  if (error.message.empty()) error.message = std::string(store_step_name(step)) + " failed";
  for (char &c : error.message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  error.step = step;
  error.kind = classify(error, driver_says_dead(dbc));
  return error;
}

namespace {

store_error own(const char *state, std::string message, store_kind kind, store_step step) {
  store_error error;
  error.state = state;
  error.message = std::move(message);
  error.kind = kind;
  error.step = step;
  return error;
}

}  // namespace

store_error out_of_time(store_step step) {
  return own("HYT00", "the call's time on the store ran out", store_kind::timed_out, step);
}

store_error file_gone(const std::string &path) {
  return own("08001", "the database file " + path + " is gone", store_kind::lost_connection,
             store_step::connect);
}

store_error own_failure(store_step step, const char *message) {
  return own("HY000", message, store_kind::other, step);
}

std::string purpose_of(const std::string &text) {
  auto word_after = [&text](size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = at;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    return text.substr(at, end - at);
  };
  std::string verb = word_after(0);
  if (verb == "WITH") {
    // A statement after its WITH queries is named by what it does itself.
    int depth = 0;
    for (size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '(') ++depth;
      if (text[at] != ')' || --depth != 0) continue;
      std::string next = word_after(at + 1);
      if (next == "SELECT" || next == "INSERT" || next == "UPDATE" || next == "DELETE") {
        return purpose_of(text.substr(text.find(next, at + 1)));
      }
    }
  }
  std::string object;
  if (verb == "SELECT" || verb == "DELETE") {
    size_t from = text.find(" FROM ");
    if (from != std::string::npos) object = word_after(from + 6);
  } else if (verb == "INSERT") {
    size_t into = text.find(" INTO ");
    if (into != std::string::npos) object = word_after(into + 6);
  } else {
    object = word_after(verb.size());
  }
  std::string purpose = object.empty() ? verb : verb + " " + object;
  for (char &c : purpose) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return purpose;
}
