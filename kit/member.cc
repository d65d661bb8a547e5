/*
 * Builds the shared statement texts from member_table and reads, checks and compares member
 * records through the same table, so that columns, markers and bound values keep one order. A
 * submitted form goes through read_member_request, and upper_case_member is a separate step for
 * the caller to take afterwards.
 */
#include "kit/member.h"

#include "kit/letters.h"
#include "kit/request.h"
#include "reqclean/strip.h"

namespace {

std::string column_list() {
  std::string list;
  for (const member_column &c : member_table) list += std::string(list.empty() ? "" : ",") + c.name;
  return list;
}

std::string markers(int count) {
  std::string list;
  for (int n = 0; n < count; ++n) list += n == 0 ? "?" : ",?";
  return list;
}

bool is_key(const member_column &c) {
  return c.field == &member_record::fname || c.field == &member_record::mname ||
         c.field == &member_record::lname;
}

}  // namespace

const std::string select_members = "SELECT " + column_list() + " FROM batch1";

const std::string member_order = " ORDER BY fname,mname,lname";

bool same_names(const member_record &a, const member_record &b) {
  return a.fname == b.fname && a.mname == b.mname && a.lname == b.lname;
}

// Skips the three names, which the caller has found equal. Records equal in the other columns too
// give false, as a sort's ordering requires.
bool other_columns_before(const member_record &a, const member_record &b) {
  for (const member_column &c : member_table) {
    if (is_key(c)) continue;
    // std::string compares bytes as unsigned, as SQLite's BINARY and
    // PostgreSQL's C collation do.
    int order = (a.*c.field).compare(b.*c.field);
    if (order != 0) return order < 0;
  }
  return false;
}

const std::string member_key = " WHERE fname=? AND mname=? AND lname=?";

// Built at start-up from member_key, which must stay defined above it: strings in one file are
// initialized in the order of their definitions. The same holds for insert_member.
const std::string update_member = [] {
  std::string text = "UPDATE batch1 SET ";
  for (int n = 0; n < kMemberColumns; ++n) {
    text += std::string(n ? "," : "") + member_table[n].name + "=?";
  }
  return text + member_key;
}();

const std::string insert_member = "INSERT INTO batch1 (" + column_list() + ") SELECT " +
                                  markers(kMemberColumns) +
                                  " WHERE NOT EXISTS (SELECT 1 FROM batch1" + member_key + ")";

std::string &record_value(member_record &record, int n) {
  return record.*member_table[n].field;
}

const std::string &record_value(const member_record &record, int n) {
  return record.*member_table[n].field;
}

std::vector<std::string> member_values(const member_record &record) {
  std::vector<std::string> values;
  values.reserve(kMemberColumns);
  for (int n = 0; n < kMemberColumns; ++n) values.push_back(record_value(record, n));
  return values;
}

bool read_member_form(const char *text, member_record *record) {
  const char *form = text == nullptr ? "" : text;
  bool complete = true;
  int stop = 0;
  // Fields are read in the form's order, not the table's, because each read_field call starts from
  // the stop the last one returned. For example, fname is fifth in the table but second in the
  // form.
  for (int position = 0; position < kMemberColumns; ++position) {
    for (const member_column &c : member_table) {
      if (c.form_position != position) continue;
      std::string &value = record->*c.field;
      stop = read_field(stop, form, &value);
      // Tested before the default is filled in, while an empty value can still be seen. Reading
      // goes on after a missing value, so the record holds the other fields as well.
      if (value.empty() && c.required) complete = false;
      if (value.empty() && c.when_empty != nullptr) value = c.when_empty;
    }
  }
  return complete;
}

member_form read_member_request(char *request, member_record *record) {
  strip(request);
  // Incomplete wins over unreadable: a form with a required value missing is not checked for
  // UTF-8.
  if (!read_member_form(request, record)) return member_form::incomplete;
  for (const std::string &value : member_values(*record)) {
    if (!readable_text(value)) return member_form::unreadable;
  }
  return member_form::complete;
}

void upper_case_member(member_record *record) {
  for (const member_column &c : member_table) {
    // The result of to_capitals is not looked at, so text that is not UTF-8 stays unchanged
    // without notice; callers check it first.
    if (c.upper) to_capitals(&(record->*c.field));
  }
}
