// The transaction runner: store_execute_serializable and store_transaction,
// their opening setting, and their retries after a pause.

#include <sqlext.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"
#include "kit/store_source.h"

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
    // The same time-out as the transaction's statements (store_call.cc):
    // psqlODBC sends the server a SET statement_timeout before each
    // statement whose time-out differs from the last one's, two round
    // trips a transaction when this one had none.
    SQLSetStmtAttr(c.direct, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(seconds_until(call.deadline)), 0);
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

// SQLite lets one transaction write at a time, and its driver's busy
// handler looks for the lock again every 10 ms: a process's writers that
// queued there woke late and in no order. They take turns here instead, in
// the order they came, each woken as the one before ends (a writer that
// ends and comes straight back goes behind those waiting, so none waits
// out its call while others write again and again); writers of other
// processes are still waited for by the driver. (A flag and a condition
// variable, as connect_turn, since ThreadSanitizer does not follow a timed
// mutex.)
std::mutex g_writers;
std::condition_variable g_writer_gone;
std::thread::id g_writer;                 // the thread whose transaction has the turn, or none
std::deque<std::thread::id> g_waiting;    // the threads waiting for it, first come first

// Group commit on the shared writer (g_shared, below): a transaction whose
// work is done while others wait for the turn leaves it open and hands the
// turn on; the next one's work runs in it under a savepoint of its own, and
// the last one, or the one that finds the group full or old, commits for
// all: one sync for many. A member is answered after that commit only, with
// its outcome; a transaction that loses the shared one (a failed commit,
// RELEASE or ROLLBACK TO, a dropped writer) loses every member's work, and
// each is told so.
struct group_outcome {
  bool settled = false;
  store_error error;  // ok() when committed
};
struct open_group {
  std::shared_ptr<group_outcome> outcome;  // null while none is open
  int members = 0;                         // whose work waits in it for the commit
  clock_type::time_point since;            // when its first member was done
};
// Members, and the time since the first was done, past which the group
// commits: each member waits for its answer at most that many holders'
// work, and other processes' writers get the file's lock at every commit.
constexpr int kGroupMembers = 12;
std::chrono::microseconds g_group_age(2000);  // store_group_age
open_group g_group;                       // changed only by the turn's holder
std::condition_variable g_group_settled;  // a group's outcome is known
unsigned long g_commits = 0;              // of the shared writer

// The turn, from construction until release or destruction.
class write_turn {
 public:
  // Waits until `deadline` at the latest. A thread that has the turn
  // already takes nothing more.
  explicit write_turn(clock_type::time_point deadline) {
    std::unique_lock<std::mutex> hold(g_writers);
    std::thread::id me = std::this_thread::get_id();
    if (g_writer == me) return;
    g_waiting.push_back(me);
    // Free and first in line, or handed on with a group's transaction open
    // (pass_on).
    held_ = g_writer_gone.wait_until(hold, deadline, [me] {
      return g_writer == me || (g_writer == std::thread::id() && g_waiting.front() == me);
    });
    g_waiting.erase(std::find(g_waiting.begin(), g_waiting.end(), me));
    if (held_) {
      g_writer = me;
    } else if (g_writer == std::thread::id()) {
      g_writer_gone.notify_all();  // the next in line may have been waiting behind this one
    }
    refused_ = !held_;
  }
  write_turn(const write_turn &) = delete;
  write_turn &operator=(const write_turn &) = delete;
  ~write_turn() { release(); }
  bool refused() const { return refused_; }
  void release() {
    if (!held_) return;
    held_ = false;
    {
      std::lock_guard<std::mutex> hold(g_writers);
      g_writer = std::thread::id();
    }
    // Every waiter looks; the first in line takes it.
    g_writer_gone.notify_all();
  }
  // Hands the turn straight to the first in line with the shared
  // transaction left open, the caller's work in the group when `join`
  // (*joined: its outcome); false, the turn kept, when nobody waits or the
  // group is full or old: the caller commits it. Under the lock with the
  // queue, so that a waiter whose wait runs out is never handed the group.
  bool pass_on(bool join, std::shared_ptr<group_outcome> *joined) {
    std::lock_guard<std::mutex> hold(g_writers);
    clock_type::time_point now = clock_type::now();
    bool open = g_group.outcome != nullptr;
    if (!held_ || g_waiting.empty() || (!open && !join) ||
        g_group.members + (join ? 1 : 0) >= kGroupMembers ||
        (open && now - g_group.since >= g_group_age)) {
      return false;
    }
    if (!open) {
      g_group.outcome = std::make_shared<group_outcome>();
      g_group.since = now;
    }
    if (join) {
      ++g_group.members;
      *joined = g_group.outcome;
    }
    g_writer = g_waiting.front();
    held_ = false;
    g_writer_gone.notify_all();
    return true;
  }

