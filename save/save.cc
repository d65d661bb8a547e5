// save: rewrites the member that the edit page showed with the values of
// its form: the update's required values, defaults and upper-casing, the
// names included, so that a name can be corrected. Nothing is written when
// the stored rows are no longer the ones the page showed (each record as
// many times as shown), nor when the new names are another member's; the
// check and the change are one statement in one serializable transaction.
// When someone changed the record meanwhile, the form comes back with the
// keeper's values merged over the record as it now is.
//
//   POST /save/save   (the edit form: the fourteen columns, was<k>_<column>)

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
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

// Writes `typed` into every row with the names of `shown`, only while those
// rows are `shown` and, for a rename, while nobody has the new names.
// Returns the rows written, or -1 when the store failed.
long write_typed(store_conn &conn, const member_record &typed,
                 const std::vector<member_record> &shown) {
  std::vector<std::string> values = member_values(typed);
  std::string text = kUpdate + shown_condition(shown, &values);
  if (!same_names(typed, shown.front())) {
    text += " AND NOT EXISTS (SELECT 1 FROM batch1 WHERE" + names_condition(typed, &values) + ")";
  }
  return history_execute(conn, "save", text, values);
}

// The page of a save that wrote `typed` into `written` rows: the values
// written, which the rows now hold.
std::string saved_page(const member_record &before, const member_record &typed, long written) {
  std::string body = "<p class=\"done\" role=\"status\">";
  if (written > 1) {
    body += "All " + std::to_string(written) + " records with these names now hold these values";
  } else {
    body += "The record is saved with these values";
  }
  if (!same_names(typed, before)) {
    body += "; ";
    append_escaped(&body, member_names(before));
    body += " is now called ";
    append_escaped(&body, member_names(typed));
  }
  body += ".</p>\n";
  append_records(&body, {typed}, "Saved");
  body += "<p><a href=\"";
  append_escaped(&body, edit_link(typed));
  body += "\">Edit it again</a></p>\n<p><a href=\"/browse/browse\">Back to the desk</a></p>\n";
  return desk_page("Saved: " + member_names(typed), body);
}

std::string taken_page(const member_record &typed, const std::vector<member_record> &shown) {
  std::string body = "<p class=\"refused\" role=\"alert\">Another member is already called ";
  append_escaped(&body, member_names(typed));
  body += ". Nothing was written: a member's three names are one member's alone.</p>\n"
          "<p><a href=\"";
  append_escaped(&body, edit_link(typed));
  body += "\">See that member</a></p>\n<p>Change the names below, or leave them as they "
          "were:</p>\n";
  append_edit_form(&body, typed, shown);
  return desk_page("That name is taken", body);
}

// The merge of `typed` over the one record stored now (`now`, maybe in
// several copies), field by field, and the form that offers it.
void append_merged(std::string *body, const member_record &shown, const member_record &typed,
                   const std::vector<member_record> &now) {
  member_merge merge = merge_typed(shown, typed, now.front());
  int both = 0;
  for (bool b : merge.both_changed) both += b ? 1 : 0;
  *body += "<p>Below, field by field: what you typed, what your form showed and what is "
           "stored now. The form keeps what you typed wherever the other change left a field "
           "as your form showed it.";
  if (both > 0) {
    *body += " <strong>" + std::to_string(both) +
             (both == 1 ? " field was" : " fields were") +
             " changed both by you and meanwhile</strong>: choose in the form which value to "
             "keep.";
  }
  *body += " Saving checks again that the record is still as it now is.</p>\n";
  append_merge_table(body, shown, typed, now.front(), merge);
  *body += "<h2>Your values over the record as it now is</h2>\n";
  if (now.size() > 1) {
    *body += "<p class=\"note\">" + std::to_string(now.size()) +
             " records carry these names; saving writes into all of them.</p>\n";
  }
  append_merge_form(body, merge, typed, now);
}

// The page of a save refused because the rows with the shown names are no
// longer the ones shown: they are `now`.
std::string meanwhile_page(const std::vector<member_record> &shown, const member_record &typed,
                           const std::vector<member_record> &now) {
  std::string body =
      "<p class=\"refused\" role=\"alert\">Someone changed this member's record after you "
      "opened it (changed meanwhile). Nothing was written.</p>\n";
  if (one_record(now) && now.size() <= static_cast<size_t>(kMostShown)) {
    append_merged(&body, shown.front(), typed, now);
    return desk_page("Changed meanwhile", body);
  }
  // No one record to merge with: the keeper's values beside the rows.
  append_records(&body, {typed}, "Your values, not saved");
  if (now.empty()) {
    append_no_such_member(&body, shown.front());
  } else if (now.size() > static_cast<size_t>(kMostShown)) {
    body += "<p>" + std::to_string(now.size()) +
            " records carry these names now: more than the desk edits as one.</p>\n";
    append_records(&body, now, "The records as they now are");
  } else {
    body += "<h2>The records as they now are</h2>\n";
    append_edit_section(&body, now);
  }
  return desk_page("Changed meanwhile", body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int save(char *request, int sock) {
  // 1. The form and the rows its page showed.
  desk_form form;
  std::vector<member_record> shown;
  if (!read_shown_request(request, &form, &shown)) {
    return send_desk_page(sock, unshown_form_page(), "400 Bad Request");
  }

  // 2. The typed values, with the update's rules.
  member_record typed;
  if (!read_member_fields(form, &typed)) {
    std::string body =
        "<p>The first name, the last name, the address and the city are required. Nothing "
        "was saved.</p>\n";
    append_edit_form(&body, typed, shown);
    return send_desk_page(sock, desk_page("The form is incomplete", body));
  }
  upper_case_member(&typed);

  // 3. The check and the change, in one statement.
  store_conn conn = store_open();
  long written = write_typed(conn, typed, shown);
  if (store_failed(conn)) return send_store_failure(sock, conn, "save");
  if (written > 0) {
    store_close(conn);
    return send_desk_page(sock, saved_page(shown.front(), typed, written));
  }

  // 4. Nothing written: look again to say why.
  std::vector<member_record> now;
  if (!fetch_named(conn, shown.front(), &now)) return send_store_failure(sock, conn, "save");
  std::vector<member_record> holders;
  bool unchanged = same_rows(now, shown);
  if (unchanged && !same_names(typed, shown.front()) && !fetch_named(conn, typed, &holders)) {
    return send_store_failure(sock, conn, "save");
  }
  store_close(conn);
  if (unchanged && !holders.empty()) {
    return send_desk_page(sock, taken_page(typed, shown), "409 Conflict");
  }
  return send_desk_page(sock, meanwhile_page(shown, typed, now), "409 Conflict");
}
