// history_recent: the latest change sets of the whole table, 50 a page,
// newest first, by who (each who links to theirs) and by day (UTC) when
// asked; each with what kind,
// how many records it touched and links to their members' histories, and
// its undo. The same page as CSV with format=csv.
//
//   GET /history/recent?who=&day=YYYY-MM-DD&page=N[&format=csv]

#include <unistd.h>

#include <string>
#include <vector>

#include "kit/desk_csv.h"
#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/history.h"
#include "kit/history_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// The page's own link with `filter`'s values, on page `page`.
std::string recent_link(const history_filter &filter, int page, bool csv = false) {
  // Both filter values are always in the link, so an empty one gives "who=&day=&page=2", which
  // recent() reads back as no filter. url_encode keeps a "&" or "=" inside a value from splitting
  // the query; callers still escape the whole link for the HTML attribute.
  std::string link = "/history/recent?who=" + url_encode(filter.who) +
                     "&day=" + url_encode(filter.day) + "&page=" + std::to_string(page);
  return csv ? link + "&format=csv" : link;
}

// Joins with "; " so that several members fit in one CSV field. It names only the members held in
// the summary, which can be fewer than its records; the "records" column carries the full count.
std::string member_list(const history_summary &s) {
  std::string names;
  for (const member_record &m : s.members) names += (names.empty() ? "" : "; ") + member_names(m);
  return names;
}

// Writes its own response head, because the answer is a download and not a desk page. No
// Content-Length is sent, so under HTTP/1.0 closing the socket is what marks the end of the body.
int send_csv(int sock, const std::vector<history_summary> &sets) {
  std::string out =
      "HTTP/1.0 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
      "Content-Disposition: attachment; filename=\"changes.csv\"\r\n"
      "Cache-Control: no-store\r\n\r\n";
  // The headings must stay in the same order as the values in the loop below.
  append_csv_record(&out, {"change", "at_utc", "who", "kind", "undoes", "records", "members"});
  for (const history_summary &s : sets) {
    append_csv_record(&out, {s.set.id, s.set.at, s.set.who, s.set.kind, s.set.undoes,
                             std::to_string(s.entries), member_list(s)});
  }
  send_all(sock, out);
  return close(sock) == 0 ? 0 : -1;
}

// The form sends only who and day, so a new filter starts without a page number instead of keeping
// one from the previous list.
void append_filter_form(std::string *page, const history_filter &filter) {
  *page += "<form method=\"get\" action=\"/history/recent\" class=\"find\">\n"
           "<label for=\"who\">Who</label><input id=\"who\" name=\"who\" value=\"";
  append_escaped(page, filter.who);
  *page += "\">\n<label for=\"day\">Day (UTC)</label><input id=\"day\" name=\"day\" "
           "type=\"date\" value=\"";
  append_escaped(page, filter.day);
  *page += "\">\n<button type=\"submit\">Show</button>\n</form>\n";
}

