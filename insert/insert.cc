// insert: adds a member to batch1 from the fourteen values of the insert
// form (the update form's fields), unless a member with the same first,
// middle and last name is already there.

#include <string>
#include <vector>

#include "kit/desk_page.h"
#include "kit/history.h"
#include "kit/member_pages.h"
#include "kit/request.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// Links to the update form and to the member's edit page on the desk.
std::string present_page(const member_record &m) {
  std::string page =
      "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
      "THIS MEMBER IS ALREADY IN OUR DATABASE.<br>TO CHANGE THE RECORD GO TO OUR "
      "UPDATE PAGE <u><A HREF=\"/update.html\" >CLICK HERE </a></u><br>OR EDIT THIS "
      "MEMBER'S RECORD <u><A HREF=\"";
  append_escaped(&page, edit_link(m));
  return page + "\" >CLICK HERE </a></u><p></font></body>";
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
  long inserted = history_execute(conn, "insert", insert_member, values);
  bool failed = store_failed(conn);
  if (failed) log_store_failure("insert", conn);
  store_close(conn);

  // 6. The page for what happened.
  if (failed) return send_page(sock, unreachable_page(insert_pages), reply_status::unavailable);
  if (inserted == 0) return send_page(sock, present_page(m));
  return send_page(sock, confirmation_page(insert_pages, m));
}
