// The pages that the update and the insert answer their forms with, as the
// site has always sent them: the same words but for the form that a page
// links back to and what was done. Built per call; safe from any thread.
#pragma once

#include <string>

#include "kit/member.h"

// Which of the two forms a page answers.
struct member_form_pages {
  const char *form;  // the form's page, "/update.html"
  const char *done;  // what the form does, in capitals: "UPDATED"
};

constexpr member_form_pages update_pages = {"/update.html", "UPDATED"};
constexpr member_form_pages insert_pages = {"/insert.html", "INSERTED"};

// A required value was empty: "YOUR FORM IS INCOMPLETE." and a link back.
std::string incomplete_page(const member_form_pages &pages);

// A value was not UTF-8: "YOUR FORM HOLDS TEXT THAT COULD NOT BE READ."
std::string unreadable_page(const member_form_pages &pages);

// The store failed: nothing was done; sent with 503.
std::string unreachable_page(const member_form_pages &pages);

// What was stored: "DATA  ENTERED:", `m`'s record block and the links on.
std::string confirmation_page(const member_form_pages &pages, const member_record &m);
