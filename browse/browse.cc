// browse: the desk's listing. Members whose chosen column (or any column)
// is, begins with or contains a value (letter case aside), within one
// batch if asked, counted, 50 to a page in the searches' order or sorted by
// a column, each name a link to its edit page; or every match as CSV or
// an .xlsx workbook (kit/desk_export).
//
//   GET /browse/browse?column=C|any&match=exact|prefix|contains&value=V&page=N
//       [&byear=Y&bmonth=M&btime=T][&sort=C[&dir=desc]]
//       [&format=csv|xlsx[&header=labels|columns]]

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/desk_export.h"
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
// The longest value searched for, in bytes: far beyond a name or an
// address. In capitals a UTF-8 value grows to at most three times its bytes
// (U+0390 becomes three letters), and escaping doubles at most the ASCII
// marks, which capitals leave alone, so a pattern stays under 30,002 bytes,
// well within SQLite's 50,000-byte limit on a LIKE pattern.
constexpr size_t kMostSearched = 10000;

struct listing {
  const char *column = "fname";  // the list's own entry; null for any column
  std::string match = "contains";
  std::string value;  // as typed
  long page = 1;
  std::string format = "html";  // or csv, xlsx
  bool column_names = false;    // a CSV headed by the column names
  const char *sort = "fname";  // the list's own entry
  bool descending = false;
  // One batch's members, as stored: byear, bmonth, btime (any left out
  // when its field was not asked for).
  std::vector<std::pair<const char *, std::string>> batch;
};

const char *find_column(const std::string &name) {
  for (const char *column : member_columns) {
    if (strcasecmp(column, name.c_str()) == 0) return column;
  }
  return nullptr;
}

const char *column_label_of(const char *column) {
  if (column == nullptr) return "Any field";
  for (int n = 0; n < kMemberColumns; ++n) {
    if (member_columns[n] == column) return column_label(n);
  }
  return column;
}