 private:
  bool held_ = false, refused_ = false;
};

// Whether this thread has the turn: a transaction inside another's work.
bool writing_here() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_writer == std::this_thread::get_id();
}

// On SQLite every write transaction of the process runs on this one
// connection, in autocommit off, lent with the turn: SQLite keeps a
// connection's page cache across its transactions only while no other
// connection wrote the file, so the workers' own connections, each writing
// in turn, read their pages again at every transaction. Only the holder of
// the turn touches it (the turn's mutex orders one thread's use after the
// last one's; SQLite and the driver take a connection that moves between
// threads one at a time).
connection g_shared;

bool group_open() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_group.outcome != nullptr;
}

// Whether the open group is to commit before the holder's own work.
bool group_due() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_group.outcome != nullptr && (g_group.members >= kGroupMembers ||
                                        clock_type::now() - g_group.since >= g_group_age);
}

// Tells the open group's members how its transaction ended (`error` ok:
// committed), once it has; nothing when none is open.
void settle_group(const store_error &error) {
  std::lock_guard<std::mutex> hold(g_writers);
  if (g_group.outcome == nullptr) return;
  g_group.outcome->settled = true;
  g_group.outcome->error = error;
  g_group = open_group();
  g_group_settled.notify_all();
}

// A member's answer: its group's outcome. No deadline of its own: its write
// may be in the group, and its answer is known only at the commit. That
// comes within kGroupMembers holders' work, each bounded by its own call's
// wait (a holder finding the group old commits it before its own work).
store_error group_answer(const std::shared_ptr<group_outcome> &outcome) {
  std::unique_lock<std::mutex> hold(g_writers);
  g_group_settled.wait(hold, [&] { return outcome->settled; });
  return outcome->error;
}

// The shared writer lent to `call` for one attempt of its transaction, the
// call's own connection put back at release; its statements and doubts
// stay with the writer.
class writer_lent {
 public:
  explicit writer_lent(store_state &call) : call_(call) {
    lent_ = true;
    own_ = call.link;
    own_doubt_ = call.doubt;
    first_ = call.used.size();
    // A reconnect of the writer frees the call's statements lent for the
    // call alone: the reader's stay aside.
    own_once_ = std::move(call.once);
    call.once.clear();
    call.link = &g_shared;
    call.doubt = false;
  }
  writer_lent(const writer_lent &) = delete;
  writer_lent &operator=(const writer_lent &) = delete;
  ~writer_lent() {
    // Work that threw left the transaction half done: rolled back, and an
    // open group with it, never committed by the next one.
    if (lent_ && std::uncaught_exceptions() > uncaught_) call_.doubt = true;
    release();
  }
  // Connects the writer when it is not (or is on a file since replaced),
  // in autocommit off; false with the failure recorded. An open group on a
  // file since replaced or gone is lost first: rolled back, never committed
  // into a file no longer at the path.
  bool ready() {
    if (!lent_) return true;
    if (group_open()) {
      // Checked once, here: a second look (::ready) could find the file
      // replaced since and connect afresh under the open group.
      dev_t device;
      ino_t inode;
      if (g_shared.connected && file_identity(&device, &inode) && device == g_shared.device &&
          inode == g_shared.inode) {
        return true;  // in autocommit off, as every open group's writer is
      }
      if (g_shared.connected) SQLEndTran(SQL_HANDLE_DBC, g_shared.dbc, SQL_ROLLBACK);
      settle_group(own_failure(store_step::commit, "the database file changed under the group"));
    }
    if (!::ready(call_)) return false;
    if (!set_autocommit(g_shared, false)) {
      record_failure(call_, diagnose(SQL_HANDLE_DBC, g_shared.dbc, store_step::setting, g_shared.dbc));
      call_.doubt = true;
      return false;
    }
    return true;
  }
  // Gives back the call's statements on the writer, cursors closed, before
  // the savepoint's end or the turn's hand-off; false when one would not
  // close. Once an attempt.
  bool put_back() {
    if (!lent_ || put_back_) return clean_;
    put_back_ = true;
    clean_ = give_back_from(call_, first_);
    for (auto &s : call_.once) free_statement(*s);
    call_.once.clear();
    return clean_;
  }
  // Before the turn goes: nothing of the call is left on the writer.
  void release() {
    if (!lent_) return;
    put_back();
    lent_ = false;
    call_.once = std::move(own_once_);
    if (!clean_ || call_.doubt) {
      // Rolled back first, as store_close does: a kept writer starts clean;
      // an open group is lost with it.
      if (g_shared.connected) SQLEndTran(SQL_HANDLE_DBC, g_shared.dbc, SQL_ROLLBACK);
      settle_group(own_failure(store_step::commit, "the shared writer was dropped"));
      drop(g_shared);
    }
    call_.link = own_;
    call_.doubt = own_doubt_;
  }

