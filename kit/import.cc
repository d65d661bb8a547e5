/*
 * Reads a CSV file of members, sorts its rows into new, changed, same and refused against batch1,
 * and loads them. import_reader turns text into checked records, start once and then next until it
 * answers false, and hashes the bytes it passes. classify_import looks the records up a lot at a
 * time and hands each to a sink. load_import makes that same pass inside one transaction with a
 * sink that writes. It keeps the result only when the hash of the whole text equals the token it
 * was given.
 */
#include "kit/import.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "kit/history.h"
#include "kit/request.h"

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, which bytes above 127 can be as plain char; hence
  // the cast.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string &text) {
  size_t from = text.find_first_not_of(" \t"), to = text.find_last_not_of(" \t");
  // A text of blanks alone has no first position, and substr would throw on it.
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The column of a header cell: its name or its label; -1 for none.
int column_of(const std::string &cell) {
  std::string name = lower(trimmed(cell));
  for (int n = 0; n < kMemberColumns; ++n) {
    if (name == member_columns[n] || name == lower(column_label(n))) return n;
  }
  return -1;
}

// Reads one CSV record from `text` at `*at` into `*cells`: RFC 4180
// quoting, a record ending at LF or CR LF (not inside quotes). *lines
// counts the line ends it passed. False at the end of the text.
bool next_record(std::string_view text, size_t *at, std::vector<std::string> *cells,
                 long *lines) {
  // Walks the text byte by byte, inside or outside quotes. The record "a ""b""",c gives the cells
  // a "b" and c. Commas and line ends inside quotes are data, and an unclosed quote runs to the
  // end of the text.
  cells->clear();
  if (*at >= text.size()) return false;
  std::string cell;
  bool quoted = false, was_quoted = false;
  size_t i = *at;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++*lines;
        cell += c;
      }
    } else if (c == '"' && cell.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      cells->push_back(cell);
      cell.clear();
      was_quoted = false;
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // Steps past the whole line end, so that *at is the first byte of the next record. A CR
      // without LF is kept as data.
      if (c == '\r') ++i;
      ++i;
      break;
    } else {
      cell += c;
    }
  }
  ++*lines;
  // The last cell has no comma after it. An empty line therefore gives one empty cell, which is
  // how the reader knows it.
  cells->push_back(cell);
  *at = i;
  return true;
}

// The export's guard off: "'" before a character that starts a formula.
std::string unguarded(const std::string &cell) {
  // "'=1+1" becomes "=1+1", while "'tis" and a lone "'" stay as they are.
  if (cell.size() >= 2 && cell[0] == '\'' &&
      std::string("=+-@\t\r").find(cell[1]) != std::string::npos) {
    return cell.substr(1);
  }
  return cell;
}

using names_key = std::tuple<std::string, std::string, std::string>;

names_key key_of(const member_record &m) { return {m.fname, m.mname, m.lname}; }

}  // namespace

// The body's first line is the boundary, and the same line after a CR LF ends each part. *content
// is a view into `body`, which must outlive it, and is set only when the answer is true. After the
// closing boundary the two bytes skipped are its "--", so the loop ends at the end of the body.
bool upload_part(std::string_view body, const char *field, std::string_view *content) {
  size_t eol = body.find("\r\n");
  if (body.compare(0, 2, "--") != 0 || eol == std::string_view::npos) return false;
  std::string boundary = "\r\n" + std::string(body.substr(0, eol));
  std::string wanted = "name=\"" + lower(field) + "\"";
  size_t at = eol + 2;
  while (at < body.size()) {
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return false;
    std::string head = lower(std::string(body.substr(at, head_end - at)));
    size_t end = body.find(boundary, head_end + 4);
    if (end == std::string_view::npos) return false;
    if (head.find(wanted) != std::string::npos) {
      *content = body.substr(head_end + 4, end - head_end - 4);
      return true;
    }
    at = end + boundary.size() + 2;  // past the boundary's CR LF
  }
  return false;
}

// The state moves on byte by byte, so adding a text in pieces gives the same token as adding it at
// once. import_reader relies on this to match import_token.
void import_hash::add(std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash_ ^= c;
    hash_ *= 1099511628211ULL;
  }
  size_ += bytes.size();
}

