#include "kit/probe.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include "kit/letters.h"

namespace {

constexpr int kConfigMemstatus = 9;       // SQLITE_CONFIG_MEMSTATUS of sqlite3.h
constexpr int kConfigStatementSpill = 26;  // SQLITE_CONFIG_STMTJRNL_SPILL
constexpr int kConfigMultithread = 2;      // SQLITE_CONFIG_MULTITHREAD

std::string info(SQLHDBC dbc, SQLUSMALLINT type) {
  char text[512] = "";
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, type, text, sizeof text, &length))) return "?";
  return text[0] == '\0' ? "-" : text;
}

// On SQLite, whether the connection has the capitals function of the
// extension sqlite-letters/ (kit/letters.h); "" when it has or the store is
// not SQLite, else what is wrong and which setting mends it. Without it
// every search fails rather than comparing ASCII alone.
std::string missing_capitals(SQLHDBC dbc, const std::string &dbms) {
  if (dbms.find("SQLite") == std::string::npos) return "";
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &statement))) return "";
  std::string text = std::string("SELECT ") + kCapitalsFunction + "('a')";
  bool found = SQL_SUCCEEDED(
      SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (found) return "";
  return std::string("; but its searches will fail: SQLite has no ") + kCapitalsFunction +
         "(): [BATCH] must load the extension letters.so installed beside the plug-ins "
         "(LoadExt = its path, as deploy/odbc-sqlite.ini has it)";
}

// On PostgreSQL, whether the database has write_mark, which every update
// marks itself in (store_execute_marked); "" when it has or the store is
// not PostgreSQL, else what mends it. A database made before it lacks it
// until its schema file runs again.
std::string missing_marks(SQLHDBC dbc, const std::string &dbms) {
  if (dbms.find("PostgreSQL") == std::string::npos) return "";
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &statement))) return "";
  std::string text = "SELECT 1 FROM write_mark LIMIT 0";
  bool found = SQL_SUCCEEDED(
      SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  if (found) return "";
  return "; but its updates will fail: the database has no table write_mark: run "
         "db/postgres-schema.sql on it again (it adds what is missing)";
}

}  // namespace

std::string describe_data_source(int seconds) {
  // Kept loaded for good: the SQLite driver opens libodbcinst for the data
  // source's settings and closes it after its connect, which would unload
  // it with the settings it read and keeps (a host whose plug-ins do not
  // link it, as the tests' stand-ins).
  dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL);
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    return "cannot connect (no ODBC environment)";
  }
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(seconds)), 0);
  SQLCHAR dsn[] = "BATCH";
  SQLCHAR empty[] = "";
  std::string line;
  if (SQL_SUCCEEDED(SQLConnect(dbc, dsn, SQL_NTS, empty, 0, empty, 0))) {
    std::string dbms = info(dbc, SQL_DBMS_NAME);
    line = "driver " + info(dbc, SQL_DRIVER_NAME) + ", " + dbms + " " +
           info(dbc, SQL_DBMS_VER) + ", database " + info(dbc, SQL_DATABASE_NAME) + " on " +
           info(dbc, SQL_SERVER_NAME) + missing_capitals(dbc, dbms) + missing_marks(dbc, dbms);
    SQLDisconnect(dbc);
  } else {
    SQLCHAR state[6] = "HY000";
    SQLCHAR message[512] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, message, sizeof message, &length);
    std::string reason = reinterpret_cast<char *>(message);
    for (char &c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line = "cannot connect (" + std::string(reinterpret_cast<char *>(state)) + ": " + reason + ")";
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return line;
}

void tune_sqlite() {
  // Kept loaded for good: the driver loaded later shares this instance.
  void *sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (sqlite == nullptr) return;
  using config_call = int (*)(int, ...);
  auto config = reinterpret_cast<config_call>(dlsym(sqlite, "sqlite3_config"));
  if (config == nullptr) return;
  config(kConfigMemstatus, 0);
  config(kConfigStatementSpill, -1);
  config(kConfigMultithread);
}
