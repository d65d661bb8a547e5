/*
 * Appends CSV text to the caller's string without clearing it; each cell is scanned first, then
 * copied plain or quoted.
 */
#include "kit/desk_csv.h"

bool csv_guarded(std::string_view cell) {
  if (cell.empty()) return false;
  char first = cell[0];
  return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
         first == '\r' || first == '\'';
}

void append_csv_cell(std::string *out, std::string_view cell) {
  bool quote = false;
  for (char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      quote = true;
      break;
    }
  }
  if (quote) out->push_back('"');
  // Goes after the opening quote, so that the guard is part of the value: =a,b becomes "'=a,b".
  if (csv_guarded(cell)) out->push_back('\'');
  if (!quote) {
    out->append(cell);
    return;
  }
  // Each quote doubled: the run up to and with it, then the quote again.
  size_t from = 0;
  // For a"b the one pass appends a"" and leaves `from` at 2, so the tail is b.
  for (size_t at; (at = cell.find('"', from)) != std::string_view::npos; from = at + 1) {
    out->append(cell.substr(from, at + 1 - from));
    out->push_back('"');
  }
  out->append(cell.substr(from));
  out->push_back('"');
}

void append_csv_record(std::string *out, const std::vector<std::string> &cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out->push_back(',');
    append_csv_cell(out, cells[i]);
  }
  *out += "\r\n";
}
