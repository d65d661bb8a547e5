// Reading rows: the result columns bound to a block of rows that one driver
// call fills (each value cut at 254 bytes, or read whole where longer than
// its buffer), or read a row at a time with SQLGetData; and the fetch.

#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

std::atomic<bool> g_singly{false};

constexpr size_t kCut = kFetchBuffer - 1;  // the bytes a page shows of a value

// The size of the first `size` bytes of `value` less a UTF-8 character that
// the 254-byte cut split: the lead byte tells how long its character is, at
// most four bytes.
size_t without_cut_character(const char *value, size_t size) {
  size_t lead = size;
  while (lead > 0 && size - lead < 3 && (static_cast<unsigned char>(value[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return size;
  unsigned char first = static_cast<unsigned char>(value[lead - 1]);
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return want > 1 && size - (lead - 1) < want ? lead - 1 : size;
}

// A value as a page shows it: its first 254 bytes, less a character cut in
// two there.
std::string_view cut(const char *value) {
  size_t size = strnlen(value, kCut);
  return {value, size == kCut ? without_cut_character(value, size) : size};
}

// Reads column `column` of the current row whole into *value, in pieces of
// the chunk's size: a driver answers "truncated" (01004) for each piece but
// the last. NULL reads as empty.
bool read_whole(SQLHSTMT handle, SQLUSMALLINT column, std::string *value, store_error *error) {
  value->clear();
  char chunk[4096];
  for (;;) {
    SQLLEN length = 0;
    SQLRETURN rc = SQLGetData(handle, column, SQL_C_CHAR, chunk, sizeof chunk, &length);
    if (rc == SQL_NO_DATA) return true;  // every piece read
    if (!succeeded(rc)) {
      *error = diagnose(SQL_HANDLE_STMT, handle, store_step::fetch);
      return false;
    }
    if (length == SQL_NULL_DATA) return true;
    bool more = rc == SQL_SUCCESS_WITH_INFO &&
                (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof chunk));
    if (!more) {
      value->append(chunk, static_cast<size_t>(length));
      return true;
    }
    value->append(chunk, sizeof chunk - 1);
  }
}

// Reads column `column` of the current row as a page shows it into *value.
bool read_cut(SQLHSTMT handle, SQLUSMALLINT column, std::string *value, store_error *error) {
  char buffer[kFetchBuffer];
  SQLLEN length = 0;
  SQLRETURN rc = SQLGetData(handle, column, SQL_C_CHAR, buffer, sizeof buffer, &length);
  if (rc == SQL_NO_DATA || (succeeded(rc) && length == SQL_NULL_DATA)) {
    value->clear();
    return true;
  }
  if (!succeeded(rc)) {
    *error = diagnose(SQL_HANDLE_STMT, handle, store_step::fetch);
    return false;
  }
  value->assign(cut(buffer));
  return true;
}

// Records a failure of the fetch on the statement's call.
void fetch_failed(store_statement &s, store_error error) {
  if (error.ok()) {
    error = diagnose(SQL_HANDLE_STMT, s.handle, store_step::fetch, s.call->link->dbc);
  }
  error.purpose = purpose_of(s.text);
  record_failure(*s.call, error);
}

bool set_array_rows(store_statement &s, SQLULEN rows) {
  if (s.array_rows == rows) return true;
  if (!succeeded(SQLSetStmtAttr(s.handle, SQL_ATTR_ROW_ARRAY_SIZE,
                                reinterpret_cast<SQLPOINTER>(rows), 0))) {
    return false;
  }
  s.array_rows = rows;
  return true;
}

// SQLGetData reads unbound columns only, where the driver cannot read
// bound ones.
void unbind(store_statement &s) {
  if (s.columns_bound && succeeded(SQLFreeStmt(s.handle, SQL_UNBIND))) s.columns_bound = false;
}

// Binds the columns once, to the statement's block, with the row status
// and the count of rows fetched beside them. False when the driver refused.
bool bind_block(store_statement &s) {
  if (!s.columns_bound) {
    SQLHSTMT h = s.handle;
    block_row &first = s.block->rows[0];
    bool bound =
        succeeded(SQLSetStmtAttr(h, SQL_ATTR_ROW_BIND_TYPE,
                                 reinterpret_cast<SQLPOINTER>(sizeof(block_row)), 0)) &&
        succeeded(SQLSetStmtAttr(h, SQL_ATTR_ROW_BIND_OFFSET_PTR, &s.bind_offset, 0)) &&
        succeeded(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &s.fetched, 0)) &&
        succeeded(SQLSetStmtAttr(h, SQL_ATTR_ROW_STATUS_PTR, s.status, 0));
    for (int n = 0; n < kMemberColumns && bound; ++n) {
      bound = succeeded(SQLBindCol(h, static_cast<SQLUSMALLINT>(n + 1), SQL_C_CHAR,
                                   first.values[n], kFetchBuffer, &first.lengths[n]));
    }
    s.columns_bound = true;  // what did bind is unbound below
    if (!bound) {
      unbind(s);
      return false;
    }
    s.bound_at = reinterpret_cast<SQLULEN>(s.block->rows);
  }
  s.bind_offset = reinterpret_cast<SQLULEN>(s.block->rows) - s.bound_at;
  return true;
}

// The values of row `at` of the block into *row; a whole value longer than
// its buffer is read with SQLGetData, the row positioned first in a block
// of several.
bool block_row_values(store_statement &s, SQLULEN at, member_row *row, store_error *error) {
  const block_row &r = s.block->rows[at];
  bool positioned = s.array_rows == 1;
  for (int n = 0; n < kMemberColumns; ++n) {
    SQLLEN length = r.lengths[n];
    std::string_view &value = row->values[n];
    if (length == SQL_NULL_DATA) {
      value = {};
    } else if (!s.whole) {
      value = cut(r.values[n]);
    } else if (length != SQL_NO_TOTAL && length >= 0 && static_cast<size_t>(length) <= kCut) {
      value = {r.values[n], static_cast<size_t>(length)};
    } else {
      if (!positioned &&
          !succeeded(SQLSetPos(s.handle, static_cast<SQLSETPOSIROW>(at + 1), SQL_POSITION,
                               SQL_LOCK_NO_CHANGE))) {
        *error = diagnose(SQL_HANDLE_STMT, s.handle, store_step::fetch);
        return false;
      }
      positioned = true;
      if (!read_whole(s.handle, static_cast<SQLUSMALLINT>(n + 1), &s.spill[n], error)) return false;
      value = s.spill[n];
    }
  }
  return true;
}

// Fetches the next block; false at the end or on a failure (recorded).
bool fetch_block(store_statement &s) {
  s.fetched = 0;
  s.next = 0;
  SQLRETURN rc = SQLFetch(s.handle);
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    fetch_failed(s, store_error());
    return false;
  }
  // A driver that keeps no count has fetched the one row it was asked for.
  if (s.fetched == 0 && s.array_rows == 1) s.fetched = 1;
  if (s.fetched == 0 || s.fetched > s.array_rows) {
    fetch_failed(s, own_failure(store_step::fetch, "the driver did not say how many rows came"));
    return false;
  }
  for (SQLULEN i = 0; i < s.fetched; ++i) {
    if (s.status[i] == SQL_ROW_ERROR) {
      fetch_failed(s, store_error());
      return false;
    }
  }
  s.rows_used = std::max(s.rows_used, s.fetched);
  return true;
}

bool fetch_singly(store_statement &s, member_row *row) {
  SQLRETURN rc = SQLFetch(s.handle);
  if (rc == SQL_NO_DATA) return false;
  store_error error;
  if (succeeded(rc)) {
    for (int n = 0; n < kMemberColumns && error.ok(); ++n) {
      SQLUSMALLINT column = static_cast<SQLUSMALLINT>(n + 1);
      bool read = s.whole ? read_whole(s.handle, column, &s.spill[n], &error)
                          : read_cut(s.handle, column, &s.spill[n], &error);
      if (read) row->values[n] = s.spill[n];
    }
    if (error.ok()) return true;
  }
  fetch_failed(s, error);
  return false;
}

}  // namespace

