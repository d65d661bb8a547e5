/*
 * Turns one member's values into a block of HTML appended to a page that the caller owns. The
 * block is built in order: room is reserved, the style picks the name line, then come the common
 * lines and, for searches, a separator. Member values go through the escaping routine, while
 * labels and markup are appended as they stand. No state is kept between calls.
 */
#include "kit/record_block.h"

#include <charconv>

namespace {

// The most bytes one value can take on the page: every byte an "&quot;".
constexpr size_t kMostPerByte = 6;
// The most bytes of a block's own text (its name line, labels and the
// separator) and its number.
constexpr size_t kBlockText = 320;

void append_names(std::string *page, const member_record &r) {
  append_escaped(page, r.fname);
  page->push_back(' ');
  append_escaped(page, r.mname);
  page->push_back(' ');
  append_escaped(page, r.lname);
}

// Sixteen bytes hold any 32-bit int ("-2147483648" takes 11), so to_chars cannot run out of room;
// it writes no terminator, hence the explicit length.
void append_number(std::string *page, int number) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  page->append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

// `run` marks the first byte not yet copied, so plain stretches go over in one append. For "A&B",
// the "&" flushes "A", adds "&amp;" and moves `run` to "B", which the last append writes.
void append_escaped(std::string *page, std::string_view value) {
  const char *run = value.data();
  const char *end = run + value.size();
  for (const char *at = run; at != end; ++at) {
    std::string_view entity;
    switch (*at) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    page->append(run, static_cast<size_t>(at - run));
    page->append(entity);
    run = at + 1;
  }
  page->append(run, static_cast<size_t>(end - run));
}

void render_record(std::string *page, const member_record &r,
                   block_style style, int number) {
  std::string &p = *page;
  // Room for the whole block at once: the page grows (by doubling) at most
  // once for it.
  size_t most = kBlockText;
  // Counts the worst case before escaping: a 10-byte value reserves 60 bytes.
  for (const member_column &c : member_table) most += (r.*c.field).size() * kMostPerByte;
  p.reserve(p.size() + most);
  // There is no default case: a style added to the enum without a case here gets no name line, yet
  // still gets the separator below.
  switch (style) {
    case block_style::field_search_style:
      p += ' ';
      append_number(page, number);
      p += ".<center><font color=\"#804040\" size=\"3\" ><u><b> NAME  :";
      append_names(page, r);
      p += "</b></u></font></center><br>";
      break;
    case block_style::batch_search_style:
      append_number(page, number);
      p += ".<font color=\"#804040\" size=\"3\" ><center><b><u> NAME  :";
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
