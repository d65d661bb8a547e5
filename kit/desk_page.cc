/*
 * Builds the desk's HTML as strings and sends it. The append functions add to the end of the
 * caller's page, so the order of calls is the order on the page, and record values pass through
 * append_escaped on the way. Forms carry two sets of fields: inputs under the column names for
 * what the keeper types, and hidden "was" fields that read_shown_fields later reads back as what
 * the page showed. send_desk_page puts the HTTP head before a finished page and closes the socket.
 */
#include "kit/desk_page.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kit/record_block.h"

// Works byte by byte and leaves only letters, digits and - . _ ~ as they are: a space (0x20)
// becomes %20, a two-byte "é" becomes %C3%A9.
std::string url_encode(const std::string &value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // A plain char may be signed: byte 0xC3 would then be negative, and b >> 4 would index before
    // kHex.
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

// Callers use one n for both these labels and member_table, so the two must keep the same order. n
// must lie from 0 to kMemberColumns - 1.
const char *column_label(int n) {
  static const char *const kLabels[kMemberColumns] = {
      "Code",    "Batch year", "Batch month",       "Batch time",     "First name",
      "Middle name", "Last name",  "Address",       "City",           "PIN",
      "Phone (residence)", "Phone (office)", "E-mail address", "Project done in"};
  return kLabels[n];
}

// Returns a reference to kEmpty or to `value` itself, so `value` must outlive the use of the
// result. A column whose when_empty is null has no placeholder, and its value comes back
// unchanged.
const std::string &shown_value(int n, const std::string &value) {
  static const std::string kEmpty;
  const char *placeholder = member_table[n].when_empty;
  return placeholder != nullptr && value == placeholder ? kEmpty : value;
}

// append_list compares stored values with these strings exactly, so a stored "Jan" counts as off
// the list.
const std::vector<std::string> batch_months = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::vector<std::string> batch_times = {"MORNING", "EVENING", "WEEKEND"};

// A middle name that is only the placeholder is left out. Column 5 must keep a non-null
// when_empty, since a string cannot be compared with a null pointer.
std::string member_names(const member_record &m) {
  if (m.mname == member_table[5].when_empty) return m.fname + " " + m.lname;
  return m.fname + " " + m.mname + " " + m.lname;
}

// The middle name goes in as stored, placeholder included. The result has plain "&" between its
// fields, so callers pass it through append_escaped before it enters an attribute.
std::string edit_link(const member_record &m) {
  return "/edit/edit?fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
         "&lname=" + url_encode(m.lname);
}

std::string desk_page_open(const std::string &heading) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_escaped(&page, heading);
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
         "<a href=\"/batches/batches\">Batches</a> "
         "<a href=\"/history/recent\">Recent changes</a> "
         "<a href=\"/import.html\">Load members</a> "
         "<a href=\"/search.html\">Search by field</a> "
         "<a href=\"/batsrch.html\">Search by batch</a> "
         "<a href=\"/insert.html\">Add a member</a></nav>\n</body>\n</html>\n";
}

// `body` goes in as it stands, so its builder must already have escaped the text in it;
// desk_page_open escapes the heading.
std::string desk_page(const std::string &heading, const std::string &body) {
  return desk_page_open(heading) + body + desk_page_close();
}

std::string desk_failure_page() {
  return desk_page("The member database cannot be reached",
                   "<p>Nothing was read or written. Please try again in a minute.</p>\n");
}

