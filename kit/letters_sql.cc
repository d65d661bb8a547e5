// The conditions of kit/letters.h: which SQL puts a column in capitals on
// the data source's back end.

#include <odbcinst.h>

#include <cctype>
#include <string>
#include <vector>

#include "kit/letters.h"

namespace {

// Whether "BATCH" is SQLite: its driver's name says so (as the store tells
// it). Read once per process.
bool on_sqlite() {
  static const bool sqlite = [] {
    char driver[256] = "";
    SQLGetPrivateProfileString("BATCH", "Driver", "", driver, sizeof driver, "ODBC.INI");
    std::string name = driver;
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("sqlite") != std::string::npos;
  }();
  return sqlite;
}

// The ASCII characters trimmed from a value's ends to tell whether it holds
// anything else: letters, digits and the marks that names, addresses and
// e-mails use, as an SQL literal. Not ";", "?", "{", "}" or "\", which
// statement splitters and ODBC drivers read outside literals too; a value
// with one of them is merely looked at in capitals. db/schema.sql indexes
// trim(column, kAsciiMarks) with this very text.
const char kAsciiMarks[] =
    "' !\"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_"
    "abcdefghijklmnopqrstuvwxyz|~'";

// SQLite: the column in capitals by the extension's function. An index of
// it cannot be in the schema (the sqlite3 shell, without the extension,
// could neither make it nor write a row), so the indexes of db/schema.sql
// narrow the rows first: a value of ASCII alone is in capitals by upper()
// (upper(column) is indexed), and what is left of any other value once
// kAsciiMarks are trimmed from its ends is not empty (indexed too, and
// empty for nearly every row: unlikely() tells the planner so). The
// function decides for those rows alone.
std::string sqlite_condition(const std::string &column, const char *op, const std::string &value,
                             std::vector<std::string> *values) {
  values->push_back(value);
  values->push_back(value);
  return "((upper(" + column + ")" + op + " OR unlikely(trim(" + column + ", " + kAsciiMarks +
         ")>'')) AND " + kCapitalsFunction + "(" + column + ")" + op + ")";
}

// PostgreSQL: upper() under the ICU root collation; db/postgres-letters.sql
// indexes the same expression.
std::string postgres_capitals(const std::string &column) {
  return "upper(" + column + " COLLATE \"und-x-icu\")";
}

}  // namespace

std::string capitals_equal(const char *column, const std::string &capitals,
                           std::vector<std::string> *values) {
  if (on_sqlite()) return sqlite_condition(column, "=?", capitals, values);
  values->push_back(capitals);
  return postgres_capitals(column) + "=?";
}

std::string capitals_like(const char *column, const std::string &pattern,
                          std::vector<std::string> *values) {
  // A pattern is not indexed on either back end: the function alone.
  values->push_back(pattern);
  if (on_sqlite()) return std::string(kCapitalsFunction) + "(" + column + ") LIKE ? ESCAPE '\\'";
  return postgres_capitals(column) + " LIKE ? ESCAPE '\\'";
}
