// The part of a search that both search plug-ins share: from the statement
// that was run to the returned result.
#pragma once

#include <string>

#include "kit/record_block.h"
#include "kit/store.h"

// What one search plug-in gives the shared flow. All texts are the
// plug-in's own constants and must outlive the call.
struct search_texts {
  const char *plugin;        // named in the store-failure log line
  block_style style;         // of every record block
  const char *footer;        // appended once after the last block
  const char *no_data_page;  // the whole page when no row came
  const char *failure_page;  // the whole page when the store failed (503)
  const char *archive_path;  // below the working directory
};

// Opens the page, binds and fetches the rows of `statement`, appending one
// numbered block per row, then the footer; or makes the page the no-data
// page (no row) or the store-failure page (a failure recorded on `conn`).
// Releases `conn` once the rows are read, sends the page on `sock`
// (closing it), writes it to the archive file (a failure is logged on
// standard error with its cause) and returns what archive_page gave.
// `conn` and `statement` are null when the form named nothing to search or
// held text that is not UTF-8: the no-data page, without touching the store.
int finish_search(const search_texts &texts, store_conn *conn,
                  store_statement *statement, int sock);
