// The serializable transaction runner: store_execute_serializable, its
// opening setting, and its retries after a pause.

#include <sqlext.h>

#include <random>
#include <thread>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

// Standard SQL; it holds for the transaction it opens, and nothing after.
const char kSerializable[] = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";

// Runs kSerializable directly, unprepared: the first statement of the
// transaction, where the driver must ask for the level.
store_error open_attempt(store_state &call) {
  connection &c = *call.link;
  store_error error;
  if (!c.ask_serializable) return error;
  if (c.direct == SQL_NULL_HSTMT &&
      !succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &c.direct))) {
    c.direct = SQL_NULL_HSTMT;
    error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc);
  } else {
    std::string text = kSerializable;
    SQLRETURN rc = SQLExecDirect(c.direct, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS);
    if (!succeeded(rc) && rc != SQL_NO_DATA) {
      error = diagnose(SQL_HANDLE_STMT, c.direct, store_step::setting, c.dbc);
    }
    if (!succeeded(SQLFreeStmt(c.direct, SQL_CLOSE))) call.doubt = true;
  }
  if (!error.ok()) error.purpose = purpose_of(kSerializable);
  return error;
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

// The statement of one attempt, its row count and the commit: the rows it
// changed once committed, else -1 with *error set (the transaction still
// open).
long run_and_commit(store_state &call, const std::string &text,
                    const std::vector<std::string> &values, store_error *error) {
  connection &c = *call.link;
  size_t first = call.used.size();
  store_statement *s = run(call, text, values, error);
  SQLLEN rows = -1;
  if (error->ok() && s != nullptr) {
    if (!succeeded(SQLRowCount(s->handle, &rows))) {
      *error = diagnose(SQL_HANDLE_STMT, s->handle, store_step::row_count, c.dbc);
    } else if (rows < 0) {
      *error = own_failure(store_step::row_count, "the driver cannot tell how many rows changed");
    }
  }
  // The attempt's statements go back before the transaction ends, so that
  // the next attempt runs the same prepared ones.
  if (!give_back_from(call, first)) call.doubt = true;
  if (!error->ok()) {
    error->purpose = purpose_of(text);
    return -1;
  }
  if (succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT))) return static_cast<long>(rows);
  *error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::commit, c.dbc);
  error->purpose = purpose_of(text);
  return -1;
}

// A new connection for the transaction, in autocommit off; false with the
// failure recorded.
bool reconnect(store_state &call) {
  connection &c = *call.link;
  drop_under_call(call);
  store_error error = connect_link(c, call.deadline);
  if (error.ok() && !set_autocommit(c, false)) {
    error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc);
  }
  if (!error.ok()) {
    record_failure(call, error);
    return false;
  }
  call.doubt = false;  // a new connection
  return true;
}

// Rolls the attempt back; true when the rollback found the connection lost.
bool roll_back(store_state &call) {
  connection &c = *call.link;
  if (succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK))) return false;
  call.doubt = true;
  return connection_gone(diagnose(SQL_HANDLE_DBC, c.dbc, store_step::rollback, c.dbc));
}

// Whether an attempt that failed with `error` is run again, after a pause.
bool worth_another(const store_state &call, const store_error &error) {
  bool transient = error.kind == store_kind::retry || error.kind == store_kind::locked;
  return transient && !call.doubt && seconds_until(call.deadline) > 0;
}

// The attempts of one transaction; the rows changed, or -1 with the
// failure recorded.
long run_transaction(store_state &call, const std::string &text,
                     const std::vector<std::string> &values) {
  store_error refused;  // the last attempt's failure that was worth another
  for (int attempt = 0;; ++attempt) {
    store_error error = open_attempt(call);
    long changed = error.ok() ? run_and_commit(call, text, values, &error) : -1;
    if (changed >= 0) return changed;
    bool lost = roll_back(call) || connection_gone(error);
    // A transaction whose connection went before its commit was sent left
    // nothing on the server: it runs again on a new connection (a server
    // restarted since or during the call). One whose commit lost it may
    // have been kept or not: a failure. (The server's transaction number
    // cannot tell after a crash, which may hand it out again.)
    if (lost && error.step != store_step::commit) {
      if (!reconnect(call)) return -1;
      continue;
    }
    if (!worth_another(call, error)) {
      // Time that runs out in an attempt after refused ones says less than
      // why they were refused.
      bool late = error.kind == store_kind::timed_out && !refused.ok();
      record_failure(call, late ? refused : error);
      return -1;
    }
    refused = error;
    pause_before_retry(call, attempt);
    // Time that runs out in the pause says less than why the attempts failed.
    if (seconds_until(call.deadline) == 0) {
      record_failure(call, error);
      return -1;
    }
  }
}

}  // namespace

long store_execute_serializable(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  if (call.link == nullptr || !call.link->connected) return -1;
  connection &c = *call.link;
  if (!set_autocommit(c, false)) {
    record_failure(call, diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc));
    call.doubt = true;
    return -1;
  }
  call.autocommit_off = true;
  long changed = run_transaction(call, text, values);
  if (set_autocommit(c, true)) {
    call.autocommit_off = false;
  } else {
    record_failure(call, diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc));
    call.doubt = true;
  }
  return changed;
}