std::string import_hash::token() const {
  // The hash takes a fixed 16 digits, so the size can follow without a separator: 26 bytes end the
  // token in "1a". At most 32 digits with a 64-bit size, within the buffer.
  char text[48];
  std::snprintf(text, sizeof text, "%016llx%zx", hash_, size_);
  return text;
}

std::string import_token(std::string_view content) {
  import_hash hash;
  hash.add(content);
  return hash.token();
}

import_reader::import_reader(std::string_view text) : text_(text) {
  if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    // The byte order mark is no part of the first column's name, but it is hashed, because the
    // token covers the whole file.
    hash_.add(text_.substr(0, 3));
    at_ = 3;
  }
}

// Fills columns_ in the file's order: cell k of each later row belongs to column columns_[k]. It
// appends to that list, so it is called once, before next.
bool import_reader::start(import_problem *problem) {
  std::vector<std::string> cells;
  size_t from = at_;
  bool read = next_record(text_, &at_, &cells, &lines_);
  // Exactly the bytes the record took, quotes and line end included.
  hash_.add(text_.substr(from, at_ - from));
  if (!read || (cells.size() == 1 && trimmed(cells[0]).empty())) {
    *problem = {1, "the file is empty: its first line names the columns"};
    return false;
  }
  std::set<int> named;
  for (const std::string &cell : cells) {
    int n = column_of(cell);
    // A column given once by its name and once by its label also counts as named twice.
    if (n < 0 || !named.insert(n).second) {
      *problem = {1, (n < 0 ? "unknown column \"" : "column named twice: \"") + cell + "\""};
      return false;
    }
    columns_.push_back(n);
  }
  for (int n = 0; n < kMemberColumns; ++n) {
    // Other columns may be left out; classify_import takes their values from the stored record.
    if (member_table[n].required && !named.count(n)) {
      *problem = {1, std::string("no column ") + column_label(n)};
      return false;
    }
  }
  return true;
}

// True for a good row and for a refused one, which *taken tells apart; false only at the end of
// the text. A refusal does not stop the reading.
bool import_reader::next(import_row *row, import_problem *problem, bool *taken) {
  std::vector<std::string> cells;
  for (;;) {
    // Taken before the record is read, so a record over several lines is reported by its first.
    long line = lines_ + 1;
    size_t from = at_;
    bool read = next_record(text_, &at_, &cells, &lines_);
    // Hashed before any check, since skipped and refused lines are part of the token too.
    hash_.add(text_.substr(from, at_ - from));
    if (!read) return false;
    if (cells.size() == 1 && cells[0].empty()) continue;  // an empty line
    *taken = false;
    auto refuse = [&](const std::string &reason) {
      *problem = {line, reason};
      return true;
    };
    if (cells.size() != columns_.size()) {
      return refuse(std::to_string(cells.size()) + " fields where the first line names " +
                    std::to_string(columns_.size()));
    }
    member_record m;
    std::string why;
    for (size_t k = 0; k < cells.size() && why.empty(); ++k) {
      std::string value = unguarded(cells[k]);
      const member_column &c = member_table[columns_[k]];
      if (!readable_text(value)) why = std::string(column_label(columns_[k])) + " is not UTF-8";
      // The limit is in bytes, not characters, and applies after the export's guard is off.
      if (value.size() > 254) {
        why = std::string(column_label(columns_[k])) + " is longer than 254 bytes";
      }
      m.*c.field = value;
    }
    // Covers empty cells and columns the file lacks alike: a required value refuses the row,
    // others get their column's default if it has one.
    for (int n = 0; n < kMemberColumns && why.empty(); ++n) {
      std::string &value = record_value(m, n);
      if (!value.empty()) continue;
      if (member_table[n].required) why = std::string(column_label(n)) + " is missing";
      if (member_table[n].when_empty != nullptr) value = member_table[n].when_empty;
    }
    if (!why.empty()) return refuse(why);
    // Done before the names are compared, so that spellings this makes equal count as one member.
    upper_case_member(&m);
    // The separator keeps "AB", "C" apart from "A", "BC". Names enter the set only when a row has
    // passed the other checks, so a refused line does not block a later good one.
    if (!seen_.insert(m.fname + '\x1f' + m.mname + '\x1f' + m.lname).second) {
      return refuse(member_names(m) + " is on an earlier line too");
    }
    *row = {line, std::move(m)};
    *taken = true;
    return true;
  }
}

