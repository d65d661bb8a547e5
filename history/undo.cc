// history_undo: takes a change set back, as a change set of its own (so it
// can be undone too): a save's records get their values from before it, a
// delete's come back, an insert's go. The first answer is a confirmation
// page; its form posts again with confirm=yes. Nothing is written when any
// record the set left was changed since (the desk's lost-update rule: the
// records now must be the set's "after", each as many times): the page
// names those records and what stands there now. The checks and the
// changes are one serializable transaction. A set whose records are each
// apart (an import's) is read and undone a part at a time, so that its
// size costs time, not memory.
//
//   POST /history/undo   (set=ID[&confirm=yes])

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
#include "kit/history_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// One check-and-change statement of an undo, and the rows it must change;
// fewer means the member was changed since.
struct undo_step {
  std::string text;
  std::vector<std::string> values;
  long expect = 0;
  member_record names;  // whose records it checks
};

const std::string kUpdate = [] {
  std::string text = "UPDATE batch1 SET ";
  for (int n = 0; n < kMemberColumns; ++n) {
    text += std::string(n ? "," : "") + member_columns[n] + "=?";
  }
  return text;
}();

const std::string kInsert = [] {
  std::string text = "INSERT INTO batch1 (";
  for (int n = 0; n < kMemberColumns; ++n) text += std::string(n ? "," : "") + member_columns[n];
  text += ") SELECT ";
  for (int n = 0; n < kMemberColumns; ++n) text += n ? ",?" : "?";
  return text;
}();

using names_key = std::tuple<std::string, std::string, std::string>;

names_key key_of(const member_record &m) { return {m.fname, m.mname, m.lname}; }

// Puts back `records`, the k-th only while k-1 records carry their names
// (none at first): one statement each.
void restore_steps(const std::vector<member_record> &records, std::vector<undo_step> *steps) {
  for (size_t k = 0; k < records.size(); ++k) {
    undo_step step;
    step.values = member_values(records[k]);
    step.text = kInsert + " WHERE (SELECT COUNT(*) FROM batch1 WHERE" +
                names_condition(records[k], &step.values) + ")=" + std::to_string(k);
    step.expect = 1;
    step.names = records[k];
    steps->push_back(step);
  }
}

// The statements that take `entries` back: for each member the set left
// (its records after), the records back to before it or removed; then the
// records it removed put back. Each holds only while the records are as
// the set left them.
std::vector<undo_step> plan_undo(const std::vector<history_entry> &entries) {
  std::vector<names_key> order;
  std::map<names_key, std::vector<const history_entry *>> left;
  std::map<names_key, std::vector<member_record>> removed;
  std::vector<names_key> removed_order;
  auto remove_later = [&](const member_record &m) {
    if (removed[key_of(m)].empty()) removed_order.push_back(key_of(m));
    removed[key_of(m)].push_back(m);
  };
  for (const history_entry &e : entries) {
    if (!e.has_after) {
      remove_later(e.before);
      continue;
    }
    if (left[key_of(e.after)].empty()) order.push_back(key_of(e.after));
    left[key_of(e.after)].push_back(&e);
  }
  std::vector<undo_step> steps;
  for (const names_key &key : order) {
    const std::vector<const history_entry *> &group = left[key];
    std::vector<member_record> after, before;
    for (const history_entry *e : group) {
      after.push_back(e->after);
      if (e->has_before) before.push_back(e->before);
    }
    undo_step step;
    step.names = after.front();
    step.expect = static_cast<long>(after.size());
    if (before.size() == after.size() && one_record(before)) {
      // One record before, as a save leaves it: written back in place.
      step.values = member_values(before.front());
      step.text = kUpdate + shown_condition(after, &step.values);
      if (!same_names(before.front(), after.front())) {
        step.text += " AND NOT EXISTS (SELECT 1 FROM batch1 WHERE" +
                     names_condition(before.front(), &step.values) + ")";
      }
      steps.push_back(step);
      continue;
    }
    // Added, or several different records made one: removed, and what
    // was there before put back.
    step.text = "DELETE FROM batch1" + shown_condition(after, &step.values);
    steps.push_back(step);
    for (const member_record &m : before) remove_later(m);
  }
  for (const names_key &key : removed_order) restore_steps(removed[key], &steps);
  return steps;
}

