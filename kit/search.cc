#include "kit/search.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/request.h"

int finish_search(const search_texts &texts, store_conn *conn,
                  store_statement *statement, int sock) {
  member_record record;
  bind_record(statement, &record);

  std::string page = "<html><body bgcolor=\"#FFFF80\">";
  int rows = 0;
  // The store orders by the names only; each run of rows with the same
  // names is put in order here before it is rendered.
  std::vector<member_record> ties;
  auto render_ties = [&] {
    std::stable_sort(ties.begin(), ties.end(), other_columns_before);
    for (const member_record &tied : ties) render_record(&page, tied, texts.style, ++rows);
    ties.clear();
  };
  while (fetch_record(statement)) {
    if (!ties.empty() && !same_names(ties.back(), record)) render_ties();
    // Moved, not copied: the next fetch writes every value afresh.
    ties.push_back(std::move(record));
  }
  render_ties();

  reply_status status = reply_status::ok;
  if (conn != nullptr && store_failed(*conn)) {
    log_store_failure(texts.plugin, *conn);
    page = texts.failure_page;
    status = reply_status::unavailable;
  } else if (rows > 0) {
    page += texts.footer;
  } else {
    page = texts.no_data_page;
  }

  // The store goes back to the pool as soon as the rows are read.
  if (conn != nullptr) store_close(*conn);
  send_page(sock, page, status);
  int result = archive_page(texts.archive_path, page);
  if (result != 0) {
    std::fprintf(stderr, "%s: archive %s not written: %s\n", texts.plugin,
                 texts.archive_path, std::strerror(errno));
  }
  return result;
}
