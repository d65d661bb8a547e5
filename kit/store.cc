// The store's calls: open, run, close, and what a call tells of itself.
// The connection and its statements are in kit/store_link, a call's
// statements in kit/store_call, transactions in kit/store_transaction,
// rows in kit/store_rows, the failure value in kit/store_failure.

#include "kit/store.h"

#include <algorithm>
#include <cstdio>

#include "kit/store_call.h"
#include "kit/store_failure.h"
#include "kit/store_source.h"

namespace {

// The calling thread's kept connection, and whether a call has it now.
struct thread_slot {
  std::unique_ptr<connection> kept;
  bool lent = false;
};

thread_local thread_slot t_slot;

// Whether a statement that failed with `error` may run again on a new
// connection: the server said it ended it, or it only reads, or its caller
// vouches that a second run changes nothing.
bool may_run_again(const store_state &call, const std::string &text, bool idempotent,
                   const store_error &error) {
  if (call.autocommit_off) return false;
  return error.kind == store_kind::ended_by_server ||
         (error.kind == store_kind::lost_connection &&
          (idempotent || text.rfind("SELECT ", 0) == 0));
}

store_statement *execute_in_call(store_conn &conn, const std::string &text,
                                 const std::vector<std::string> &values, bool idempotent) {
  store_state &call = *conn.state;
  if (call.link == nullptr || !call.link->connected) return nullptr;
  store_error error;
  store_statement *s = run(call, text, values, &error);
  if (may_run_again(call, text, idempotent, error)) {
    drop_under_call(call);
    store_error again = connect_link(*call.link, call.deadline);
    if (!again.ok()) {
      record_failure(call, again);
      return nullptr;
    }
    s = run(call, text, values, &error);
  }
  if (!error.ok()) record_failure(call, error);
  return s;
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
  if (!conn.state) return none;
  // Within a transaction's work, the attempt's failure is the call's.
  const store_error *attempt = conn.state->attempt;
  if (attempt != nullptr && !attempt->ok()) return *attempt;
  return conn.state->failure;
}

bool store_failed(const store_conn &conn) { return !store_failure(conn).ok(); }

const void *store_connection_handle(const store_conn &conn) {
  return store_connected(conn) ? conn.state->link->dbc : nullptr;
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

store_conn store_open_long() {
  store_conn result = store_open();
  result.state->stream = true;
  return result;
}

bool store_on_sqlite() { return on_sqlite(); }

void store_give_back(store_conn &conn, store_statement *statement) {
  if (statement == nullptr || !conn.state) return;
  store_state &call = *conn.state;
  auto at = std::find(call.used.begin(), call.used.end(), statement);
  if (at == call.used.end()) return;
  // Last in the list, then given back as the end of a call gives back.
  std::rotate(at, at + 1, call.used.end());
  if (!give_back_from(call, call.used.size() - 1)) call.doubt = true;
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
  return execute_in_call(conn, text, values, false);
}

store_statement *store_execute_idempotent(store_conn &conn, const std::string &text,
                                          const std::vector<std::string> &values) {
  return execute_in_call(conn, text, values, true);
}

void log_store_failure(const char *plugin, const store_conn &conn) {
  const store_error &e = store_failure(conn);
  std::string where = store_step_name(e.step);
  if (!e.purpose.empty()) where += " of " + e.purpose;
  std::fprintf(stderr, "%s: store failure: %s: %s\n", plugin, where.c_str(), e.text().c_str());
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
  if (!clean || call.doubt) drop(c);
  if (call.own) {
    call.own.reset();
  } else {
    t_slot.lent = false;
  }
  call.link = nullptr;
}
