// The desk's CSV: records as RFC 4180 text. Plain functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether `cell` goes out with a "'" in front: it begins with "=", "+",
// "-", "@", a tab or CR (which a spreadsheet takes for a formula), or with
// "'" itself. So every cell of the file that begins with "'" carries
// exactly one guard, and loading takes exactly one leading "'" off every
// value that begins with one.
bool csv_guarded(std::string_view cell);

// Appends one CSV record (RFC 4180, CR LF) of `cells`: a guarded cell (see
// csv_guarded) gets its "'"; a cell with a comma, a quote, CR or LF is
// quoted, its quotes doubled.
void append_csv_record(std::string *out, const std::vector<std::string> &cells);

// Appends one cell of a record as append_csv_record writes it, without the
// comma between cells or the line's end.
void append_csv_cell(std::string *out, std::string_view cell);
