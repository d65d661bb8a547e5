/*
 * Reads the fields of a form out of a page's text and turns them back into a request body,
 * searching for the markup as the pages write it rather than parsing HTML. A test takes the pairs
 * from form_fields, may change some with set_field, and posts what encode returns.
 */
#include "tests/page_forms.h"

#include <cstring>

#include "kit/desk_page.h"

std::string unescape(std::string text) {
  // The ampersand comes last: "&amp;lt;" must end as "&lt;", and would become "<" if it were
  // replaced first.
  const std::pair<const char *, const char *> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto &e : entities) {
    for (size_t at; (at = text.find(e.first)) != std::string::npos;) {
      text.replace(at, strlen(e.first), e.second);
    }
  }
  return text;
}

std::string attribute(const std::string &tag, const std::string &name) {
  size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  // The 3 stands for the blank, the equals sign and the opening quote around the name.
  size_t from = at + name.size() + 3;
  return unescape(tag.substr(from, tag.find('"', from) - from));
}

form_pairs form_fields(const std::string &page, const std::string &action) {
  form_pairs fields;
  size_t form = page.find("<form method=\"post\" action=\"" + action + "\"");
  if (form == std::string::npos) return fields;
  size_t end = page.find("</form>", form);
  for (size_t at = page.find('<', form); at != std::string::npos && at < end;
       at = page.find('<', at + 1)) {
    bool input = page.compare(at, 7, "<input ") == 0;
    bool list = page.compare(at, 8, "<select ") == 0;
    if (!input && !list) continue;
    std::string tag = page.substr(at, page.find('>', at) - at);
    std::string value = attribute(tag, "value");
    if (list) {
      size_t close = page.find("</select>", at);
      size_t chosen = page.find(" selected>", at);
      // Without a mark inside this list, the position falls within its first option, and the
      // backward search below finds that option's start.
      if (chosen == std::string::npos || chosen > close) chosen = page.find("<option ", at) + 7;
      size_t option = page.rfind("<option ", chosen);
      value = attribute(page.substr(option, page.find('>', option) - option), "value");
    }
    fields.emplace_back(attribute(tag, "name"), value);
  }
  return fields;
}

std::string encode(const form_pairs &fields) {
  std::string text;
  for (const auto &f : fields) {
    text += (text.empty() ? "" : "&") + f.first + "=" + url_encode(f.second);
  }
  return text;
}

void set_field(form_pairs *fields, const std::string &name,
               const std::string &value) {
  for (auto &f : *fields) {
    if (f.first == name) f.second = value;
  }
}

// "HTTP/1.0 " takes 9 characters; a shorter line makes substr throw.
std::string status_code(const reply &r) { return r.status_line().substr(9, 3); }
