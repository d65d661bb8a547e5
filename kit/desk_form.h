// Reading the desk's requests: fields by name, the member form, and the
// records a page carried to its next step. Plain functions over one call's
// values; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit/member.h"

// The pairs of a desk request, in the order they came. The desk's pages are
// its own, so fields are read by name: any order, unknown ones ignored.
struct desk_form {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field called `name`, or null.
  const std::string *find(const char *name) const;
  // The same, empty when there is none.
  std::string value(const char *name) const;
};

// Copies and prepares the host's request text with strip and splits it
// into pairs; a value's "%26" and "%25" become "&" and "%" as read_field
// reads them. Null counts as empty.
desk_form read_desk_form(const char *request);

// True when every value of `form` is UTF-8 (see readable_text).
bool readable_form(const desk_form &form);

// The most rows with the same three names that the desk edits as one.
constexpr int kMostShown = 50;

// Reads the rows a page carried (see append_shown_fields), at most
// kMostShown; empty when none came.
std::vector<member_record> read_shown_fields(const desk_form &form);

// Reads the fourteen values of a member form by their column names, with
// the update's defaults; false when a required one is empty.
bool read_member_fields(const desk_form &form, member_record *record);
