// The handlers' one road to the member data ("BATCH", table batch1) and the
// one place where a member's values become HTML.
#pragma once

#include <sql.h>

#include <array>
#include <chrono>
#include <memory>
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

// Upper-cases, in place, the values that the table marks (the three names,
// the address and the city).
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

// A statement opened by store_execute; owned by its store_conn.
struct store_statement;

// What a store_conn holds: the ODBC handles, the statements, the call's
// deadline and its first failure. The kit's alone.
struct store_state;

// One call's connection on "BATCH", with every statement opened on it.
// Released by store_close or, at the latest, when it goes out of scope. Not
// to be shared between calls or threads.
struct store_conn {
  store_conn();
  store_conn(store_conn &&other) noexcept;
  store_conn(const store_conn &) = delete;
  store_conn &operator=(const store_conn &) = delete;
  store_conn &operator=(store_conn &&) = delete;
  ~store_conn();
  std::unique_ptr<store_state> state;
};

// True while `conn` is connected.
bool store_connected(const store_conn &conn);

// The first failure on `conn` ("SQLSTATE: message"), or empty.
const std::string &store_failure(const store_conn &conn);

// Tells the ODBC connection handle that `conn` connects on apart from
// another (null when it has none), for diagnostics and tests.
const void *store_connection_handle(const store_conn &conn);

// How long one call may wait on the store in all, in milliseconds: the
// "Timeout" of the data source "BATCH" where it sets one, else 5,000. Read
// once per process.
int store_wait_ms();

// Connects to "BATCH" with an empty user name and password, through
// unixODBC's pool where it is on. The ODBC environment and connection handle
// are the calling thread's, made on its first call and kept until the thread
// ends (a handle made per call leaks unixODBC's converters when a pooled
// connection is handed out); the connection itself is the call's alone and
// ends with store_close. Connects are serialised process-wide
// (kit/connect_lock.h) and bounded by the call's wait. Never fails outright:
// on a failed connect the failure is recorded on the result and every
// statement run on it delivers no rows.
store_conn store_open();

// Opens a statement on `conn`, binds `values` in order to the "?" markers of
// `text` as character input parameters and runs it once, within what is
// left of the call's wait. No value ever becomes part of the text. Returns
// the statement, owned by `conn` and valid until store_close, or null when
// the connection failed or no statement could be opened. A statement that
// did not run delivers no rows. Any failure is recorded on `conn`.
// When the call's first statement is a SELECT and fails because the
// connection is gone (SQLSTATE class 08: a pooled connection that the server
// dropped), the call connects again and runs it again; nothing that writes
// is ever run twice.
store_statement *store_execute(store_conn &conn, const std::string &text,
                               const std::vector<std::string> &values);

// Runs `text` with `values` once, as a transaction of its own at the
// serializable level, so that a check and a change in one statement are
// one step even on a server that runs transactions side by side. When the
// data source cannot serialize it (SQLSTATE class 40) or is busy, the
// transaction is rolled back and run again, within what is left of the
// call's wait. Returns the number of rows it changed, or -1 when it failed
// (the failure is recorded on `conn`; nothing of it is stored). The level
// is asked for inside the transaction, never as a setting of the
// connection, so that a transaction pooler keeps it with the transaction.
// The connection is back in autocommit afterwards.
long store_execute_serializable(store_conn &conn, const std::string &text,
                                const std::vector<std::string> &values);

// Binds the statement's result columns 1 to 14 to the values of `*record`.
// `record` must stay alive until the last fetch_record on `statement`.
// Does nothing on a null statement or one that did not run.
void bind_record(store_statement *statement, member_record *record);

// Fetches the next row into the bound record: true when a row came, false at
// the end of the rows or on a failure, which is then recorded on the
// statement's store_conn. A value over 254 bytes arrives as its first 254,
// less a UTF-8 character cut in two at the end; NULL arrives as empty. A
// caller that got false fetches no more.
bool fetch_record(store_statement *statement);

// Closes the statement's open result, so that another statement can run on
// the same connection without a cursor held open. Null is allowed.
void close_result(store_statement *statement);

// True when a connect, a statement or a fetch on `conn` has failed.
bool store_failed(const store_conn &conn);

// Writes one line "<plugin>: store failure: <SQLSTATE>: <message>" to
// standard error. Form values never reach it: they are bound, not in texts.
void log_store_failure(const char *plugin, const store_conn &conn);

// Releases every statement and disconnects (the connection goes back to the
// pool where pooling is on); handles of the call's own are released too.
// Safe to call more than once.
void store_close(store_conn &conn);

// Which form a record block takes, one per handler.
enum class block_style { field_search_style, batch_search_style, update_style };

// Appends one record block for `record` to `*page`: the name line of
// `style`, the six common lines and, in the two search styles, the
// separator line. `number` is shown in the search styles only. Values are
// HTML-escaped; the cost is in proportion to the block alone.
void render_record(std::string *page, const member_record &record,
                   block_style style, int number);
