// delete: removes a member, in two steps. From the edit page's "Delete"
// button it shows a confirmation page naming the member as it is stored
// now, with a button "Delete"; that button sends what the page showed and
// "confirm=yes", and the member is removed only while the stored record is
// still that, in one serializable transaction.
//
//   POST /delete/erase   (was<k>_<column> for each record shown[, confirm=yes])

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

void append_rows(std::string *body, const std::vector<member_record> &rows,
                 const std::string &caption) {
  *body += "<div class=\"scroll\" role=\"region\" aria-label=\"";
  append_escaped(body, caption);
  *body += "\" tabindex=\"0\">\n";
  append_member_table(body, rows, caption, false);
  *body += "</div>\n";
}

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
  append_rows(&body, rows, rows.size() > 1 ? "The records to delete" : "The record to delete");
  body += "<form method=\"post\" action=\"/delete/erase\">\n"
          "<input type=\"hidden\" name=\"confirm\" value=\"yes\">\n";
  append_shown_fields(&body, rows);
  body += "<button type=\"submit\" class=\"delete\">Delete</button>\n</form>\n<p><a href=\"";
  append_escaped(&body, edit_link(m));
  body += "\">Keep the member and go back</a></p>\n";
  return desk_page("Delete " + member_names(m) + "?", body);
}

std::string gone_page(const member_record &m) {
  std::string body = "<p>No member is called ";
  append_escaped(&body, member_names(m));
  body += " now: the record was already deleted or renamed. Nothing was removed.</p>\n"
          "<p><a href=\"/browse/browse\">Back to the desk</a></p>\n";
  return desk_page("No such member", body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int erase(char *request, int sock) {
  desk_form form = read_desk_form(request);
  std::vector<member_record> shown = read_shown_fields(form);
  if (!readable_form(form) || !one_member(shown)) {
    return send_desk_page(
        sock,
        desk_page("The desk cannot read that form",
                  "<p>A delete comes from a member's edit page. Nothing was removed.</p>\n"
                  "<p><a href=\"/browse/browse\">Find the member</a></p>\n"),
        "400 Bad Request");
  }
  const member_record &key = shown.front();
  store_conn conn = store_open();
  std::vector<member_record> now;

  if (form.value("confirm") != "yes") {
    // The first step only reads: the page names what is stored now.
    if (!fetch_named(conn, key, &now)) return send_store_failure(sock, conn, "delete");
    store_close(conn);
    if (now.empty()) return send_desk_page(sock, gone_page(key), "404 Not Found");
    if (now.size() > static_cast<size_t>(kMostShown)) {
      return send_desk_page(sock, desk_page("Too many records with one name",
                                            "<p>More records carry these names than the desk "
                                            "deletes as one. Nothing was removed.</p>\n"));
    }
    return send_desk_page(sock, confirmation(now, ""));
  }

  std::vector<std::string> values;
  std::string text = "DELETE FROM batch1" + shown_condition(shown, &values);
  long removed = store_execute_serializable(conn, text, values);
  if (store_failed(conn)) return send_store_failure(sock, conn, "delete");
  if (removed > 0) {
    store_close(conn);
    std::string body = "<p class=\"done\" role=\"status\">Removed ";
    body += removed > 1 ? std::to_string(removed) + " records of " : std::string();
    append_escaped(&body, member_names(key));
    body += ". These values are no longer on record:</p>\n";
    append_rows(&body, shown, "Removed");
    body += "<p><a href=\"/browse/browse\">Back to the desk</a></p>\n";
    return send_desk_page(sock, desk_page("Deleted: " + member_names(key), body));
  }

  // Nothing removed: the record is no longer what the page showed.
  if (!fetch_named(conn, key, &now)) return send_store_failure(sock, conn, "delete");
  store_close(conn);
  if (now.empty()) return send_desk_page(sock, gone_page(key), "409 Conflict");
  return send_desk_page(
      sock,
      confirmation(now, "<p class=\"refused\" role=\"alert\">Someone changed this member's "
                        "record after the confirmation page showed it (changed meanwhile). "
                        "Nothing was removed. Here it is as it now is.</p>\n"),
      "409 Conflict");
}
