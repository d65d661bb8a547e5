// lookup2: the batch search. Lists every member of a batch, compared by
// year alone, by year and month, or by year, month and time; the month and
// the time letter case aside, the year exactly.

#include <string>
#include <vector>

#include "kit/letters.h"
#include "kit/request.h"
#include "kit/search.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

const search_texts kTexts = {
    "lookup2",
    block_style::batch_search_style,
    "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br>"
    "<a href=\"/search.html\">BACK TO SEARCH</a><br>"
    "<a href=\"/batsrch.html\">BACK TO BATCHWISE INFO</a></font></b>"
    "<p></body></html>",
    "<h2><body bgcolor=\"#008080\">NO DATA FOUND</h2><p>"
    "<a href=\"/batsrch.html\"><b>CLICK HERE</b> </a>to try again</body>",
    "<h2><body bgcolor=\"#008080\">THE MEMBER DATABASE CANNOT BE REACHED</h2>"
    "<p><a href=\"/batsrch.html\"><b>CLICK HERE</b> </a>to try again later"
    "</body>",
    "project/htdocs/odbc2.html",
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int select2(char *request,
                                                              int sock) {
  // 1. Copy the request text and prepare the copy.
  std::string text = prepared_copy(request);

  // 2. Selector, year, month, then the time, which runs to the end.
  std::string selector, year, month, time;
  int stop = read_field(0, text.c_str(), &selector);
  stop = read_field(stop, text.c_str(), &year);
  stop = read_field(stop, text.c_str(), &month);
  read_last_field(stop, text.c_str(), &time);

  // A selector other than "1", "2" and "4" picks no statement: no data, and
  // the store is not touched.
  if (selector != "1" && selector != "2" && selector != "4") {
    return finish_search(kTexts, nullptr, nullptr, sock);
  }

  // Text that is not UTF-8 matches nothing stored; it never reaches the
  // store.
  if (!readable_text(year) || !readable_text(month) || !readable_text(time)) {
    return finish_search(kTexts, nullptr, nullptr, sock);
  }

  // 3. Open the store. 4. The month, then the time, in capitals (they are
  // UTF-8, so this cannot fail).
  store_conn conn = store_open();
  to_capitals(&month);
  to_capitals(&time);

  // 5. The selector's statement, its values in the order of its markers.
  std::vector<std::string> values = {year};
  std::string where = " WHERE byear=?";
  if (selector != "1") {
    values.clear();
    where = " WHERE " + batch_equal(year, month, selector == "4" ? &time : nullptr, &values);
  }
  store_statement *statement =
      store_execute(conn, select_members + where + member_order, values);

  // 6 to 11. Rows, page, reply, archive, release.
  return finish_search(kTexts, &conn, statement, sock);
}