namespace {

// Rows are looked up, and written, this many at a time.
constexpr size_t kLot = 200;

// The rows of batch1 whose first name is one of `rows`', by their names,
// on one statement given back at once (so the next lot reuses it when it
// names as many first names).
bool fetch_lot(store_conn &conn, const std::vector<import_row> &rows,
               std::map<names_key, std::vector<member_record>> *found) {
  // `rows` must not be empty, or the list would be "IN ()". Rows that share only the first name
  // are read too, and the key by all three names sets them apart.
  std::set<std::string> first_names;
  for (const import_row &row : rows) first_names.insert(row.record.fname);
  std::string text = select_members + " WHERE fname IN (";
  std::vector<std::string> values(first_names.begin(), first_names.end());
  for (size_t k = 0; k < values.size(); ++k) text += k ? ",?" : "?";
  store_statement *statement = store_execute(conn, text + ")", values);
  member_record m;
  // Bound once: each fetch overwrites `m`, and push_back keeps a copy.
  bind_record(statement, &m);
  while (fetch_record(statement)) (*found)[key_of(m)].push_back(m);
  store_give_back(conn, statement);
  return !store_failed(conn);
}

}  // namespace

bool import_reader::has_column(int n) const {
  return std::find(columns_.begin(), columns_.end(), n) != columns_.end();
}

// With 450 good rows the lots are 200, 200 and 50. Refused rows take no place in a lot and are
// reported as they are read, before the rows of their lot.
bool classify_import(store_conn &conn, import_reader &reader, const import_sink &sink,
                     const std::function<bool()> &after_lot) {
  std::vector<import_row> lot;
  std::map<names_key, std::vector<member_record>> found;
  import_row row;
  import_problem problem;
  bool taken = false, more = true;
  while (more) {
    lot.clear();
    // The size is tested first, so that a full lot does not read a row it cannot hold. `more`
    // turns false at the end of the file, and the part-filled lot is still handled.
    while (lot.size() < kLot && (more = reader.next(&row, &problem, &taken))) {
      if (taken) {
        lot.push_back(std::move(row));
      } else {
        sink.problem(problem);
      }
    }
    if (lot.empty()) break;
    found.clear();
    if (!fetch_lot(conn, lot, &found)) return false;
    for (import_row &r : lot) {
      const std::vector<member_record> &now = found[key_of(r.record)];
      if (now.empty()) {
        sink.added(r);
        continue;
      }
      if (now.size() > 1) {
        sink.problem({r.line, std::to_string(now.size()) + " records are called " +
                                  member_names(r.record) + "; the desk edits them as one"});
        continue;
      }
      // Columns the file lacks take the stored value, so they neither count as a change nor get
      // blanked by an update. New members never reach this and keep their defaults.
      for (int n = 0; n < kMemberColumns; ++n) {
        if (!reader.has_column(n)) record_value(r.record, n) = record_value(now.front(), n);
      }
      if (same_record(now.front(), r.record)) {
        sink.same(r);
      } else {
        sink.changed(r, now.front());
      }
    }
    // `after_lot` may be empty. When it answers false the pass ends, as it does when the store
    // fails.
    if (after_lot && !after_lot()) return false;
  }
  return true;
}