// Empty when the request reads; otherwise what is wrong with it.
std::string read_listing(const desk_form &form, listing *l) {
  if (!readable_form(form)) return "The request holds text that is not UTF-8.";
  if (const std::string *column = form.find("column")) {
    l->column = find_column(*column);
    if (l->column == nullptr && *column != "any") {
      return "There is no field called \"" + *column + "\".";
    }
  }
  if (const std::string *sort = form.find("sort")) {
    l->sort = find_column(*sort);
    if (l->sort == nullptr) return "There is no field called \"" + *sort + "\" to sort by.";
  }
  if (const std::string *dir = form.find("dir")) {
    if (*dir != "asc" && *dir != "desc") return "A sort is asc or desc, not \"" + *dir + "\".";
    l->descending = *dir == "desc";
  }
  for (const char *column : {"byear", "bmonth", "btime"}) {
    if (const std::string *value = form.find(column)) l->batch.emplace_back(column, *value);
  }
  if (const std::string *match = form.find("match")) {
    if (*match != "exact" && *match != "prefix" && *match != "contains") {
      return "A match is exact, prefix or contains, not \"" + *match + "\".";
    }
    l->match = *match;
  }
  l->value = form.value("value");
  if (l->value.size() > kMostSearched) {
    return "That value is too long to search for: " + std::to_string(l->value.size()) +
           " bytes, where a search takes at most " + std::to_string(kMostSearched) + ".";
  }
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
    if (*format != "csv" && *format != "xlsx" && *format != "html") {
      return "A format is csv, xlsx or html, not \"" + *format + "\".";
    }
    l->format = *format;
  }
  if (const std::string *header = form.find("header")) {
    if (*header != "labels" && *header != "columns") {
      return "A header is labels or columns, not \"" + *header + "\".";
    }
    l->column_names = *header == "columns";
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

// One column's condition for the listing's match and value, in capitals
// (kit/letters.h), its values appended.
std::string column_condition(const char *name, const listing &l,
                             std::vector<std::string> *values) {
  // The desk's form is UTF-8 (checked when read), so this cannot fail.
  std::string capitals = l.value;
  to_capitals(&capitals);
  if (l.match == "exact") return capitals_equal(name, capitals, values);
  std::string pattern = (l.match == "contains" ? "%" : "") + like_escaped(capitals) + "%";
  return capitals_like(name, pattern, values);
}

// The WHERE part of the listing, with its values: the chosen column's
// condition, or any column's, on the rows that the index of parts gives
// (kit/letters.h) where it narrows them; none for an empty contains, which
// lists every member (of the batch, when one is asked for).
std::string where(const listing &l, std::vector<std::string> *values) {
  std::string text;
  if (!(l.match == "contains" && l.value.empty())) {
    std::string capitals = l.value;
    to_capitals(&capitals);
    text = capitals_candidates(l.column, capitals, l.match != "contains", values);
    if (!text.empty()) text += " AND ";
    if (l.column != nullptr) {
      text += column_condition(l.column, l, values);
    } else {
      std::string any;
      for (const char *column : member_columns) {
        any += (any.empty() ? "(" : " OR ") + column_condition(column, l, values);
      }
      text += any + ")";
    }
  }
  for (const auto &field : l.batch) {
    text += std::string(text.empty() ? "" : " AND ") + "COALESCE(" + field.first + ",'')=?";
    values->push_back(field.second);
  }
  return text.empty() ? "" : " WHERE " + text;
}

// The listing's order: the chosen column, then the desk's order, so that
// pages never overlap.
std::string order_by(const listing &l) {
  if (std::string(l.sort) == "fname" && !l.descending) return desk_order;
  const std::string rest = desk_order.substr(std::string(" ORDER BY ").size());
  return std::string(" ORDER BY ") + l.sort +
         (l.descending ? " DESC NULLS LAST," : " NULLS FIRST,") + rest;
}

// The listing's page `page`, or with `format` ("csv", "xlsx") its download.
std::string link(const listing &l, long page, const char *format = nullptr) {
  std::string text = "/browse/browse?column=" + std::string(l.column ? l.column : "any") +
                     "&match=" + l.match + "&value=" + url_encode(l.value);
  for (const auto &field : l.batch) text += std::string("&") + field.first + "=" + url_encode(field.second);
  if (std::string(l.sort) != "fname" || l.descending) {
    text += std::string("&sort=") + l.sort + (l.descending ? "&dir=desc" : "");
  }
  if (format != nullptr) return text + "&format=" + format;
  return text + "&page=" + std::to_string(page);
}

const char *match_words(const std::string &match) {
  if (match == "exact") return "is";
  if (match == "prefix") return "begins with";
  return "contains";
}

void append_search_form(std::string *page, const listing &l) {
  std::string &p = *page;
  // One box over every field, for the everyday look-up.
  p += "<form method=\"get\" action=\"/browse/browse\" class=\"quick\" role=\"search\">\n"
       "<input type=\"hidden\" name=\"column\" value=\"any\">\n"
       "<label for=\"anything\">Find in any field</label>\n<div class=\"row\">"
       "<input id=\"anything\" name=\"value\" type=\"search\" value=\"";
  if (l.column == nullptr && l.match == "contains") append_escaped(page, l.value);
  p += "\"><button type=\"submit\">Find</button></div>\n</form>\n";
  p += "<form method=\"get\" action=\"/browse/browse\" class=\"find\">\n"
       "<div><label for=\"column\">Field</label>\n<select id=\"column\" name=\"column\">\n"
       "<option value=\"any\"";
  if (l.column == nullptr) p += " selected";
  p += ">Any field</option>\n";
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

// Every match, whole, in the searches' order whatever the listing's sort,
// as CSV or a workbook.
int send_download(int sock, const listing &l) {
  std::vector<std::string> values;
  std::string text = select_members + where(l, &values) + desk_order;
  export_format format = l.format == "xlsx" ? export_format::xlsx
                         : l.column_names   ? export_format::csv_columns
                                            : export_format::csv_labels;
  return send_export(sock, format, text, values);
}

// Reads the listing's page into `*shown` and returns how many members
// match in all; -1 when the store failed.
long read_page(store_conn &conn, const listing &l, std::vector<member_record> *shown) {
  std::vector<std::string> values;
  std::string condition = where(l, &values);
  std::vector<std::string> page_values = values;
  page_values.push_back(std::to_string((l.page - 1) * kPageRows));
  store_statement *rows = store_execute(
      conn,
      select_members + condition + order_by(l) + " LIMIT " + std::to_string(kPageRows) +
          " OFFSET CAST(? AS INTEGER)",
      page_values);
  member_record row;
  bind_record_whole(rows, &row);
  while (fetch_record(rows)) shown->push_back(row);
  close_result(rows);

  // A first page that is not full holds every match; otherwise the count
  // is one number, read through a row of fourteen columns (of everyone, on
  // PostgreSQL, the number that the database keeps).
  long total = static_cast<long>(shown->size());
  if (l.page == 1 && total < kPageRows) return store_failed(conn) ? -1 : total;
  if (condition.empty() && !store_on_sqlite()) {
    total = every_member_count(conn);
  } else {
    std::string count_text = "SELECT COUNT(*)";
    for (int n = 1; n < kMemberColumns; ++n) count_text += ",''";
    store_statement *count =
        store_execute(conn, count_text + " FROM batch1" + condition, values);
    member_record counted;
    bind_record(count, &counted);
    fetch_record(count);
    total = counted.code.empty() ? 0 : std::stol(counted.code);
  }
  return store_failed(conn) ? -1 : total;
}

// "N members of the batch Y M T: Field contains "V", letter case aside."
void append_count(std::string *body, const listing &l, long total) {
  *body += "<p class=\"count\" role=\"status\"><strong>" + std::to_string(total) +
           (total == 1 ? " member" : " members") + "</strong>";
  if (!l.batch.empty()) {
    *body += " of the batch";
    for (const auto &field : l.batch) {
      *body += " ";
      append_escaped(body, field.second.empty() ? "(none)" : field.second);
    }
  }
  if (l.match == "contains" && l.value.empty()) {
    *body += l.batch.empty() ? " in all." : ".";
  } else {
    *body += std::string(": ") + column_label_of(l.column) + " " + match_words(l.match) +
             " \u201c";
    append_escaped(body, l.value);
    *body += "\u201d, letter case aside.";
  }
  *body += "</p>\n";
}

// The page's members as a table whose heads sort it, or word that the
// page is beyond the last.
void append_found(std::string *body, const listing &l, const std::vector<member_record> &shown,
                  long total, long pages) {
  if (!shown.empty()) {
    long first = (l.page - 1) * kPageRows + 1;
    std::string caption = "Page " + std::to_string(l.page) + " of " + std::to_string(pages) +
                          ": members " + std::to_string(first) + " to " +
                          std::to_string(first + static_cast<long>(shown.size()) - 1);
    *body += "<div class=\"scroll\" role=\"region\" aria-label=\"Members found\" tabindex=\"0\">\n";
    table_sort sort;
    sort.link = [&l](const char *column, bool descending) {
      listing sorted = l;
      sorted.sort = column;
      sorted.descending = descending;
      return link(sorted, 1);
    };
    sort.column = l.sort;
    sort.descending = l.descending;
    append_member_table(body, shown, caption, true, &sort);
    *body += "</div>\n";
  } else if (total > 0) {
    *body += "<p>Page " + std::to_string(l.page) + " has no members; the last page is " +
             std::to_string(pages) + ".</p>\n";
  }
}

// Links to the previous and next pages, where there are such.
void append_pages(std::string *body, const listing &l, long pages) {
  if (l.page <= 1 && l.page >= pages) return;
  *body += "<nav aria-label=\"Pages\" class=\"pages\">";
  if (l.page > 1) {
    long previous = std::min(l.page - 1, std::max(pages, 1L));
    *body += "<a rel=\"prev\" href=\"";
    append_escaped(body, link(l, previous));
    *body += "\">Previous</a> ";
  }
  if (l.page < pages) {
    *body += "<a rel=\"next\" href=\"";
    append_escaped(body, link(l, l.page + 1));
    *body += "\">Next</a>";
  }
  *body += "</nav>\n";
}

void append_downloads(std::string *body, const listing &l, long total) {
  if (total == 0) return;
  *body += "<p><a href=\"";
  append_escaped(body, link(l, 1, "xlsx"));
  *body += "\">Download all " + std::to_string(total) +
           " as a spreadsheet (.xlsx)</a> or <a href=\"";
  append_escaped(body, link(l, 1, "csv"));
  *body += "\">as CSV</a> (for a mailing)</p>\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int browse(char *request, int sock) {
  // 1. The listing asked for; a download goes out on its own.
  desk_form form = read_desk_form(request);
  listing l;
  std::string wrong = read_listing(form, &l);
  if (!wrong.empty()) return send_bad_request(sock, wrong);
  if (l.format != "html") return send_download(sock, l);

  // 2. The page's members and the count of all.
  store_conn conn = store_open();
  std::vector<member_record> shown;
  long total = read_page(conn, l, &shown);
  if (total < 0) return send_store_failure(sock, conn, "browse");
  store_close(conn);

  // 3. The page.
  long pages = (total + kPageRows - 1) / kPageRows;
  std::string body;
  append_search_form(&body, l);
  append_count(&body, l, total);
  append_found(&body, l, shown, total, pages);
  append_pages(&body, l, pages);
  append_downloads(&body, l, total);
  body += "<p><a href=\"/insert.html\">Add a member</a></p>\n";
  return send_desk_page(sock, desk_page("Members' desk", body));
}
