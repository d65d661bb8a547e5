/*
 * Writes batch1 so that the database's triggers can name who made a change and what kind it was,
 * and reads back what the triggers kept. A write puts a row into history_open before its own
 * statement: as a separate statement in history_transaction, or inside the same statement on
 * PostgreSQL. Its work answers false to have nothing kept. Reads join each entry to its set and
 * turn the row into structs by column position, so the column lists and the code that takes rows
 * apart must change together. A failed read looks like the end of the rows, so store_failed is
 * asked after each one.
 */
#include "kit/history.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace {

// Opens the site's change set: on SQLite a row that the triggers read and
// this transaction deletes again; on PostgreSQL a row never stored, whose
// trigger keeps it in settings local to the transaction.
const char kOpenSet[] = "INSERT INTO history_open (who, kind, undoes) VALUES (?, ?, NULLIF(?, ''))";
const char kCloseSet[] = "DELETE FROM history_open";

// On PostgreSQL the set opens within the statement that changes batch1: the
// row of history_open goes in a WITH query, whose trigger has run before
// any of the statement's history triggers (they fire at its end). A round
// trip saved.
std::string with_open_set(const std::string &text) {
  // The three markers of kOpenSet come first in the finished text, so its values must come first
  // too: with_open_values puts them there.
  return std::string("WITH opened AS (") + kOpenSet + ") " + text;
}

// The third value, undoes, is empty, and NULLIF in kOpenSet turns it into NULL.
std::vector<std::string> with_open_values(const char *kind, const std::vector<std::string> &values) {
  std::vector<std::string> all = {history_who(), kind, ""};
  all.insert(all.end(), values.begin(), values.end());
  return all;
}

// entry_of reads these columns by position: eight of the entry and its set, then the before side,
// then the after side, both in the order of member_columns. kSelectEntries is built from this
// string at start-up and must stay defined below it.
const std::string kEntryColumns = [] {
  std::string text = "e.id, e.set_id, s.at, s.who, s.kind, s.undoes, s.note, e.kind";
  for (const char *side : {"b_", "a_"}) {
    for (int n = 0; n < kMemberColumns; ++n) text += std::string(", ") + side + member_columns[n];
  }
  return text;
}();
constexpr int kEntryFields = 8 + 2 * kMemberColumns;

const std::string kSelectEntries =
    "SELECT " + kEntryColumns + " FROM history_entry e JOIN history_set s ON s.id = e.set_id";

// `row` must hold kEntryFields texts in the order of kEntryColumns.
history_entry entry_of(const std::vector<std::string> &row) {
  history_entry e;
  e.id = row[0];
  e.set = history_set{row[1], row[2], row[3], row[4], row[5], row[6]};
  e.kind = row[7];
  // The kind alone decides which sides exist, not the values read. A kind not named in these two
  // lines, such as "changed" or "renamed", has both.
  e.has_before = e.kind != "added" && e.kind != "restored";
  e.has_after = e.kind != "deleted";
  for (int n = 0; n < kMemberColumns; ++n) {
    // With fourteen member columns, the before side is at 8 to 21 and the after side at 22 to 35,
    // 36 fields in all.
    e.before.*member_table[n].field = row[8 + n];
    e.after.*member_table[n].field = row[8 + kMemberColumns + n];
  }
  return e;
}

// Reads every row of `text` with `values` as entries; false when the store
// failed.
bool read_entries(store_conn &conn, const std::string &text, const std::vector<std::string> &values,
                  std::vector<history_entry> *entries) {
  // Entries are appended, so a caller that wants a fresh list clears it first. On failure, those
  // read until then stay in the list.
  store_statement *statement = store_execute(conn, text, values);
  std::vector<std::string> row;
  while (fetch_record_texts(statement, kEntryFields, &row)) entries->push_back(entry_of(row));
  store_give_back(conn, statement);
  return !store_failed(conn);
}

using names_key = std::tuple<std::string, std::string, std::string>;

names_key key_of(const member_record &m) { return {m.fname, m.mname, m.lname}; }

// Ids are kept as text and must be compared as numbers: as text "10" would sort before "9".
long entry_number(const history_entry &e) { return std::stol(e.id); }

}  // namespace

std::string history_who() {
  const std::string &who = store_caller();
  return who.empty() ? "unknown" : who;
}

