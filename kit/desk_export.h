// The desk's exports: every row of a listing as a CSV file or an .xlsx
// workbook, sent as one HTTP/1.1 reply in chunks. One statement on one
// snapshot reads the rows, on a connection of its own (store_open_stream),
// and no more than a few of them are held at once. Safe from any thread;
// one call at a time per socket.
#pragma once

#include <string>
#include <vector>

enum class export_format {
  // For people: a UTF-8 BOM, the desk's labels as headers, the
  // placeholders (". .", "N.A") empty.
  csv_labels,
  // For loading back: the column names as headers, every value as stored.
  csv_columns,
  // A workbook of text cells (leading zeros kept, nothing a formula), the
  // labels as headers, the placeholders empty.
  xlsx,
};

// Runs `text`, a SELECT of batch1's fourteen columns in table order with
// its ORDER BY, with `values`, and sends every row to `sock` in `format`,
// each value whole, then closes `sock`. In the CSVs a value that
// csv_guarded names carries its "'".
//
// A store that fails before the first row gives the store-failure page
// (503). Once the status has gone out, a failure of the store or of the
// workbook is logged and the reply ends without its last chunk, so that
// the client can tell it is incomplete. A send that fails (the client or
// the host gone) ends the export at once; its statement and connection are
// given back before the call returns.
//
// Returns 0 when the whole reply went out and `sock` closed, else -1.
int send_export(int sock, export_format format, const std::string &text,
                const std::vector<std::string> &values);
