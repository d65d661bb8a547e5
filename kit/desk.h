// What the desk's plug-ins share (browse, edit, save, delete): fields read
// by name, links, the page frame, the member table and form, the statements
// that hold a member to what a page showed, and CSV.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

// The pairs of a desk request, in the order they came. The desk's pages are
// its own, so fields are read by name: any order, unknown ones ignored.
struct desk_form {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field called `name`, or null.
  const std::string *find(const char *name) const;
  // The same, empty when there is none.
  std::string value(const char *name) const;
};

// Copies and prepares the host's request text with strip and splits it
// into pairs; a value's "%26" and "%25" become "&" and "%" as read_field
// reads them. Null counts as empty.
desk_form read_desk_form(const char *request);

// True when every value of `form` is UTF-8 (see readable_text).
bool readable_form(const desk_form &form);

// `value` with every byte but letters, digits and "-._~" as %XX.
std::string url_encode(const std::string &value);

// The label a person reads for column `n` (0 to 13): "First name".
const char *column_label(int n);

// The first, middle and last name with single spaces, unescaped.
std::string member_names(const member_record &m);

// The link to the edit page of the member with `m`'s three names.
std::string edit_link(const member_record &m);

// "<!DOCTYPE html>...<body><h1>heading</h1>": the opening of every desk
// page; `heading` is escaped, and is the title too.
std::string desk_page_open(const std::string &heading);

// The links to the site's pages and the page's end.
std::string desk_page_close();

// A whole desk page: the opening, then `body` as it is, then the close.
std::string desk_page(const std::string &heading, const std::string &body);

// The page for a store that failed; sent with 503.
std::string desk_failure_page();

// Writes an HTTP/1.0 reply with `status` ("200 OK", "400 Bad Request"...),
// an HTML content type, no caching, no framing by other sites and the
// length, then the page, and closes `sock`.
// Returns 0, or -1 when the close failed.
int send_desk_page(int sock, const std::string &page, const char *status = "200 OK");

// Writes all of `data` to `sock`; false when the peer is gone.
bool send_all(int sock, const std::string &data);

// Appends a table of `rows` (every value escaped) with a caption; with
// `edit_links`, each row ends with a link "Edit" to its member's edit page.
void append_member_table(std::string *page, const std::vector<member_record> &rows,
                         const std::string &caption, bool edit_links);

// Appends hidden fields "was<k>_<column>" for each of `rows` (k from 1):
// what the page showed, carried to the next step.
void append_shown_fields(std::string *page, const std::vector<member_record> &rows);

// Reads the rows a page carried (see append_shown_fields), at most
// kMostShown; empty when none came.
std::vector<member_record> read_shown_fields(const desk_form &form);

// True when `rows` are one member's: at least one, all with the same three
// names.
bool one_member(const std::vector<member_record> &rows);

// The most rows with the same three names that the desk edits as one.
constexpr int kMostShown = 50;

// Appends the edit form: the fourteen values of `values` as labelled
// inputs named by their columns, the hidden fields of `shown`, and the
// buttons "Save" (to /save/save) and "Delete" (to /delete/erase).
void append_edit_form(std::string *page, const member_record &values,
                      const std::vector<member_record> &shown);

// Appends what the edit page shows of `rows`, the records with one set of
// three names (not empty): with several, how many and a table of them;
// then the edit form filled with the first, carrying all of them.
void append_edit_section(std::string *page, const std::vector<member_record> &rows);

// Reads the fourteen values of a member form by their column names, with
// the update's defaults; false when a required one is empty.
bool read_member_fields(const desk_form &form, member_record *record);

// " fname=? AND mname=? AND lname=?" for `m`'s names, appending them to
// `*values`. An empty name also matches NULL.
std::string names_condition(const member_record &m, std::vector<std::string> *values);

// " WHERE" and a condition that holds when the rows with the three names
// of `shown` are just the rows of `shown` (every value compared, NULL as
// empty): every such row is one of them and each of them is there. Its
// values are appended to `*values`. `shown` is not empty.
std::string shown_condition(const std::vector<member_record> &shown,
                            std::vector<std::string> *values);

// Every row with `m`'s three names, in the searches' order, into `*rows`.
// False when the store failed (see store_failed).
bool fetch_named(store_conn &conn, const member_record &m, std::vector<member_record> *rows);

// True when the two records hold the same fourteen values.
bool same_record(const member_record &a, const member_record &b);

// True when `a` and `b` hold the same records, in any order.
bool same_rows(std::vector<member_record> a, std::vector<member_record> b);

// " ORDER BY" every column, the names first, NULL first: the same order on
// every data source, so that pages of a listing never overlap.
extern const std::string desk_order;

// The same with NULL as empty (as a fetched NULL reads), for reading a
// result in lots with desk_from. It costs the store more than desk_order.
extern const std::string desk_lot_order;

// A condition that holds for `row` and every row after it in
// desk_lot_order (a row value compared with a row value); its values are
// appended.
std::string desk_from(const member_record &row, std::vector<std::string> *values);

// Appends one CSV record (RFC 4180, CR LF) of `cells`: a cell with a
// comma, a quote, CR or LF is quoted, its quotes doubled; a cell that
// begins with "=", "+", "-", "@", a tab or CR gets a "'" in front, so that
// a spreadsheet never takes it for a formula.
void append_csv_record(std::string *out, const std::vector<std::string> &cells);
