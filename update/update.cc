// update: rewrites every row of batch1 that has the member's first, middle
// and last name with the fourteen values of the update form.

#include <string>

#include "kit/history.h"
#include "kit/member_pages.h"
#include "kit/request.h"
#include "kit/store.h"

namespace {

const char kNotPresentPage[] =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
    "YOUR DATA IS NOT PRESENT IN OUR DATABASE.<br>PLEASE GO TO OUR INSERT PAGE "
    "<u><A HREF=\"/insert.html\" >CLICK HERE </a></u>TO INSERT <p></font>"
    "</body>";

}  // namespace

extern "C" __attribute__((visibility("default"))) int update(char *request,
                                                             int sock) {
  // 1 to 4. Prepare the host's own text (it keeps the prepared text) and
  // read the fourteen values with their tests and defaults. An incomplete
  // form, or text that is not UTF-8, never reaches the store.
  member_record m;
  member_form form = read_member_request(request, &m);
  if (form == member_form::incomplete) return send_page(sock, incomplete_page(update_pages));
  if (form == member_form::unreadable) return send_page(sock, unreadable_page(update_pages));

  // 5. Open the store; upper-case the names, the address and the city.
  store_conn conn = store_open();
  upper_case_member(&m);

  std::vector<std::string> values = member_values(m);
  values.insert(values.end(), {m.fname, m.mname, m.lname});
  std::string page;
  reply_status status = reply_status::ok;

  // 6 to 8 on PostgreSQL: the rewrite is the question. One statement, its
  // own transaction, locks every row with the names, rewrites it and keeps
  // its history; none changed means no member has them.
  if (!store_on_sqlite()) {
    long changed = history_execute_alone(conn, "update", update_member, values);
    if (changed < 0) {
      page = unreachable_page(update_pages);
      status = reply_status::unavailable;
      log_store_failure("update", conn);
    } else {
      page = changed == 0 ? std::string(kNotPresentPage) : confirmation_page(update_pages, m);
    }
    store_close(conn);
    return send_page(sock, page, status);
  }

  // 6. Is there a member with these three names? Only a row or the end of
  // the rows is an answer; anything else means nobody could look.
  member_record unread;
  store_statement *exists = store_execute(
      conn, select_members + member_key, {m.fname, m.mname, m.lname});
  bind_record(exists, &unread);
  bool found = fetch_record(exists);
  if (store_failed(conn)) {
    page = unreachable_page(update_pages);
    status = reply_status::unavailable;
  } else if (!found) {
    // 7. No member has these names.
    page = kNotPresentPage;
  } else {
    // 8. Rewrite every such row, the open read cursor closed first, with
    // its history in the same transaction. None rewritten: the member
    // went since the question (another keeper's delete or rename).
    close_result(exists);
    long changed = history_execute(conn, "update", update_member, values);
    if (changed < 0) {
      page = unreachable_page(update_pages);
      status = reply_status::unavailable;
    } else {
      page = changed == 0 ? std::string(kNotPresentPage) : confirmation_page(update_pages, m);
    }
  }
  if (status == reply_status::unavailable) log_store_failure("update", conn);

  // 9 to 11. Release the store, reply, and return the close of the socket.
  store_close(conn);
  return send_page(sock, page, status);
}
