// batches: the desk's overview of the batches. Every batch year, month and
// time on record with its number of members, each a link to the desk's
// listing of that batch; a month or time that is none of the batch
// search's is marked, since that search does not find its members.
//
//   GET /batches/batches

#include <string>
#include <vector>

#include "kit/desk_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// "CASE <column> WHEN 'JAN' THEN 1 ... ELSE 99 END": the batch search's order.
std::string list_order(const char *column, const std::vector<std::string> &choices) {
  std::string text = std::string("CASE ") + column;
  for (size_t i = 0; i < choices.size(); ++i) {
    text += " WHEN '" + choices[i] + "' THEN " + std::to_string(i + 1);
  }
  return text + " ELSE 99 END";
}

// One row a batch, read through the fourteen columns of a member record:
// code the year, byear the month, bmonth the time, btime the count. Made at
// the first call: the lists live in another unit.
const std::string &batches_text() {
  static const std::string text = [] {
    std::string text = "SELECT y,m,t,CAST(n AS VARCHAR(20))";
    for (int n = 4; n < kMemberColumns; ++n) text += ",''";
    return text +
           " FROM (SELECT COALESCE(byear,'') AS y,COALESCE(bmonth,'') AS m,"
           "COALESCE(btime,'') AS t,COUNT(*) AS n FROM batch1 GROUP BY 1,2,3) b ORDER BY y," +
           list_order("m", batch_months) + ",m," + list_order("t", batch_times) + ",t";
  }();
  return text;
}

bool listed(const std::string &value, const std::vector<std::string> &choices) {
  for (const std::string &choice : choices) {
    if (choice == value) return true;
  }
  return false;
}

void append_cell(std::string *page, const char *label, const std::string &value,
                 const std::vector<std::string> *choices) {
  *page += std::string("<td data-label=\"") + label + "\">";
  if (value.empty()) {
    *page += "(none)";
  } else {
    append_escaped(page, value);
    if (choices != nullptr && !listed(value, *choices)) {
      *page += " <strong class=\"odd\">(not on the batch search's list)</strong>";
    }
  }
  *page += "</td>";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int batches(char *request, int sock) {
  (void)request;  // the overview takes no values
  store_conn conn = store_open();
  store_statement *statement = store_execute(conn, batches_text(), {});
  member_record row;
  bind_record_whole(statement, &row);
  std::vector<member_record> rows;
  while (fetch_record(statement)) rows.push_back(row);
  if (store_failed(conn)) return send_store_failure(sock, conn, "batches");
  store_close(conn);

  long members = 0;
  for (const member_record &b : rows) members += std::stol(b.btime);
  std::string body = "<p class=\"count\" role=\"status\"><strong>" +
                     std::to_string(rows.size()) + (rows.size() == 1 ? " batch" : " batches") +
                     "</strong>, " + std::to_string(members) +
                     (members == 1 ? " member" : " members") + " in all.</p>\n";
  if (!rows.empty()) {
    body += "<div class=\"scroll\" role=\"region\" aria-label=\"Batches\" tabindex=\"0\">\n"
            "<table class=\"members batches\">\n<caption>Every batch on record, by year, "
            "month and time</caption>\n<thead><tr><th scope=\"col\">Batch year</th>"
            "<th scope=\"col\">Batch month</th><th scope=\"col\">Batch time</th>"
            "<th scope=\"col\">Members</th></tr></thead>\n<tbody>\n";
    for (const member_record &b : rows) {
      body += "<tr>";
      append_cell(&body, "Batch year", b.code, nullptr);
      append_cell(&body, "Batch month", b.byear, &batch_months);
      append_cell(&body, "Batch time", b.bmonth, &batch_times);
      std::string listing = "/browse/browse?column=any&match=contains&value=&byear=" +
                            url_encode(b.code) + "&bmonth=" + url_encode(b.byear) +
                            "&btime=" + url_encode(b.bmonth);
      body += "<td data-label=\"Members\"><a href=\"";
      append_escaped(&body, listing);
      body += "\">" + b.btime + (b.btime == "1" ? " member" : " members") + "</a></td></tr>\n";
    }
    body += "</tbody>\n</table>\n</div>\n";
  }
  return send_desk_page(sock, desk_page("Batches", body));
}
