// The history of batch1: change sets and their entries, which the
// database's triggers write with every change (db/schema.sql,
// db/postgres-schema.sql). The site's writes open a change set saying who
// and what kind, in the same serializable transaction as the change; these
// functions open and close it, and read what was kept. Safe from any
// thread; each call works on the caller's store_conn.
#pragma once

#include <string>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

// Who the thread's call is for, as the history keeps it: the host's word
// (store_caller), or "unknown" when nobody said.
std::string history_who();

// Runs `text` with `values`, a statement that changes batch1, as one change
// set of `kind` ("save", "delete", "update", "insert") in one serializable
// transaction: the set is opened, the statement runs, the set is closed.
// Returns the rows the statement changed; 0 writes nothing at all (no
// entry, no set); -1 when the store failed, recorded on `conn`, with
// nothing of it stored, the history included.
long history_execute(store_conn &conn, const char *kind, const std::string &text,
                     const std::vector<std::string> &values);

// As history_execute, for an UPDATE that is whole on its own at the
// store's default level (see store_execute_marked): the update form's
// rewrite of the rows with its names. On PostgreSQL the set is opened
// within the statement, one round trip in autocommit that marks itself
// (store_execute_marked). On SQLite as history_execute.
long history_execute_alone(store_conn &conn, const char *kind, const std::string &text,
                           const std::vector<std::string> &values);

// As store_transaction, with a change set of `kind` opened before `work`
// and closed after it when it answers true; `undoes` (or empty) is the id
// of the set an undo takes back; `named_by` names it in the log (see
// store_transaction).
int history_transaction(store_conn &conn, const char *kind, const std::string &undoes,
                        const store_work &work, const std::string &named_by);

// Within a transaction's work that grows or empties batch1 as it goes (an
// import, its undo): on PostgreSQL each statement is planned for the table
// as it is then, not once for all on the table as it was (an empty table's
// plan scans it whole). Nothing to do on SQLite, which plans every run.
// False when the store failed.
bool plan_as_the_table_changes(store_conn &conn);

// One change set as kept.
struct history_set {
  std::string id, at, who, kind, undoes, note;
};

// One entry: a record before and after one change of a set. An added
// record has no before, a deleted one no after.
struct history_entry {
  std::string id;
  history_set set;
  std::string kind;  // added, changed, renamed, deleted, restored
  bool has_before = false, has_after = false;
  member_record before, after;
  // The record's names: after the change, or before for a delete.
  const member_record &names() const { return has_after ? after : before; }
};

// The most entries a member's history page reads.
constexpr int kMostHistory = 500;

// Every entry of the member called by `m`'s three names, newest first,
// across renames: what was kept under the names it had before (followed
// back through each rename). At most kMostHistory; *more tells whether
// there were more. False when the store failed.
bool fetch_member_history(store_conn &conn, const member_record &m,
                          std::vector<history_entry> *entries, bool *more);

// The set with `id` (digits) and its entries in the order they were
// written. False when the store failed; *found tells whether there is one.
bool fetch_set(store_conn &conn, const std::string &id, history_set *set,
               std::vector<history_entry> *entries, bool *found);

// The set with `id` (digits), without its entries; as fetch_set.
bool fetch_set_head(store_conn &conn, const std::string &id, history_set *set, bool *found);

// Up to `limit` entries of the set `id`, those after the entry `after`
// (digits; "0" for the first), in the order they were written: a large
// set is read a part at a time. False when the store failed.
bool fetch_set_part(store_conn &conn, const std::string &id, const std::string &after, int limit,
                    std::vector<history_entry> *entries);

// How many entries the set `id` holds, and whether each is a record apart:
// no rename, and no two entries with the same names (as an import's), so
// that each can be undone on its own, in any order. False when the store
// failed.
bool set_shape(store_conn &conn, const std::string &id, long *entries, bool *separate);

// Which sets the recent changes page lists.
struct history_filter {
  std::string who;  // exactly, or empty for anyone
  std::string day;  // YYYY-MM-DD (UTC), or empty for any
  int page = 1;     // from 1, 50 sets a page
};

constexpr int kSetsAPage = 50;

// A set as the recent changes list it: how many entries, and the names of
// the first members it touched.
struct history_summary {
  history_set set;
  long entries = 0;
  std::vector<member_record> members;  // at most kMembersNamed, distinct names
};

constexpr int kMembersNamed = 10;

// The sets of `filter`'s page, newest first; *more tells whether a next
// page has any. False when the store failed.
bool fetch_recent(store_conn &conn, const history_filter &filter,
                  std::vector<history_summary> *sets, bool *more);

// The set kind as a keeper reads it: "Saved on the desk", "Undo of change 12".
std::string set_label(const history_set &set);

// True when `day` is a date written YYYY-MM-DD.
bool is_day(const std::string &day);
