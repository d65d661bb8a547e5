// The pages of the site as a visitor receives them, written out from their
// fixed texts, for byte-for-byte comparison.
#pragma once

#include <string>

#include "kit/desk_page.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace pages {

// The values go in as they are, so a caller whose member holds markup characters passes them
// already escaped. The blanks after the labels differ (one after ADDRESS, none after CITY, two
// before PIN) and must stay so, since the tests compare whole replies byte for byte. The member's
// code is not among these lines.
inline std::string common_lines(const member_record &m) {
  return "<b>BATCH YEAR:</b>" + m.byear + " <b>BATCH MONTH:</b>" + m.bmonth +
         " <b>BATCH TIME:</b>" + m.btime + "\n<br>" +
         "<b>ADDRESS:</b> " + m.address + "\n<br>" +
         "<b>CITY:</b>" + m.city + "  <b>PIN:</b>" + m.pin + "\n<br>" +
         "<b>PHONE(R):</b> " + m.phoner + " <b>PHONE(O):</b> " + m.phoneo +
         "\n<br>" + "<b>E-MAIL ADDRESS:</b> " + m.email + "\n<br>" +
         "<b>PROJECT DONE IN:</b> " + m.project + "\n<br>";
}

// Ends each numbered block, so a listing is the opening, its blocks one after another and a
// footer, with nothing added in between.
inline const std::string separator = " ************************************<p>";

// A row of the field search. It starts with a blank, so the first row reads " 1.<center>", and has
// no line feed after the name.
inline std::string field_block(int n, const member_record &m) {
  return " " + std::to_string(n) +
         ".<center><font color=\"#804040\" size=\"3\" ><u><b> NAME  :" +
         m.fname + " " + m.mname + " " + m.lname +
         "</b></u></font></center><br>" + common_lines(m) + separator;
}

// A row of the batch search, which differs from field_block in small ways that a byte comparison
// sees: no blank before the number, the font outside the centring, and a line feed after the last
// name.
inline std::string batch_block(int n, const member_record &m) {
  return std::to_string(n) +
         ".<font color=\"#804040\" size=\"3\" ><center><b><u> NAME  :" +
         m.fname + " " + m.mname + " " + m.lname +
         "\n</center></font></b></u><br>" + common_lines(m) + separator;
}

// The member as both confirmations show it: no number, no colour and no separator, but the line
// feed after the name as in batch_block.
inline std::string update_block(const member_record &m) {
  return "<center><b><u> NAME  :" + m.fname + " " + m.mname + " " + m.lname +
         "\n</center></b></u><br>" + common_lines(m);
}

// Starts the listings of both searches; the no-data and failure pages are whole pages without it.
inline const std::string opening = "<html><body bgcolor=\"#FFFF80\">";

inline const std::string field_footer =
    "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br><a "
    "href=\"/search.html\">BACK TO SEARCH</a><br><a "
    "href=\"/batsrch.html\">CLICK HERE FOR BATCHWISE INFO</a></font></b><p></"
    "html></body>";

inline const std::string field_no_data =
    "<h2><body bgcolor=\"#008080\">NO DATA FOUND</h2><p><a "
    "href=\"/search.html\"><b>CLICK HERE</b> </a>to try again</body>";

inline const std::string field_failure =
    "<h2><body bgcolor=\"#008080\">THE MEMBER DATABASE CANNOT BE "
    "REACHED</h2><p><a href=\"/search.html\"><b>CLICK HERE</b> </a>to try "
    "again later</body>";

// Differs from field_footer in the text of the last link and in the order of the two closing tags,
// so one cannot stand in for the other.
inline const std::string batch_footer =
    "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br><a "
    "href=\"/search.html\">BACK TO SEARCH</a><br><a "
    "href=\"/batsrch.html\">BACK TO BATCHWISE INFO</a></font></b><p></body></"
    "html>";

// Leads back to the batch search form, where field_no_data leads to the field search form. Its
// length of 114 bytes is written out in tests/lookup2_test.cc, so a change of wording has to be
// made there too.
inline const std::string batch_no_data =
    "<h2><body bgcolor=\"#008080\">NO DATA FOUND</h2><p><a "
    "href=\"/batsrch.html\"><b>CLICK HERE</b> </a>to try again</body>";

