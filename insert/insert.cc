// insert: adds a member to batch1 from the fourteen values of the insert
// form (the update form's fields), unless a member with the same first,
// middle and last name is already there. A member without a code is given
// the next free one: "M" and the number after the highest of the codes
// that are "M" and digits, at least four of them ("M0241").

#include <string>
#include <vector>

#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
#include "kit/member_pages.h"
#include "kit/request.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// Links to the member's edit page on the desk.
std::string present_page(const member_record &m) {
  std::string page =
      "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
      "THIS MEMBER IS ALREADY IN OUR DATABASE.<br>TO CHANGE THE RECORD, EDIT IT ON THE "
      "MEMBERS' DESK <u><A HREF=\"";
  append_escaped(&page, edit_link(m));
  return page + "\" >CLICK HERE </a></u><p></font></body>";
}

// The insert with its check, as insert_member, but an empty code becomes
// the next free one, chosen in the same statement (so in the insert's
// serializable transaction: two inserts at once never take one code).
const std::string kInsertWithCode = [] {
  std::string columns, markers;
  for (int n = 0; n < kMemberColumns; ++n) {
    columns += std::string(n ? "," : "") + member_columns[n];
    markers += n == 0 ? "" : ",?";
  }
  return "INSERT INTO batch1 (" + columns +
         ") SELECT COALESCE(NULLIF(?,''),'M' || CASE WHEN LENGTH(next_code.n) < 4 THEN "
         "SUBSTR('000',1,4-LENGTH(next_code.n)) ELSE '' END || next_code.n)" +
         markers + " FROM (" + next_code_query +
         ") next_code WHERE NOT EXISTS (SELECT 1 FROM batch1 WHERE fname=? AND "
         "mname=? AND lname=?)";
}();

// The member's code and links to the new record and to the desk, placed
// under the confirmation's heading.
std::string code_and_links(const member_record &m) {
  std::string html;
  if (!m.code.empty()) {
    html += "<p>MEMBER CODE: ";
    append_escaped(&html, m.code);
    html += "</p>";
  }
  html += "<a href=\"";
  append_escaped(&html, edit_link(m));
  return html + "\">SEE OR CORRECT THIS RECORD</a><br><a href=\"/browse/browse\">MEMBERS' "
                "DESK</a><br>";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int insert(char *request,
                                                             int sock) {
  // 1 to 3. Prepare the host's own text and read the fourteen values, as
  // the update does. An incomplete form, or text that is not UTF-8, never
  // reaches the store.
  member_record m;
  member_form form = read_member_request(request, &m);
  if (form == member_form::incomplete) return send_page(sock, incomplete_page(insert_pages));
  if (form == member_form::unreadable) return send_page(sock, unreadable_page(insert_pages));

  // 4. Open the store; upper-case the names, the address and the city.
  store_conn conn = store_open();
  upper_case_member(&m);

  // 5. One row, unless a member with the three names is there: the check
  // and the insertion are one statement in one serializable transaction.
  std::vector<std::string> values = member_values(m);
  values.insert(values.end(), {m.fname, m.mname, m.lname});
  long inserted = history_execute(conn, "insert", kInsertWithCode, values);
  bool failed = store_failed(conn);
  if (failed) log_store_failure("insert", conn);
  // The code it was given, read back by the names, which are now its own.
  // The member is stored whatever this read does; a failed one leaves the
  // code off the page and says so in the log.
  std::vector<member_record> rows;
  if (!failed && inserted > 0 && m.code.empty()) {
    if (fetch_named(conn, m, &rows) && !rows.empty()) {
      m.code = rows.front().code;
    } else if (store_failed(conn)) {
      log_store_failure("insert", conn);
    }
  }
  store_close(conn);

  // 6. The page for what happened.
  if (failed) return send_page(sock, unreachable_page(insert_pages), reply_status::unavailable);
  if (inserted == 0) return send_page(sock, present_page(m));
  return send_page(sock, confirmation_page(insert_pages, m, code_and_links(m)));
}