 private:
  store_state &call_;
  bool lent_ = false, put_back_ = false, clean_ = true;
  int uncaught_ = std::uncaught_exceptions();
  connection *own_ = nullptr;
  bool own_doubt_ = false;
  size_t first_ = 0;
  std::vector<std::unique_ptr<store_statement>> own_once_;
};

}  // namespace

void pause_before_retry(const store_state &call, int attempt) {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id())));
  int ceiling = std::min(1 << std::min(attempt, 6), 50);  // milliseconds
  auto wait = std::chrono::microseconds(500 + random() % (ceiling * 1000));
  auto until = std::min(clock_type::now() + wait, call.deadline);
  std::this_thread::sleep_until(until);
}

namespace {

// The SQLite driver keeps a statement compiled across its executions only
// when the text reads as a query (it begins SELECT, PRAGMA or WITH); any
// other it compiles again at every SQLExecute, its triggers with it, inside
// the write lock. A write put as "WITH ... <write> RETURNING 1" is kept, and
// its rows are the rows it changed. Empty: the text runs as it is.
std::string kept_write(const std::string &text) {
  if (!on_sqlite()) return "";
  for (const char *verb : {"INSERT ", "UPDATE ", "DELETE "}) {
    // One statement that ends where the clause can follow.
    if (text.rfind(verb, 0) == 0 && text.find("RETURNING") == std::string::npos &&
        text.find(';') == std::string::npos && text.find(" LIMIT ") == std::string::npos) {
      return "WITH kept_write AS (SELECT 1) " + text + " RETURNING 1";
    }
  }
  return "";
}

// The rows that a kept write (kept_write) returned, one a changed row; -1
// with *error set when they could not be read.
SQLLEN returned_rows(store_statement &s, connection &c, store_error *error) {
  SQLLEN rows = 0;
  for (;;) {
    SQLRETURN rc = SQLFetch(s.handle);
    if (rc == SQL_NO_DATA) return rows;
    if (!succeeded(rc)) {
      *error = diagnose(SQL_HANDLE_STMT, s.handle, store_step::row_count, c.dbc);
      return -1;
    }
    ++rows;
  }
}

// One statement of an attempt and its row count: the rows it changed, or
// -1 with *error set. The statement goes back at once, so that the next
// attempt runs the same prepared one.
long run_counted(store_state &call, const std::string &text,
                 const std::vector<std::string> &values, store_error *error) {
  connection &c = *call.link;
  size_t first = call.used.size();
  std::string kept = kept_write(text);
  store_statement *s = run(call, kept.empty() ? text : kept, values, error);
  SQLLEN rows = -1;
  if (error->ok() && s != nullptr && !kept.empty()) {
    rows = returned_rows(*s, c, error);
  } else if (error->ok() && s != nullptr) {
    if (!succeeded(SQLRowCount(s->handle, &rows))) {
      *error = diagnose(SQL_HANDLE_STMT, s->handle, store_step::row_count, c.dbc);
    } else if (rows < 0) {
      *error = own_failure(store_step::row_count, "the driver cannot tell how many rows changed");
    }
  } else if (error->ok()) {
    *error = own_failure(store_step::prepare, "no statement");
  }
  if (!give_back_from(call, first)) call.doubt = true;
  if (!error->ok()) {
    error->purpose = purpose_of(text);
    return -1;
  }
  return static_cast<long>(rows);
}

// The statements of one attempt, after its opening: true to commit, false
// to roll back; *result is what the caller gets either way. On a failure
// *error is set, and the answer does not count.
using attempt_work = std::function<bool(store_error *error, long *result)>;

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

// Whether an attempt that failed with `error` is run again, after a pause:
// one the server could not serialize, a locked database, or a statement
// found stale (prepared anew by the next attempt).
bool worth_another(const store_state &call, const store_error &error) {
  bool transient = error.kind == store_kind::retry || error.kind == store_kind::locked ||
                   error.kind == store_kind::stale_statement;
  return transient && !call.doubt && seconds_until(call.deadline) > 0;
}

// The last attempt's failure; time that runs out in an attempt after
// refused ones says less than why they were refused.
void record_last(store_state &call, const store_error &error, const store_error &refused) {
  bool late = error.kind == store_kind::timed_out && !refused.ok();
  record_failure(call, late ? refused : error);
}

// A member's work in a group runs under this savepoint. The SQLite driver
// (0.9998) takes SAVEPOINT, RELEASE and ROLLBACK texts for DDL: it compiles
// them at each execution, runs its own BEGIN before the first statement in
// autocommit off as before any, and marks a transaction begun or ended only
// at that BEGIN and at SQLEndTran; kept_write leaves them as they are. So
// inside the driver's transaction they are nested savepoints, never a
// commit. A ROLLBACK TO that fails (SQLite rolled the whole transaction
// back itself, as after a disk full or a RAISE(ROLLBACK)) loses the group.
const char kSavepoint[] = "SAVEPOINT member";
const char kRelease[] = "RELEASE member";
const char kRollbackTo[] = "ROLLBACK TO member";

// Runs one of the savepoint texts on the writer, directly; false with
// *error set.
bool run_direct(store_state &call, const char *text, store_error *error) {
  connection &c = *call.link;
  if (c.direct == SQL_NULL_HSTMT &&
      !succeeded(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &c.direct))) {
    c.direct = SQL_NULL_HSTMT;
    *error = diagnose(SQL_HANDLE_DBC, c.dbc, store_step::execute, c.dbc);
  } else {
    std::string sql = text;
    SQLRETURN rc = SQLExecDirect(c.direct, reinterpret_cast<SQLCHAR *>(sql.data()), SQL_NTS);
    if (!succeeded(rc) && rc != SQL_NO_DATA) {
      *error = diagnose(SQL_HANDLE_STMT, c.direct, store_step::execute, c.dbc);
    }
    if (!succeeded(SQLFreeStmt(c.direct, SQL_CLOSE))) call.doubt = true;
  }
  if (!error->ok()) error->purpose = purpose_of(text);
  return error->ok();
}

