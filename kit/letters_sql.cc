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

// trim(column, kAsciiMarks)>'': the column holds more than ASCII (or a
// mark left out of kAsciiMarks), which the planner is told is rare.
std::string beyond_ascii(const std::string &column) {
  return std::string("unlikely(trim(") + column + ", " + kAsciiMarks + ")>'')";
}

// SQLite: the column in capitals by the extension's function. An index of
// it cannot be in the schema (the sqlite3 shell, without the extension,
// could neither make it nor write a row), so db/schema.sql's index of
// (trim(column, kAsciiMarks), upper(column)) narrows the rows first: a
// value of ASCII alone (nothing left once trimmed) is in capitals by
// upper(), and any other value has something left (rare: unlikely() tells
// the planner so). The function decides for those rows alone.
std::string sqlite_equal(const std::string &column, const std::string &capitals,
                         std::vector<std::string> *values) {
  values->push_back(capitals);
  values->push_back(capitals);
  return "(((trim(" + column + ", " + kAsciiMarks + ")='' AND upper(" + column + ")=?) OR " +
         beyond_ascii(column) + ") AND " + kCapitalsFunction + "(" + column + ")=?)";
}

// PostgreSQL: upper() under the ICU root collation; db/postgres-letters.sql
// indexes the same expression.
std::string postgres_capitals(const std::string &column) {
  return "upper(" + column + " COLLATE \"und-x-icu\")";
}

}  // namespace

std::string capitals_equal(const char *column, const std::string &capitals,
                           std::vector<std::string> *values) {
  if (on_sqlite()) return sqlite_equal(column, capitals, values);
  values->push_back(capitals);
  return postgres_capitals(column) + "=?";
}

std::string batch_equal(const std::string &year, const std::string &month, const std::string *time,
                        std::vector<std::string> *values) {
  if (!on_sqlite()) {
    values->push_back(year);
    std::string text = "byear=?";
    if (time != nullptr) {
      values->push_back(*time);
      text += " AND " + postgres_capitals("btime") + "=?";
    }
    values->push_back(month);
    return text + " AND " + postgres_capitals("bmonth") + "=?";
  }
  // Three ways into the indexes, each with the year: a batch of ASCII
  // alone by upper() (batch1_upper_batch), a month beyond ASCII, a time
  // beyond ASCII (batch1_wide_bmonth, batch1_wide_btime); the month's
  // search takes the time's way too, without which SQLite's planner reads
  // the whole year instead. The function decides for the rows found.
  std::string ascii = "byear=?";
  values->push_back(year);
  if (time != nullptr) {
    ascii += " AND upper(btime)=?";
    values->push_back(*time);
  }
  ascii += " AND upper(bmonth)=?";
  values->push_back(month);
  values->push_back(year);
  values->push_back(year);
  std::string text = "((" + ascii + ") OR (byear=? AND " + beyond_ascii("bmonth") +
                     ") OR (byear=? AND " + beyond_ascii("btime") + "))";
  if (time != nullptr) {
    text += std::string(" AND ") + kCapitalsFunction + "(btime)=?";
    values->push_back(*time);
  }
  values->push_back(month);
  return "(" + text + " AND " + kCapitalsFunction + "(bmonth)=?)";
}

std::string capitals_equal_indexed(const char *column, const std::string &capitals,
                                   std::vector<std::string> *values) {
  // db/schema.sql's batch1_ascii_* serve these better than any part.
  std::string own(column);
  std::string text;
  if (own != "fname" && own != "lname" && own != "city") {
    text = capitals_candidates(column, capitals, true, values);
  }
  return (text.empty() ? "" : text + " AND ") + capitals_equal(column, capitals, values);
}

std::string capitals_like(const char *column, const std::string &pattern,
                          std::vector<std::string> *values) {
  // A pattern is not indexed on either back end: the function alone.
  values->push_back(pattern);
  if (on_sqlite()) return std::string(kCapitalsFunction) + "(" + column + ") LIKE ? ESCAPE '\\'";
  return postgres_capitals(column) + " LIKE ? ESCAPE '\\'";
}

namespace {

// An FTS5 string: every character as itself, a quote doubled.
std::string fts_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The rows that hold a character whose capitals have ASCII letters which
// the index of parts does not (db/schema.sql's batch1_beyond, whose
// condition this is, so that SQLite reads that index).
const char kRowsBeyondTheIndex[] =
    "SELECT rowid FROM batch1 WHERE coalesce(code,'')||coalesce(byear,'')||coalesce(bmonth,'')||"
    "coalesce(btime,'')||coalesce(fname,'')||coalesce(mname,'')||coalesce(lname,'')||"
    "coalesce(address,'')||coalesce(city,'')||coalesce(pin,'')||coalesce(phoner,'')||"
    "coalesce(phoneo,'')||coalesce(email,'')||coalesce(project,'') "
    "GLOB '*[\u00DF\u0131\u0149\u017F\u01F0\u1E96\u1E97\u1E98\u1E99\u1E9A"
    "\uFB00\uFB01\uFB02\uFB03\uFB04\uFB05\uFB06]*'";

size_t characters(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string capitals_candidates(const char *column, const std::string &capitals, bool at_start,
                                std::vector<std::string> *values) {
  // PostgreSQL's conditions are indexed themselves (db/postgres-letters.sql).
  if (!on_sqlite()) return "";
  // db/schema.sql's batch1_text: each plain run of three characters or more
  // is a phrase there (a trigram index finds no shorter one), the first
  // anchored at the value's start when the search is.
  std::string query;
  std::vector<std::string> runs = plain_runs(capitals);
  for (size_t n = 0; n < runs.size(); ++n) {
    if (characters(runs[n]) < 3) continue;
    if (!query.empty()) query += " AND ";
    // The first run is where the value starts unless a character not
    // plain comes first.
    if (at_start && n == 0 && capitals.compare(0, runs[n].size(), runs[n]) == 0) query += "^ ";
    query += fts_string(runs[n]);
  }
  if (query.empty()) return "";
  if (column != nullptr) query = std::string("{") + column + "} : (" + query + ")";
  values->push_back(query);
  return std::string("rowid IN (SELECT rowid FROM batch1_text WHERE batch1_text MATCH ? UNION ") +
         kRowsBeyondTheIndex + ")";
}
