// delete: removes a member, in two steps. From the edit page's "Delete"
// button it shows a confirmation page naming the member as it is stored
// now, with a button "Delete"; that button sends what the page showed and
// "confirm=yes", and the member is removed only while the stored rows are
// still those (each record as many times as shown), in one serializable
// transaction.
//
//   POST /delete/erase   (was<k>_<column> for each record shown[, confirm=yes])

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// The confirmation page for `rows`, as they are stored now.
std::string confirmation(const std::vector<member_record> &rows, const std::string &before) {
  const member_record &m = rows.front();
  std::string body = before + "<p>Delete ";
  append_escaped(&body, member_names(m));
  if (rows.size() > 1) {
    body += ", all " + std::to_string(rows.size()) + " records with these names";
  } else if (!m.city.empty()) {
    body += " of ";
    append_escaped(&body, m.city);
  }
  body += "? This cannot be undone.</p>\n";
  append_records(&body, rows, rows.size() > 1 ? "The records to delete" : "The record to delete");
  body += "<form method=\"post\" action=\"/delete/erase\">\n"
          "<input type=\"hidden\" name=\"confirm\" value=\"yes\">\n";
  append_shown_fields(&body, rows);
  body += "<button type=\"submit\" class=\"delete\">Delete</button>\n</form>\n<p><a href=\"";
  append_escaped(&body, edit_link(m));
  body += "\">Keep the member and go back</a></p>\n";
  return desk_page("Delete " + member_names(m) + "?", body);
}

// The page for more rows with one set of names than the desk deletes as
// one: the first of them listed, and no button.
std::string too_many_page(const std::vector<member_record> &rows, const std::string &before) {
  std::string body = before + "<p>" + std::to_string(rows.size()) +
                     " records carry these names: more than the desk deletes as one. Nothing "
                     "was removed.</p>\n";
  append_records(&body, rows, "The records with these names");
  return desk_page("Too many records with one name", body);
}

// The page for the rows stored now, `now`, with `before` at its top.
std::string page_for(const member_record &key, const std::vector<member_record> &now,
                     const std::string &before) {
  if (now.empty()) {
    std::string body = before;
    append_no_such_member(&body, key);
    return desk_page("No such member", body);
  }
  if (now.size() > static_cast<size_t>(kMostShown)) return too_many_page(now, before);
  return confirmation(now, before);
}

std::string removed_page(const member_record &key, const std::vector<member_record> &shown,
                         long removed) {
  std::string body = "<p class=\"done\" role=\"status\">Removed ";
  body += removed > 1 ? std::to_string(removed) + " records of " : std::string();
  append_escaped(&body, member_names(key));
  body += ". These values are no longer on record:</p>\n";
  append_records(&body, shown, "Removed");
  body += "<p><a href=\"/browse/browse\">Back to the desk</a></p>\n";
  return desk_page("Deleted: " + member_names(key), body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int erase(char *request, int sock) {
  // 1. The form and the rows its page showed.
  desk_form form;
  std::vector<member_record> shown;
  if (!read_shown_request(request, &form, &shown)) {
    return send_desk_page(sock, unshown_form_page(), "400 Bad Request");
  }
  const member_record &key = shown.front();
  store_conn conn = store_open();
  std::vector<member_record> now;

  // 2. The first step only reads: the page names what is stored now.
  if (form.value("confirm") != "yes") {
    if (!fetch_named(conn, key, &now)) return send_store_failure(sock, conn, "delete");
    store_close(conn);
    return send_desk_page(sock, page_for(key, now, ""), now.empty() ? "404 Not Found" : "200 OK");
  }

  // 3. The check and the removal, in one statement.
  std::vector<std::string> values;
  std::string text = "DELETE FROM batch1" + shown_condition(shown, &values);
  long removed = history_execute(conn, "delete", text, values);
  if (store_failed(conn)) return send_store_failure(sock, conn, "delete");
  if (removed > 0) {
    store_close(conn);
    return send_desk_page(sock, removed_page(key, shown, removed));
  }

  // 4. Nothing removed: the rows are no longer what the page showed.
  if (!fetch_named(conn, key, &now)) return send_store_failure(sock, conn, "delete");
  store_close(conn);
  return send_desk_page(
      sock,
      page_for(key, now,
               "<p class=\"refused\" role=\"alert\">Someone changed this member's record "
               "after the confirmation page showed it (changed meanwhile). Nothing was "
               "removed.</p>\n"),
      "409 Conflict");
}
