// edit: a member's record as a filled-in form, found by its three names as
// stored, with the buttons "Save" and "Delete". The form carries what it
// showed, so that a save or a delete can tell whether someone changed the
// record meanwhile.
//
//   GET /edit/edit?fname=F&mname=M&lname=L

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// The store hands over at most 254 bytes of a value, less a UTF-8
// character cut at the end (up to 3 bytes).
constexpr size_t kLongestShown = 254 - 3;

}  // namespace

extern "C" __attribute__((visibility("default"))) int edit(char *request, int sock) {
  desk_form form = read_desk_form(request);
  if (!readable_form(form) || form.find("fname") == nullptr || form.find("lname") == nullptr) {
    return send_desk_page(
        sock,
        desk_page("Which member?",
                  "<p>An edit page is opened from the desk's list of members, by a member's "
                  "first, middle and last name.</p>\n<p><a href=\"/browse/browse\">Find the "
                  "member</a></p>\n"),
        "400 Bad Request");
  }
  member_record names;
  names.fname = form.value("fname");
  names.mname = form.value("mname");
  names.lname = form.value("lname");

  store_conn conn = store_open();
  std::vector<member_record> rows;
  if (!fetch_named(conn, names, &rows)) return send_store_failure(sock, conn, "edit");
  store_close(conn);

  std::string body;
  if (rows.empty()) {
    body = "<p>No member is called ";
    append_escaped(&body, member_names(names));
    body += ". The record may have been deleted or renamed.</p>\n<p><a href=\"";
    append_escaped(&body, history_link(names));
    body += "\">History of this name</a> (a deleted member is brought back from there)</p>\n"
            "<p><a href=\"/browse/browse\">Find the member</a></p>\n";
    return send_desk_page(sock, desk_page("No such member", body), "404 Not Found");
  }
  if (rows.size() > static_cast<size_t>(kMostShown)) {
    body = "<p>" + std::to_string(rows.size()) +
           " records carry these three names: more than the desk edits as one. Nothing "
           "was changed.</p>\n";
    return send_desk_page(sock, desk_page("Too many records with one name", body));
  }
  // A value fetched whole holds at most 254 bytes; one that long may have
  // been cut, and saving the form would store it cut.
  for (const member_record &m : rows) {
    for (int n = 0; n < kMemberColumns; ++n) {
      if (record_value(m, n).size() < kLongestShown) continue;
      body = "<p>A value of this record is longer than the desk can show (";
      body += column_label(n);
      body += "). To keep it whole, the desk neither saves nor deletes this record; the "
              "update form rewrites it.</p>\n<p><a href=\"/update.html\">Update a "
              "member</a></p>\n";
      return send_desk_page(sock, desk_page("Too long to edit here", body));
    }
  }
  append_edit_section(&body, rows);
  body += "<p><a href=\"";
  append_escaped(&body, history_link(names));
  body += "\">History of this member</a></p>\n<p><a href=\"/browse/browse\">Back to the "
          "desk</a></p>\n";
  return send_desk_page(sock, desk_page("Edit " + member_names(rows.front()), body));
}
