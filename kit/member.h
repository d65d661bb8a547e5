// A member of batch1 as the site knows it: the record, the column table from
// which the statements and the reading of a member form are made, and the
// statement texts that every plug-in shares.
#pragma once

#include <array>
#include <string>
#include <vector>

// The fourteen values of one member, one row of batch1, in table order.
// A new record holds fourteen empty values.
struct member_record {
  std::string code, byear, bmonth, btime, fname, mname, lname, address, city,
      pin, phoner, phoneo, email, project;
};

// One column of batch1 as the site knows it: the one table from which the
// statements and the reading of a member form are made.
struct member_column {
  const char *name;                   // the column of batch1
  std::string member_record::*field;  // the record's value for it
  int form_position;                  // its field in the member form, from 0
  bool required;                      // an empty value makes the form incomplete
  const char *when_empty;             // stored for an empty value, or null
  bool upper;                         // upper-cased before it reaches the store
};

constexpr int kMemberColumns = 14;

// The columns of batch1 in table order.
constexpr member_column member_table[kMemberColumns] = {
    {"code", &member_record::code, 0, false, nullptr, false},
    {"byear", &member_record::byear, 4, false, nullptr, false},
    {"bmonth", &member_record::bmonth, 5, false, nullptr, false},
    {"btime", &member_record::btime, 6, false, nullptr, false},
    {"fname", &member_record::fname, 1, true, nullptr, true},
    {"mname", &member_record::mname, 2, false, ". .", true},
    {"lname", &member_record::lname, 3, true, nullptr, true},
    {"address", &member_record::address, 7, true, nullptr, true},
    {"city", &member_record::city, 8, true, nullptr, true},
    {"pin", &member_record::pin, 9, false, nullptr, false},
    {"phoner", &member_record::phoner, 10, false, "N.A", false},
    {"phoneo", &member_record::phoneo, 11, false, "N.A", false},
    {"email", &member_record::email, 12, false, "N.A", false},
    {"project", &member_record::project, 13, false, "N.A", false},
};

namespace member_table_checks {
constexpr bool each_form_position_once() {
  for (int p = 0; p < kMemberColumns; ++p) {
    int seen = 0;
    for (const member_column &c : member_table) seen += c.form_position == p ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(sizeof(member_record) == kMemberColumns * sizeof(std::string),
              "every value of member_record has its column");
static_assert(each_form_position_once(), "each field of the member form is one column");
}  // namespace member_table_checks

// The column names of batch1 in table order.
constexpr std::array<const char *, kMemberColumns> member_columns = [] {
  std::array<const char *, kMemberColumns> names{};
  for (int n = 0; n < kMemberColumns; ++n) names[n] = member_table[n].name;
  return names;
}();

// The value of `record` that holds column `n` (0 to 13, table order).
std::string &record_value(member_record &record, int n);
const std::string &record_value(const member_record &record, int n);

// The fourteen values of `record` in table order, as statements bind them.
std::vector<std::string> member_values(const member_record &record);

// Reads a member form (fourteen fields in the form's order, read by
// position) into `*record`: each empty value with a default takes it.
// Returns false when a required value (first name, last name, address,
// city) is empty; blanks are not empty. Nothing is upper-cased here.
bool read_member_form(const char *text, member_record *record);

// What a submitted member form is like.
enum class member_form { complete, incomplete, unreadable };

// Prepares the host's request text in place with strip (it keeps the
// prepared text) and reads the member form from it into `*record`:
// incomplete when a required value is empty, unreadable when a value is
// not UTF-8 (such a form must never reach the store), complete otherwise.
// A null request counts as empty.
member_form read_member_request(char *request, member_record *record);

// Puts in capitals (to_capitals of kit/letters.h, every letter), in place,
// the values that the table marks (the three names, the address and the
// city). The values must be UTF-8, as read_member_request's complete form's
// are; a value that is not would be left as it is.
void upper_case_member(member_record *record);

// "SELECT <the fourteen columns in table order> FROM batch1": the start of
// every statement whose rows are bound with bind_record.
extern const std::string select_members;

// " ORDER BY fname,mname,lname": appended to a search. Rows with the same
// three names are then put in order by other_columns_before, so that a
// page's rows come in the same order whatever the data source. (Ordering by
// all fourteen columns in the statement costs the store more to plan than
// the rest of a one-row search.)
extern const std::string member_order;

// True when the two records hold the same three names.
bool same_names(const member_record &a, const member_record &b);

// The order of records with the same names: the other columns in table
// order, each compared byte by byte.
bool other_columns_before(const member_record &a, const member_record &b);

// " WHERE fname=? AND mname=? AND lname=?": the member's key, the three
// names, in that order.
extern const std::string member_key;

// "UPDATE batch1 SET <each column>=? ... WHERE <the key>": fourteen values
// in table order, then the three names.
extern const std::string update_member;

// "INSERT INTO batch1 (<the columns>) SELECT ?,... WHERE NOT EXISTS (<a row
// with the key>)": fourteen values in table order, then the three names.
// Inserts nothing when a member with those names is there.
extern const std::string insert_member;