// The set is opened before `work` because the triggers read it as the rows change. It is closed
// last, since on SQLite the row is really stored and would otherwise still stand open for later
// changes. A false from any step ends the work as false. The work may run more than once when the
// transaction is retried, so `work` must reset what it gathers.
int history_transaction(store_conn &conn, const char *kind, const std::string &undoes,
                        const store_work &work, const std::string &named_by) {
  std::string who = history_who();
  return store_transaction(
      conn,
      [&](store_conn &c) {
        if (store_execute_in(c, kOpenSet, {who, kind, undoes}) < 0) return false;
        if (!work(c)) return false;
        // PostgreSQL keeps the open set in settings local to the transaction
        // (db/postgres-schema.sql) and never stores the row: nothing to
        // close, and a round trip saved.
        return !store_on_sqlite() || store_execute_in(c, kCloseSet, {}) >= 0;
      },
      named_by);
}

bool plan_as_the_table_changes(store_conn &conn) {
  if (store_on_sqlite()) return true;
  // The last argument, true, keeps the setting local to the transaction, so the connection's later
  // work is planned as before.
  store_statement *statement =
      store_execute(conn, "SELECT set_config('plan_cache_mode', 'force_custom_plan', true)", {});
  std::vector<std::string> row;
  fetch_record_texts(statement, 1, &row);
  store_give_back(conn, statement);
  return !store_failed(conn);
}

// On PostgreSQL the text already opens its set, so a plain store_transaction is enough;
// history_transaction would open a second one. An UPDATE that matches no row sets `changed` to 0,
// the work answers false, `done` is 0 and so is the result.
long history_execute(store_conn &conn, const char *kind, const std::string &text,
                     const std::vector<std::string> &values) {
  bool on_sqlite = store_on_sqlite();
  const std::string run_text = on_sqlite ? text : with_open_set(text);
  const std::vector<std::string> run_values = on_sqlite ? values : with_open_values(kind, values);
  long changed = -1;
  store_work work = [&](store_conn &c) {
    // Set anew by each attempt, so a retry leaves the count of the last one.
    changed = store_execute_in(c, run_text, run_values);
    // Nothing changed: nothing to keep, not even the set.
    return changed > 0;
  };
  int done = on_sqlite ? history_transaction(conn, kind, "", work, text)
                       : store_transaction(conn, work, text);
  if (done < 0) return -1;
  return done == 0 ? 0 : changed;
}

long history_execute_alone(store_conn &conn, const char *kind, const std::string &text,
                           const std::vector<std::string> &values) {
  if (store_on_sqlite()) return history_execute(conn, kind, text, values);
  // The set is stored with its first entry: a statement that changes no
  // value leaves none.
  return store_execute_marked(conn, std::string("opened AS (") + kOpenSet + ")", text,
                              with_open_values(kind, values));
}

// Walks the names backwards as a growing list. For a member renamed from A to B to C, the round
// for C finds the rename from B and adds B, then the round for B finds the rename from A and adds
// A. Renames away from a name are listed but not followed forward.
bool fetch_member_history(store_conn &conn, const member_record &m,
                          std::vector<history_entry> *entries, bool *more) {
  entries->clear();
  *more = false;
  std::vector<names_key> names = {key_of(m)};
  std::set<names_key> known(names.begin(), names.end());
  std::set<std::string> seen;
  // One row more than a page holds is asked for: its presence shows that there are more.
  const std::string text =
      kSelectEntries +
      " WHERE (e.a_lname = ? AND e.a_fname = ? AND COALESCE(e.a_mname, '') = ?)"
      " OR (e.b_lname = ? AND e.b_fname = ? AND COALESCE(e.b_mname, '') = ?)"
      " ORDER BY e.id DESC LIMIT " + std::to_string(kMostHistory + 1);
  // The names it had before each rename are asked for in turn; a chain of
  // renames longer than a page reads ends there.
  for (size_t next = 0; next < names.size() && next < static_cast<size_t>(kMostHistory); ++next) {
    // A copy, since names grows below and may move its elements, which would leave a reference
    // dangling.
    const auto [fname, mname, lname] = names[next];
    std::vector<history_entry> found;
    // The markers ask for the last name first, unlike the order of names_key, once for each side.
    if (!read_entries(conn, text, {lname, fname, mname, lname, fname, mname}, &found)) {
      return false;
    }
    if (found.size() > static_cast<size_t>(kMostHistory)) *more = true;
    for (history_entry &e : found) {
      // A rename matches under both its old and its new names, so it comes up in two rounds and is
      // kept once.
      if (!seen.insert(e.id).second) continue;
      // `known` ends the walk when a member was renamed to B and later back to A: names already
      // asked for are not added again.
      if (e.kind == "renamed" && key_of(e.after) == names[next] &&
          known.insert(key_of(e.before)).second) {
        names.push_back(key_of(e.before));
      }
      entries->push_back(e);
    }
  }
  // Each round is sorted in itself, but rounds can overlap in time. The whole list is sorted
  // before it is cut, so that the newest entries are the ones that stay.
  std::sort(entries->begin(), entries->end(), [](const history_entry &a, const history_entry &b) {
    return entry_number(a) > entry_number(b);
  });
  if (entries->size() > static_cast<size_t>(kMostHistory)) {
    entries->resize(kMostHistory);
    *more = true;
  }
  return true;
}