// Runs `steps` in the transaction; *refused gets the names of each step
// that changed fewer rows than it must. True when none did.
bool run_steps(store_conn &conn, const std::vector<undo_step> &steps,
               std::vector<member_record> *refused) {
  refused->clear();
  for (const undo_step &step : steps) {
    long changed = store_execute_in(conn, step.text, step.values);
    if (changed < 0) return false;
    if (changed != step.expect) refused->push_back(step.names);
  }
  return refused->empty();
}

// The step that takes back one entry of a set whose records are apart:
// plan_undo's for a member with one entry.
undo_step entry_step(const history_entry &e) {
  if (!e.has_after) {
    std::vector<undo_step> steps;
    restore_steps({e.before}, &steps);
    return steps.front();
  }
  undo_step step;
  step.names = e.after;
  step.expect = 1;
  if (e.has_before) {
    step.values = member_values(e.before);
    step.text = kUpdate + shown_condition({e.after}, &step.values);
  } else {
    step.text = "DELETE FROM batch1" + shown_condition({e.after}, &step.values);
  }
  return step;
}

// Entries of a set apart read at a time.
constexpr int kPart = 200;

// The condition that removes one added record of a set apart, in one text
// whatever its values (its first and last names are not empty), so that a
// statement of many of them is one prepared statement: the names, held by
// that record alone, and every value as the set left it.
const std::string kOneRecord = [] {
  std::string names = "fname=? AND COALESCE(mname,'')=? AND lname=?", others;
  for (int n = 0; n < kMemberColumns; ++n) {
    if (n < 4 || n > 6) others += std::string(" AND COALESCE(") + member_columns[n] + ",'')=?";
  }
  return "(" + names + " AND (SELECT COUNT(*) FROM batch1 WHERE " + names +
         ")=1 AND (SELECT COUNT(*) FROM batch1 WHERE " + names + others + ")=1)";
}();

// Added records removed this many to a statement.
constexpr size_t kRemovedAStatement = 50;

const std::string kRemoveMany = [] {
  std::string text = "DELETE FROM batch1 WHERE " + kOneRecord;
  for (size_t k = 1; k < kRemovedAStatement; ++k) text += " OR " + kOneRecord;
  return text;
}();

void append_one_record(const member_record &m, std::vector<std::string> *values) {
  for (int twice = 0; twice < 3; ++twice) values->insert(values->end(), {m.fname, m.mname, m.lname});
  for (int n = 0; n < kMemberColumns; ++n) {
    if (n < 4 || n > 6) values->push_back(record_value(m, n));
  }
}

// Takes back the set `id` whose records are apart, a part at a time, in
// the transaction. Added records go kRemovedAStatement to a statement
// unless `one_by_one`; a statement that removes fewer sets *short (one of
// them was changed since) and ends the attempt: run again one by one, the
// undo names them. Else *refused gets the first kMostShown members changed
// since, *refused_count all of them. True when none was.
bool run_apart(store_conn &conn, const std::string &id, bool one_by_one,
               std::vector<member_record> *refused, long *refused_count, bool *short_by) {
  refused->clear();
  *refused_count = 0;
  *short_by = false;
  std::vector<history_entry> part;
  std::vector<const history_entry *> added;
  std::vector<std::string> values;
  std::string after = "0";
  auto one = [&](const history_entry &e) {
    undo_step step = entry_step(e);
    long changed = store_execute_in(conn, step.text, step.values);
    if (changed < 0) return false;
    if (changed != step.expect) {
      if (refused->size() < static_cast<size_t>(kMostShown)) refused->push_back(step.names);
      ++*refused_count;
    }
    return true;
  };
  do {
    if (!fetch_set_part(conn, id, after, kPart, &part)) return false;
    added.clear();
    for (const history_entry &e : part) {
      bool together = !one_by_one && !store_on_sqlite() && e.has_after && !e.has_before &&
                      !e.after.fname.empty() && !e.after.lname.empty();
      if (together) {
        added.push_back(&e);
      } else if (!one(e)) {
        return false;
      }
    }
    size_t k = 0;
    for (; k + kRemovedAStatement <= added.size(); k += kRemovedAStatement) {
      values.clear();
      for (size_t r = k; r < k + kRemovedAStatement; ++r) append_one_record(added[r]->after, &values);
      long changed = store_execute_in(conn, kRemoveMany, values);
      if (changed < 0) return false;
      if (changed != static_cast<long>(kRemovedAStatement)) {
        *short_by = true;
        return false;
      }
    }
    for (; k < added.size(); ++k) {
      if (!one(*added[k])) return false;
    }
    if (!part.empty()) after = part.back().id;
  } while (part.size() == static_cast<size_t>(kPart));
  return *refused_count == 0;
}

