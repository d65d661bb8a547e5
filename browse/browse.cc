// browse: the desk's listing. Members whose chosen column is, begins with
// or contains a value (letter case aside), counted, 50 to a page in the
// searches' order, each with a link to its edit page; or every match as
// CSV, streamed as the rows come.
//
//   GET /browse/browse?column=C&match=exact|prefix|contains&value=V&page=N[&format=csv]

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/desk_csv.h"
#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/letters.h"
#include "kit/record_block.h"
#include "kit/request.h"
#include "kit/store.h"

namespace {

constexpr int kPageRows = 50;
constexpr long kMostPages = 1000000;
constexpr size_t kCsvChunk = 64 * 1024;  // bytes sent at a time
constexpr long kCsvRows = 5000;         // rows read at a time

struct listing {
  const char *column = "fname";  // the list's own entry
  std::string match = "contains";
  std::string value;  // as typed
  long page = 1;
  bool csv = false;
};

const char *find_column(const std::string &name) {
  for (const char *column : member_columns) {
    if (strcasecmp(column, name.c_str()) == 0) return column;
  }
  return nullptr;
}

int column_number(const char *column) {
  for (int n = 0; n < kMemberColumns; ++n) {
    if (member_columns[n] == column) return n;
  }
  return 0;
}

// Empty when the request reads; otherwise what is wrong with it.
std::string read_listing(const desk_form &form, listing *l) {
  if (!readable_form(form)) return "The request holds text that is not UTF-8.";
  if (const std::string *column = form.find("column")) {
    l->column = find_column(*column);
    if (l->column == nullptr) return "There is no field called \"" + *column + "\".";
  }
  if (const std::string *match = form.find("match")) {
    if (*match != "exact" && *match != "prefix" && *match != "contains") {
      return "A match is exact, prefix or contains, not \"" + *match + "\".";
    }
    l->match = *match;
  }
  l->value = form.value("value");
  if (const std::string *page = form.find("page")) {
    bool digits = !page->empty() && page->size() <= 7 &&
                  page->find_first_not_of("0123456789") == std::string::npos;
    long number = digits ? std::stol(*page) : 0;
    if (number < 1 || number > kMostPages) {
      return "A page is a number from 1 to " + std::to_string(kMostPages) + ", not \"" + *page +
             "\".";
    }
    l->page = number;
  }
  if (const std::string *format = form.find("format")) {
    if (*format != "csv" && *format != "html") {
      return "A format is csv or html, not \"" + *format + "\".";
    }
    l->csv = *format == "csv";
  }
  return "";
}

// "%", "_" and the escape character itself stand for themselves.
std::string like_escaped(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The WHERE part of the listing, with its one value (none for an empty
// contains, which lists every member).
std::string where(const listing &l, std::vector<std::string> *values) {
  // The desk's form is UTF-8 (checked when read), so this cannot fail.
  std::string capitals = l.value;
  to_capitals(&capitals);
  if (l.match == "exact") return " WHERE " + capitals_equal(l.column, capitals, values);
  if (l.match == "contains" && capitals.empty()) return "";
  std::string pattern = (l.match == "contains" ? "%" : "") + like_escaped(capitals) + "%";
  return " WHERE " + capitals_like(l.column, pattern, values);
}

std::string link(const listing &l, long page, bool csv) {
  std::string text = "/browse/browse?column=" + std::string(l.column) + "&match=" + l.match +
                     "&value=" + url_encode(l.value);
  if (csv) return text + "&format=csv";
  return text + "&page=" + std::to_string(page);
}

const char *match_words(const std::string &match) {
  if (match == "exact") return "is";
  if (match == "prefix") return "begins with";
  return "contains";
}

void append_search_form(std::string *page, const listing &l) {
  std::string &p = *page;
  p += "<form method=\"get\" action=\"/browse/browse\" class=\"find\">\n"
       "<div><label for=\"column\">Field</label>\n<select id=\"column\" name=\"column\">\n";
  for (int position = 0; position < kMemberColumns; ++position) {
    for (int n = 0; n < kMemberColumns; ++n) {
      if (member_table[n].form_position != position) continue;
      p += std::string("<option value=\"") + member_columns[n] + "\"" +
           (member_columns[n] == l.column ? " selected" : "") + ">" + column_label(n) +
           "</option>\n";
    }
  }
  p += "</select></div>\n<div><label for=\"match\">Match</label>\n"
       "<select id=\"match\" name=\"match\">\n";
  for (const char *match : {"contains", "prefix", "exact"}) {
    p += std::string("<option value=\"") + match + "\"" + (l.match == match ? " selected" : "") +
         ">" + match_words(match) + "</option>\n";
  }
  p += "</select></div>\n<div><label for=\"value\">Value</label>\n"
       "<input id=\"value\" name=\"value\" type=\"text\" value=\"";
  append_escaped(page, l.value);
  p += "\"></div>\n<div><button type=\"submit\">Find</button></div>\n</form>\n";
}

int send_bad_request(int sock, const std::string &why) {
  std::string body = "<p>";
  append_escaped(&body, why);
  body += " Nothing was looked up.</p>\n<p><a href=\"/browse/browse\">Start again</a></p>\n";
  return send_desk_page(sock, desk_page("The desk cannot read that request", body),
                        "400 Bad Request");
}

// Every match as CSV: the header row, then one record per row, sent in
// pieces as the rows come. The rows are read kCsvRows at a time, each lot
// starting where the last ended, so that neither the plug-in nor a driver
// that reads a whole result first (SQLite's, psqlODBC's) ever holds more.
int send_csv(int sock, const listing &l) {
  std::string out =
      "HTTP/1.0 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
      "Content-Disposition: attachment; filename=\"members.csv\"\r\n"
      "Cache-Control: no-store\r\n\r\n";
  std::vector<std::string> cells(member_columns.begin(), member_columns.end());
  append_csv_record(&out, cells);
  member_record row, last;
  long same = 0;  // rows equal to `last` sent so far: a lot starts with them
  bool first = true, more = true, open = true, sent = false;
  for (; more && open; first = false) {
    std::vector<std::string> values;
    std::string condition = where(l, &values);
    std::string text = select_members + condition;
    if (!first) text += (condition.empty() ? " WHERE " : " AND ") + desk_from(last, &values);
    long skip = first ? 0 : same;
    const long limit = kCsvRows + skip;
    values.push_back(std::to_string(limit));
    text += desk_lot_order + " LIMIT CAST(? AS INTEGER)";
    store_conn conn = store_open();
    store_statement *statement = store_execute(conn, text, values);
    bind_record(statement, &row);
    long got = 0;
    while (open && fetch_record(statement)) {
      ++got;
      // The lot starts with the rows equal to the last one sent, which were.
      if (skip > 0 && same_record(row, last)) {
        --skip;
        continue;
      }
      skip = 0;
      if (same > 0 && same_record(row, last)) {
        ++same;
      } else {
        last = row;
        same = 1;
      }
      for (int n = 0; n < kMemberColumns; ++n) cells[n] = record_value(row, n);
      append_csv_record(&out, cells);
      if (out.size() >= kCsvChunk) {
        open = send_all(sock, out);
        sent = true;
        out.clear();
      }
    }
    if (store_failed(conn)) {
      // Nothing sent yet: the store-failure page. Later the status has
      // gone out; the reply ends early and the log says why.
      if (!sent) return send_store_failure(sock, conn, "browse");
      log_store_failure("browse", conn);
      open = false;
    }
    store_close(conn);
    more = got == limit;
  }
  if (open) send_all(sock, out);
  return close(sock) == 0 ? 0 : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int browse(char *request, int sock) {
  desk_form form = read_desk_form(request);
  listing l;
  std::string wrong = read_listing(form, &l);
  if (!wrong.empty()) return send_bad_request(sock, wrong);
  if (l.csv) return send_csv(sock, l);

  std::vector<std::string> values;
  std::string condition = where(l, &values);
  store_conn conn = store_open();

  std::vector<std::string> page_values = values;
  page_values.push_back(std::to_string((l.page - 1) * kPageRows));
  store_statement *rows = store_execute(
      conn,
      select_members + condition + desk_order + " LIMIT " + std::to_string(kPageRows) +
          " OFFSET CAST(? AS INTEGER)",
      page_values);
  member_record row;
  bind_record(rows, &row);
  std::vector<member_record> shown;
  while (fetch_record(rows)) shown.push_back(row);
  close_result(rows);

  // A first page that is not full holds every match; otherwise the count
  // is one number, read through a row of fourteen columns.
  long total = static_cast<long>(shown.size());
  if (l.page > 1 || total == kPageRows) {
    std::string count_text = "SELECT COUNT(*)";
    for (int n = 1; n < kMemberColumns; ++n) count_text += ",''";
    store_statement *count =
        store_execute(conn, count_text + " FROM batch1" + condition, values);
    member_record counted;
    bind_record(count, &counted);
    fetch_record(count);
    total = counted.code.empty() ? 0 : std::stol(counted.code);
  }
  if (store_failed(conn)) return send_store_failure(sock, conn, "browse");
  store_close(conn);

  std::string body;
  append_search_form(&body, l);
  body += "<p class=\"count\" role=\"status\"><strong>" + std::to_string(total) +
          (total == 1 ? " member" : " members") + "</strong>";
  if (l.match == "contains" && l.value.empty()) {
    body += " in all.";
  } else {
    body += std::string(": ") + column_label(column_number(l.column)) + " " +
            match_words(l.match) + " \u201c";
    append_escaped(&body, l.value);
    body += "\u201d, letter case aside.";
  }
  body += "</p>\n";
  long pages = (total + kPageRows - 1) / kPageRows;
  if (!shown.empty()) {
    long first = (l.page - 1) * kPageRows + 1;
    std::string caption = "Page " + std::to_string(l.page) + " of " + std::to_string(pages) +
                          ": members " + std::to_string(first) + " to " +
                          std::to_string(first + static_cast<long>(shown.size()) - 1);
    body += "<div class=\"scroll\" role=\"region\" aria-label=\"Members found\" tabindex=\"0\">\n";
    append_member_table(&body, shown, caption, true);
    body += "</div>\n";
  } else if (total > 0) {
    body += "<p>Page " + std::to_string(l.page) + " has no members; the last page is " +
            std::to_string(pages) + ".</p>\n";
  }
  if (l.page > 1 || l.page < pages) {
    body += "<nav aria-label=\"Pages\" class=\"pages\">";
    if (l.page > 1) {
      long previous = std::min(l.page - 1, std::max(pages, 1L));
      body += "<a rel=\"prev\" href=\"";
      append_escaped(&body, link(l, previous, false));
      body += "\">Previous</a> ";
    }
    if (l.page < pages) {
      body += "<a rel=\"next\" href=\"";
      append_escaped(&body, link(l, l.page + 1, false));
      body += "\">Next</a>";
    }
    body += "</nav>\n";
  }
  if (total > 0) {
    body += "<p><a href=\"";
    append_escaped(&body, link(l, 1, true));
    body += "\">Download all " + std::to_string(total) + " as CSV</a> (for a spreadsheet or a "
            "mailing)</p>\n";
  }
  body += "<p><a href=\"/insert.html\">Add a member</a></p>\n";
  return send_desk_page(sock, desk_page("Members' desk", body));
}
