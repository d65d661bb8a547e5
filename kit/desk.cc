/*
 * Turns desk requests into named fields and member records, draws HTML and CSV from records, and
 * builds the SQL that finds them again. The rows a page shows travel through the browser:
 * append_shown_fields writes them as hidden inputs, read_shown_fields rebuilds them from the
 * posted form, and shown_condition makes them a condition that holds while the stored rows still
 * match. The SQL builders append one value to the caller's vector for each marker they write, so
 * text and values must be joined in the same order.
 */
#include "kit/desk.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/record_block.h"
#include "kit/request.h"

// The pointer leads into `fields`, so it is good only until that vector changes or the form is
// gone.
const std::string *desk_form::find(const char *name) const {
  for (const auto &field : fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

// A missing field and an empty one look alike here; code that must tell them apart calls find, as
// read_shown_fields does.
std::string desk_form::value(const char *name) const {
  const std::string *found = find(name);
  return found ? *found : std::string();
}

desk_form read_desk_form(const char *request) {
  std::string text = prepared_copy(request);
  desk_form form;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('&', from);
    if (end == std::string::npos) end = text.size();
    size_t equals = text.find('=', from);
    // A pair without "=" is skipped. The test against `end` keeps it from borrowing the next
    // pair's "=": in "a=1&b&c=2", the search from "b" finds the one after "c", so only a and c are
    // kept.
    if (equals != std::string::npos && equals < end) {
      std::string value;
      read_field(static_cast<int>(from), text.c_str(), &value);
      form.fields.emplace_back(text.substr(from, equals - from), std::move(value));
    }
    from = end + 1;
  }
  return form;
}

bool readable_form(const desk_form &form) {
  for (const auto &field : form.fields) {
    if (!readable_text(field.first) || !readable_text(field.second)) return false;
  }
  return true;
}

std::string url_encode(const std::string &value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // Bytes above 127 may be negative as char, and would then index outside kHex. Unsigned, the
    // byte C3 gives 12 and 3, hence "%C3".
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

const char *column_label(int n) {
  // The labels stand in member_table's order, since callers use one number for both; 4 to 6 are
  // the names.
  static const char *const kLabels[kMemberColumns] = {
      "Code",    "Batch year", "Batch month",       "Batch time",     "First name",
      "Middle name", "Last name",  "Address",       "City",           "PIN",
      "Phone (residence)", "Phone (office)", "E-mail address", "Project done in"};
  return kLabels[n];
}

std::string member_names(const member_record &m) {
  return m.fname + " " + m.mname + " " + m.lname;
}

// Encoding keeps a name's own "&" from splitting the query: "A&B" goes out as "A%26B". The "&"
// between the fields stays bare, so the link is escaped again when it is put into HTML.
std::string edit_link(const member_record &m) {
  return "/edit/edit?fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
         "&lname=" + url_encode(m.lname);
}

std::string desk_page_open(const std::string &heading) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_escaped(&page, heading);
  // The desk's own page has this heading already, and its title would otherwise say it twice.
  if (heading != "Members' desk") page += " - Members' desk";
  page +=
      "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
      "<link rel=\"stylesheet\" href=\"/desk.css\">\n</head>\n<body>\n<main>\n<h1>";
  append_escaped(&page, heading);
  page += "</h1>\n";
  return page;
}

std::string desk_page_close() {
  return "</main>\n<nav aria-label=\"Site\"><a href=\"/index.html\">Home</a> "
         "<a href=\"/browse/browse\">Members' desk</a> "
         "<a href=\"/search.html\">Search by field</a> "
         "<a href=\"/batsrch.html\">Search by batch</a> "
         "<a href=\"/update.html\">Update a member</a> "
         "<a href=\"/insert.html\">Add a member</a></nav>\n</body>\n</html>\n";
}

std::string desk_page(const std::string &heading, const std::string &body) {
  return desk_page_open(heading) + body + desk_page_close();
}

std::string desk_failure_page() {
  return desk_page("The member database cannot be reached",
                   "<p>Nothing was read or written. Please try again in a minute.</p>\n");
}

bool send_all(int sock, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE could end the whole process.
    ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A signal that interrupts the call before anything is sent is no failure; the same bytes are
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The socket is closed even when sending fails, so the caller must not use it afterwards. The
// length counts the bytes of the page alone, without the headers.
int send_desk_page(int sock, const std::string &page, const char *status) {
  std::string reply = std::string("HTTP/1.0 ") + status +
                      "\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Cache-Control: no-store\r\n"
                      // No other site may frame a page whose buttons write.
                      "Content-Security-Policy: frame-ancestors 'none'\r\n"
                      "X-Frame-Options: DENY\r\nContent-length:" +
                      std::to_string(page.size()) + "\r\n\r\n";
  reply += page;
  send_all(sock, reply);
  return close(sock) == 0 ? 0 : -1;
}

void append_member_table(std::string *page, const std::vector<member_record> &rows,
                         const std::string &caption, bool edit_links) {
  std::string &p = *page;
  p += "<table class=\"members\">\n<caption>";
  append_escaped(page, caption);
  p += "</caption>\n<thead><tr>";
  for (int n = 0; n < kMemberColumns; ++n) {
    p += "<th scope=\"col\">";
    p += column_label(n);
    p += "</th>";
  }
  // This extra heading must appear under the same condition as the link cell in each row, or
  // headings and cells no longer line up.
  if (edit_links) p += "<th scope=\"col\"><span class=\"hidden\">Record</span></th>";
  p += "</tr></thead>\n<tbody>\n";
  for (const member_record &m : rows) {
    p += "<tr>";
    for (int n = 0; n < kMemberColumns; ++n) {
      p += "<td data-label=\"";
      p += column_label(n);
      p += "\">";
      append_escaped(page, record_value(m, n));
      p += "</td>";
    }
    if (edit_links) {
      p += "<td><a href=\"";
      append_escaped(page, edit_link(m));
      p += "\" aria-label=\"Edit ";
      append_escaped(page, member_names(m));
      p += "\">Edit</a></td>";
    }
    p += "</tr>\n";
  }
  p += "</tbody>\n</table>\n";
}

void append_shown_fields(std::string *page, const std::vector<member_record> &rows) {
  // Empty values are written too, so each row carries all its columns. The first row's first name
  // becomes "was1_fname", the name that read_shown_fields looks up.
  for (size_t k = 0; k < rows.size(); ++k) {
    for (int n = 0; n < kMemberColumns; ++n) {
      *page += "<input type=\"hidden\" name=\"was" + std::to_string(k + 1) + "_" +
               member_columns[n] + "\" value=\"";
      append_escaped(page, record_value(rows[k], n));
      *page += "\">\n";
    }
  }
}

bool one_member(const std::vector<member_record> &rows) {
  // With no rows the loop body never runs, so front() is not reached on an empty vector.
  for (const member_record &m : rows) {
    if (!same_names(m, rows.front())) return false;
  }
  return !rows.empty();
}

std::vector<member_record> read_shown_fields(const desk_form &form) {
  std::vector<member_record> rows;
  for (int k = 1; k <= kMostShown; ++k) {
    std::string prefix = "was" + std::to_string(k) + "_";
    // A row counts as present when its first-name field exists, even if empty. Reading stops at
    // the first gap: with was1 and was3 but no was2, only the first row is returned.
    if (form.find((prefix + "fname").c_str()) == nullptr) break;
    member_record m;
    for (int n = 0; n < kMemberColumns; ++n) {
      record_value(m, n) = form.value((prefix + member_columns[n]).c_str());
    }
    rows.push_back(std::move(m));
  }
  return rows;
}

void append_edit_form(std::string *page, const member_record &values,
                      const std::vector<member_record> &shown) {
  std::string &p = *page;
  p += "<form method=\"post\" action=\"/save/save\" class=\"edit\">\n";
  // In the update form's order, so that the form reads the same.
  for (int position = 0; position < kMemberColumns; ++position) {
    // The inner loop looks for the column whose form_position is the current one, so the page
    // follows the form's order while `n` still picks the right label.
    for (int n = 0; n < kMemberColumns; ++n) {
      const member_column &c = member_table[n];
      if (c.form_position != position) continue;
      p += std::string("<label for=\"") + c.name + "\">" + column_label(n);
      if (c.required) p += " (required)";
      p += std::string("</label>\n<input id=\"") + c.name + "\" name=\"" + c.name +
           "\" type=\"text\" value=\"";
      append_escaped(page, values.*c.field);
      p += "\"";
      if (c.required) p += " required";
      p += ">\n";
    }
  }
  append_shown_fields(page, shown);
  // Both buttons post the same fields, the hidden rows included. Delete skips the browser's check
  // of required inputs, because an emptied input need not stop a deletion.
  p += "<div class=\"buttons\"><button type=\"submit\">Save</button>\n"
       "<button type=\"submit\" class=\"delete\" formaction=\"/delete/erase\" "
       "formnovalidate>Delete</button></div>\n</form>\n";
}

void append_edit_section(std::string *page, const std::vector<member_record> &rows) {
  // Even with several rows the form is filled from the first alone, while all of them go along as
  // hidden fields. An empty `rows` would break front() below.
  if (rows.size() > 1) {
    std::string count = std::to_string(rows.size());
    *page += "<p class=\"note\"><strong>" + count + " records carry these three names.</strong> "
             "Saving writes the values below into all " + count + " of them; deleting removes "
             "all " + count + ".</p>\n<div class=\"scroll\" role=\"region\" "
             "aria-label=\"Records with these names\" tabindex=\"0\">\n";
    append_member_table(page, rows, "The " + count + " records with these names", false);
    *page += "</div>\n";
  }
  append_edit_form(page, rows.front(), rows);
}

bool read_member_fields(const desk_form &form, member_record *record) {
  bool complete = true;
  for (const member_column &c : member_table) {
    std::string &value = record->*c.field;
    value = form.value(c.name);
    // The check comes before the default is filled in, so a default cannot hide a missing required
    // value. The loop runs on after a failure, leaving the whole record filled.
    if (value.empty() && c.required) complete = false;
    if (value.empty() && c.when_empty != nullptr) value = c.when_empty;
  }
  return complete;
}

namespace {

// Tells the names by the record field they point to, not by their number.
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
  // COALESCE also keeps the result from being NULL. Inside shown_condition's NOT, a NULL result
  // would drop the row from the subquery, and a column changed to NULL would go unnoticed.
  return "COALESCE(" + column + ",'')=?";
}

// The eleven values besides the names, each equal to `m`'s.
std::string others_equal(const member_record &m, std::vector<std::string> *values) {
  std::string text = "(";
  for (int n = 0; n < kMemberColumns; ++n) {
    if (is_name(n)) continue;
    // The text starts as "(", so a size above 1 means that a comparison has already been written.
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
  // The first row supplies the names for the whole condition, so all of `shown` must share them;
  // one_member tests that. Two shown rows give 56 values: 3 for the outer names, 3 and 2 times 11
  // in NOT EXISTS, then 14 for each EXISTS.
  const member_record &key = shown.front();
  std::string text = " WHERE" + names_condition(key, values);
  // No row with the names that is none of the shown ones...
  text += " AND NOT EXISTS (SELECT 1 FROM batch1 WHERE" + names_condition(key, values) +
          " AND NOT (";
  for (size_t k = 0; k < shown.size(); ++k) {
    text += (k ? " OR " : "") + others_equal(shown[k], values);
  }
  text += "))";
  // ...and each shown one still there.
  for (const member_record &m : shown) {
    // Text and values grow in two separate statements, because within one expression the two calls
    // could run in either order and mix up the values.
    text += " AND EXISTS (SELECT 1 FROM batch1 WHERE" + names_condition(key, values);
    text += " AND " + others_equal(m, values) + ")";
  }
  return text;
}

namespace {

// The columns in the desk's order: the names first, then the others in
// table order.
std::vector<int> desk_columns() {
  // Gives 4, 5, 6, 0 to 3, then 7 to 13. These three numbers must be the columns is_name accepts,
  // or one would appear twice and another not at all.
  std::vector<int> order = {4, 5, 6};
  for (int n = 0; n < kMemberColumns; ++n) {
    if (!is_name(n)) order.push_back(n);
  }
  return order;
}

// "COALESCE(fname,''),..." in the desk's order.
std::string desk_key() {
  std::string text;
  for (int n : desk_columns()) {
    text += std::string(text.empty() ? "" : ",") + "COALESCE(" + member_table[n].name + ",'')";
  }
  return text;
}

}  // namespace

const std::string desk_order = [] {
  std::string text;
  for (int n : desk_columns()) {
    text += std::string(text.empty() ? " ORDER BY " : ",") + member_table[n].name + " NULLS FIRST";
  }
  return text;
}();

// Sorting and desk_from's comparison both use desk_key, so they agree on what comes after a row.
// Plain columns would not do there: a comparison that meets a NULL can come out as neither true
// nor false.
const std::string desk_lot_order = " ORDER BY " + desk_key();

std::string desk_from(const member_record &row, std::vector<std::string> *values) {
  std::string markers;
  // The markers follow desk_key's column order, as row values are compared from the left and the
  // first difference decides. With ">=" the given row itself is matched again.
  for (int n : desk_columns()) {
    markers += markers.empty() ? "?" : ",?";
    values->push_back(record_value(row, n));
  }
  return "(" + desk_key() + ")>=(" + markers + ")";
}

// `row` is bound once, refilled by each fetch and copied into `*rows`, so it has to outlive the
// fetching. Earlier contents of `*rows` are dropped; after a failure it may hold only part of the
// result.
bool fetch_named(store_conn &conn, const member_record &m, std::vector<member_record> *rows) {
  std::vector<std::string> values;
  std::string text = select_members + " WHERE" + names_condition(m, &values) + desk_order;
  store_statement *statement = store_execute(conn, text, values);
  member_record row;
  bind_record(statement, &row);
  rows->clear();
  while (fetch_record(statement)) rows->push_back(row);
  close_result(statement);
  return !store_failed(conn);
}

namespace {

// Compares column by column until two values differ. Only records equal in every column tie, so
// sorting puts equal collections into the same sequence.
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

// Takes copies, so sorting leaves the caller's rows in their order. Repeats count: A, A, B against
// A, B, B has equal sizes but differs at the second place.
bool same_rows(std::vector<member_record> a, std::vector<member_record> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), record_before);
  std::sort(b.begin(), b.end(), record_before);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_record(a[i], b[i])) return false;
  }
  return true;
}

void append_csv_record(std::string *out, const std::vector<std::string> &cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out->push_back(',');
    const std::string &cell = cells[i];
    // The blank stands in for the first character of an empty cell, which then gets no guard.
    char first = cell.empty() ? ' ' : cell[0];
    bool guard = first == '=' || first == '+' || first == '-' || first == '@' ||
                 first == '\t' || first == '\r';
    bool quote = cell.find_first_of(",\"\r\n") != std::string::npos;
    // The guard goes inside the quotes, so that it is part of the cell's text. The cell =1+2,"x"
    // is written as "'=1+2,""x""".
    if (quote) out->push_back('"');
    if (guard) out->push_back('\'');
    for (char c : cell) {
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    if (quote) out->push_back('"');
  }
  *out += "\r\n";
}
