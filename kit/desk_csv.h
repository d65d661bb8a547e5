// The desk's CSV: records as RFC 4180 text. Plain functions; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

// Appends one CSV record (RFC 4180, CR LF) of `cells`: a cell with a
// comma, a quote, CR or LF is quoted, its quotes doubled; a cell that
// begins with "=", "+", "-", "@", a tab or CR gets a "'" in front, so that
// a spreadsheet never takes it for a formula.
void append_csv_record(std::string *out, const std::vector<std::string> &cells);