// The selected columns are in the order of history_set's members, which are filled by position.
// `id` is bound as text and cast, so it must be digits. *set is left alone when there is no such
// set.
bool fetch_set_head(store_conn &conn, const std::string &id, history_set *set, bool *found) {
  *found = false;
  store_statement *statement = store_execute(
      conn, "SELECT id, at, who, kind, undoes, note FROM history_set WHERE id = CAST(? AS BIGINT)",
      {id});
  std::vector<std::string> row;
  if (fetch_record_texts(statement, 6, &row)) {
    *set = history_set{row[0], row[1], row[2], row[3], row[4], row[5]};
    *found = true;
  }
  store_give_back(conn, statement);
  return !store_failed(conn);
}

bool fetch_set(store_conn &conn, const std::string &id, history_set *set,
               std::vector<history_entry> *entries, bool *found) {
  entries->clear();
  if (!fetch_set_head(conn, id, set, found)) return false;
  // A set that does not exist is no failure: true, with *found false and no entries.
  if (!*found) return true;
  return read_entries(conn, kSelectEntries + " WHERE e.set_id = CAST(? AS BIGINT) ORDER BY e.id",
                      {id}, entries);
}

// Continues from an id instead of counting rows to skip. With entries 5, 6 and 9 and a limit of 2,
// after "0" gives 5 and 6, then after "6" gives 9.
bool fetch_set_part(store_conn &conn, const std::string &id, const std::string &after, int limit,
                    std::vector<history_entry> *entries) {
  entries->clear();
  return read_entries(conn,
                      kSelectEntries + " WHERE e.set_id = CAST(? AS BIGINT) AND e.id > CAST(? AS "
                      "BIGINT) ORDER BY e.id LIMIT " + std::to_string(limit),
                      {id, after}, entries);
}

// One row of three counts: the entries, the renames among them, and the names that occur more than
// once. Two entries for one member make the third count 1, so *separate is false. A set without
// entries gives 0 and true.
bool set_shape(store_conn &conn, const std::string &id, long *entries, bool *separate) {
  *entries = 0;
  *separate = false;
  // Each entry's names: after the change, or before it for a delete.
  store_statement *statement = store_execute(
      conn,
      "SELECT (SELECT COUNT(*) FROM history_entry WHERE set_id = CAST(? AS BIGINT)), "
      "(SELECT COUNT(*) FROM history_entry WHERE set_id = CAST(? AS BIGINT) AND kind = "
      "'renamed'), (SELECT COUNT(*) FROM (SELECT COALESCE(a_fname, b_fname) AS f, "
      "COALESCE(a_mname, b_mname, '') AS m, COALESCE(a_lname, b_lname) AS l FROM "
      "history_entry WHERE set_id = CAST(? AS BIGINT) GROUP BY COALESCE(a_fname, b_fname), "
      "COALESCE(a_mname, b_mname, ''), COALESCE(a_lname, b_lname) HAVING COUNT(*) > 1) twice)",
      {id, id, id});
  std::vector<std::string> row;
  if (fetch_record_texts(statement, 3, &row)) {
    *entries = std::stol(row[0]);
    *separate = row[1] == "0" && row[2] == "0";
  }
  store_give_back(conn, statement);
  return !store_failed(conn);
}

