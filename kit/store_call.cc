#include "kit/store_call.h"

#include <sqlext.h>

#include <algorithm>

#include "kit/store_failure.h"
#include "kit/store_source.h"

namespace {

// The connection's prepared statement for `text`, lent to the call; null
// when it could not be prepared (the failure is in *error).
store_statement *lend(store_state &call, const std::string &text, store_error *error) {
  connection &c = *call.link;
  bool busy = false;
  store_statement *found = find_free(c, text, &busy);
  if (found == nullptr) {
    std::unique_ptr<store_statement> made = prepare(c, text, error);
    if (!made) return nullptr;
    found = made.get();
    if (busy) {
      // The same text open twice in one call: this one lives for the call.
      call.once.push_back(std::move(made));
    } else {
      keep(c, std::move(made));
    }
  }
  found->call = &call;
  found->last_used = ++c.uses;
  found->ran = false;
  call.used.push_back(found);
  return found;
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

// Binds `values` to the markers of `s`: the values are the caller's own,
// read by the driver only while the statement executes.
bool bind_values(store_statement &s, const std::vector<std::string> &values, store_error *error) {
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
      *error = diagnose(SQL_HANDLE_STMT, s.handle, store_step::bind);
      return false;
    }
  }
  return true;
}

// Binds and runs `s` once; false with *error set when it did not run.
bool execute(store_state &call, store_statement &s, const std::vector<std::string> &values,
             store_error *error) {
  if (call.stream) call.deadline = clock_type::now() + std::chrono::milliseconds(store_wait_ms());
  SQLULEN seconds = seconds_until(call.deadline);
  if (seconds == 0) {
    *error = out_of_time(store_step::execute);
    return false;
  }
  if (s.timeout != seconds &&
      succeeded(SQLSetStmtAttr(s.handle, SQL_ATTR_QUERY_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(seconds), 0))) {
    s.timeout = seconds;
  }
  if (!bind_values(s, values, error)) return false;
  SQLRETURN rc = SQLExecute(s.handle);
  // An update that matches no row answers SQL_NO_DATA: it still ran.
  s.ran = succeeded(rc) || rc == SQL_NO_DATA;
  if (!s.ran) {
    *error = diagnose(SQL_HANDLE_STMT, s.handle, store_step::execute, call.link->dbc);
    // A time-out the driver enforced cancelled something on the server; a
    // late cancel could hit the connection's next statement.
    if (error->kind == store_kind::timed_out) call.doubt = true;
  }
  return s.ran;
}

}  // namespace

void record_failure(store_state &call, const store_error &error) {
  if (connection_gone(error)) call.doubt = true;
  // Within a transaction's work, a read's failure (a SELECT, a fetch) ends
  // the attempt as a write's does: its runner decides what follows.
  if (call.attempt != nullptr) {
    if (call.attempt->ok()) *call.attempt = error;
    return;
  }
  if (call.failure.ok()) call.failure = error;
}

bool ready(store_state &call) {
  connection &c = *call.link;
  if (c.connected && on_sqlite()) {
    dev_t device;
    ino_t inode;
    if (!file_identity(&device, &inode)) {
      drop(c);
      record_failure(call, file_gone(sqlite_path()));
      return false;
    }
    // A file put in its place (a backup restored): connect to that one.
    if (device != c.device || inode != c.inode) drop(c);
  }
  if (c.connected) return true;
  store_error error = connect_link(c, call.deadline);
  if (!error.ok()) record_failure(call, error);
  return error.ok();
}

store_statement *run(store_state &call, const std::string &text,
                     const std::vector<std::string> &values, store_error *error) {
  for (int attempt = 0;; ++attempt) {
    *error = store_error();
    store_statement *s = lend(call, text, error);
    if (s == nullptr || execute(call, *s, values, error)) {
      if (!error->ok()) error->purpose = purpose_of(text);
      return s;
    }
    error->purpose = purpose_of(text);
    // Inside a transaction the failure ended it (psqlODBC rolls it back
    // whole, see store_link.cc): the transaction runs again instead, and
    // the statement that did not run is prepared anew then.
    if (attempt > 0 || error->kind != store_kind::stale_statement || call.autocommit_off) {
      return s;
    }
    discard(call, s);
  }
}

bool give_back_from(store_state &call, size_t first) {
  bool closed = true;
  std::vector<store_statement *> failed;
  for (size_t i = first; i < call.used.size(); ++i) {
    if (!call.used[i]->ran) failed.push_back(call.used[i]);
    closed = give_back(*call.used[i]) && closed;
  }
  call.used.resize(first);
  // One that did not run is prepared anew when next asked for: psqlODBC 13
  // parses a statement again over the pieces of its failed first parse and
  // loses them.
  for (store_statement *s : failed) discard(call, s);
  return closed;
}

bool give_back_all(store_state &call) {
  bool clean = give_back_from(call, 0);
  for (auto &s : call.once) free_statement(*s);
  call.once.clear();
  return clean;
}

void drop_under_call(store_state &call) {
  connection &c = *call.link;
  for (auto it = c.statements.begin(); it != c.statements.end();) {
    if ((*it)->call == &call) {
      call.once.push_back(std::move(*it));
      it = c.statements.erase(it);
    } else {
      ++it;
    }
  }
  for (auto &s : call.once) free_statement(*s);
  drop(c);
}

bool set_autocommit(connection &c, bool on) {
  SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  return succeeded(
      SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0));
}
