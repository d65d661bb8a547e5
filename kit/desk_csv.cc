/*
 * Builds CSV text one record at a time: append_csv_record asks csv_guarded about each cell, then
 * adds guard, quotes and separators to the caller's string.
 */
#include "kit/desk_csv.h"

bool csv_guarded(const std::string &cell) {
  if (cell.empty()) return false;
  char first = cell[0];
  return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
         first == '\r' || first == '\'';
}

void append_csv_record(std::string *out, const std::vector<std::string> &cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out->push_back(',');
    const std::string &cell = cells[i];
    bool quote = cell.find_first_of(",\"\r\n") != std::string::npos;
    if (quote) out->push_back('"');
    // The guard goes inside the quotes: =1,2 comes out as "'=1,2".
    if (csv_guarded(cell)) out->push_back('\'');
    for (char c : cell) {
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    if (quote) out->push_back('"');
  }
  *out += "\r\n";
}
