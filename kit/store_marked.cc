// store_execute_marked: a write sent as one statement in autocommit, one
// round trip, which marks itself with a token of its call in write_mark so
// that it can run again after a lost connection without running twice.

#include <sqlext.h>
#include <sys/random.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

// A mark outlives any run again of its statement, which comes within its
// call's wait, by a minute more for the clocks of other hosts (a token's
// time is its host's, a prune's cut-off the pruner's).
std::chrono::microseconds mark_kept() {
  return std::chrono::minutes(1) + std::chrono::milliseconds(store_wait_ms());
}
// One write of the process at most prunes in this time, in its own
// statement (no round trip of its own); a prune deletes at most 10,000
// marks, a few milliseconds, and skips those another prune holds, so that
// it never waits.
constexpr std::chrono::milliseconds kPruneEvery{100};
const char kPrune[] =
    "pruned AS (DELETE FROM write_mark WHERE ctid = ANY (ARRAY (SELECT ctid FROM write_mark "
    "WHERE token < ? LIMIT 10000 FOR UPDATE SKIP LOCKED)))";
const char kMarked[] = "SELECT count(*) FROM write_mark WHERE token = ?";
// PostgreSQL's unique_violation: the token is marked already.
const char kMarkedAlready[] = "23505";

std::atomic<int64_t> g_next_prune{0};  // microseconds of the system clock

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 16 hex digits of `time` (microseconds), so that tokens sort by time.
std::string time_hex(int64_t time) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(time));
  return text;
}

// The time and 64 random bits: unique across calls, threads and hosts.
std::string new_token() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy pool yet: the time and the address of a thread's own
    // variable still tell the calls of this host apart.
    thread_local char own;
    random = reinterpret_cast<uintptr_t>(&own) ^ static_cast<uint64_t>(now_us());
  }
  return time_hex(now_us()) + time_hex(static_cast<int64_t>(random));
}

// Runs `text` once on the call's connection; the rows it changed, or -1
// with *error set, named for the log by `named_by`'s purpose.
long run_write(store_state &call, const std::string &text, const std::vector<std::string> &values,
               const std::string &named_by, store_error *error) {
  size_t first = call.used.size();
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
  if (!give_back_from(call, first)) call.doubt = true;
  if (!error->ok()) error->purpose = purpose_of(named_by);
  return error->ok() ? static_cast<long>(rows) : -1;
}

// How many rows carry `token`; -1 with *error set.
long marked_rows(store_state &call, const std::string &token, store_error *error) {
  size_t first = call.used.size();
  store_statement *s = run(call, kMarked, {token}, error);
  SQLBIGINT count = -1;
  SQLLEN length = 0;
  if (error->ok() && s != nullptr) {
    SQLRETURN rc = SQLFetch(s->handle);
    if (succeeded(rc)) rc = SQLGetData(s->handle, 1, SQL_C_SBIGINT, &count, 0, &length);
    if (!succeeded(rc)) *error = diagnose(SQL_HANDLE_STMT, s->handle, store_step::fetch, call.link->dbc);
  } else if (error->ok()) {
    *error = own_failure(store_step::prepare, "no statement");
  }
  if (!give_back_from(call, first)) call.doubt = true;
  if (!error->ok()) error->purpose = purpose_of(kMarked);
  return error->ok() ? static_cast<long>(count) : -1;
}

// Whether this write prunes, when no write of the process did lately; the
// marks' cut-off then in *before.
bool prune_due(std::string *before) {
  int64_t now = now_us();
  int64_t due = g_next_prune.load(std::memory_order_relaxed);
  if (now < due) return false;
  int64_t next = now + std::chrono::duration_cast<std::chrono::microseconds>(kPruneEvery).count();
  if (!g_next_prune.compare_exchange_strong(due, next, std::memory_order_relaxed)) return false;
  *before = time_hex(now - mark_kept().count());
  return true;
}

}  // namespace

long store_execute_marked(store_conn &conn, const std::string &with, const std::string &write,
                          const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  if (call.link == nullptr || !call.link->connected) return -1;
  if (store_on_sqlite()) {
    record_failure(call, own_failure(store_step::execute, "no marked writes on SQLite"));
    return -1;
  }
  if (call.autocommit_off) {
    record_failure(call, own_failure(store_step::execute, "a marked write inside a transaction"));
    return -1;
  }
  std::string before;
  bool prune = prune_due(&before);
  const std::string text = "WITH " + (prune ? std::string(kPrune) + ", " : "") +
                           (with.empty() ? "" : with + ", ") + "changed AS (" + write +
                           " RETURNING 1) INSERT INTO write_mark (token, n) "
                           "SELECT ?, row_number() OVER () FROM changed";
  const std::string token = new_token();
  std::vector<std::string> all;
  if (prune) all.push_back(before);
  all.insert(all.end(), values.begin(), values.end());
  all.push_back(token);
  for (bool again = false;; again = true) {
    store_error error;
    // The log names the write, not its mark.
    long rows = run_write(call, text, all, write, &error);
    if (error.ok()) return rows;
    // Refused as marked already: an earlier run was kept, this one not.
    if (again && error.state == kMarkedAlready) {
      store_error count_error;
      long marked = marked_rows(call, token, &count_error);
      if (marked > 0) return marked;
      if (!connection_gone(count_error)) {
        record_failure(call, count_error.ok() ? error : count_error);
        return -1;
      }
      error = count_error;
    }
    // A connection gone before the answer: the statement may have been
    // kept or not, and may even still run on the server; running it again
    // with its token tells.
    if (!connection_gone(error) || seconds_until(call.deadline) == 0) {
      record_failure(call, error);
      return -1;
    }
    drop_under_call(call);
    store_error connected = connect_link(*call.link, call.deadline);
    if (!connected.ok()) {
      record_failure(call, connected);
      call.doubt = true;
      return -1;
    }
  }
}
