// lookup1: the field search. Lists every member whose chosen column of
// batch1 equals the value typed, letter case aside: the column in capitals
// against the value in capitals (kit/letters.h, every letter).

#include <strings.h>

#include <string>
#include <vector>

#include "kit/letters.h"
#include "kit/request.h"
#include "kit/search.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

const search_texts kTexts = {
    "lookup1",
    block_style::field_search_style,
    "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br>"
    "<a href=\"/search.html\">BACK TO SEARCH</a><br>"
    "<a href=\"/batsrch.html\">CLICK HERE FOR BATCHWISE INFO</a></font></b>"
    "<p></html></body>",
    "<h2><body bgcolor=\"#008080\">NO DATA FOUND</h2><p>"
    "<a href=\"/search.html\"><b>CLICK HERE</b> </a>to try again</body>",
    "<h2><body bgcolor=\"#008080\">THE MEMBER DATABASE CANNOT BE REACHED</h2>"
    "<p><a href=\"/search.html\"><b>CLICK HERE</b> </a>to try again later"
    "</body>",
    "project/htdocs/odbc1.html",
};

// The statement names the column by the list's own entry, never by the
// visitor's text. Null when the name is not a column of batch1.
const char *find_column(const std::string &name) {
  for (const char *column : member_columns) {
    if (strcasecmp(column, name.c_str()) == 0) return column;
  }
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int select1(char *request,
                                                              int sock) {
  // 1. Copy the request text and prepare the copy.
  std::string text = prepared_copy(request);

  // 2. The column name, then the value, which runs to the end.
  std::string column_name, value;
  int stop = read_field(0, text.c_str(), &column_name);
  read_last_field(stop, text.c_str(), &value);

  // A name outside the column list has nothing to search: no data, and the
  // store is not touched.
  const char *column = find_column(column_name);
  if (column == nullptr) return finish_search(kTexts, nullptr, nullptr, sock);

  // Text that is not UTF-8 matches nothing stored; it never reaches the
  // store.
  if (!readable_text(value)) return finish_search(kTexts, nullptr, nullptr, sock);

  // 3. Open the store. 4. The value in capitals, whatever the column (it is
  // UTF-8, so this cannot fail).
  store_conn conn = store_open();
  to_capitals(&value);

  // 5. The one statement, with the value as its bound parameter.
  std::vector<std::string> values;
  std::string statement_text =
      select_members + " WHERE " + capitals_equal_indexed(column, value, &values) + member_order;
  store_statement *statement = store_execute(conn, statement_text, values);

  // 6 to 11. Rows, page, reply, archive, release.
  return finish_search(kTexts, &conn, statement, sock);
}
