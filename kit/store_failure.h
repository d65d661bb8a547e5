// The store's failure value, made in one place: the driver's diagnostic
// read once into a store_error with its kind and step. The store's units
// alone include this.
#pragma once

#include <sql.h>

#include <string>

#include "kit/store.h"

inline bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Whether the connection is gone, with or without the server's word.
inline bool connection_gone(const store_error &e) {
  return e.kind == store_kind::lost_connection || e.kind == store_kind::ended_by_server;
}

// The first diagnostic of `handle` (of ODBC type `type`) for a failure at
// `step`, with its kind. `dbc` is the connection the handle belongs to, asked
// whether the driver takes it for dead; null where there is none yet.
store_error diagnose(SQLSMALLINT type, SQLHANDLE handle, store_step step,
                     SQLHDBC dbc = SQL_NULL_HDBC);

// The call's wait ran out before `step` could start or finish.
store_error out_of_time(store_step step);

// SQLite's database file at the data source's path is gone.
store_error file_gone(const std::string &path);

// A failure of the store's own, not the driver's.
store_error own_failure(store_step step, const char *message);

// What `text` is for, as the log names it: its verb and table, in small
// letters ("select batch1", "update batch1", "set transaction").
std::string purpose_of(const std::string &text);
