/*
 * Builds the HTML of history pages: links to a member's history, undo buttons, and a section for
 * each entry with a table of its fields. Everything is appended to the caller's page string, and
 * stored values pass through append_escaped or url_encode on the way.
 */
#include "kit/history_page.h"

#include "kit/desk_page.h"
#include "kit/record_block.h"

std::string history_link(const member_record &m) {
  return "/history/member?fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
         "&lname=" + url_encode(m.lname);
}

// Undo changes data, so it is a POST form and not a link that could be followed by mere browsing.
// The button takes back the whole set, not a single entry.
void append_undo_button(std::string *page, const history_set &set) {
  *page += "<form method=\"post\" action=\"/history/undo\" class=\"undo\">"
           "<input type=\"hidden\" name=\"set\" value=\"";
  append_escaped(page, set.id);
  *page += "\"><button type=\"submit\">Undo change ";
  append_escaped(page, set.id);
  *page += "</button></form>\n";
}

// Keeps the first 19 characters, the length of "YYYY-MM-DD HH:MM:SS", so fractions of a second are
// cut; a shorter text is kept whole.
std::string shown_time(const std::string &at) { return at.substr(0, 19) + " UTC"; }

namespace {

// An unknown kind reads as "Changed", so the heading is never empty.
const char *entry_label(const std::string &kind) {
  if (kind == "added") return "Added";
  if (kind == "changed") return "Changed";
  if (kind == "renamed") return "Renamed";
  if (kind == "deleted") return "Deleted";
  if (kind == "restored") return "Brought back";
  return "Changed";
}

// `label` goes in unescaped and must be plain text without quotes or markup; only `value` is
// escaped.
void append_cell(std::string *page, const char *label, const std::string &value) {
  *page += "<td data-label=\"";
  *page += label;
  *page += "\">";
  append_escaped(page, value);
  *page += "</td>";
}

}  // namespace

void append_entry(std::string *page, const history_entry &e, bool undo) {
  // The same string as `page`, so the direct appends and the append_escaped calls must stay in
  // reading order.
  std::string &p = *page;
  p += "<section class=\"entry\" aria-labelledby=\"entry";
  append_escaped(page, e.id);
  p += "\">\n<h2 id=\"entry";
  append_escaped(page, e.id);
  p += "\">";
  p += entry_label(e.kind);
  p += ": ";
  append_escaped(page, member_names(e.names()));
  p += "</h2>\n<p>";
  append_escaped(page, shown_time(e.set.at));
  p += ", by ";
  append_escaped(page, e.set.who);
  p += ". Change ";
  append_escaped(page, e.set.id);
  p += ": ";
  append_escaped(page, set_label(e.set));
  p += ".</p>\n";
  bool both = e.has_before && e.has_after;
  p += "<div class=\"scroll\" role=\"region\" aria-label=\"Fields of entry ";
  append_escaped(page, e.id);
  p += "\" tabindex=\"0\">\n<table class=\"members\">\n<caption>";
  p += both ? "What changed" : e.has_after ? "The record added" : "The record removed";
  p += "</caption>\n<thead><tr><th scope=\"col\">Field</th>";
  if (e.has_before) p += "<th scope=\"col\">Before</th>";
  if (e.has_after) p += "<th scope=\"col\">After</th>";
  p += "</tr></thead>\n<tbody>\n";
  for (int n = 0; n < kMemberColumns; ++n) {
    const std::string &was = record_value(e.before, n), &is = record_value(e.after, n);
    // With both sides, only fields that differ get a row; an added or removed record shows all
    // fourteen, empty ones too.
    if (both && was == is) continue;
    p += "<tr>";
    append_cell(page, "Field", column_label(n));
    // The same conditions as in the header row, so cells and headings stay aligned.
    if (e.has_before) append_cell(page, "Before", was);
    if (e.has_after) append_cell(page, "After", is);
    p += "</tr>\n";
  }
  p += "</tbody>\n</table>\n</div>\n";
  if (undo) append_undo_button(page, e.set);
  p += "</section>\n";
}
