/*
 * Makes one trial ODBC connection and reports the outcome as a line on standard error. The handles
 * are built from environment to connection and freed in reverse, and info() supplies each field of
 * the success line.
 */
#include "host/store_check.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <string>

namespace {

std::string info(SQLHDBC dbc, SQLUSMALLINT type) {
  char text[512] = "";
  SQLSMALLINT length = 0;
  // A failed query shows as "?" and an empty answer as "-", so every field of the line stays
  // visible.
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, type, text, sizeof text, &length))) return "?";
  return text[0] == '\0' ? "-" : text;
}

}  // namespace

void report_data_source() {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    std::fprintf(stderr, "hostd: BATCH: no ODBC environment\n");
    return;
  }
  // The driver manager needs the version before it will allocate a connection handle.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // The timeout is an integer passed in the pointer argument, and it must be set before
  // connecting.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
  SQLCHAR dsn[] = "BATCH";
  SQLCHAR empty[] = "";
  if (SQL_SUCCEEDED(SQLConnect(dbc, dsn, SQL_NTS, empty, 0, empty, 0))) {
    std::fprintf(stderr, "hostd: BATCH: driver %s, %s %s, database %s on %s\n",
                 info(dbc, SQL_DRIVER_NAME).c_str(), info(dbc, SQL_DBMS_NAME).c_str(),
                 info(dbc, SQL_DBMS_VER).c_str(), info(dbc, SQL_DATABASE_NAME).c_str(),
                 info(dbc, SQL_SERVER_NAME).c_str());
    SQLDisconnect(dbc);
  } else {
    // Preset so that the line still has a state if no diagnostic record can be read; five
    // characters and a terminator.
    SQLCHAR state[6] = "HY000";
    SQLCHAR message[512] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length);
    std::string reason = reinterpret_cast<char *>(message);
    // Drivers may put line breaks in their messages; spaces keep the report on one line.
    for (char &c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "hostd: BATCH: cannot connect (%s: %s); serving anyway\n",
                 reinterpret_cast<char *>(state), reason.c_str());
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}
