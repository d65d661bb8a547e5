#include "kit/desk_export.h"

#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "kit/desk_csv.h"
#include "kit/desk_page.h"
#include "kit/member.h"
#include "kit/store.h"

namespace {

constexpr size_t kChunk = 64 * 1024;  // bytes sent at a time
// A workbook's cell holds at most 32,767 characters, a sheet 1,048,576 rows.
constexpr size_t kMostCellBytes = 32767;
constexpr lxw_row_t kSheetRows = LXW_ROW_MAX;
// While the workbook is written nothing is sent, so the socket is looked at
// every so many rows to see whether the client is still there.
constexpr long kRowsBetweenLooks = 256;

// The reply's body as HTTP/1.1 chunks. The last chunk goes out only with
// finish(), so that a reply that ends without it reads as cut short.
class chunked_body {
 public:
  explicit chunked_body(int sock) : sock_(sock) {}
  bool send(const char *data, size_t size) {
    if (size == 0) return open_;
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", size);
    std::string piece = length;
    piece.append(data, size);
    piece += "\r\n";
    open_ = open_ && send_all(sock_, piece);
    return open_;
  }
  bool send(const std::string &data) { return send(data.data(), data.size()); }
  bool finish() {
    open_ = open_ && send_all(sock_, "0\r\n\r\n");
    return open_;
  }