// A send may take only part of the data, so the loop goes on from `done`: of 100 bytes with 60
// taken, the next call offers 40. Empty data gives true without a call.
bool send_all(int sock, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the whole process.
    ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes over `sock`: it is closed whether or not the reply went out, so callers must not use it
// afterwards. Content-length is in bytes, as page.size() is, so multi-byte characters count in
// full.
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

namespace {

// First, middle and last name share the table's one Name column. The head loop and the row loop
// must skip the same indexes, or cells would drift from their heads.
bool is_name(int n) { return n == 4 || n == 5 || n == 6; }

// A column head; with a sort, a link to the listing sorted by `column`.
void append_head(std::string *page, const char *label, const char *column,
                 const table_sort *sort) {
  std::string &p = *page;
  bool sorted = sort != nullptr && std::string(sort->column) == column;
  p += "<th scope=\"col\"";
  if (sorted) p += sort->descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
  p += ">";
  if (sort == nullptr) {
    p += label;
  } else {
    p += "<a href=\"";
    // The second argument is true only for the column now sorted ascending, so following the same
    // head again and again alternates the direction; another column starts with false.
    append_escaped(page, sort->link(column, sorted && !sort->descending));
    p += "\">";
    p += label;
    p += "</a>";
    if (sorted) p += sort->descending ? " <span aria-hidden=\"true\">\u2193</span>"
                                      : " <span aria-hidden=\"true\">\u2191</span>";    // The name column sorts by first name; by last name is a second link.
    if (std::string(column) == "fname") {
      bool by_last = std::string(sort->column) == "lname";
      p += " <a class=\"also\" href=\"";
      append_escaped(page, sort->link("lname", by_last && !sort->descending));
      p += "\">by last name</a>";
      if (by_last) p += sort->descending ? " <span aria-hidden=\"true\">\u2193</span>"
                                         : " <span aria-hidden=\"true\">\u2191</span>";
    }
  }
  p += "</th>";
}

}  // namespace

void append_member_table(std::string *page, const std::vector<member_record> &rows,
                         const std::string &caption, bool edit_links, const table_sort *sort) {
  std::string &p = *page;
  p += sort != nullptr ? "<table class=\"members sortable\">\n<caption>"
                       : "<table class=\"members\">\n<caption>";
  append_escaped(page, caption);
  p += "</caption>\n<thead><tr>";
  append_head(page, "Name", "fname", sort);
  for (int n = 0; n < kMemberColumns; ++n) {
    if (is_name(n)) continue;
    append_head(page, column_label(n), member_columns[n], sort);
  }
  p += "</tr></thead>\n<tbody>\n";
  for (const member_record &m : rows) {
    p += "<tr><th scope=\"row\" data-label=\"Name\">";
    if (edit_links) {
      p += "<a href=\"";
      append_escaped(page, edit_link(m));
      p += "\">";
    }
    append_escaped(page, member_names(m));
    if (edit_links) p += "</a>";
    p += "</th>";
    for (int n = 0; n < kMemberColumns; ++n) {
      if (is_name(n)) continue;
      p += "<td data-label=\"";
      p += column_label(n);
      p += "\">";
      append_escaped(page, shown_value(n, record_value(m, n)));
      p += "</td>";
    }
    p += "</tr>\n";
  }
  p += "</tbody>\n</table>\n";
}

// Writes every column as stored, placeholders included, so that an untouched field still equals
// the store when the records are compared. Names count from 1, as read_shown_fields does: the
// first name in rows[0] goes out as was1_fname.
void append_shown_fields(std::string *page, const std::vector<member_record> &rows) {
  for (size_t k = 0; k < rows.size(); ++k) {
    for (int n = 0; n < kMemberColumns; ++n) {
      *page += "<input type=\"hidden\" name=\"was" + std::to_string(k + 1) + "_" +
               member_columns[n] + "\" value=\"";
      append_escaped(page, record_value(rows[k], n));
      *page += "\">\n";
    }
  }
}

namespace {

// The edit form's end: "Save", and "Delete", which asks first.
const char kFormButtons[] =
    "<div class=\"buttons\"><button type=\"submit\">Save</button>\n"
    "<button type=\"submit\" class=\"delete\" formaction=\"/delete/erase\" "
    "formnovalidate>Delete</button></div>\n</form>\n";

// The columns in the update form's order, so that the desk's forms read the
// same.
std::vector<int> form_order() {
  // Inverts form_position: column 7 with position 3 puts 7 into order[3]. The positions must be 0
  // to kMemberColumns - 1, each once; a duplicate would leave a slot at 0, which means column 0,
  // and one out of range would write outside the vector.
  std::vector<int> order(kMemberColumns);
  for (int n = 0; n < kMemberColumns; ++n) order[member_table[n].form_position] = n;
  return order;
}

// What a browser may fill a field with (the site's own member form).
const char *autocomplete(const member_column &c) {
  static const std::pair<const char *, const char *> kTokens[] = {
      {"fname", "given-name"},       {"mname", "additional-name"}, {"lname", "family-name"},
      {"address", "address-line1"},  {"city", "address-level2"},   {"pin", "postal-code"},
      {"phoner", "home tel"},        {"phoneo", "work tel"},       {"email", "email"}};
  for (const auto &token : kTokens) {
    if (std::string(token.first) == c.name) return token.second;
  }
  return nullptr;
}

// An e-mail input holds an address or nothing: a stored value that is not
// one stays a text input, so that it never blocks a save.
bool looks_like_email(const std::string &value) {
  // "a@b" passes, while "@b", "a@" and "a b@c" do not. Empty passes too, so a new address is typed
  // into an e-mail input.
  size_t at = value.find('@');
  return value.empty() || (at != std::string::npos && at > 0 && at + 1 < value.size() &&
                           value.find_first_of(" \t\r\n") == std::string::npos);
}

// A list of `choices` for column `c` (with "none" first); a stored value
// that is none of them is kept as a marked choice, and a note says so.
void append_list(std::string *page, const member_column &c, const char *label,
                 const std::vector<std::string> &choices, const std::string &value) {
  std::string &p = *page;
  // An empty value counts as listed, since "(none)" stands for it. Any other value that equals no
  // choice is added below as a selected option, so that saving the form untouched sends it back
  // instead of blanking it.
  bool listed = value.empty();
  for (const std::string &choice : choices) listed = listed || choice == value;
  p += std::string("<select id=\"") + c.name + "\" name=\"" + c.name + "\"";
  if (!listed) p += std::string(" aria-describedby=\"") + c.name + "-note\"";
  p += ">\n<option value=\"\"";
  if (value.empty()) p += " selected";
  p += ">(none)</option>\n";
  for (const std::string &choice : choices) {
    p += "<option value=\"" + choice + "\"" + (choice == value ? " selected" : "") + ">" +
         choice + "</option>\n";
  }
  if (!listed) {
    p += "<option value=\"";
    append_escaped(page, value);
    p += "\" selected>";
    append_escaped(page, value);
    p += " (as stored, not on the list)</option>\n";
  }
  p += "</select>\n";
  if (!listed) {
    p += std::string("<p class=\"note\" id=\"") + c.name + "-note\">The stored " + label +
         " \u201c";
    append_escaped(page, value);
    p += "\u201d is not one of the batch search's, so the batch search does not find this "
         "member by it. Choose one from the list.</p>\n";
  }
}

}  // namespace

// A stored placeholder appears as an empty field, and read_member_fields puts it back when the
// field returns empty. Month and time leave early through append_list; the other columns go on to
// an input.
void append_member_input(std::string *page, int n, const std::string &stored) {
  std::string &p = *page;
  const member_column &c = member_table[n];
  const std::string &value = shown_value(n, stored);
  p += std::string("<label for=\"") + c.name + "\">" + column_label(n);
  if (c.required) p += " (required)";
  p += "</label>\n";
  if (c.field == &member_record::bmonth) return append_list(page, c, "month", batch_months, value);
  if (c.field == &member_record::btime) return append_list(page, c, "time", batch_times, value);
  const char *type = "text";
  if (c.field == &member_record::phoner || c.field == &member_record::phoneo) type = "tel";
  if (c.field == &member_record::email && looks_like_email(value)) type = "email";
  p += std::string("<input id=\"") + c.name + "\" name=\"" + c.name + "\" type=\"" + type + "\"";
  if (const char *token = autocomplete(c)) p += std::string(" autocomplete=\"") + token + "\"";
  p += " value=\"";
  append_escaped(page, value);
  p += "\"";
  if (c.required) p += " required";
  p += ">\n";
}

void append_edit_form(std::string *page, const member_record &values,
                      const std::vector<member_record> &shown) {
  std::string &p = *page;
  p += "<form method=\"post\" action=\"/save/save\" class=\"edit\">\n";
  // In the update form's order, so that the form reads the same.
  for (int n : form_order()) append_member_input(page, n, record_value(values, n));
  // These must come before kFormButtons, which closes the form; fields after it would not be sent.
  append_shown_fields(page, shown);
  p += kFormButtons;
}

// `rows` must not be empty, as its first record fills the inputs. All the records travel as hidden
// fields, not just the first.
void append_edit_section(std::string *page, const std::vector<member_record> &rows) {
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


// Logging comes first because it needs `conn`, which store_close gives up. The caller is done with
// both `conn` and `sock` when this returns.
int send_store_failure(int sock, store_conn &conn, const char *plugin) {
  log_store_failure(plugin, conn);
  store_close(conn);
  return send_desk_page(sock, desk_failure_page(), "503 Service Unavailable");
}

void append_records(std::string *page, const std::vector<member_record> &rows,
                    const std::string &caption) {
  *page += "<div class=\"scroll\" role=\"region\" aria-label=\"";
  append_escaped(page, caption);
  *page += "\" tabindex=\"0\">\n";
  // Rows past kMostShown are only counted: 53 rows give a table of 50 and "3 more records", 51
  // give "1 more record".
  size_t listed = std::min(rows.size(), static_cast<size_t>(kMostShown));
  append_member_table(page, std::vector<member_record>(rows.begin(), rows.begin() + listed),
                      caption, false);
  *page += "</div>\n";
  if (listed < rows.size()) {
    size_t more = rows.size() - listed;
    *page += "<p>" + std::to_string(more) + (more == 1 ? " more record" : " more records") +
             " with these names " + (more == 1 ? "is" : "are") + " not listed.</p>\n";
  }
}

void append_no_such_member(std::string *page, const member_record &m) {
  *page += "<p>No member is called ";
  append_escaped(page, member_names(m));
  *page += " now: the record was deleted or renamed.</p>\n"
           "<p><a href=\"/browse/browse\">Find the member</a></p>\n";
}

std::string unshown_form_page() {
  return desk_page("The desk cannot read that form",
                   "<p>A save or a delete comes from a member's edit page, which says what it "
                   "showed. Nothing was changed.</p>\n"
                   "<p><a href=\"/browse/browse\">Find the member</a></p>\n");
}

namespace {

// A cell of column `n`'s `value`, as the desk shows it.
void append_cell(std::string *page, const char *label, int n, const std::string &value) {
  *page += std::string("<td data-label=\"") + label + "\">";
  append_escaped(page, shown_value(n, value));
  *page += "</td>";
}

// What the merge form offers for a field, in words.
const char *offered_from(const std::string &typed, const std::string &now, bool both_changed,
                         const std::string &offered) {
  // With "Pune" shown, typing "Goa" over an unchanged store gives "Yours"; leaving "Pune" while
  // the store went to "Goa" gives "As stored now"; "Goa" on both sides gives "The same".
  if (both_changed) return "Both changed: choose";
  if (typed == now) return "The same";
  return offered == typed ? "Yours" : "As stored now";
}

}  // namespace

void append_merge_table(std::string *page, const member_record &shown,
                        const member_record &typed, const member_record &now,
                        const member_merge &merge) {
  std::string &p = *page;
  std::vector<int> differing;
  for (int n : form_order()) {
    const std::string &typed_value = record_value(typed, n);
    // Two comparisons cover three values: when the typed one equals both others, those two are
    // equal as well.
    if (typed_value != record_value(shown, n) || typed_value != record_value(now, n)) {
      differing.push_back(n);
    }
  }
  if (differing.empty()) {
    p += "<p>Every field holds the same in what you typed, what your form showed and what is "
         "stored now.</p>\n";
    return;
  }
  p += "<div class=\"scroll\" role=\"region\" aria-label=\"Field by field\" tabindex=\"0\">\n"
       "<table class=\"members merge\">\n<caption>Field by field</caption>\n<thead><tr>"
       "<th scope=\"col\">Field</th><th scope=\"col\">You typed</th>"
       "<th scope=\"col\">Your form showed</th><th scope=\"col\">Stored now</th>"
       "<th scope=\"col\">The form below holds</th></tr></thead>\n<tbody>\n";
  for (int n : differing) {
    bool both = merge.both_changed[n];
    p += both ? "<tr class=\"both\">" : "<tr>";
    p += std::string("<td data-label=\"Field\">") + column_label(n);
    if (both) p += " <strong>(both changed)</strong>";
    p += "</td>";
    append_cell(page, "You typed", n, record_value(typed, n));
    append_cell(page, "Your form showed", n, record_value(shown, n));
    append_cell(page, "Stored now", n, record_value(now, n));
    const char *from = offered_from(record_value(typed, n), record_value(now, n), both,
                                    record_value(merge.offered, n));
    p += std::string("<td data-label=\"The form below holds\">") +
         (both ? "<strong>" : "") + from + (both ? "</strong>" : "") + "</td></tr>\n";
  }
  p += "</tbody>\n</table>\n</div>\n";
  if (differing.size() < static_cast<size_t>(kMemberColumns)) {
    p += "<p>The other fields hold the same in all three.</p>\n";
  }
}

namespace {

// Both radios of a field carry the column's own name, so just the chosen value arrives, where
// read_member_fields looks for it. Neither starts checked and both are required, so the browser
// holds back a save until one is chosen. The value goes out unchanged, while the label shows a
// placeholder as "(empty)".
void append_choice(std::string *page, int n, const char *id, const char *whose,
                   const std::string &value) {
  const char *name = member_table[n].name;
  *page += std::string("<div><input type=\"radio\" id=\"") + name + "-" + id + "\" name=\"" +
           name + "\" value=\"";
  append_escaped(page, value);
  *page += std::string("\" required><label for=\"") + name + "-" + id + "\">" + whose + ": ";
  const std::string &shown = shown_value(n, value);
  if (shown.empty()) *page += "(empty)";
  append_escaped(page, shown);
  *page += "</label></div>\n";
}

}  // namespace

// `now` must hold at least one record, as its first supplies the stored side of each choice.
// Fields not marked in both_changed get an ordinary input filled from merge.offered.
void append_merge_form(std::string *page, const member_merge &merge, const member_record &typed,
                       const std::vector<member_record> &now) {
  std::string &p = *page;
  p += "<form method=\"post\" action=\"/save/save\" class=\"edit\">\n";
  for (int n : form_order()) {
    if (!merge.both_changed[n]) {
      append_member_input(page, n, record_value(merge.offered, n));
      continue;
    }
    p += std::string("<fieldset class=\"both\"><legend>") + column_label(n) +
         ": <strong>both changed</strong>, choose one</legend>\n";
    append_choice(page, n, "yours", "Yours", record_value(typed, n));
    append_choice(page, n, "stored", "Stored now", record_value(now.front(), n));
    p += "</fieldset>\n";
  }
  // The records stored now become the shown ones of this form, so read_shown_fields returns them,
  // not the earlier form's, at the next save.
  append_shown_fields(page, now);
  p += kFormButtons;
}