// Commits the writer's transaction, the open group's with it, and tells the
// group's members; *gone when the rollback after a failed commit found the
// connection lost. The commit's failure, or ok().
store_error commit_shared(store_state &call, const std::string &purpose, bool *gone) {
  store_error error;
  *gone = false;
  if (succeeded(SQLEndTran(SQL_HANDLE_DBC, call.link->dbc, SQL_COMMIT))) {
    {
      std::lock_guard<std::mutex> hold(g_writers);
      ++g_commits;
    }
    settle_group(error);
    return error;
  }
  error = diagnose(SQL_HANDLE_DBC, call.link->dbc, store_step::commit, call.link->dbc);
  error.purpose = purpose;
  // Nothing of any member is in the file before one is told.
  *gone = roll_back(call) || connection_gone(error);
  settle_group(error);
  return error;
}

// The open group's transaction lost by `lost`: rolled back, its members told.
void lose_group(store_state &call, const store_error &lost) {
  roll_back(call);
  settle_group(lost);
}

// run_transaction on SQLite's shared writer, with group commit.
long run_grouped(store_state &call, const attempt_work &work, const std::string &purpose) {
  store_error refused;  // the last attempt's failure that was worth another
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<group_outcome> member;  // the group its work waits in
    long result = -1;
    store_error error;
    {
      write_turn turn(call.deadline);
      if (turn.refused()) {
        // Why the attempts before were refused, if any were.
        store_error late = own_failure(store_step::execute, "no turn to write before the call's wait ran out");
        late.kind = store_kind::timed_out;
        late.purpose = purpose;
        record_failure(call, refused.ok() ? late : refused);
        return -1;
      }
      writer_lent writer(call);
      if (!writer.ready()) return -1;
      bool gone = false;
      // A long call (an import, its undo) keeps no one waiting for its work.
      if (group_due() || (call.stream && group_open())) {
        commit_shared(call, purpose, &gone);
        // Its rollback failed too: the writer's transaction is unknown (the
        // driver may send no BEGIN, every statement its own commit). It
        // goes at release, and this work, nothing of it run yet, runs on a
        // new one.
        if (call.doubt) continue;
      }
      // Past here a group is open only for this work to join.
      bool joined = false;
      if (group_open()) {
        store_error lost;
        joined = run_direct(call, kSavepoint, &lost);
        if (!joined) lose_group(call, lost);
      }
      error = open_attempt(call);
      bool commit = error.ok() && work(&error, &result);
      if (!writer.put_back()) call.doubt = true;
      if (joined) {
        // Its own work only goes back: the others' stays.
        store_error lost;
        bool kept = error.ok() && commit ? run_direct(call, kRelease, &lost)
                                         : run_direct(call, kRollbackTo, &lost) &&
                                               run_direct(call, kRelease, &lost);
        if (!kept) {
          lose_group(call, lost);
          joined = false;
          if (error.ok() && commit) error = lost;
        }
      }
      if (error.ok() && !commit) {
        if (!joined) {
          roll_back(call);
        } else if (call.doubt || !turn.pass_on(false, nullptr)) {
          commit_shared(call, purpose, &gone);
        }
        return result;
      }
      if (error.ok()) {
        if (!call.doubt && turn.pass_on(true, &member)) {
          // The turn is the next one's: nothing more on the writer.
          writer.release();
        } else {
          error = commit_shared(call, purpose, &gone);
          if (error.ok()) return result;
        }
      } else if (joined && !connection_gone(error) && !worth_another(call, error) &&
                 !call.doubt && turn.pass_on(false, nullptr)) {
        // A failure of its own work alone, and final: the group goes on.
        record_last(call, error, refused);
        return -1;
      } else {
        // The others' work commits before this one runs again: a retry in
        // the same transaction would meet the same snapshot.
        if (joined) commit_shared(call, purpose, &gone);
        gone = roll_back(call) || connection_gone(error);
      }
      if (member == nullptr) {
        // As run_transaction: a connection gone before the commit left
        // nothing and runs again on a new one; one gone at it is a failure.
        if (gone && error.step != store_step::commit) {
          if (!reconnect(call)) return -1;
          continue;
        }
        if (!worth_another(call, error)) {
          record_last(call, error, refused);
          return -1;
        }
      }
    }  // the writer and the turn go
    if (member != nullptr) {
      error = group_answer(member);
      if (error.ok()) return result;
      error.purpose = purpose;
      // Nothing of it was kept; run again only as a failed commit of its
      // own would be.
      if (connection_gone(error) || !worth_another(call, error)) {
        record_failure(call, error);
        return -1;
      }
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

// The attempts of one transaction on the call's own connection (PostgreSQL,
// or on SQLite one inside another's work, whose thread has the turn); what
// the last one gave, or -1 with the failure recorded. `purpose` names a
// failed commit in the log.
long run_transaction(store_state &call, const attempt_work &work, const std::string &purpose) {
  store_error refused;  // the last attempt's failure that was worth another
  for (int attempt = 0;; ++attempt) {
    store_error error = open_attempt(call);
    long result = -1;
    bool commit = error.ok() && work(&error, &result);
    if (error.ok() && !commit) {
      roll_back(call);
      return result;
    }
    if (error.ok()) {
      if (succeeded(SQLEndTran(SQL_HANDLE_DBC, call.link->dbc, SQL_COMMIT))) return result;
      error = diagnose(SQL_HANDLE_DBC, call.link->dbc, store_step::commit, call.link->dbc);
      error.purpose = purpose;
    }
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
      record_last(call, error, refused);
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

// Runs the transaction with autocommit off, autocommit on again afterwards;
// as run_transaction. Work that throws leaves the call as no transaction
// had run: its attempt rolled back and autocommit on, so that what the
// call runs after the throw is not held in the attempt.
long with_autocommit_off(store_state &call, const attempt_work &work, const std::string &purpose) {
  if (call.link == nullptr || !call.link->connected) return -1;
  // On SQLite on the shared writer, which stays in autocommit off (the
  // writer's loan rolls back after a throw); a transaction inside another's
  // work on its own connection, as before (it waits for the file's lock
  // that the shared transaction holds once anything in it wrote, its
  // group's earlier members included).
  if (on_sqlite() && !writing_here()) {
    call.autocommit_off = true;
    long result = -1;
    try {
      result = run_grouped(call, work, purpose);
    } catch (...) {
      call.autocommit_off = false;
      throw;
    }
    call.autocommit_off = false;
    return result;
  }
  connection &c = *call.link;
  if (!set_autocommit(c, false)) {
    record_failure(call, diagnose(SQL_HANDLE_DBC, c.dbc, store_step::setting, c.dbc));
    call.doubt = true;
    return -1;
  }
  call.autocommit_off = true;
  long result = -1;
  try {
    result = run_transaction(call, work, purpose);
  } catch (...) {
    roll_back(call);
    if (set_autocommit(*call.link, true)) {
      call.autocommit_off = false;
    } else {
      call.doubt = true;
    }
    throw;
  }
  if (set_autocommit(*call.link, true)) {
    call.autocommit_off = false;
  } else {
    record_failure(call, diagnose(SQL_HANDLE_DBC, call.link->dbc, store_step::setting,
                                  call.link->dbc));
    call.doubt = true;
  }
  return result;
}

}  // namespace

size_t store_writers_waiting() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_waiting.size();
}

void store_group_age(long microseconds) {
  std::lock_guard<std::mutex> hold(g_writers);
  g_group_age = std::chrono::microseconds(microseconds);
}

unsigned long store_shared_commits() {
  std::lock_guard<std::mutex> hold(g_writers);
  return g_commits;
}

long store_execute_serializable(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  return with_autocommit_off(
      call,
      [&](store_error *error, long *rows) {
        *rows = run_counted(call, text, values, error);
        return error->ok();
      },
      purpose_of(text));
}

namespace {

// The call's attempt while a transaction's work runs, and none once the
// work returned or threw: the attempt's failure lives in the runner's
// frame, which a throw ends.
struct attempt_scope {
  attempt_scope(store_state &call, store_error *error) : call(call) { call.attempt = error; }
  ~attempt_scope() { call.attempt = nullptr; }
  store_state &call;
};

}  // namespace

int store_transaction(store_conn &conn, const store_work &work, const std::string &named_by) {
  store_state &call = *conn.state;
  return static_cast<int>(with_autocommit_off(
      call,
      [&](store_error *error, long *result) {
        attempt_scope in_attempt(call, error);
        *result = work(conn) ? 1 : 0;
        return *result == 1;
      },
      named_by.empty() ? "transaction" : purpose_of(named_by)));
}

long store_execute_in(store_conn &conn, const std::string &text,
                      const std::vector<std::string> &values) {
  store_state &call = *conn.state;
  store_error *error = call.attempt;
  // Outside a transaction's work, or after a statement of this attempt
  // failed: nothing more runs.
  if (error == nullptr || !error->ok()) return -1;
  return run_counted(call, text, values, error);
}
