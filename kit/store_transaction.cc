// The serializable transaction runner: store_execute_serializable and
// store_transaction, their opening setting, and their retries after a pause.

#include <sqlext.h>

#include <functional>
#include <random>
#include <thread>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

// Standard SQL; it holds for the transaction it opens, and nothing after.
const char kSerializable[] = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";

// Runs kSerializable directly, unprepared: the first statement of the
// transaction.
store_error ask_serializable(store_state &call) {
  connection &c = *call.link;
  store_error error;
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
  drop(c);
  store_error error = connect_link(c, call.deadline);
  if (error.ok() && !set_autocommit(c, false)) {
    error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc);
  }
  if (!error.ok()) record_failure(call, error);
  return error.ok();
}

// Whether an attempt that failed with `error` is run again, after a pause.
bool worth_another(const store_state &call, const store_error &error) {
  bool transient = error.kind == store_kind::retry || error.kind == store_kind::locked;
  return transient && !call.doubt && seconds_until(call.deadline) > 0;
}

// One attempt after the opening setting: what the caller gets (>= 0) once
// the transaction ended, or -1 with *error set and the transaction still
// open.
using attempt_fn = std::function<long(store_error *error)>;

// The attempts of one transaction; what the last one gave, or -1 with the
// failure recorded.
long run_transaction(store_state &call, const attempt_fn &try_once) {
  connection &c = *call.link;
  // The call's first statement may find the kept connection gone (a server
  // restarted since the thread's last call).
  bool may_reconnect = call.used.empty();
  for (int attempt = 0;; ++attempt) {
    store_error error;
    if (c.ask_serializable) error = ask_serializable(call);
    if (may_reconnect && error.kind == store_kind::lost_connection) {
      // Only the opening setting was sent: nothing of the transaction
      // reached the server, so it runs on a new connection.
      may_reconnect = false;
      if (reconnect(call)) continue;
      call.doubt = true;
      return -1;
    }
    long changed = error.ok() ? try_once(&error) : -1;
    if (changed >= 0) return changed;
    if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK))) call.doubt = true;
    if (!worth_another(call, error)) {
      record_failure(call, error);
      return -1;
    }
    pause_before_retry(call, attempt);
    // Time that runs out in the pause says less than why the attempts failed.
    if (seconds_until(call.deadline) == 0) {
      record_failure(call, error);
      return -1;
    }
  }
}

// Runs `try_once` in a transaction with autocommit off, autocommit on again
// afterwards; as run_transaction.
long with_autocommit_off(store_state &call, const attempt_fn &try_once) {
  if (call.link == nullptr || !call.link->connected) return -1;
  connection &c = *call.link;
  if (!set_autocommit(c, false)) {
    record_failure(call, diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc));
    call.doubt = true;
    return -1;
  }
  call.autocommit_off = true;
  long result = run_transaction(call, try_once);
  if (set_autocommit(c, true)) {
    call.autocommit_off = false;
  } else {
    record_failure(call, diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc));
    call.doubt = true;
  }
  return result;
}

}  // namespace

long store_execute_serializable(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  return with_autocommit_off(call, [&](store_error *error) {
    return run_and_commit(call, text, values, error);
  });
}

int store_transaction(store_conn &conn, const store_work &work) {
  store_state &call = *conn.state;
  return static_cast<int>(with_autocommit_off(call, [&](store_error *error) -> long {
    connection &c = *call.link;
    size_t first = call.used.size();
    call.attempt = error;
    bool keep = work(conn);
    call.attempt = nullptr;
    if (!give_back_from(call, first)) call.doubt = true;
    if (!error->ok()) return -1;
    if (!keep) {
      if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK))) call.doubt = true;
      return 0;
    }
    if (succeeded(SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT))) return 1;
    *error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::commit, c.dbc);
    error->purpose = "commit";
    return -1;
  }));
}

long store_execute_in(store_conn &conn, const std::string &text,
                      const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  store_error *error = call.attempt;
  // Outside a transaction's work, or after a statement of this attempt
  // failed: nothing more runs.
  if (error == nullptr || !error->ok()) return -1;
  store_statement *s = run(call, text, values, error);
  SQLLEN rows = -1;
  if (error->ok() && s != nullptr) {
    if (!succeeded(SQLRowCount(s->handle, &rows))) {
      *error = diagnose(SQL_HANDLE_STMT, s->handle, store_step::row_count, call.link->dbc);
    } else if (rows < 0) {
      *error = own_failure(store_step::row_count, "the driver cannot tell how many rows changed");
    }
  } else if (error->ok()) {
    *error = own_failure(store_step::prepare, "no statement");
  }
  if (!error->ok()) {
    error->purpose = purpose_of(text);
    return -1;
  }
  return static_cast<long>(rows);
}
