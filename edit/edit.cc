// edit: a member's record as a filled-in form, found by its three names as
// stored, with the buttons "Save" and "Delete". The form carries what it
// showed, so that a save or a delete can tell whether someone changed the
// record meanwhile.
//
//   GET /edit/edit?fname=F&mname=M&lname=L

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// The host takes a request body of up to 64 KiB; the edit form must fit.
constexpr size_t kLongestForm = 63 * 1024;

// The bytes `value` takes in a form's request as a browser encodes it:
// letters, digits, "*-._" and the space as one, every other byte as "%XX".
size_t encoded_size(const std::string &value) {
  size_t bytes = 0;
  for (unsigned char c : value) bytes += (isalnum(c) || strchr("*-._ ", c) != nullptr) ? 1 : 3;
  return bytes;
}

// The bytes of the edit form of `rows` in a request: each value goes as the
// input and, once per row, as what was shown ("was<k>_<column>").
size_t form_bytes(const std::vector<member_record> &rows) {
  size_t bytes = 0;
  for (int n = 0; n < kMemberColumns; ++n) {
    bytes += strlen(member_columns[n]) + 2 + encoded_size(record_value(rows.front(), n));
    for (size_t k = 0; k < rows.size(); ++k) {
      bytes += std::to_string(k + 1).size() + strlen(member_columns[n]) + 6 +
               encoded_size(record_value(rows[k], n));
    }
  }
  return bytes;
}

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
  // Values come whole; a form too long for the host to take would be lost
  // at the save, so the page says so instead.
  if (form_bytes(rows) > kLongestForm) {
    body = "<p>The values of this record are longer than one form of the desk can carry "
           "(64 KiB as a browser sends it). Nothing was changed; the update form rewrites "
           "such a record.</p>\n<p><a href=\"/update.html\">The update form</a></p>\n";
    return send_desk_page(sock, desk_page("Too long to edit here", body));
  }
  append_edit_section(&body, rows);
  body += "<p><a href=\"";
  append_escaped(&body, history_link(names));
  body += "\">History of this member</a></p>\n<p><a href=\"/browse/browse\">Back to the "
          "desk</a></p>\n";
  return send_desk_page(sock, desk_page("Edit " + member_names(rows.front()), body));
}
