// The history's pages: entries with what changed, field by field, and the
// buttons that undo a change set. Pages are built whole in one call's
// memory; safe from any thread.
#pragma once

#include <string>

#include "kit/history.h"

// The link to the history page of the member with `m`'s three names.
std::string history_link(const member_record &m);

// Appends the form whose button asks to undo `set` (its confirmation page
// comes first): a POST of "set" to /history/undo.
void append_undo_button(std::string *page, const history_set &set);

// Appends one entry: what kind, when (UTC), who and which change set, then
// the fields that differ, old and new side by side (every field of an
// added, restored or deleted record); with `undo`, the set's undo button.
void append_entry(std::string *page, const history_entry &e, bool undo);

// "2026-12-25 12:16:48 UTC" from a kept time (its fraction of a second
// dropped).
std::string shown_time(const std::string &at);