// Lists the sets first, then runs two statements for each: up to 100 more for a full page.
bool fetch_recent(store_conn &conn, const history_filter &filter,
                  std::vector<history_summary> *sets, bool *more) {
  sets->clear();
  *more = false;
  std::string text = "SELECT id, at, who, kind, undoes, note FROM history_set";
  std::vector<std::string> values;
  std::string where;
  if (!filter.who.empty()) {
    where += " AND who = ?";
    values.push_back(filter.who);
  }
  if (!filter.day.empty()) {
    // The times are text that sorts as time does: the day's are between
    // "YYYY-MM-DD" and "YYYY-MM-DD~".
    where += " AND at >= ? AND at < ?";
    values.push_back(filter.day);
    values.push_back(filter.day + "~");
  }
  // Each condition begins with " AND", and substr(4) drops the first: " AND who = ? AND at >= ?"
  // becomes " WHERE who = ? AND at >= ?".
  if (!where.empty()) text += " WHERE" + where.substr(4);
  // Page 3 skips 100 sets and asks for 51, the last only to set *more. A page below 1 counts as 1.
  // The cast comes before the multiplication, which is then done in long.
  text += " ORDER BY id DESC LIMIT " + std::to_string(kSetsAPage + 1) + " OFFSET " +
          std::to_string(static_cast<long>(std::max(filter.page, 1) - 1) * kSetsAPage);
  store_statement *statement = store_execute(conn, text, values);
  std::vector<std::string> row;
  while (fetch_record_texts(statement, 6, &row)) {
    history_summary s;
    s.set = history_set{row[0], row[1], row[2], row[3], row[4], row[5]};
    sets->push_back(s);
  }
  close_result(statement);
  if (store_failed(conn)) return false;
  if (sets->size() > static_cast<size_t>(kSetsAPage)) {
    sets->resize(kSetsAPage);
    *more = true;
  }
  for (history_summary &s : *sets) {
    statement = store_execute(
        conn, "SELECT COUNT(*) FROM history_entry WHERE set_id = CAST(? AS BIGINT)", {s.set.id});
    if (fetch_record_texts(statement, 1, &row)) s.entries = std::stol(row[0]);
    close_result(statement);
    // Names are gathered from the set's first 50 entries, which bounds the reading for a large
    // set: if those name three members, three are listed.
    statement = store_execute(conn,
                              "SELECT b_fname, b_mname, b_lname, a_fname, a_mname, a_lname, kind "
                              "FROM history_entry WHERE set_id = CAST(? AS BIGINT) ORDER BY id "
                              "LIMIT " + std::to_string(kMembersNamed * 5),
                              {s.set.id});
    std::set<names_key> named;
    while (fetch_record_texts(statement, 7, &row)) {
      member_record m;
      // A deleted record has no after side, so its names come from the b_ columns.
      bool deleted = row[6] == "deleted";
      m.fname = row[deleted ? 0 : 3];
      m.mname = row[deleted ? 1 : 4];
      m.lname = row[deleted ? 2 : 5];
      if (s.members.size() < static_cast<size_t>(kMembersNamed) && named.insert(key_of(m)).second) {
        s.members.push_back(m);
      }
    }
    close_result(statement);
    if (store_failed(conn)) return false;
  }
  return true;
}

std::string set_label(const history_set &set) {
  if (set.kind == "save") return "Saved on the desk";
  if (set.kind == "delete") return "Deleted on the desk";
  if (set.kind == "update") return "Rewritten by the update form";
  if (set.kind == "insert") return "Added by the insert form";
  if (set.kind == "import") return "Loaded from a file";
  if (set.kind == "undo") return "Undo of change " + set.undoes;
  if (set.kind == "outside") return "Changed outside the site";
  if (set.kind == "prune") return "History dropped: " + set.note;
  // A kind without a label here is shown as it is kept.
  return set.kind;
}

// Checks the form: ten characters, dashes at 4 and 7, digits elsewhere. The length is tested
// first, so that both dash positions exist.
bool is_day(const std::string &day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i = 0; i < day.size(); ++i) {
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
  }
  return true;
}
