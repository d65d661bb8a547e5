// The one place where a member's values become HTML.
#pragma once

#include <string>
#include <string_view>

#include "kit/member.h"

// Which form a record block takes, one per handler.
enum class block_style { field_search_style, batch_search_style, update_style };

// Appends one record block for `record` to `*page`: the name line of
// `style`, the six common lines and, in the two search styles, the
// separator line. `number` is shown in the search styles only. Values are
// HTML-escaped. Written in one pass straight into `*page`, which grows at
// most once for the block; the cost is in proportion to the block alone.
void render_record(std::string *page, const member_record &record,
                   block_style style, int number);

// Appends `value` to `*page` with &, <, >, " and ' written as entities, so
// that it stands as text in an element or a quoted attribute.
void append_escaped(std::string *page, std::string_view value);