namespace {

std::string insert_rows_text(size_t rows) {
  std::string text = "INSERT INTO batch1 (";
  for (int n = 0; n < kMemberColumns; ++n) text += std::string(n ? "," : "") + member_columns[n];
  text += ") VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    text += r ? ",(" : "(";
    for (int n = 0; n < kMemberColumns; ++n) text += n ? ",?" : "?";
    text += ")";
  }
  return text;
}

// New members go in this many to a statement (14 values each, within
// every driver's limit of markers), the rest one by one: two texts in all.
constexpr size_t kRowsAStatement = 50;

const std::string kInsertMany = insert_rows_text(kRowsAStatement);
const std::string kInsertOne = insert_rows_text(1);

// Every column's marker comes before those of the condition appended to it, so the new values come
// first in the list.
const std::string kSet = [] {
  std::string text = "UPDATE batch1 SET ";
  for (int n = 0; n < kMemberColumns; ++n) {
    text += std::string(n ? "," : "") + member_columns[n] + "=?";
  }
  return text;
}();

// Inserts `records` within the transaction; the rows written, or -1.
long insert_all(store_conn &conn, const std::vector<member_record> &records) {
  // 120 records go as two statements of 50 and 20 of one.
  long written = 0;
  size_t k = 0;
  std::vector<std::string> values;
  for (; k + kRowsAStatement <= records.size(); k += kRowsAStatement) {
    values.clear();
    for (size_t r = k; r < k + kRowsAStatement; ++r) {
      for (int n = 0; n < kMemberColumns; ++n) values.push_back(record_value(records[r], n));
    }
    long n = store_execute_in(conn, kInsertMany, values);
    if (n < 0) return -1;
    written += n;
  }
  for (; k < records.size(); ++k) {
    long n = store_execute_in(conn, kInsertOne, member_values(records[k]));
    if (n < 0) return -1;
    written += n;
  }
  return written;
}

}  // namespace

int load_import(store_conn &conn, std::string_view text, const std::string &token, bool update,
                long *added, long *updated, bool *matches) {
  return history_transaction(conn, "import", "", [&](store_conn &c) {
    // Run again whole when the transaction is retried: nothing of an
    // attempt is kept.
    *added = *updated = 0;
    *matches = false;
    // Made anew in each attempt, because a reader keeps its place, its hash and the names it has
    // seen.
    import_reader reader(text);
    import_problem problem;
    if (!reader.start(&problem) || !plan_as_the_table_changes(c)) return false;
    // The next free code, read once in the transaction; each new member
    // with a code of that kind moves it on, as the insert's statement
    // would find it.
    long long next_code = 1;
    store_statement *statement = store_execute(c, next_code_query, {});
    std::vector<std::string> cells;
    if (fetch_record_texts(statement, 1, &cells)) next_code = std::stoll(cells[0]);
    store_give_back(c, statement);
    if (store_failed(c) || cells.empty()) return false;
    // A code written, a new member's or an updated one's, counts too.
    auto written = [&](const std::string &code) {
      long long number = 0;
      // With 242 as the next number, "M0300" moves it to 301 and "M0100" leaves it.
      if (member_code_number(code, &number) && number >= next_code) next_code = number + 1;
    };
    std::vector<member_record> pending;
    bool failed = false;
    import_sink sink;
    sink.added = [&](const import_row &row) {
      member_record m = row.record;
      if (m.code.empty()) {
        m.code = member_code(next_code++);
      } else {
        written(m.code);
      }
      // Held until the lot ends, to be inserted many at a time. Updates run at once, so they come
      // before their lot's inserts.
      pending.push_back(std::move(m));
    };
    sink.changed = [&](const import_row &row, const member_record &stored) {
      if (!update || failed) return;
      std::vector<std::string> values = member_values(row.record);
      // The update holds only if the rows with these names are still just the stored one. Its
      // values are appended after the new ones, in the order of the markers.
      std::string condition = shown_condition({stored}, &values);
      long n = store_execute_in(c, kSet + condition, values);
      // A sink returns nothing, so the failure is remembered here; later updates are skipped and
      // after_lot ends the pass.
      if (n < 0) failed = true;
      if (n > 0) written(row.record.code);
      *updated += std::max(n, 0L);
    };
    sink.same = [](const import_row &) {};
    sink.problem = [](const import_problem &) {};
    auto after_lot = [&] {
      long n = failed ? -1 : insert_all(c, pending);
      pending.clear();
      if (n < 0) return false;
      *added += n;
      return true;
    };
    if (!classify_import(c, reader, sink, after_lot)) return false;
    // The file read is the one previewed, whole; else nothing of it stays.
    *matches = reader.hash().token() == token;
    if (!*matches) return false;
    // Nothing written: nothing kept, not even the set.
    return *added + *updated > 0;
  }, kInsertOne);
}

mapped_file::mapped_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0) {
    opened_ = true;
    size_ = static_cast<size_t>(info.st_size);
    // mmap refuses a length of zero, so it is not called for an empty file, which still counts as
    // opened, with no data and size 0. A mapping that fails leaves the file not opened.
    void *pages = size_ == 0 ? MAP_FAILED : mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (pages != MAP_FAILED) {
      data_ = static_cast<char *>(pages);
    } else {
      opened_ = size_ == 0;
      size_ = 0;
    }
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
}

mapped_file::~mapped_file() {
  if (data_ != nullptr) munmap(data_, size_);
}