void append_sets(std::string *page, const std::vector<history_summary> &sets) {
  // An alias of *page: text added through p and through append_escaped(page, ...) lands in one
  // string, in call order.
  std::string &p = *page;
  p += "<div class=\"scroll\" role=\"region\" aria-label=\"Change sets\" tabindex=\"0\">\n"
       "<table class=\"members\">\n<caption>Change sets, newest first</caption>\n"
       "<thead><tr><th scope=\"col\">Change</th><th scope=\"col\">When (UTC)</th>"
       "<th scope=\"col\">Who</th><th scope=\"col\">What</th><th scope=\"col\">Members</th>"
       "<th scope=\"col\">Undo</th></tr></thead>\n<tbody>\n";
  for (const history_summary &s : sets) {
    p += "<tr><td data-label=\"Change\">";
    append_escaped(page, s.set.id);
    p += "</td><td data-label=\"When (UTC)\">";
    // Nineteen characters is the length of "YYYY-MM-DD HH:MM:SS"; anything after that is cut here,
    // while the CSV keeps the whole value.
    append_escaped(page, s.set.at.substr(0, 19));
    p += "</td><td data-label=\"Who\"><a href=\"";
    append_escaped(page, "/history/recent?who=" + url_encode(s.set.who));
    p += "\">";
    append_escaped(page, s.set.who);
    p += "</a>";
    p += "</td><td data-label=\"What\">";
    append_escaped(page, set_label(s.set));
    p += ", " + std::to_string(s.entries) + (s.entries == 1 ? " record" : " records");
    p += "</td><td data-label=\"Members\">";
    for (size_t i = 0; i < s.members.size(); ++i) {
      if (i > 0) p += ", ";
      p += "<a href=\"";
      append_escaped(page, history_link(s.members[i]));
      p += "\">";
      append_escaped(page, member_names(s.members[i]));
      p += "</a>";
    }
    // With 5 records and 3 linked members the cell ends in ", ..."; with no members it stays
    // empty.
    if (s.entries > static_cast<long>(s.members.size()) && !s.members.empty()) p += ", ...";
    p += "</td><td data-label=\"Undo\">";
    // A set without records gets no button, as undo would only answer that there is nothing to
    // undo.
    if (s.entries > 0) append_undo_button(page, s.set);
    p += "</td></tr>\n";
  }
  p += "</tbody>\n</table>\n</div>\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int recent(char *request, int sock) {
  // 1. The filter and the page.
  desk_form form = read_desk_form(request);
  history_filter filter;
  filter.who = form.value("who");
  filter.day = form.value("day");
  std::string page_text = form.value("page");
  // The order of the tests matters: at most six characters, all digits, and only then std::stoi,
  // which therefore can neither throw nor overflow (999999 at most). "007" passes as 7, "0" is
  // refused, and an empty value leaves filter.page as history_filter sets it.
  bool page_ok = page_text.empty() ||
                 (page_text.size() <= 6 && page_text.find_first_not_of("0123456789") ==
                                               std::string::npos && std::stoi(page_text) > 0);
  // Bad input is answered before the store is opened, so this return has no connection to close.
  if (!readable_form(form) || !page_ok || (!filter.day.empty() && !is_day(filter.day))) {
    return send_desk_page(sock,
                          desk_page("Recent changes: that is not a filter",
                                    "<p>The day is a date (YYYY-MM-DD) and the page a number "
                                    "from 1.</p>\n<p><a href=\"/history/recent\">All recent "
                                    "changes</a></p>\n"),
                          "400 Bad Request");
  }
  if (!page_text.empty()) filter.page = std::stoi(page_text);

  // 2. The sets of the page.
  store_conn conn = store_open();
  std::vector<history_summary> sets;
  bool more = false;
  if (!fetch_recent(conn, filter, &sets, &more)) {
    return send_store_failure(sock, conn, "history_recent");
  }
  store_close(conn);
  // The CSV holds the sets of the requested page only, not the whole filtered history.
  if (form.value("format") == "csv") return send_csv(sock, sets);

  // 3. The page.
  std::string body;
  append_filter_form(&body, filter);
  if (sets.empty()) {
    body += "<p>No change set on this page.</p>\n";
  } else {
    append_sets(&body, sets);
  }
  body += "<p class=\"pages\">";
  // Page 1 gets no such link, since page=0 would be refused by the check above.
  if (filter.page > 1) {
    body += "<a href=\"";
    append_escaped(&body, recent_link(filter, filter.page - 1));
    body += "\">Previous</a>";
  }
  if (more) {
    body += "<a href=\"";
    append_escaped(&body, recent_link(filter, filter.page + 1));
    body += "\">Next</a>";
  }
  body += "</p>\n<p><a href=\"";
  append_escaped(&body, recent_link(filter, filter.page, true));
  body += "\">Download this page as CSV</a></p>\n";
  return send_desk_page(sock, desk_page("Recent changes", body));
}
