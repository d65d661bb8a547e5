/*
 * Turns a request's text into name and value pairs, and those into member records. The pairs from
 * read_desk_form are what the other readers look up: read_shown_fields takes the "was" names,
 * read_member_fields the plain column names. merge_typed works on records alone and touches no
 * form.
 */
#include "kit/desk_form.h"

#include "kit/desk_statements.h"
#include "kit/request.h"

const std::string *desk_form::find(const char *name) const {
  for (const auto &field : fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

std::string desk_form::value(const char *name) const {
  const std::string *found = find(name);
  return found ? *found : std::string();
}

desk_form read_desk_form(const char *request) {
  std::string text = prepared_copy(request);
  desk_form form;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('&', from);
    if (end == std::string::npos) end = text.size();
    size_t equals = text.find('=', from);
    // A pair with no "=" before its "&" is dropped; without the second test, "a&b=1" would lend
    // b's "=" to a.
    if (equals != std::string::npos && equals < end) {
      std::string value;
      read_field(static_cast<int>(from), text.c_str(), &value);
      form.fields.emplace_back(text.substr(from, equals - from), std::move(value));
    }
    from = end + 1;
  }
  return form;
}

bool readable_form(const desk_form &form) {
  for (const auto &field : form.fields) {
    if (!readable_text(field.first) || !readable_text(field.second)) return false;
  }
  return true;
}

std::vector<member_record> read_shown_fields(const desk_form &form) {
  std::vector<member_record> rows;
  for (int k = 1; k <= kMostShown; ++k) {
    std::string prefix = "was" + std::to_string(k) + "_";
    // Numbers must run from 1 without a gap: was1_ and was3_ without was2_ give one row.
    if (form.find((prefix + "fname").c_str()) == nullptr) break;
    member_record m;
    for (int n = 0; n < kMemberColumns; ++n) {
      record_value(m, n) = form.value((prefix + member_columns[n]).c_str());
    }
    rows.push_back(std::move(m));
  }
  return rows;
}

bool read_shown_request(const char *request, desk_form *form, std::vector<member_record> *shown) {
  *form = read_desk_form(request);
  *shown = read_shown_fields(*form);
  return readable_form(*form) && one_member(*shown);
}

member_merge merge_typed(const member_record &shown, const member_record &typed,
                         const member_record &now) {
  member_merge merge;
  for (int n = 0; n < kMemberColumns; ++n) {
    const std::string &base = record_value(shown, n);
    const std::string &mine = record_value(typed, n);
    const std::string &theirs = record_value(now, n);
    // With "Pune" shown and typed and "Goa" stored now, "Goa" is offered and nothing is marked.
    record_value(merge.offered, n) = theirs == base ? mine : theirs;
    merge.both_changed[n] = mine != base && theirs != base && mine != theirs;
  }
  return merge;
}

bool read_member_fields(const desk_form &form, member_record *record) {
  bool complete = true;
  for (const member_column &c : member_table) {
    std::string &value = record->*c.field;
    value = form.value(c.name);
    if (value.empty() && c.required) complete = false;
    // The required test comes first, since the default would hide that the field came empty.
    if (value.empty() && c.when_empty != nullptr) value = c.when_empty;
  }
  return complete;
}