std::string set_heading(const history_set &set) { return "Undo change " + set.id; }

void append_set_line(std::string *page, const history_set &set, size_t entries) {
  *page += "<p>Change ";
  append_escaped(page, set.id);
  *page += ": ";
  append_escaped(page, set_label(set));
  *page += ", ";
  append_escaped(page, shown_time(set.at));
  *page += ", by ";
  append_escaped(page, set.who);
  *page += "; " + std::to_string(entries) + (entries == 1 ? " record." : " records.") + "</p>\n";
}

// The page of an undo refused: each member changed since, with what it
// holds now.
std::string refused_page(store_conn &conn, const history_set &set,
                         const std::vector<member_record> &refused, long refused_count,
                         bool *failed) {
  std::string body =
      "<p class=\"refused\" role=\"alert\">Nothing was undone: ";
  body += refused_count == 1 ? "a member was" : std::to_string(refused_count) + " members were";
  body += " changed after change ";
  append_escaped(&body, set.id);
  body += ", and an undo never overwrites a later change.</p>\n";
  std::map<names_key, bool> named;
  for (const member_record &m : refused) {
    if (named[key_of(m)]) continue;
    named[key_of(m)] = true;
    std::vector<member_record> now;
    if (!fetch_named(conn, m, &now)) {
      *failed = true;
      return "";
    }
    body += "<h2>";
    append_escaped(&body, member_names(m));
    body += "</h2>\n";
    if (now.empty()) {
      body += "<p>No record is called ";
      append_escaped(&body, member_names(m));
      body += " now.</p>\n";
    } else {
      append_records(&body, now, "What stands there now: " + member_names(m));
    }
    body += "<p><a href=\"";
    append_escaped(&body, history_link(m));
    body += "\">History of ";
    append_escaped(&body, member_names(m));
    body += "</a></p>\n";
  }
  return desk_page("Undo refused", body);
}

// `entries` are the set's first (at least kMostShown + 1 when there are
// more), `count` all of them.
std::string confirm_page(const history_set &set, const std::vector<history_entry> &entries,
                         long count) {
  std::string body;
  append_set_line(&body, set, static_cast<size_t>(count));
  body += "<p>Undoing it puts back every record below as it was before the change, as a "
          "change of its own. It is refused, writing nothing, if any of these records was "
          "changed since.</p>\n"
          "<form method=\"post\" action=\"/history/undo\">"
          "<input type=\"hidden\" name=\"set\" value=\"";
  append_escaped(&body, set.id);
  body += "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\">"
          "<button type=\"submit\">Undo change ";
  append_escaped(&body, set.id);
  body += "</button></form>\n";
  size_t shown = 0;
  for (const history_entry &e : entries) {
    if (++shown > static_cast<size_t>(kMostShown)) break;
    append_entry(&body, e, false);
  }
  if (count > kMostShown) {
    body += "<p>" + std::to_string(count - kMostShown) + " more records.</p>\n";
  }
  return desk_page(set_heading(set) + "?", body);
}

