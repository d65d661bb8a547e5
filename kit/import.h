// Loading members from a CSV file in the browser: reading the upload, the
// file's rows with the insert's rules, one row at a time, and what loading
// them would do, a lot of rows at a time. Nothing here holds the whole file
// or all its rows: the file is read where it lies (the host's mapped
// upload, the kept file mapped), and what is kept per row is its names,
// for refusing a second row with them. Plain values of one call; safe from
// any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

// The content of the part named `field` of a multipart/form-data body
// (its boundary read from its first line), a view into `body`; false when
// there is none.
bool upload_part(std::string_view body, const char *field, std::string_view *content);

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

// A name for a file's content, for finding the previewed file again: 16
// hex digits of its FNV-1a hash and its length; fed as the file is read.
class import_hash {
 public:
  void add(std::string_view bytes);
  std::string token() const;

 private:
  unsigned long long hash_ = 1469598103934665603ULL;
  size_t size_ = 0;
};

// import_hash of the whole of `content`.
std::string import_token(std::string_view content);

// Reads CSV text (UTF-8 with or without BOM, CR LF or LF, RFC 4180 quotes)
// whose first row names the columns by the desk's column names or its
// labels, in any order, letter case aside; the desk export's formula guard
// (a "'" before "=", "+", "-", "@", a tab or CR) is taken off. A row is
// refused when a required value is missing, a value is longer than 254
// bytes or not UTF-8, its number of fields is not the header's, or its
// names came earlier in the file. The text is read where it lies and must
// outlive the reader; the reader keeps the names of the rows it gave (about
// 80 bytes a row: 8 MB for 100,000 rows) and nothing else of them.
class import_reader {
 public:
  explicit import_reader(std::string_view text);

  // Reads the first line. False when the file cannot be read (empty, an
  // unknown column, one named twice, a required one missing): *problem
  // says why, and no row follows.
  bool start(import_problem *problem);

  // The next row, or the next refusal: true with *taken telling which was
  // filled; false at the end of the text.
  bool next(import_row *row, import_problem *problem, bool *taken);

  // How far the text has been read (from its first byte, a BOM included),
  // and the hash of what was read.
  size_t read_so_far() const { return at_; }
  const import_hash &hash() const { return hash_; }

  // Whether the file has column `n` of member_table (after start).
  bool has_column(int n) const;

 private:
  std::string_view text_;
  size_t at_ = 0;
  long lines_ = 0;
  std::vector<int> columns_;
  std::unordered_set<std::string> seen_;  // the names given, joined by US
  import_hash hash_;
};

// What the rows of a file do against the table, told row by row.
struct import_sink {
  // No member has the row's names.
  std::function<void(const import_row &)> added;
  // One record has them and differs: the row, and that record.
  std::function<void(const import_row &, const member_record &)> changed;
  // One record has them and is the same.
  std::function<void(const import_row &)> same;
  // The file's refusals, and rows whose names several records carry.
  std::function<void(const import_problem &)> problem;
};

// Reads the rows of `reader` (started) and tells `sink` what each does,
// looking the rows up a lot at a time (200) by the records with their
// names. A row of a member on record keeps the record's values of the
// columns the file does not have (a file of names and phones leaves the
// addresses as they are); `after_lot` (may be empty) runs after each lot is told, and may
// answer false to stop. False when the store failed or `after_lot` said
// stop.
bool classify_import(store_conn &conn, import_reader &reader, const import_sink &sink,
                     const std::function<bool()> &after_lot);

// Loads the file `text` (the previewed one, whose token is `token`) as one
// change set of kind "import" in one serializable transaction, read again
// as it is written: the new members (a blank code gets the next free one,
// as the insert gives it), and with `update` the members on record whose
// values differ, each only while the record is still the one just read.
// Rolled back, writing nothing, when the text's token is not `token`
// (*matches false). *added, *updated count the rows written. Returns as
// store_transaction.
int load_import(store_conn &conn, std::string_view text, const std::string &token, bool update,
                long *added, long *updated, bool *matches);

// A file mapped read-only (its pages the page cache's), as a view; empty
// when it cannot be opened or is empty. Unmapped at the end of its life.
class mapped_file {
 public:
  explicit mapped_file(const std::string &path);
  ~mapped_file();
  mapped_file(const mapped_file &) = delete;
  mapped_file &operator=(const mapped_file &) = delete;
  bool opened() const { return opened_; }
  std::string_view text() const { return {data_, size_}; }

 private:
  bool opened_ = false;
  char *data_ = nullptr;
  size_t size_ = 0;
};
