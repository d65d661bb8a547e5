// Reading rows: the result columns bound to a member record (each value cut
// at 254 bytes) or read whole, and the fetch.

#include <sqlext.h>

#include <cstring>

#include "kit/store.h"
#include "kit/store_call.h"
#include "kit/store_failure.h"

namespace {

// Drops a UTF-8 character that the 254-byte fetch buffer cut in two: the
// lead byte tells how long its character is, at most four bytes.
void trim_cut_character(std::string *value) {
  size_t size = value->size();
  size_t lead = size;
  while (lead > 0 && size - lead < 3 &&
         (static_cast<unsigned char>((*value)[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return;
  unsigned char first = static_cast<unsigned char>((*value)[lead - 1]);
  size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (want > 1 && size - (lead - 1) < want) value->resize(lead - 1);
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

// The bound buffers into the record, each value cut at a whole character.
void copy_bound(store_statement &s) {
  for (int n = 0; n < kMemberColumns; ++n) {
    const char *buffer = s.buffers[n];
    std::string &value = s.record->*member_table[n].field;
    if (s.lengths[n] == SQL_NULL_DATA) {
      value.clear();
    } else {
      value.assign(buffer, strnlen(buffer, kFetchBuffer - 1));
      if (value.size() == kFetchBuffer - 1) trim_cut_character(&value);
    }
  }
}

bool read_row_whole(store_statement &s, store_error *error) {
  for (int n = 0; n < kMemberColumns; ++n) {
    std::string &value = s.record->*member_table[n].field;
    if (!read_whole(s.handle, static_cast<SQLUSMALLINT>(n + 1), &value, error)) return false;
  }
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

}  // namespace

void bind_record(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  statement->whole = false;
  if (statement->columns_bound) return;
  for (int n = 0; n < kMemberColumns; ++n) {
    SQLBindCol(statement->handle, static_cast<SQLUSMALLINT>(n + 1), SQL_C_CHAR,
               statement->buffers[n], kFetchBuffer, &statement->lengths[n]);
  }
  statement->columns_bound = true;
}

void bind_record_whole(store_statement *statement, member_record *record) {
  if (statement == nullptr || !statement->ran) return;
  statement->record = record;
  statement->whole = true;
  // SQLGetData reads unbound columns only.
  if (statement->columns_bound && succeeded(SQLFreeStmt(statement->handle, SQL_UNBIND))) {
    statement->columns_bound = false;
  }
}

bool fetch_record(store_statement *statement) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return false;
  store_statement &s = *statement;
  if (s.handle == SQL_NULL_HSTMT) {
    // Its connection was made anew under the call.
    store_error error = own_failure(store_step::fetch, "the statement's connection was lost");
    error.kind = store_kind::lost_connection;
    fetch_failed(s, error);
    return false;
  }
  SQLRETURN rc = SQLFetch(s.handle);
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    fetch_failed(s, store_error());
    return false;
  }
  if (s.record == nullptr) return true;
  if (s.whole) {
    store_error error;
    if (!read_row_whole(s, &error)) {
      fetch_failed(s, error);
      return false;
    }
  } else if (s.columns_bound) {
    copy_bound(s);
  }
  return true;
}

bool fetch_record_texts(store_statement *statement, int columns, std::vector<std::string> *row) {
  if (statement == nullptr || !statement->ran || statement->call == nullptr) return false;
  store_statement &s = *statement;
  if (s.columns_bound && succeeded(SQLFreeStmt(s.handle, SQL_UNBIND))) s.columns_bound = false;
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
