/*
 * Brings members from an uploaded CSV file into batch1 in steps that feed each other. upload_part
 * cuts the file out of the request body, read_import turns it into checked rows and problems,
 * plan_import sorts those rows by what the table holds now, and load_import writes the plan. Only
 * load_import writes, and its statements test the table again, since it may have changed after the
 * plan was made. A bad row becomes a problem and the other rows go on; a bad header ends the
 * reading with no rows.
 */
#include "kit/import.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
#include "kit/request.h"

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for most negative values,
// and a UTF-8 byte beyond ASCII can be negative as a plain char.
std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string &text) {
  size_t from = text.find_first_not_of(" \t"), to = text.find_last_not_of(" \t");
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The column of a header cell: its name or its label; -1 for none.
int column_of(const std::string &cell) {
  std::string name = lower(trimmed(cell));
  for (int n = 0; n < kMemberColumns; ++n) {
    if (name == member_columns[n] || name == lower(column_label(n))) return n;
  }
  return -1;
}

// Reads one CSV record from `text` at `*at` into `*cells`: RFC 4180
// quoting, a record ending at LF or CR LF (not inside quotes). *lines
// counts the line ends it passed. False at the end of the text.
bool next_record(const std::string &text, size_t *at, std::vector<std::string> *cells,
                 long *lines) {
  cells->clear();
  if (*at >= text.size()) return false;
  std::string cell;
  bool quoted = false, was_quoted = false;
  size_t i = *at;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the closing one: "a""b" reads as a"b, where the
      // other order would end the quoting after the a.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++*lines;
        cell += c;
      }
    } else if (c == '"' && cell.empty() && !was_quoted) {
      // A quote opens quoting only as the first character of a cell, and was_quoted keeps a second
      // one from opening it again after an empty quoted start.
      quoted = was_quoted = true;
    } else if (c == ',') {
      cells->push_back(cell);
      cell.clear();
      was_quoted = false;
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // For CR LF the first step lands on the LF and the second passes it. The break skips the
      // loop's own step, so *at ends on the next record's first byte.
      if (c == '\r') ++i;
      ++i;
      break;
    } else {
      cell += c;
    }
  }
  // Counts the record's own line end, and also a last record that ends with the text instead.
  ++*lines;
  cells->push_back(cell);
  *at = i;
  return true;
}

// The export's guard off: "'" before a character that starts a formula.
std::string unguarded(const std::string &cell) {
  // A lone "'" or one before an ordinary character stays: "'=A1" gives "=A1", while "'abc" is
  // unchanged.
  if (cell.size() >= 2 && cell[0] == '\'' &&
      std::string("=+-@\t\r").find(cell[1]) != std::string::npos) {
    return cell.substr(1);
  }
  return cell;
}

using names_key = std::tuple<std::string, std::string, std::string>;

}  // namespace

bool upload_part(const std::string &body, const char *field, std::string *content) {
  size_t eol = body.find("\r\n");
  if (body.compare(0, 2, "--") != 0 || eol == std::string::npos) return false;
  // The line end before a boundary belongs to the boundary, not to the content. With a first line
  // of "--AB" the search is for CR LF and "--AB", so a part's content ends before that CR LF and
  // may be empty.
  std::string boundary = "\r\n" + body.substr(0, eol);
  size_t at = eol + 2;
  while (at < body.size()) {
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return false;
    std::string head = lower(body.substr(at, head_end - at));
    size_t end = body.find(boundary, head_end + 4);
    if (end == std::string::npos) return false;
    if (head.find("name=\"" + lower(field) + "\"") != std::string::npos) {
      *content = body.substr(head_end + 4, end - head_end - 4);
      return true;
    }
    at = end + boundary.size() + 2;  // past the boundary's CR LF
  }
  return false;
}

import_file read_import(const std::string &content) {
  import_file file;
  // Left in place, the BOM would stick to the first header cell, which would then match no column.
  std::string text = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? content.substr(3) : content;
  size_t at = 0;
  long lines = 0;
  std::vector<std::string> cells;
  if (!next_record(text, &at, &cells, &lines) || (cells.size() == 1 && trimmed(cells[0]).empty())) {
    file.problems.push_back({1, "the file is empty: its first line names the columns"});
    return file;
  }
  std::vector<int> columns;
  std::set<int> named;
  for (const std::string &cell : cells) {
    int n = column_of(cell);
    // An unknown column is caught before the insert, so -1 never enters the set; a failed insert
    // means the column was named before, be it once by name and once by label.
    if (n < 0 || !named.insert(n).second) {
      file.problems.push_back(
          {1, (n < 0 ? "unknown column \"" : "column named twice: \"") + cell + "\""});
      return file;
    }
    columns.push_back(n);
  }
  for (int n = 0; n < kMemberColumns; ++n) {
    if (member_table[n].required && !named.count(n)) {
      file.problems.push_back({1, std::string("no column ") + column_label(n)});
      return file;
    }
  }
  file.readable = true;
  std::set<names_key> seen;
  for (long line = lines + 1; next_record(text, &at, &cells, &lines); line = lines + 1) {
    if (cells.size() == 1 && cells[0].empty()) continue;  // an empty line
    auto refuse = [&](const std::string &reason) { file.problems.push_back({line, reason}); };
    if (cells.size() != columns.size()) {
      refuse(std::to_string(cells.size()) + " fields where the first line names " +
             std::to_string(columns.size()));
      continue;
    }
    member_record m;
    std::string why;
    for (size_t k = 0; k < cells.size() && why.empty(); ++k) {
      std::string value = unguarded(cells[k]);
      const member_column &c = member_table[columns[k]];
      if (!readable_text(value)) why = std::string(column_label(columns[k])) + " is not UTF-8";
      if (value.size() > 254) {
        why = std::string(column_label(columns[k])) + " is longer than 254 bytes";
      }
      m.*c.field = value;
    }
    // Runs over the whole table, not just the file's columns, so an optional column the header
    // leaves out gets its default too, such as ". ." for mname.
    for (int n = 0; n < kMemberColumns && why.empty(); ++n) {
      std::string &value = record_value(m, n);
      if (!value.empty()) continue;
      if (member_table[n].required) why = std::string(column_label(n)) + " is missing";
      if (member_table[n].when_empty != nullptr) value = member_table[n].when_empty;
    }
    if (!why.empty()) {
      refuse(why);
      continue;
    }
    // Defaults and capitals must come before the duplicate test: "Ann" and "ANN" are then the same
    // name, as are an empty middle name and ". .". A row refused above never reaches the set, so
    // it does not block a later row with its names.
    upper_case_member(&m);
    if (!seen.insert({m.fname, m.mname, m.lname}).second) {
      refuse(member_names(m) + " is on an earlier line too");
      continue;
    }
    file.rows.push_back({line, m});
  }
  return file;
}

