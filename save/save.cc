// save: rewrites the member that the edit page showed with the values of
// its form: the update's required values, defaults and upper-casing, the
// names included, so that a name can be corrected. Nothing is written when
// the stored record is no longer what the page showed, nor when the new
// names are another member's; the check and the change are one statement
// in one serializable transaction.
//
//   POST /save/save   (the edit form: the fourteen columns, was<k>_<column>)

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

const std::string kUpdate = [] {
  std::string text = "UPDATE batch1 SET ";
  for (int n = 0; n < kMemberColumns; ++n) {
    text += std::string(n ? "," : "") + member_columns[n] + "=?";
  }
  return text;
}();

void append_typed(std::string *body, const member_record &typed) {
  *body += "<div class=\"scroll\" role=\"region\" aria-label=\"Your values\" tabindex=\"0\">\n";
  append_member_table(body, {typed}, "Your values, not saved", false);
  *body += "</div>\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int save(char *request, int sock) {
  desk_form form = read_desk_form(request);
  std::vector<member_record> shown = read_shown_fields(form);
  if (!readable_form(form) || !one_member(shown)) {
    return send_desk_page(
        sock,
        desk_page("The desk cannot read that form",
                  "<p>A save comes from a member's edit page, which says what it showed. "
                  "Nothing was saved.</p>\n<p><a href=\"/browse/browse\">Find the member</a></p>\n"),
        "400 Bad Request");
  }

  member_record typed;
  if (!read_member_fields(form, &typed)) {
    std::string body =
        "<p>The first name, the last name, the address and the city are required. Nothing "
        "was saved.</p>\n";
    append_edit_form(&body, typed, shown);
    return send_desk_page(sock, desk_page("The form is incomplete", body));
  }
  upper_case_member(&typed);
  bool rename = !same_names(typed, shown.front());

  // One statement: every row with the shown names, only while they are
  // the rows shown and, for a rename, while nobody has the new names.
  std::vector<std::string> values = member_values(typed);
  std::string text = kUpdate + shown_condition(shown, &values);
  if (rename) {
    text += " AND NOT EXISTS (SELECT 1 FROM batch1 WHERE" + names_condition(typed, &values) + ")";
  }
  store_conn conn = store_open();
  long changed = store_execute_serializable(conn, text, values);
  if (store_failed(conn)) return send_store_failure(sock, conn, "save");

  std::string body;
  if (changed > 0) {
    store_close(conn);
    body = "<p class=\"done\" role=\"status\">";
    if (changed > 1) {
      body += "All " + std::to_string(changed) + " records with these names now hold these values";
    } else {
      body += "The record is saved with these values";
    }
    if (rename) {
      body += "; ";
      append_escaped(&body, member_names(shown.front()));
      body += " is now called ";
      append_escaped(&body, member_names(typed));
    }
    body += ".</p>\n<div class=\"scroll\" role=\"region\" aria-label=\"Saved values\" "
            "tabindex=\"0\">\n";
    append_member_table(&body, {typed}, "Saved", false);
    body += "</div>\n<p><a href=\"";
    append_escaped(&body, edit_link(typed));
    body += "\">Edit it again</a></p>\n<p><a href=\"/browse/browse\">Back to the desk</a></p>\n";
    return send_desk_page(sock, desk_page("Saved: " + member_names(typed), body));
  }

  // Nothing written: look again to say why.
  std::vector<member_record> now;
  if (!fetch_named(conn, shown.front(), &now)) return send_store_failure(sock, conn, "save");
  std::vector<member_record> holders;
  if (same_rows(now, shown) && rename && !fetch_named(conn, typed, &holders)) {
    return send_store_failure(sock, conn, "save");
  }
  store_close(conn);

  if (same_rows(now, shown) && !holders.empty()) {
    body = "<p class=\"refused\" role=\"alert\">Another member is already called ";
    append_escaped(&body, member_names(typed));
    body += ". Nothing was written: a member's three names are one member's alone.</p>\n"
            "<p><a href=\"";
    append_escaped(&body, edit_link(typed));
    body += "\">See that member</a></p>\n<p>Change the names below, or leave them as they "
            "were:</p>\n";
    append_edit_form(&body, typed, shown);
    return send_desk_page(sock, desk_page("That name is taken", body), "409 Conflict");
  }

  body = "<p class=\"refused\" role=\"alert\">Someone changed this member's record after you "
         "opened it (changed meanwhile). Nothing was written.</p>\n";
  append_typed(&body, typed);
  if (now.empty()) {
    body += "<p>No member is called ";
    append_escaped(&body, member_names(shown.front()));
    body += " now: the record was deleted or renamed.</p>\n"
            "<p><a href=\"/browse/browse\">Find the member</a></p>\n";
  } else if (now.size() > static_cast<size_t>(kMostShown)) {
    body += "<p>" + std::to_string(now.size()) + " records carry these names now.</p>\n";
  } else {
    body += "<h2>The record as it now is</h2>\n";
    append_edit_section(&body, now);
  }
  return send_desk_page(sock, desk_page("Changed meanwhile", body), "409 Conflict");
}