void store_fetch_singly(bool singly) { g_singly = singly; }

store_fetch_shape store_fetch_shape_of(const store_statement *statement) {
  store_fetch_shape shape;
  if (statement == nullptr || statement->handle == SQL_NULL_HSTMT) return shape;
  SQLHSTMT h = statement->handle;
  SQLULEN rows = 0;
  SQLULEN *count = nullptr;
  if (!succeeded(SQLGetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, &rows, 0, nullptr))) return shape;
  shape.rows_per_fetch = rows;
  if (succeeded(SQLGetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &count, 0, nullptr)) &&
      count != nullptr) {
    shape.last_fetched = *count;
  }
  return shape;
}

void bind_record_views(store_statement *statement, bool whole) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return;
  store_statement &s = *statement;
  connection &c = *s.call->link;
  s.whole = whole;
  s.record = nullptr;
  s.fetched = s.next = 0;
  // A whole value longer than its buffer is read with SQLGetData: from a
  // bound column, and from a row of a block after SQLSetPos, where the
  // driver can.
  s.singly = g_singly || (whole && !c.get_bound);
  SQLULEN rows = whole && !c.get_in_block ? 1 : kBlockRows;
  if (!s.singly) {
    if (s.block == nullptr) s.block = lend_block(c);
    s.singly = !bind_block(s) || !set_array_rows(s, rows);
  }
  if (s.singly) {
    unbind(s);
    set_array_rows(s, 1);
  }
}