namespace {

// The rows of batch1 whose first name is one of `rows`', by their names. A
// call's statement stays lent until the call ends, so the rows are read a
// lot at a time rather than a statement each.
bool fetch_lot(store_conn &conn, const std::vector<import_row> &rows, size_t from, size_t to,
               std::map<names_key, std::vector<member_record>> *found) {
  // The set leaves one marker for each distinct first name. The caller passes a range of at least
  // one row, so the IN list is never empty.
  std::set<std::string> first_names;
  for (size_t k = from; k < to; ++k) first_names.insert(rows[k].record.fname);
  std::string text = select_members + " WHERE fname IN (";
  std::vector<std::string> values(first_names.begin(), first_names.end());
  for (size_t k = 0; k < values.size(); ++k) text += k ? ",?" : "?";
  store_statement *statement = store_execute(conn, text + ")", values);
  member_record m;
  bind_record(statement, &m);
  while (fetch_record(statement)) (*found)[{m.fname, m.mname, m.lname}].push_back(m);
  close_result(statement);
  return !store_failed(conn);
}

constexpr size_t kLot = 200;

}  // namespace

bool plan_import(store_conn &conn, const import_file &file, import_plan *plan) {
  *plan = import_plan();
  plan->problems = file.problems;
  std::map<names_key, std::vector<member_record>> found;
  for (size_t k = 0; k < file.rows.size(); ++k) {
    const import_row &row = file.rows[k];
    if (k % kLot == 0) {
      // Needed for more than memory: if two lots share a first name, its records are fetched
      // twice, and without the clearing one record would count as two and be reported as a
      // problem.
      found.clear();
      if (!fetch_lot(conn, file.rows, k, std::min(k + kLot, file.rows.size()), &found)) {
        return false;
      }
    }
    // Names that were not fetched get an empty list here, which is the case of a new member.
    const std::vector<member_record> &now = found[{row.record.fname, row.record.mname,
                                                   row.record.lname}];
    if (now.empty()) {
      plan->added.push_back(row);
    } else if (now.size() > 1) {
      plan->problems.push_back({row.line, std::to_string(now.size()) + " records are called " +
                                              member_names(row.record) +
                                              "; the desk edits them as one"});
    } else if (same_record(now.front(), row.record)) {
      ++plan->same;
    } else {
      plan->changed.push_back(row);
      // Pushed together with changed, so that the same index finds a row and its stored record;
      // load_import relies on it.
      plan->stored.push_back(now.front());
    }
  }
  return true;
}

int load_import(store_conn &conn, const import_plan &plan, bool update, long *loaded) {
  // Has no WHERE of its own: the condition for the planned record must be added for each row, or
  // the whole table would be updated.
  static const std::string kSet = [] {
    std::string text = "UPDATE batch1 SET ";
    for (int n = 0; n < kMemberColumns; ++n) {
      text += std::string(n ? "," : "") + member_columns[n] + "=?";
    }
    return text;
  }();
  return history_transaction(conn, "import", "", [&](store_conn &c) {
    *loaded = 0;
    for (const import_row &row : plan.added) {
      std::vector<std::string> values = member_values(row.record);
      // insert_member takes the fourteen column values and then the three names again for its NOT
      // EXISTS. If the names have been taken since the plan, it inserts nothing, which is no
      // failure.
      values.insert(values.end(), {row.record.fname, row.record.mname, row.record.lname});
      long n = store_execute_in(c, insert_member, values);
      if (n < 0) return false;
      *loaded += n;
    }
    for (size_t k = 0; update && k < plan.changed.size(); ++k) {
      // The new values must come first, as the SET markers precede those of the condition, whose
      // values shown_condition appends.
      std::vector<std::string> values = member_values(plan.changed[k].record);
      std::string text = kSet + shown_condition({plan.stored[k]}, &values);
      long n = store_execute_in(c, text, values);
      if (n < 0) return false;
      *loaded += n;
    }
    // Nothing written: nothing kept, not even the set.
    return *loaded > 0;
  }, insert_member);
}

std::string import_token(const std::string &content) {
  unsigned long long hash = 1469598103934665603ULL;
  // Read as unsigned char so that a byte from 0x80 up is not sign-extended into the hash's high
  // bits; the multiplication wraps around by design of unsigned arithmetic.
  for (unsigned char c : content) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[48];
  // The length follows the 16 digits in hexadecimal too: 255 bytes end the token in "ff".
  std::snprintf(text, sizeof text, "%016llx%zx", hash, content.size());
  return text;
}
