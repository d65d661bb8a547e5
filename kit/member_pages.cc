/*
 * Builds whole HTML answers by joining fixed text with the form's link and verb; the three failure
 * pages end in try_again, while the confirmation page gets its member block from render_record,
 * which escapes the values.
 */
#include "kit/member_pages.h"

#include "kit/record_block.h"

namespace {

// Closes the font and body elements that each caller opened, so it must come last in a page.
std::string try_again(const member_form_pages &pages) {
  return std::string("<a href=\"") + pages.form + "\">try again?</a></font></body>";
}

}  // namespace

std::string incomplete_page(const member_form_pages &pages) {
  return "<html><p><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\">"
         "YOUR FORM IS INCOMPLETE.<br>CHECK FIRST NAME,LAST NAME,ADD &/OR CITY.<br>" +
         try_again(pages);
}

std::string unreadable_page(const member_form_pages &pages) {
  return "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
         "YOUR FORM HOLDS TEXT THAT COULD NOT BE READ.<br>PLEASE TYPE IT AGAIN.<br>" +
         try_again(pages);
}

std::string unreachable_page(const member_form_pages &pages) {
  return std::string("<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
                     "YOUR DATA COULD NOT BE ") +
         pages.done + ": THE MEMBER DATABASE CANNOT BE REACHED.<br>" + try_again(pages);
}

std::string confirmation_page(const member_form_pages &pages, const member_record &m) {
  std::string page = "<html><body bgcolor=\"#FFFF80\">DATA  ENTERED:";
  // The 1 is not shown: update_style has no number.
  render_record(&page, m, block_style::update_style, 1);
  // With update_pages this reads "YOUR DATA IS UPDATED IN OUR DATABASE".
  page += std::string("<h5>YOUR DATA IS ") + pages.done + " IN OUR DATABASE</h5>"
          "<a href=\"/insert.html\">INSERT MORE</a>"
          "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br>"
          "<a href=\"/search.html\">SEARCH</a><br>"
          "<a href=\"/batsrch.html\">CLICK HERE FOR BATCHWISE INFO</a></font></b>"
          "<p></body>";
  return page;
}