std::string done_page(const history_set &set, const std::vector<history_entry> &entries) {
  std::string body = "<p class=\"done\" role=\"status\">Change ";
  append_escaped(&body, set.id);
  body += " is undone: its records are as they were before it. The undo is in the recent "
          "changes, and can be undone too.</p>\n<ul>\n";
  std::map<names_key, bool> named;
  for (const history_entry &e : entries) {
    for (const member_record *m : {&e.before, &e.after}) {
      if ((m == &e.before && !e.has_before) || (m == &e.after && !e.has_after)) continue;
      if (named[key_of(*m)]) continue;
      named[key_of(*m)] = true;
      if (named.size() > static_cast<size_t>(kMostShown)) continue;
      body += "<li><a href=\"";
      append_escaped(&body, history_link(*m));
      body += "\">History of ";
      append_escaped(&body, member_names(*m));
      body += "</a></li>\n";
    }
  }
  body += "</ul>\n<p><a href=\"/history/recent\">Recent changes</a></p>\n";
  return desk_page("Undone: change " + set.id, body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int undo(char *request, int sock) {
  // 1. Which change set.
  desk_form form = read_desk_form(request);
  std::string id = form.value("set");
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
    return send_desk_page(sock,
                          desk_page("Which change?",
                                    "<p>An undo is asked for from a change in a member's "
                                    "history or in the recent changes.</p>\n<p><a "
                                    "href=\"/history/recent\">Recent changes</a></p>\n"),
                          "400 Bad Request");
  }

  // 2. The set, which never changes once written, and how it is kept. A
  // large set takes many statements: each has a whole wait of its own.
  store_conn conn = store_open_long();
  history_set set;
  bool found = false;
  long count = 0;
  bool apart = false;
  if (!fetch_set_head(conn, id, &set, &found) || (found && !set_shape(conn, id, &count, &apart))) {
    return send_store_failure(sock, conn, "history_undo");
  }
  if (!found || count == 0) {
    store_close(conn);
    return send_desk_page(
        sock,
        desk_page("Nothing to undo",
                  found ? "<p>That change set holds no change of a record.</p>\n"
                        : "<p>No change set has that number (its history may have been "
                          "dropped).</p>\n<p><a href=\"/history/recent\">Recent changes</a></p>\n"),
        found ? "200 OK" : "404 Not Found");
  }
  // Its first entries, for the pages; all of them when it is undone whole.
  std::vector<history_entry> entries;
  bool read = apart ? fetch_set_part(conn, id, "0", kMostShown + 1, &entries)
                    : fetch_set(conn, id, &set, &entries, &found);
  if (!read) return send_store_failure(sock, conn, "history_undo");

  // 3. The first step only asks.
  if (form.value("confirm") != "yes") {
    store_close(conn);
    return send_desk_page(sock, confirm_page(set, entries, count));
  }

  // 4. The checks and the changes, as one change set: a set apart a part
  // at a time.
  std::vector<member_record> refused;
  long refused_count = 0;
  int done = 0;
  if (apart) {
    bool short_by = false;
    for (bool one_by_one : {false, true}) {
      done = history_transaction(
          conn, "undo", set.id,
          [&](store_conn &c) {
            return run_apart(c, id, one_by_one, &refused, &refused_count, &short_by);
          },
          kUpdate);
      if (done != 0 || !short_by) break;
    }
  } else {
    std::vector<undo_step> steps = plan_undo(entries);
    done = history_transaction(
        conn, "undo", set.id,
        [&](store_conn &c) {
          bool undone = run_steps(c, steps, &refused);
          refused_count = static_cast<long>(refused.size());
          return undone;
        },
        steps.front().text);
  }
  if (done < 0) return send_store_failure(sock, conn, "history_undo");
  if (done == 1) {
    store_close(conn);
    return send_desk_page(sock, done_page(set, entries));
  }
  bool failed = false;
  std::string page = refused_page(conn, set, refused, refused_count, &failed);
  if (failed) return send_store_failure(sock, conn, "history_undo");
  store_close(conn);
  return send_desk_page(sock, page, "409 Conflict");
}
