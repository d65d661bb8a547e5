/*
 * Turns a member's values into HTML by appending to the caller's page, which is never cleared, so
 * blocks can follow one another. Fixed markup is added directly, while each value passes through
 * append_escaped, the name parts by way of append_names.
 */
#include "kit/record_block.h"

void append_escaped(std::string *page, const std::string &value) {
  size_t from = 0;
  // Copies the run before each special character in one piece, then its entity, and goes on after
  // it. For "a<b", `at` is 1: "a" and "&lt;" are added, `from` becomes 2, and the last append adds
  // "b".
  for (size_t at; (at = value.find_first_of("&<>\"'", from)) != std::string::npos;
       from = at + 1) {
    page->append(value, from, at - from);
    switch (value[at]) {
      case '&': *page += "&amp;"; break;
      case '<': *page += "&lt;"; break;
      case '>': *page += "&gt;"; break;
      case '"': *page += "&quot;"; break;
      // Only the apostrophe gets here; a character added to the search set needs its own case.
      default: *page += "&#39;"; break;
    }
  }
  page->append(value, from, std::string::npos);
}

namespace {

// Both spaces are added even when the middle name is empty.
void append_names(std::string *page, const member_record &r) {
  append_escaped(page, r.fname);
  page->push_back(' ');
  append_escaped(page, r.mname);
  page->push_back(' ');
  append_escaped(page, r.lname);
}

}  // namespace

void render_record(std::string *page, const member_record &r,
                   block_style style, int number) {
  // The same string as `page`, so both ways of appending keep their order.
  std::string &p = *page;
  switch (style) {
    case block_style::field_search_style:
      p += " " + std::to_string(number) +
           ".<center><font color=\"#804040\" size=\"3\" ><u><b> NAME  :";
      append_names(page, r);
      p += "</b></u></font></center><br>";
      break;
    case block_style::batch_search_style:
      p += std::to_string(number) +
           ".<font color=\"#804040\" size=\"3\" ><center><b><u> NAME  :";
      append_names(page, r);
      p += "\n</center></font></b></u><br>";
      break;
    case block_style::update_style:
      p += "<center><b><u> NAME  :";
      append_names(page, r);
      p += "\n</center></b></u><br>";
      break;
  }
  p += "<b>BATCH YEAR:</b>";
  append_escaped(page, r.byear);
  p += " <b>BATCH MONTH:</b>";
  append_escaped(page, r.bmonth);
  p += " <b>BATCH TIME:</b>";
  append_escaped(page, r.btime);
  p += "\n<br><b>ADDRESS:</b> ";
  append_escaped(page, r.address);
  p += "\n<br><b>CITY:</b>";
  append_escaped(page, r.city);
  p += "  <b>PIN:</b>";
  append_escaped(page, r.pin);
  p += "\n<br><b>PHONE(R):</b> ";
  append_escaped(page, r.phoner);
  p += " <b>PHONE(O):</b> ";
  append_escaped(page, r.phoneo);
  p += "\n<br><b>E-MAIL ADDRESS:</b> ";
  append_escaped(page, r.email);
  p += "\n<br><b>PROJECT DONE IN:</b> ";
  append_escaped(page, r.project);
  p += "\n<br>";
  if (style != block_style::update_style) {
    p += " ************************************<p>";
  }
}
