// history_member: a member's history, newest first, across renames: every
// entry kept under the member's names and under the names it had before,
// each with who, when and the fields that changed, and the undo of its
// change set.
//
//   GET /history/member?fname=&mname=&lname=

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/history.h"
#include "kit/history_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

extern "C" __attribute__((visibility("default"))) int member(char *request, int sock) {
  // 1. The member's names.
  desk_form form = read_desk_form(request);
  if (!readable_form(form) || form.find("fname") == nullptr || form.find("lname") == nullptr) {
    return send_desk_page(
        sock,
        desk_page("Which member?",
                  "<p>A member's history is opened from the member's edit page, by the "
                  "first, middle and last name.</p>\n<p><a href=\"/browse/browse\">Find the "
                  "member</a> or see the <a href=\"/history/recent\">recent changes</a>.</p>\n"),
        "400 Bad Request");
  }
  member_record names;
  names.fname = form.value("fname");
  names.mname = form.value("mname");
  names.lname = form.value("lname");

  // 2. What was kept of it.
  store_conn conn = store_open();
  std::vector<history_entry> entries;
  bool more = false;
  if (!fetch_member_history(conn, names, &entries, &more)) {
    return send_store_failure(sock, conn, "history_member");
  }
  store_close(conn);

  // 3. The page, newest first.
  std::string body = "<p>";
  if (entries.empty()) {
    body += "No change of ";
    append_escaped(&body, member_names(names));
    body += " is on record.";
  } else {
    body += std::to_string(entries.size()) + (entries.size() == 1 ? " change" : " changes") +
            (more ? " (the latest)" : "") +
            ", newest first, with what was recorded under earlier names. Times are UTC.";
  }
  body += "</p>\n<p><a href=\"";
  append_escaped(&body, edit_link(names));
  body += "\">Edit ";
  append_escaped(&body, member_names(names));
  body += "</a> <a href=\"/history/recent\">Recent changes</a></p>\n";
  for (const history_entry &e : entries) append_entry(&body, e, true);
  return send_desk_page(sock, desk_page("History of " + member_names(names), body));
}