 private:
  int sock_;
  bool open_ = true;
};

std::string reply_head(export_format format) {
  bool xlsx = format == export_format::xlsx;
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
         (xlsx ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
               : "text/csv; charset=utf-8") +
         "\r\nContent-Disposition: attachment; filename=\"members." + (xlsx ? "xlsx" : "csv") +
         "\"\r\nCache-Control: no-store\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The value as a person reads it: a placeholder that the site stores for
// an empty value reads as empty.
std::string_view shown_value(const member_row &row, int n) {
  std::string_view value = row.values[n];
  const char *placeholder = member_table[n].when_empty;
  return placeholder != nullptr && value == placeholder ? std::string_view() : value;
}

// True when the other end of `sock` has closed or failed.
bool peer_gone(int sock) {
  pollfd p = {sock, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The export's one statement and the row it is on.
struct rows_read {
  explicit rows_read(store_conn opened) : conn(std::move(opened)) {}
  store_conn conn;
  store_statement *statement = nullptr;
  member_row row;     // views of the store's buffers, until the next fetch
  bool more = false;  // `row` holds a row not yet written
  bool next() { return more = fetch_record_view(statement, &row); }
};

// CSV records as the rows come, 64 KiB to a chunk. False when the reply
// cannot go on (the client gone, or the store failed: logged).
bool send_csv_rows(rows_read &r, bool labels, chunked_body &body) {
  std::string out = labels ? "\xEF\xBB\xBF" : "";
  out.reserve(kChunk + kChunk / 4);
  std::vector<std::string> heads(kMemberColumns);
  for (int n = 0; n < kMemberColumns; ++n) heads[n] = labels ? column_label(n) : member_columns[n];
  append_csv_record(&out, heads);
  // Each row straight from the store's buffers into the chunk.
  for (; r.more; r.next()) {
    for (int n = 0; n < kMemberColumns; ++n) {
      if (n) out.push_back(',');
      append_csv_cell(&out, labels ? shown_value(r.row, n) : r.row.values[n]);
    }
    out += "\r\n";
    if (out.size() >= kChunk) {
      if (!body.send(out)) return false;
      out.clear();
    }
  }
  if (store_failed(r.conn)) {
    log_store_failure("browse", r.conn);
    return false;
  }
  return body.send(out);
}

// The folder for scratch files: TMPDIR, else /tmp.
std::string scratch_folder() {
  const char *folder = getenv("TMPDIR");
  return folder != nullptr && *folder ? folder : "/tmp";
}

// A file of the call's own that nobody else can open: made and unlinked at
// once, closed when it goes out of scope.
struct scratch_file {
  int fd = -1;
  scratch_file() {
    std::string path = scratch_folder() + "/members-XXXXXX.xlsx";
    fd = mkstemps(path.data(), 5);
    if (fd >= 0) unlink(path.c_str());
  }
  scratch_file(const scratch_file &) = delete;
  scratch_file &operator=(const scratch_file &) = delete;
  ~scratch_file() {
    if (fd >= 0) close(fd);
  }
  // The name under which the writer opens it again.
  std::string name() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// A workbook given up part-way is freed without being written out.
struct workbook_closer {
  void operator()(lxw_workbook *book) const { lxw_workbook_free(book); }
};

// A value cut, if need be, to what a cell holds, at a whole UTF-8
// character, into *cell.
const char *cell_text(std::string_view value, std::string *cell) {
  size_t end = value.size();
  if (end > kMostCellBytes) {
    end = kMostCellBytes;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  }
  cell->assign(value.substr(0, end));
  return cell->c_str();
}

bool log_workbook_failure(const char *what, lxw_error error) {
  std::fprintf(stderr, "browse: the workbook failed: %s: %s\n", what, lxw_strerror(error));
  return false;
}

// The rows as a workbook of text cells, written in constant memory into a
// scratch file, which is then sent. False when the reply cannot go on.
bool send_xlsx_rows(rows_read &r, int sock, chunked_body &body) {
  scratch_file file;
  if (file.fd < 0) {
    std::fprintf(stderr, "browse: no scratch file for the workbook: %s\n", std::strerror(errno));
    return false;
  }
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;
  std::string folder = scratch_folder();  // for the sheets' own scratch files
  options.tmpdir = folder.data();
  std::string name = file.name();
  std::unique_ptr<lxw_workbook, workbook_closer> book(workbook_new_opt(name.c_str(), &options));
  if (!book) return log_workbook_failure("new", LXW_ERROR_CREATING_XLSX_FILE);
  lxw_format *text = workbook_add_format(book.get());
  format_set_num_format(text, "@");  // typed into later, a cell stays text
  lxw_format *heading = workbook_add_format(book.get());
  format_set_num_format(heading, "@");
  format_set_bold(heading);

  lxw_worksheet *sheet = nullptr;
  lxw_row_t at = 0;
  int sheets = 0;
  // A sheet with the labels in its first row, kept in view.
  auto add_sheet = [&]() -> bool {
    ++sheets;
    std::string title = sheets == 1 ? "Members" : "Members " + std::to_string(sheets);
    sheet = workbook_add_worksheet(book.get(), title.c_str());
    if (sheet == nullptr) return log_workbook_failure("sheet", LXW_ERROR_MEMORY_MALLOC_FAILED);
    for (int n = 0; n < kMemberColumns; ++n) {
      worksheet_set_column(sheet, n, n, 16, text);
      lxw_error e = worksheet_write_string(sheet, 0, n, column_label(n), heading);
      if (e != LXW_NO_ERROR) return log_workbook_failure("heading", e);
    }
    worksheet_freeze_panes(sheet, 1, 0);
    at = 1;
    return true;
  };
  if (!add_sheet()) return false;
  long rows = 0;
  std::string cell;
  for (; r.more; r.next()) {
    // Rows past the last that a sheet holds go on to another.
    if (at == kSheetRows && !add_sheet()) return false;
    for (int n = 0; n < kMemberColumns; ++n) {
      std::string_view value = shown_value(r.row, n);
      if (value.empty()) continue;
      lxw_error e = worksheet_write_string(sheet, at, n, cell_text(value, &cell), text);
      if (e != LXW_NO_ERROR) return log_workbook_failure("cell", e);
    }
    ++at;
    if (++rows % kRowsBetweenLooks == 0 && peer_gone(sock)) return false;
  }
  if (store_failed(r.conn)) {
    log_store_failure("browse", r.conn);
    return false;
  }
  // The rows are all read: the connection goes back before the file goes out.
  store_close(r.conn);
  lxw_error closed = workbook_close(book.release());
  if (closed != LXW_NO_ERROR) return log_workbook_failure("close", closed);

  std::unique_ptr<char[]> piece(new char[kChunk]);
  for (off_t offset = 0;;) {
    ssize_t n = pread(file.fd, piece.get(), kChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "browse: cannot read the workbook back: %s\n", std::strerror(errno));
      return false;
    }
    if (n == 0) return true;
    if (!body.send(piece.get(), static_cast<size_t>(n))) return false;
    offset += n;
  }
}

// Whether the connection is to SQLite.
bool on_sqlite(const store_conn &conn) {
  SQLHDBC dbc = const_cast<void *>(store_connection_handle(conn));
  char name[64] = "";
  SQLSMALLINT length = 0;
  SQLRETURN rc = dbc == nullptr ? SQL_ERROR
                                : SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &length);
  return (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && std::strcmp(name, "SQLite") == 0;
}

// SQLite's driver steps a statement row by row only when it binds no
// values; with values it reads the whole result at execute. So on SQLite
// the values go into a temporary table of the export's own connection and
// each "?" of `*text` becomes a look-up there. Returns the values to bind
// (none there), or `values` as they are elsewhere.
std::vector<std::string> values_for_stepping(store_conn &conn, std::string *text,
                                             const std::vector<std::string> &values) {
  if (values.empty() || !on_sqlite(conn)) return values;
  store_execute(conn, "CREATE TEMP TABLE export_values (n INTEGER PRIMARY KEY, v TEXT)", {});
  std::string stepped;
  size_t n = 0;
  for (char c : *text) {
    if (c != '?') {
      stepped.push_back(c);
      continue;
    }
    if (n == values.size()) return values;  // not this statement's markers
    std::string number = std::to_string(n + 1);
    store_execute(conn, "INSERT INTO temp.export_values (n, v) VALUES (CAST(? AS INTEGER), ?)",
                  {number, values[n]});
    stepped += "(SELECT v FROM temp.export_values WHERE n = " + number + ")";
    ++n;
  }
  if (n != values.size()) return values;
  *text = stepped;
  return {};
}

}  // namespace

int send_export(int sock, export_format format, const std::string &text,
                const std::vector<std::string> &values) {
  rows_read r(store_open_stream());
  std::string statement = text;
  std::vector<std::string> bound = values_for_stepping(r.conn, &statement, values);
  r.statement = store_execute(r.conn, statement, bound);
  bind_record_views(r.statement, true);
  // The status waits for the first row, so that a store that fails at
  // once still gets its page.
  r.next();
  if (store_failed(r.conn)) return send_store_failure(sock, r.conn, "browse");
  chunked_body body(sock);
  bool whole = send_all(sock, reply_head(format));
  if (whole) {
    if (format == export_format::xlsx) {
      whole = send_xlsx_rows(r, sock, body);
    } else {
      whole = send_csv_rows(r, format == export_format::csv_labels, body);
    }
  }
  // Handed back before the socket closes: the reply's end is the call's.
  store_close(r.conn);
  whole = whole && body.finish();
  return close(sock) == 0 && whole ? 0 : -1;
}
