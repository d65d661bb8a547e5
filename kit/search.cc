#include "kit/search.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/request.h"

namespace {

// A page kept longer than this is let go after its call.
constexpr size_t kKeptPage = 1 << 20;

// The worker's page and rows, kept between its calls: a page of hundreds of
// rows is then built in memory that the allocator neither gives back to the
// system nor takes again (page faults, TLB shootdowns) at each call.
struct search_buffers {
  std::string page;
  std::vector<member_record> ties;
};
thread_local search_buffers t_buffers;

// Whether `row` holds the names of `record`.
bool names_of(const member_record &record, const member_row &row) {
  for (int n = 0; n < kMemberColumns; ++n) {
    const member_column &c = member_table[n];
    bool name = c.field == &member_record::fname || c.field == &member_record::mname ||
                c.field == &member_record::lname;
    if (name && record.*c.field != row.values[n]) return false;
  }
  return true;
}

void copy_row(const member_row &row, member_record *record) {
  for (int n = 0; n < kMemberColumns; ++n) (record->*member_table[n].field).assign(row.values[n]);
}

}  // namespace

int finish_search(const search_texts &texts, store_conn *conn,
                  store_statement *statement, int sock) {
  bind_record_views(statement, false);

  std::string &page = t_buffers.page;
  page.assign("<html><body bgcolor=\"#FFFF80\">");
  int rows = 0;
  // The store orders by the names only; each run of rows with the same
  // names is put in order here before it is rendered. The run's records
  // are the kept ones, written over in place.
  std::vector<member_record> &ties = t_buffers.ties;
  size_t tied = 0;
  auto render_ties = [&] {
    auto end = ties.begin() + static_cast<std::ptrdiff_t>(tied);
    if (tied > 1) std::stable_sort(ties.begin(), end, other_columns_before);
    for (auto it = ties.begin(); it != end; ++it) render_record(&page, *it, texts.style, ++rows);
    tied = 0;
  };
  member_row row;
  while (fetch_record_view(statement, &row)) {
    if (tied > 0 && !names_of(ties[0], row)) render_ties();
    if (tied == ties.size()) ties.emplace_back();
    copy_row(row, &ties[tied++]);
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
  if (page.capacity() > kKeptPage) std::string().swap(page);
  return result;
}
