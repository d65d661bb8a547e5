// Reading a desk page's forms as a browser would send them, for the tests
// that post a page's own form back. Plain functions over text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

using form_pairs = std::vector<std::pair<std::string, std::string>>;

// `text` with the five entities the pages write turned back into characters.
std::string unescape(std::string text);

// The unescaped value of attribute `name` in `tag`, empty when absent.
std::string attribute(const std::string &tag, const std::string &name);

// The fields of the first form of `page` that posts to `action`, as a
// browser would send them (name, value), in page order: each input, and
// each list with its selected choice (else its first). Empty when there is
// no such form.
form_pairs form_fields(const std::string &page, const std::string &action);

// The fields as a form body, each value URL-encoded.
std::string encode(const form_pairs &fields);

// Sets every field called `name` to `value`.
void set_field(form_pairs *fields, const std::string &name, const std::string &value);

// "200", "409"...: the status of `r`.
std::string status_code(const reply &r);
