// Reading the desk's requests: fields by name, the member form, and the
// records a page carried to its next step. Plain functions over one call's
// values; safe from any thread.
#pragma once

#include <array>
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

// Reads a request that carries the records its page showed (a save, a
// delete) into `*form` and `*shown`. False when a value is not UTF-8 or
// the shown rows are not one member's (none, or several sets of names).
bool read_shown_request(const char *request, desk_form *form, std::vector<member_record> *shown);

// What a form offers again after someone changed the record meanwhile, by
// three-way merge of the record the form showed (`shown`), what the keeper
// typed (`typed`) and what is stored now (`now`): field by field, the typed
// value where the other change left the field as shown, else the stored
// one. A field that both changed, each differently, is the keeper's to
// choose: `both_changed` marks it and `offered` holds the stored value.
struct member_merge {
  member_record offered;
  std::array<bool, kMemberColumns> both_changed{};
};
member_merge merge_typed(const member_record &shown, const member_record &typed,
                         const member_record &now);

// Reads the fourteen values of a member form by their column names, with
// the update's defaults; false when a required one is empty.
bool read_member_fields(const desk_form &form, member_record *record);