// Sent with status 503, so the tests pair it with http(page, false); the no-data page goes out
// with 200.
inline const std::string batch_failure =
    "<h2><body bgcolor=\"#008080\">THE MEMBER DATABASE CANNOT BE "
    "REACHED</h2><p><a href=\"/batsrch.html\"><b>CLICK HERE</b> </a>to try "
    "again later</body>";

// The ampersand in "ADD &/OR CITY" is part of the fixed text and stays unescaped.
inline const std::string update_incomplete =
    "<html><p><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\">YOUR "
    "FORM IS INCOMPLETE.<br>CHECK FIRST NAME,LAST NAME,ADD &/OR CITY.<br><a "
    "href=\"/update.html\">try again?</a></font></body>";

inline const std::string update_not_present =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>YOUR "
    "DATA IS NOT PRESENT IN OUR DATABASE.<br>PLEASE GO TO OUR INSERT PAGE "
    "<u><A HREF=\"/insert.html\" >CLICK HERE </a></u>TO INSERT "
    "<p></font></body>";

inline const std::string update_failure =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>YOUR "
    "DATA COULD NOT BE UPDATED: THE MEMBER DATABASE CANNOT BE "
    "REACHED.<br><a href=\"/update.html\">try again?</a></font></body>";

inline const std::string update_unreadable =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>YOUR "
    "FORM HOLDS TEXT THAT COULD NOT BE READ.<br>PLEASE TYPE IT AGAIN.<br><a "
    "href=\"/update.html\">try again?</a></font></body>";

// Takes the values as the page shows them: a project typed as IT'S is passed as IT&#39;S. The two
// blanks in "DATA  ENTERED" belong to the text.
inline std::string update_confirmation(const member_record &shown) {
  return "<html><body bgcolor=\"#FFFF80\">DATA  ENTERED:" +
         update_block(shown) +
         "<h5>YOUR DATA IS UPDATED IN OUR DATABASE</h5><a "
         "href=\"/insert.html\">INSERT MORE</a><p><font size=\"2\"><b><a "
         "href=\"/index.html\">BACK TO HOME</a><br><a "
         "href=\"/search.html\">SEARCH</a><br><a "
         "href=\"/batsrch.html\">CLICK HERE FOR BATCHWISE "
         "INFO</a></font></b><p></body>";
}

// The insert's confirmation of `shown` (the stored values, escaped), its
// code (typed or given) and the links to its edit page and to the desk.
inline std::string insert_confirmation(const member_record &shown) {
  std::string link;
  // The link goes between the quotes of an href, so it is escaped as a whole after it has been
  // built.
  append_escaped(&link, edit_link(shown));
  return "<html><body bgcolor=\"#FFFF80\">DATA  ENTERED:" + update_block(shown) +
         "<h5>YOUR DATA IS INSERTED IN OUR DATABASE</h5>" +
         (shown.code.empty() ? "" : "<p>MEMBER CODE: " + shown.code + "</p>") +
         "<a href=\"" + link + "\">SEE OR CORRECT THIS RECORD</a><br><a "
         "href=\"/browse/browse\">MEMBERS' DESK</a><br><a href=\"/insert.html\">INSERT "
         "MORE</a><p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br><a "
         "href=\"/search.html\">SEARCH</a><br><a href=\"/batsrch.html\">CLICK HERE FOR "
         "BATCHWISE INFO</a></font></b><p></body>";
}

inline const std::string insert_failure =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>YOUR DATA COULD NOT "
    "BE INSERTED: THE MEMBER DATABASE CANNOT BE REACHED.<br><a href=\"/insert.html\">try "
    "again?</a></font></body>";

// The reply as it goes out on the socket.
inline std::string http(const std::string &page, bool ok = true) {
  // The length counts the bytes of the page, not its characters, and follows the colon without a
  // blank: the batch search's no-data page gives "Content-length:114". Pages read through the host
  // are compared with relayed() around this text.
  return std::string(ok ? "HTTP/1.0 200 OK\r\n"
                        : "HTTP/1.0 503 Service Unavailable\r\n") +
         "Content-Type: text/html; charset=utf-8\r\n" +
         "Content-length:" + std::to_string(page.size()) + "\r\n\r\n" + page;
}

}  // namespace pages
