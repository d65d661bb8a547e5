// store_execute_marked: a write sent as one statement in autocommit, one
// round trip, which marks itself with a token of its call in write_mark so
// that it can run again after a lost connection without running twice.

#include <sqlext.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

// A mark outlives any run again of its statement, which comes within its
// call's wait, by a minute more. Its age is the server's: the time its
// transaction began (write_mark.at), whatever the clocks of the hosts.
std::string mark_kept() {
  return std::to_string(60000 + store_wait_ms()) + " milliseconds";
}
// One write of the process at most prunes in this time, in its own
// statement (no round trip of its own); a prune deletes at most 10,000
// marks, a few milliseconds, and skips those another prune holds, so that
// it never waits.
constexpr std::chrono::milliseconds kPruneEvery{100};
const char kPrune[] =
    "pruned AS (DELETE FROM write_mark WHERE ctid = ANY (ARRAY (SELECT ctid FROM write_mark "
    "WHERE at < now() - CAST(? AS interval) LIMIT 10000 FOR UPDATE SKIP LOCKED)))";
const char kMarked[] = "SELECT count(*) FROM write_mark WHERE token = ?";
// PostgreSQL's unique_violation: the token is marked already.
const char kMarkedAlready[] = "23505";

// When the next prune is due, in microseconds of the steady clock (a
// system clock set back would hold the prunes off).
std::atomic<int64_t> g_next_prune{0};
std::atomic<uint64_t> g_tokens{0};      // made by this process

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 16 hex digits of `time` (microseconds): a token's first, so that new
// marks go to one end of the index.
std::string time_hex(int64_t time) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(time));
  return text;
}

// The time and 64 random bits: unique across calls, threads and hosts.
std::string new_token() {
  uint64_t random = 0;
  ssize_t got = -1;
  do {
    got = getrandom(&random, sizeof random, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) {
    // No random bytes to be had: the process and its count of tokens
    // still tell this host's calls apart within the microsecond.
    random = (static_cast<uint64_t>(getpid()) << 32) ^ g_tokens.fetch_add(1);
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
    if (!succeeded(rc)) {
      *error = diagnose(SQL_HANDLE_STMT, s->handle, store_step::fetch, call.link->dbc);
    }
  } else if (error->ok()) {
    *error = own_failure(store_step::prepare, "no statement");
  }
  if (!give_back_from(call, first)) call.doubt = true;
  if (!error->ok()) error->purpose = purpose_of(kMarked);
  return error->ok() ? static_cast<long>(count) : -1;
}

// Whether this write prunes, when no write of the process did lately.
bool prune_due() {
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t due = g_next_prune.load(std::memory_order_relaxed);
  if (now < due) return false;
  int64_t next = now + std::chrono::duration_cast<std::chrono::microseconds>(kPruneEvery).count();
  return g_next_prune.compare_exchange_strong(due, next, std::memory_order_relaxed);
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
  bool prune = prune_due();
  const std::string text = "WITH " + (prune ? std::string(kPrune) + ", " : "") +
                           (with.empty() ? "" : with + ", ") + "changed AS (" + write +
                           " RETURNING 1) INSERT INTO write_mark (token, n) "
                           "SELECT ?, row_number() OVER () FROM changed";
  const std::string token = new_token();
  std::vector<std::string> all;
  if (prune) all.push_back(mark_kept());
  all.insert(all.end(), values.begin(), values.end());
  all.push_back(token);
  int refusals = 0;  // runs the server ended for a deadlock
  for (bool again = false;; again = true) {
    store_error error;
    // The log names the write, not its mark.
    long rows = run_write(call, text, all, write, &error);
    // Refused as marked already: an earlier run was kept, this one not. A
    // run again that found no row may come after an earlier one was kept
    // and its rows went (another keeper's delete). The marks tell.
    bool refused = !error.ok() && error.state == kMarkedAlready;
    if (again && (refused || (error.ok() && rows == 0))) {
      store_error count_error;
      long marked = marked_rows(call, token, &count_error);
      if (count_error.ok() && (marked > 0 || !refused)) return marked;
      if (!connection_gone(count_error)) {
        record_failure(call, count_error.ok() ? error : count_error);
        return -1;
      }
      error = count_error;
    } else if (error.ok()) {
      return rows;
    }
    // Ended by the server for a deadlock: this run kept nothing, and it
    // runs again after a pause, as a run after a lost connection does.
    if (error.kind == store_kind::retry && !call.doubt && seconds_until(call.deadline) > 0) {
      pause_before_retry(call, refusals++);
      if (seconds_until(call.deadline) > 0) continue;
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
