// Loading members from a CSV file in the browser: reading the upload, the
// file's rows with the insert's rules, and what loading them would do.
// Plain functions over one call's values; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

// The content of the part named `field` of a multipart/form-data body
// (its boundary read from its first line); false when there is none.
bool upload_part(const std::string &body, const char *field, std::string *content);

// A row of the file that can be taken: its line, and the record with the
// insert's defaults and capitals.
struct import_row {
  long line = 0;
  member_record record;
};

// A row that cannot be taken, and why.
struct import_problem {
  long line = 0;
  std::string reason;
};

struct import_file {
  std::vector<import_row> rows;
  std::vector<import_problem> problems;
  // False when the file itself cannot be read (no header, an unknown
  // column): problems says why, and no row is taken.
  bool readable = false;
};

// Reads CSV text (UTF-8 with or without BOM, CR LF or LF, RFC 4180 quotes)
// whose first row names the columns by the desk's column names or its
// labels, in any order, letter case aside; the desk export's formula guard
// (a "'" before "=", "+", "-", "@", a tab or CR) is taken off. A row is
// refused when a required value is missing, a value is longer than 254
// bytes or not UTF-8, its number of fields is not the header's, or its
// names came earlier in the file.
import_file read_import(const std::string &text);

// What loading the rows would do against the table as it is now.
struct import_plan {
  std::vector<import_row> added;    // no member has the names
  std::vector<import_row> changed;  // one record has them and differs
  std::vector<member_record> stored;  // that record, for each of changed
  long same = 0;                      // one record has them and is the same
  std::vector<import_problem> problems;  // the file's, and several records
};

// Classifies `file`'s rows by the records with their names. False when the
// store failed.
bool plan_import(store_conn &conn, const import_file &file, import_plan *plan);

// Loads `plan` as one change set of kind "import" in one serializable
// transaction: each added row only while nobody has its names, each changed
// one (with `update`) only while the record is still the one planned.
// *loaded counts the rows written. Returns as store_transaction.
int load_import(store_conn &conn, const import_plan &plan, bool update, long *loaded);

// A name for the file's content, for finding the previewed file again:
// 16 hex digits of its FNV-1a hash and its length.
std::string import_token(const std::string &content);
