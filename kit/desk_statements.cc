#include "kit/desk_statements.h"

#include <algorithm>

bool one_member(const std::vector<member_record> &rows) {
  for (const member_record &m : rows) {
    if (!same_names(m, rows.front())) return false;
  }
  return !rows.empty();
}

namespace {

bool is_name(int n) {
  const member_column &c = member_table[n];
  return c.field == &member_record::fname || c.field == &member_record::mname ||
         c.field == &member_record::lname;
}

// One column against a shown value: NULL shows as empty, so it is empty
// here too. A name that is not empty is compared bare, for its index.
std::string column_equals(int n, const std::string &value, std::vector<std::string> *values) {
  values->push_back(value);
  std::string column = member_table[n].name;
  if (is_name(n) && !value.empty()) return column + "=?";
  return "COALESCE(" + column + ",'')=?";
}

// The eleven values besides the names, each equal to `m`'s.
std::string others_equal(const member_record &m, std::vector<std::string> *values) {
  std::string text = "(";
  for (int n = 0; n < kMemberColumns; ++n) {
    if (is_name(n)) continue;
    if (text.size() > 1) text += " AND ";
    text += column_equals(n, record_value(m, n), values);
  }
  return text + ")";
}

}  // namespace

std::string names_condition(const member_record &m, std::vector<std::string> *values) {
  // One call a statement: the values must be appended in the text's order.
  std::string text = " " + column_equals(4, m.fname, values);
  text += " AND " + column_equals(5, m.mname, values);
  text += " AND " + column_equals(6, m.lname, values);
  return text;
}

std::string shown_condition(const std::vector<member_record> &shown,
                            std::vector<std::string> *values) {
  const member_record &key = shown.front();
  std::string text = " WHERE" + names_condition(key, values);
  // As many rows with the names as were shown...
  text += " AND (SELECT COUNT(*) FROM batch1 WHERE" + names_condition(key, values) + ")=" +
          std::to_string(shown.size());
  // ...and of each record shown, as many as it was shown: together, the
  // shown rows and no other.
  std::vector<bool> counted(shown.size(), false);
  for (size_t k = 0; k < shown.size(); ++k) {
    if (counted[k]) continue;
    size_t times = 0;
    for (size_t j = k; j < shown.size(); ++j) {
      if (same_record(shown[j], shown[k])) {
        counted[j] = true;
        ++times;
      }
    }
    // One call a statement: the values must be appended in the text's order.
    text += " AND (SELECT COUNT(*) FROM batch1 WHERE" + names_condition(key, values);
    text += " AND " + others_equal(shown[k], values) + ")=" + std::to_string(times);
  }
  return text;
}

namespace {

// The columns in the desk's order: the names first, then the others in
// table order.
std::vector<int> desk_columns() {
  std::vector<int> order = {4, 5, 6};
  for (int n = 0; n < kMemberColumns; ++n) {
    if (!is_name(n)) order.push_back(n);
  }
  return order;
}

}  // namespace

const std::string desk_order = [] {
  std::string text;
  for (int n : desk_columns()) {
    text += std::string(text.empty() ? " ORDER BY " : ",") + member_table[n].name + " NULLS FIRST";
  }
  return text;
}();

long every_member_count(store_conn &conn) {
  // The sum and the rows summed, read through a row of fourteen columns.
  std::string text = "SELECT CAST(COALESCE(SUM(n),0) AS VARCHAR(20)),CAST(COUNT(*) AS VARCHAR(20))";
  for (int n = 2; n < kMemberColumns; ++n) text += ",''";
  store_statement *count = store_execute(conn, text + " FROM batch1_count", {});
  member_record counted;
  bind_record(count, &counted);
  fetch_record(count);
  close_result(count);
  if (store_failed(conn) || counted.code.empty()) return -1;
  if (std::stol(counted.byear) > kCountRowsKept) {
    // Each statement's own snapshot: what it deletes it sums, and a fold
    // that ran meanwhile took the rows it skips, so the sum stays whole.
    store_statement *fold = store_execute(
        conn,
        "WITH folded AS (DELETE FROM batch1_count RETURNING n) "
        "INSERT INTO batch1_count (n) SELECT SUM(n) FROM folded HAVING COUNT(*) > 0",
        {});
    close_result(fold);
  }
  return store_failed(conn) ? -1 : std::stol(counted.code);
}

bool fetch_named(store_conn &conn, const member_record &m, std::vector<member_record> *rows) {
  std::vector<std::string> values;
  std::string text = select_members + " WHERE" + names_condition(m, &values) + desk_order;
  store_statement *statement = store_execute(conn, text, values);
  member_record row;
  bind_record_whole(statement, &row);
  rows->clear();
  while (fetch_record(statement)) rows->push_back(row);
  close_result(statement);
  return !store_failed(conn);
}

namespace {

bool record_before(const member_record &a, const member_record &b) {
  for (int n = 0; n < kMemberColumns; ++n) {
    int order = record_value(a, n).compare(record_value(b, n));
    if (order != 0) return order < 0;
  }
  return false;
}

}  // namespace

bool same_record(const member_record &a, const member_record &b) {
  for (int n = 0; n < kMemberColumns; ++n) {
    if (record_value(a, n) != record_value(b, n)) return false;
  }
  return true;
}

bool one_record(const std::vector<member_record> &rows) {
  for (const member_record &m : rows) {
    if (!same_record(m, rows.front())) return false;
  }
  return !rows.empty();
}

bool same_rows(std::vector<member_record> a, std::vector<member_record> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), record_before);
  std::sort(b.begin(), b.end(), record_before);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_record(a[i], b[i])) return false;
  }
  return true;
}


const char next_code_query[] =
    "SELECT CAST(COALESCE(MAX(CAST(SUBSTR(code,2) AS BIGINT)),0)+1 AS VARCHAR(20)) AS n FROM "
    "batch1 WHERE SUBSTR(code,1,1)='M' AND LENGTH(code) BETWEEN 2 AND 16 AND "
    "TRIM(SUBSTR(code,2),'0123456789')=''";

bool member_code_number(const std::string &code, long long *number) {
  if (code.size() < 2 || code.size() > 16 || code[0] != 'M') return false;
  if (code.find_first_not_of("0123456789", 1) != std::string::npos) return false;
  *number = std::stoll(code.substr(1));
  return true;
}

std::string member_code(long long n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "M" + digits;
}