void bind_record(store_statement *statement, member_record *record) {
  bind_record_views(statement, false);
  if (statement != nullptr && statement->ran) statement->record = record;
}

void bind_record_whole(store_statement *statement, member_record *record) {
  bind_record_views(statement, true);
  if (statement != nullptr && statement->ran) statement->record = record;
}

bool fetch_record_view(store_statement *statement, member_row *row) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return false;
  store_statement &s = *statement;
  if (s.handle == SQL_NULL_HSTMT) {
    // Its connection was made anew under the call.
    store_error error = own_failure(store_step::fetch, "the statement's connection was lost");
    error.kind = store_kind::lost_connection;
    fetch_failed(s, error);
    return false;
  }
  // Columns bound in an earlier call write into a block: one is lent first.
  if (s.block == nullptr && s.columns_bound && !s.singly) bind_record_views(&s, false);
  if (s.singly) return fetch_singly(s, row);
  if (s.block == nullptr) {
    // Nothing bound: the row is only stepped over.
    SQLRETURN rc = SQLFetch(s.handle);
    if (rc == SQL_NO_DATA) return false;
    if (!succeeded(rc)) fetch_failed(s, store_error());
    *row = member_row();
    return succeeded(rc);
  }
  if (s.next == s.fetched && !fetch_block(s)) return false;
  store_error error;
  if (!block_row_values(s, s.next++, row, &error)) {
    fetch_failed(s, error);
    return false;
  }
  return true;
}

bool fetch_record(store_statement *statement) {
  member_row row;
  if (!fetch_record_view(statement, &row)) return false;
  if (statement->record != nullptr) {
    for (int n = 0; n < kMemberColumns; ++n) {
      (statement->record->*member_table[n].field).assign(row.values[n]);
    }
  }
  return true;
}

bool fetch_record_texts(store_statement *statement, int columns, std::vector<std::string> *row) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return false;
  store_statement &s = *statement;
  unbind(s);
  set_array_rows(s, 1);
  s.record = nullptr;
  SQLRETURN rc = SQLFetch(s.handle);
  if (rc == SQL_NO_DATA) return false;
  store_error error;
  if (succeeded(rc)) {
    row->resize(static_cast<size_t>(columns));
    for (int n = 0; n < columns && error.ok(); ++n) {
      read_whole(s.handle, static_cast<SQLUSMALLINT>(n + 1), &(*row)[static_cast<size_t>(n)],
                 &error);
    }
    if (error.ok()) return true;
  }
  fetch_failed(s, error);
  return false;
}

void close_result(store_statement *statement) {
  if (statement == nullptr || statement->handle == SQL_NULL_HSTMT) return;
  SQLFreeStmt(statement->handle, SQL_CLOSE);
}
