// The store of the kit on the real driver manager and driver: the handles a
// thread keeps, fetches that fail halfway, values cut at 254 bytes or read
// whole, a long read on one snapshot.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kit/search.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

class Store : public testing::Test {
 protected:
  // A short wait, so that a long read outlasts it; WAL, so that another
  // process writes while a read of SQLite's is under way; SQLite's foreign
  // keys checked, for a commit that fails on a deferred one.
  static void SetUpTestSuite() {
    if (test_folder().empty()) {
      use_test_data_source("Timeout = 2500\nJournalMode = WAL\nFKSupport = Yes\n");
    }
  }
};

std::string times(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every row of `text` on `conn`, its values bound whole or cut.
std::vector<member_record> read_rows(store_conn &conn, const std::string &text,
                                     const std::vector<std::string> &values, bool whole) {
  store_statement *s = store_execute(conn, text, values);
  member_record record;
  if (whole) {
    bind_record_whole(s, &record);
  } else {
    bind_record(s, &record);
  }
  std::vector<member_record> rows;
  while (fetch_record(s)) rows.push_back(record);
  return rows;
}

// Counts the rows of batch1 on `conn`; -1 on a failure.
int count_rows(store_conn &conn) {
  member_record record;
  store_statement *s = store_execute(conn, std::string(select_members), {});
  bind_record(s, &record);
  int rows = 0;
  while (fetch_record(s)) ++rows;
  return store_failed(conn) ? -1 : rows;
}

TEST_F(Store, AThreadKeepsOneConnectionHandleForItsCallsAndLendsItToOneAtATime) {
  set_members({sample_member("1")});
  const void *first;
  {
    store_conn conn = store_open();
    first = store_connection_handle(conn);
    EXPECT_EQ(count_rows(conn), 1);
  }
  store_conn again = store_open();
  EXPECT_EQ(store_connection_handle(again), first);
  // A second connection open at once on the same thread has its own.
  store_conn beside = store_open();
  EXPECT_NE(store_connection_handle(beside), first);
  EXPECT_EQ(count_rows(beside), 1);
  EXPECT_EQ(count_rows(again), 1);
  store_close(beside);
  store_close(again);
  // Another thread has its own.
  std::thread([&] {
    store_conn other = store_open();
    EXPECT_NE(store_connection_handle(other), first);
    EXPECT_EQ(count_rows(other), 1);
  }).join();
  store_conn last = store_open();
  EXPECT_EQ(store_connection_handle(last), first);
  EXPECT_EQ(count_rows(last), 1);
}

TEST_F(Store, AStatementThatFailsOnItsThirdRowIsAStoreFailureNotAShortList) {
  // Rows 1 and 2 are fine; computing row 3 overflows. Both drivers read an
  // ordinary statement's rows when it runs; a stream's fail at the fetch
  // (AFetchThatFailsAfterTheFirstRowsIsRecordedAsTheFetchsFailure).
  std::string text = "SELECT 'c','y','m','t','f','m','l','a','c','p','r','o','e',"
                     "CAST(abs(n - 9223372036854775807 - 4) AS VARCHAR(40)) FROM "
                     "(SELECT 5 AS n UNION ALL SELECT 6 UNION ALL SELECT 3) AS r";
  store_conn conn = store_open();
  store_statement *statement = store_execute(conn, text, {});
  search_texts texts = {"store_test", block_style::field_search_style, "<footer>",
                        "<no data>", "<failure>", "project/htdocs/odbc9.html"};
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testing::internal::CaptureStderr();
  finish_search(texts, &conn, statement, fds[0]);
  std::string log = testing::internal::GetCapturedStderr();
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  close(fds[1]);
  EXPECT_EQ(reply{bytes}.status_line(), "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(reply{bytes}.body(), "<failure>");
  EXPECT_EQ(log.rfind("store_test: store failure: ", 0), 0u) << log;
}

TEST_F(Store, AValueOver254BytesIsCutAtAWholeCharacter) {
  std::string e_acute = "\xc3\xa9";
  std::string euro = "\xe2\x82\xac";
  std::string smile = "\xf0\x9f\x98\x80";
  struct {
    std::string stored, fetched;
  } cases[] = {
      {std::string(300, 'a'), std::string(254, 'a')},
      {"a" + times(e_acute, 150), "a" + times(e_acute, 126)},  // 254 would split one
      {times(e_acute, 150), times(e_acute, 127)},              // 254 ends on a whole one
      {"ab" + times(euro, 100), "ab" + times(euro, 84)},       // 254 = 2 + 84 * 3
      {"a" + times(euro, 100), "a" + times(euro, 84)},         // 253 bytes kept
      {"abc" + times(smile, 70), "abc" + times(smile, 62)},    // three of four bytes cut off
      {"a" + times(smile, 70), "a" + times(smile, 63)},        // one of four
      {"ab" + times(smile, 70), "ab" + times(smile, 63)},      // 254 = 2 + 63 * 4
      {times(e_acute, 20), times(e_acute, 20)},
  };
  for (const auto &c : cases) {
    member_record m = sample_member("1");
    m.project = c.stored;
    set_members({m});
    std::vector<member_record> rows = all_members();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].project, c.fetched) << c.stored.size() << " bytes stored";
  }
}

TEST_F(Store, BoundWholeAValueArrivesWholeAtAnyLengthAndNullAsEmpty) {
  std::string mixed = times("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 1000);  // 10,000 bytes
  const std::string values[] = {
      "", "a", std::string(254, 'b'), std::string(255, 'c'), std::string(4095, 'd'),
      std::string(4096, 'e'), std::string(4097, 'f'), std::string(8190, 'g'), mixed,
      "x" + mixed, std::string(100000, 'h') + mixed,
  };
  const std::string text = std::string(select_members) + " WHERE fname = ?";
  for (const std::string &value : values) {
    member_record m = sample_member("1");
    m.project = value;
    m.address = value;
    set_members({m, sample_member("2")});
    run_sql("UPDATE batch1 SET email = NULL WHERE fname = 'FNAME1'");
    member_record expected = m;
    expected.email.clear();
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::to_string(value.size()) + " bytes" + (stream ? ", a stream" : ""));
      store_conn conn = stream ? store_open_stream() : store_open();
      std::vector<member_record> rows = read_rows(conn, text, {m.fname}, true);
      ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], expected);
      EXPECT_EQ(rows[0].project.size(), value.size());
    }
    // The same prepared statement, bound as the pages bind it, still cuts.
    store_conn conn = store_open();
    std::vector<member_record> cut = read_rows(conn, text, {m.fname}, false);
    ASSERT_EQ(cut.size(), 1u);
    // 254 bytes, less a character cut in two.
    EXPECT_EQ(cut[0].project, value.substr(0, cut[0].project.size()));
    EXPECT_GE(cut[0].project.size(), std::min<size_t>(value.size(), 251)) << value.size();
    EXPECT_LE(cut[0].project.size(), 254u);
    std::vector<member_record> whole = read_rows(conn, text, {m.fname}, true);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].project, value) << value.size();
  }
  // Bound as the pages bind it, a NULL after a row that had a value there.
  store_conn conn = store_open();
  std::vector<member_record> rows =
      read_rows(conn, std::string(select_members) + " ORDER BY fname DESC", {}, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].email, sample_member("2").email);
  EXPECT_EQ(rows[1].email, "");
}

// A table of awkward rows: among
// its values 254 and 255 bytes, UTF-8 of two, three and four bytes about the
// 254th byte, and values longer than any buffer of the store (300 bytes to
// 100 KB) in rows that fall first, inside and last in a block.
std::vector<member_record> awkward_rows(int count) {
  const std::string long_values[] = {
      std::string(254, 'a'),
      std::string(255, 'b'),
      "a" + times("\xc3\xa9", 150),
      "ab" + times("\xe2\x82\xac", 100),
      "abc" + times("\xf0\x9f\x98\x80", 70),
      std::string(300, 'c'),
      times("x\xc3\xa9\xe2\x82\xac", 1000),
      std::string(100000, 'd'),
      "<&\"'> " + std::string(4095, 'e'),
  };
  std::vector<member_record> rows;
  for (int i = 0; i < count; ++i) {
    member_record m = sample_member(std::to_string(1000 + i));
    if (i % 3 == 0 || i % 31 == 0 || i % 32 == 0) {
      const std::string &value = long_values[static_cast<size_t>(i) % std::size(long_values)];
      m.address = value;
      m.project = value + std::to_string(i);
    }
    rows.push_back(m);
  }
  return rows;
}

// Every row of `text`, block by block or a row at a time, each value cut as
// the pages cut it or whole.
std::vector<member_record> rows_read(bool stream, bool singly, bool whole,
                                     const std::string &text,
                                     const std::vector<std::string> &values) {
  store_fetch_singly(singly);
  store_conn conn = stream ? store_open_stream() : store_open();
  std::vector<member_record> rows = read_rows(conn, text, values, whole);
  store_fetch_singly(false);
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  return rows;
}

TEST_F(Store, RowsFetchedByTheBlockAreTheRowsFetchedOneAtATimeByteForByte) {
  // The row with a NULL code comes last on both back ends.
  const std::string order = " ORDER BY COALESCE(code, 'ZZZ')";
  const std::string ordered = std::string(select_members) + order;
  const std::string bound = std::string(select_members) + " WHERE COALESCE(byear, '') <> ?" + order;
  for (int count : {0, 1, 31, 32, 33, 65}) {
    std::vector<member_record> stored = awkward_rows(count);
    set_members(stored);
    // A NULL in every column: row i's in column 1 + i % 13, the first
    // row's code too.
    for (int i = count - 1; i >= 0; --i) {
      int n = i == 0 && count > 1 ? 0 : 1 + i % (kMemberColumns - 1);
      run_sql("UPDATE batch1 SET " + std::string(member_columns[static_cast<size_t>(n)]) +
                  " = NULL WHERE code = ?",
              {stored[static_cast<size_t>(i)].code});
      record_value(stored[static_cast<size_t>(i)], n).clear();
    }
    if (count > 1) std::rotate(stored.begin(), stored.begin() + 1, stored.end());
    for (bool stream : {false, true}) {
      for (bool whole : {false, true}) {
        for (const std::string &text : {ordered, bound}) {
          std::vector<std::string> values;
          if (text == bound) values = {"no such year"};
          SCOPED_TRACE(std::to_string(count) + " rows" + (stream ? ", a stream" : "") +
                       (whole ? ", whole" : ", cut") + (values.empty() ? "" : ", a value bound"));
          std::vector<member_record> blocks = rows_read(stream, false, whole, text, values);
          std::vector<member_record> single = rows_read(stream, true, whole, text, values);
          ASSERT_EQ(blocks.size(), static_cast<size_t>(count));
          ASSERT_EQ(single.size(), static_cast<size_t>(count));
          for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            for (int n = 0; n < kMemberColumns; ++n) {
              const std::string &value = record_value(stored[i], n);
              ASSERT_EQ(record_value(blocks[i], n), record_value(single[i], n)) << member_columns[n];
              if (whole) {
                ASSERT_EQ(record_value(blocks[i], n), value) << member_columns[n];
              } else {
                const std::string &shown = record_value(blocks[i], n);
                ASSERT_EQ(shown, value.substr(0, shown.size())) << member_columns[n];
                ASSERT_GE(shown.size(), std::min<size_t>(value.size(), 251)) << member_columns[n];
                ASSERT_LE(shown.size(), 254u) << member_columns[n];
              }
            }
          }
        }
      }
    }
  }
}

TEST_F(Store, TheDriverDeliversRowsByTheBlockWhereItCanAndOneAtATimeWhereItCannot) {
  // 65 rows, some values longer than a buffer: two full blocks and one row.
  const int kRows = 65;
  set_members(awkward_rows(kRows));
  const std::string text = std::string(select_members) + " ORDER BY code";
  // psqlODBC reads a long value from a row of a block (SQLSetPos); SQLite's
  // driver only from a fetch of one row, so whole values come one at a time.
  const unsigned long whole_rows = on_postgres() ? 32 : 1;
  struct {
    bool stream, whole, singly;
    unsigned long rows;  // per fetch
  } cases[] = {
      {false, false, false, 32},
      {true, false, false, 32},
      {false, true, false, whole_rows},
      {true, true, false, whole_rows},
      {false, false, true, 1},
      {false, true, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.stream ? "a stream" : "a call") + (c.whole ? ", whole" : ", cut") +
                 (c.singly ? ", told a row at a time" : ""));
    store_fetch_singly(c.singly);
    store_conn conn = c.stream ? store_open_stream() : store_open();
    store_statement *statement = store_execute(conn, text, {});
    bind_record_views(statement, c.whole);
    member_row row;
    std::vector<store_fetch_shape> shapes;  // after each row
    while (fetch_record_view(statement, &row)) shapes.push_back(store_fetch_shape_of(statement));
    store_fetch_singly(false);
    ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
    ASSERT_EQ(shapes.size(), static_cast<size_t>(kRows));
    for (size_t i = 0; i < shapes.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i + 1));
      ASSERT_EQ(shapes[i].rows_per_fetch, c.rows);
      if (c.rows == 1) {
        ASSERT_LE(shapes[i].last_fetched, 1u);  // 0 where no count is kept
      } else {
        // A block's rows all came from its one fetch: 32, 32, then the last.
        ASSERT_EQ(shapes[i].last_fetched, i < 64 ? 32u : 1u);
      }
    }
  }
}

TEST_F(Store, ASearchPageFromBlocksIsThePageFromRowsOneAtATime) {
  // Several rows with the same names, ordered by the kit: runs that cross
  // blocks of rows, HTML to escape, cut values.
  std::vector<member_record> stored = awkward_rows(70);
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i % 5 != 0) stored[i].fname = stored[i - i % 5].fname;
    stored[i].mname = "M";
    stored[i].lname = "SAME";
  }
  set_members(stored);
  auto page = [](bool singly) {
    store_fetch_singly(singly);
    store_conn conn = store_open();
    store_statement *statement =
        store_execute(conn, std::string(select_members) + member_order, {});
    search_texts texts = {"store_test", block_style::batch_search_style, "<footer>",
                          "<no data>", "<failure>", "project/htdocs/odbc9.html"};
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string bytes;
    std::thread reader([&] {
      char chunk[65536];
      ssize_t n;
      while ((n = read(fds[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
      close(fds[1]);
    });
    finish_search(texts, &conn, statement, fds[0]);
    reader.join();
    store_fetch_singly(false);
    return bytes;
  };
  std::string blocks = page(false);
  std::string single = page(true);
  EXPECT_EQ(reply{blocks}.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(blocks.find("70.<font"), std::string::npos);
  EXPECT_EQ(blocks, single);
}

TEST_F(Store, AStreamReadsEveryRowOfOneSnapshotWhileOthersWrite) {
  // More rows than a cursor's lot on PostgreSQL.
  const int kRows = 2500;
  run_sql("DELETE FROM batch1");
  std::string series =
      on_postgres() ? "SELECT n FROM generate_series(1, 2500) AS g(n)"
                    : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 2500) "
                      "SELECT n FROM g";
  std::string columns;
  for (int n = 0; n < kMemberColumns; ++n) {
    columns += std::string(n ? ", " : "") + (n == 0 ? "CAST(100000 + n AS TEXT)" : "'v'");
  }
  run_sql("INSERT INTO batch1 " + std::string("SELECT ") + columns + " FROM (" + series + ") AS s");
  // Without values SQLite's driver steps the rows; with one it reads them
  // at execute.
  struct {
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {std::string(select_members) + " ORDER BY code", {}},
      {std::string(select_members) + " WHERE byear = ? ORDER BY code", {"v"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    store_conn conn = store_open_stream();
    store_statement *s = store_execute(conn, c.text, c.values);
    member_record record;
    bind_record_whole(s, &record);
    ASSERT_TRUE(fetch_record(s)) << store_failure(conn).text();
    EXPECT_EQ(record.code, "100001");
    // Another process changes every row meanwhile; the read goes on as it began.
    elsewhere("UPDATE batch1 SET byear = 'w'; INSERT INTO batch1 (code) VALUES ('100000');");
    int rows = 1;
    bool in_order = true;
    while (fetch_record(s)) {
      ++rows;
      in_order = in_order && record.code == std::to_string(100000 + rows) && record.byear == "v";
    }
    EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
    EXPECT_EQ(rows, kRows);
    EXPECT_TRUE(in_order);
    store_close(conn);
    elsewhere("UPDATE batch1 SET byear = 'v'; DELETE FROM batch1 WHERE code = '100000';");
  }
}

TEST_F(Store, AStreamOutlastsTheCallsWaitWhileEachLotComesWithinIt) {
  if (!on_postgres()) return;  // SQLite's driver has no query time-out to cut a read
  // 6,000 rows, every hundredth 50 ms late: three seconds in all, half a
  // second a lot of 1,000, against a wait of two and a half.
  std::string text = "SELECT CAST(n AS TEXT)";
  for (int n = 1; n < kMemberColumns - 1; ++n) text += ", 'v'";
  text += ", CAST(CASE WHEN n % 100 = 0 THEN pg_sleep(0.05) END AS TEXT)"
          " FROM generate_series(1, 6000) AS g(n)";
  {
    store_conn call = store_open();
    read_rows(call, text, {}, true);
    EXPECT_TRUE(store_failed(call));  // the call's wait cuts it
  }
  store_conn conn = store_open_stream();
  std::vector<member_record> rows = read_rows(conn, text, {}, true);
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  ASSERT_EQ(rows.size(), 6000u);
  EXPECT_EQ(rows.back().code, "6000");
}

// Thirteen empty columns after the first, for reading one value per row.
std::string padding() {
  std::string pad;
  for (int n = 1; n < kMemberColumns; ++n) pad += ", ''";
  return pad;
}

// The first values of every row of `text`, one a line.
std::string first_values(store_conn &conn, const std::string &text) {
  std::string out;
  for (const member_record &row : read_rows(conn, text, {}, false)) out += row.code + "\n";
  return out;
}

TEST_F(Store, AFullStatementCacheFreesTheLeastRecentlyUsedText) {
  // The connection's prepared statements, as its server lists them.
  std::string listing = on_postgres()
                            ? "SELECT CAST(statement AS TEXT)" + padding() + " FROM pg_prepared_statements"
                            : "SELECT sql" + padding() + " FROM sqlite_stmt";
  auto text = [](int i) { return "SELECT 'T" + std::to_string(i) + "'" + padding(); };
  // Each in a call of its own, as pages run them: a call holds what it ran.
  auto call = [](const std::string &t) {
    store_conn conn = store_open();
    std::string out = first_values(conn, t);
    EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
    return out;
  };
  // A thread of its own: this one's connection holds the schema's statements.
  std::thread([&] {
    const int kKept = 160;
    for (int i = 0; i < kKept; ++i) call(text(i));
    call(text(0));                        // used again: now the most recent
    call(text(kKept));                    // one more: T1, the least recent, goes
    std::string kept = call(listing);     // and T2 for the listing
    auto has = [&kept](const std::string &t) { return kept.find(t + "\n") != std::string::npos; };
    EXPECT_TRUE(has(text(0)));
    EXPECT_FALSE(has(text(1)));
    EXPECT_FALSE(has(text(2)));
    EXPECT_TRUE(has(text(3)));
    EXPECT_TRUE(has(text(kKept)));
  }).join();
}

TEST_F(Store, AStatementACallHoldsIsNeverFreedForANewText) {
  set_members({sample_member("1"), sample_member("2")});
  std::thread([] {
    store_conn conn = store_open();
    store_statement *held = store_execute(conn, std::string(select_members), {});
    member_record row;
    bind_record(held, &row);
    ASSERT_TRUE(fetch_record(held));
    // More texts than the cache keeps, all held by this call with the first.
    for (int i = 0; i < 170; ++i) first_values(conn, "SELECT 'U" + std::to_string(i) + "'" + padding());
    EXPECT_TRUE(fetch_record(held));
    EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  }).join();
}

TEST_F(Store, TheDriversTimeOutNeverRoundsTheCallsWaitUp) {
  if (!on_postgres()) return;  // SQLite's driver has no query time-out
  // psqlODBC sets the server's statement_timeout from the query time-out
  // before the statement: 2.5 s of wait allow 2 s, not 3.
  store_conn conn = store_open();
  EXPECT_EQ(first_values(conn, "SELECT current_setting('statement_timeout')" + padding()), "2s\n");
}

TEST_F(Store, ATransactionWhoseRowCountTheDriverCannotTellIsAFailure) {
  if (!on_postgres()) return;  // SQLite's driver counts every statement
  store_conn conn = store_open();
  EXPECT_EQ(store_execute_serializable(conn, "SET TIME ZONE 'UTC'", {}), -1);
  ASSERT_TRUE(store_failed(conn));
  EXPECT_EQ(store_failure(conn).step, store_step::row_count);
}

TEST_F(Store, AFetchThatFailsAfterTheFirstRowsIsRecordedAsTheFetchsFailure) {
  // Row 1,501 fails: a stream's driver reads rows as they are fetched (on
  // PostgreSQL in lots of 1,000), an ordinary statement's reads them all
  // when it runs.
  std::string series =
      on_postgres() ? "SELECT n FROM generate_series(1, 3000) AS g(n)"
                    : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 3000) "
                      "SELECT n FROM g";
  std::string text = "SELECT CAST(n AS TEXT)";
  for (int n = 1; n < kMemberColumns - 1; ++n) text += ", 'v'";
  text += on_postgres() ? ", CAST(1 / (n - 1501) AS TEXT)"
                        : ", CAST(CASE WHEN n = 1501 THEN abs(-9223372036854775807 - 1) END AS TEXT)";
  text += " FROM (" + series + ") AS s";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a stream" : "a call");
    store_conn conn = stream ? store_open_stream() : store_open();
    testing::internal::CaptureStderr();
    std::vector<member_record> rows = read_rows(conn, text, {}, stream);
    ASSERT_TRUE(store_failed(conn)) << rows.size() << " rows and no failure";
    log_store_failure("store_test", conn);
    std::string log = testing::internal::GetCapturedStderr();
    const store_error &e = store_failure(conn);
    if (stream) {
      EXPECT_EQ(e.step, store_step::fetch);
      // Every row before the failing one that the driver delivered, in
      // order: on PostgreSQL at least its first lot (a block of rows may
      // end inside the failing lot).
      EXPECT_LE(rows.size(), 1500u);
      EXPECT_GE(rows.size(), on_postgres() ? 1000u : 1500u);
      for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].code, std::to_string(i + 1));
      EXPECT_EQ(log.rfind("store_test: store failure: fetch of select: ", 0), 0u) << log;
    } else {
      EXPECT_EQ(e.step, store_step::execute);
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(Store, EachFailureIsReadOnceIntoItsKindAndStep) {
  struct {
    std::string text;
    store_kind kind;
    std::string purpose;
  } cases[] = {
      {"SELECT nosuch FROM batch1", store_kind::other, "select batch1"},
      {"UPDATE batch1 SET nosuch = 'x'", store_kind::other, "update batch1"},
      {"INSERT INTO batch1 (nosuch) VALUES ('x')", store_kind::other, "insert batch1"},
  };
  for (const auto &c : cases) {
    store_conn conn = store_open();
    store_execute(conn, c.text, {});
    const store_error &e = store_failure(conn);
    ASSERT_TRUE(store_failed(conn)) << c.text;
    EXPECT_EQ(e.kind, c.kind) << c.text << ": " << e.text();
    // Both drivers may put the preparing off until the first execute.
    EXPECT_TRUE(e.step == store_step::prepare || e.step == store_step::execute) << c.text;
    EXPECT_EQ(e.purpose, c.purpose) << c.text;
  }
  {
    // A call that fails twice tells its first failure.
    store_conn conn = store_open();
    store_execute(conn, cases[0].text, {});
    store_execute(conn, cases[1].text, {});
    EXPECT_EQ(store_failure(conn).purpose, cases[0].purpose);
  }
  // Another process holds the write lock: SQLite's busy database, or a
  // lock wait that PostgreSQL's time-out ends.
  set_members({sample_member("1")});
  lock_holder lock(on_postgres() ? "BEGIN; LOCK TABLE batch1 IN ACCESS EXCLUSIVE MODE;"
                                 : "BEGIN EXCLUSIVE; DELETE FROM batch1;");
  store_conn conn = store_open();
  store_execute(conn, "DELETE FROM batch1", {});
  ASSERT_TRUE(store_failed(conn));
  EXPECT_EQ(store_failure(conn).kind, on_postgres() ? store_kind::timed_out : store_kind::locked)
      << store_failure(conn).text();
  EXPECT_EQ(store_failure(conn).step, store_step::execute);
  EXPECT_EQ(store_failure(conn).purpose, "delete batch1");
}

// The values of batch1's pin and city, "PIN|CITY" a row, in code order.
std::vector<std::string> pins_and_cities() {
  std::vector<std::string> out;
  for (const member_record &m : all_members()) out.push_back(m.pin + "|" + m.city);
  return out;
}

// Two statements that add to what is there, so that a transaction run twice
// shows twice.
const std::string kAddToPin = "UPDATE batch1 SET pin = pin || ? WHERE fname = ?";
const std::string kAddToCity = "UPDATE batch1 SET city = city || ? WHERE fname = ?";

// A transaction of kAddToPin and kAddToCity for the member tagged `tag`;
// counts its attempts in *runs when given.
int add_to(store_conn &conn, const std::string &tag, const std::string &mark, int *runs = nullptr) {
  return store_transaction(conn, [&](store_conn &c) {
    if (runs != nullptr) ++*runs;
    return store_execute_in(c, kAddToPin, {mark, "FNAME" + tag}) == 1 &&
           store_execute_in(c, kAddToCity, {mark, "FNAME" + tag}) == 1;
  });
}

TEST_F(Store, ConcurrentWritersTakeTurnsAndOneWhoseWaitRunsOutWritesNothing) {
  set_members({sample_member("1"), sample_member("2")});
  // A writer that holds the turn inside its transaction until told to end
  // it, committing or rolling back.
  struct holder {
    std::promise<void> inside, go;
    std::thread thread;
    void start(bool commit) {
      thread = std::thread([this, commit] {
        store_conn conn = store_open();
        std::future<void> told = go.get_future();
        int done = store_transaction(conn, [&](store_conn &c) {
          bool ran = store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1;
          inside.set_value();
          told.wait();
          return ran && commit;
        });
        EXPECT_EQ(done, commit ? 1 : 0) << store_failure(conn).text();
      });
      inside.get_future().wait();
    }
  };
  if (on_postgres()) {
    // The turn is SQLite's, whose file takes one writer at a time: the
    // server takes another writer meanwhile (on a table the holder never
    // reads, which its serializable transaction could refuse otherwise).
    run_sql("CREATE TABLE beside (n INTEGER)");
    holder h;
    h.start(true);
    store_conn other = store_open();
    EXPECT_EQ(store_execute_serializable(other, "INSERT INTO beside VALUES (1)", {}), 1)
        << store_failure(other).text();
    store_close(other);
    h.go.set_value();
    h.thread.join();
    run_sql("DROP TABLE beside");
    EXPECT_EQ(pins_and_cities(), (std::vector<std::string>{"PIN1h|CITY1", "PIN2|CITY2"}));
    return;
  }
  {
    holder h;
    h.start(true);
    // Behind it past its wait: the call's own failure, not the database's
    // busy lock (the driver's would wait twice its Timeout), and nothing of it.
    store_conn late = store_open();
    EXPECT_EQ(add_to(late, "2", "x"), -1);
    EXPECT_EQ(store_failure(late).kind, store_kind::timed_out) << store_failure(late).text();
    EXPECT_EQ(store_failure(late).step, store_step::execute);
    EXPECT_NE(store_failure(late).message.find("no turn"), std::string::npos)
        << store_failure(late).text();
    store_close(late);
    h.go.set_value();
    h.thread.join();
  }
  // A holder that ends by committing, or by rolling back, passes the turn
  // to the writer waiting for it.
  for (bool commit : {true, false}) {
    holder h;
    h.start(commit);
    std::thread waiting([] {
      store_conn conn = store_open();
      EXPECT_EQ(add_to(conn, "2", "w"), 1) << store_failure(conn).text();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // most likely waiting by now
    h.go.set_value();
    h.thread.join();
    waiting.join();
  }
  EXPECT_EQ(pins_and_cities(), (std::vector<std::string>{"PIN1hh|CITY1", "PIN2ww|CITY2ww"}));
}

TEST_F(Store, WritersWaitingForTheTurnTakeItInTheOrderTheyCame) {
  if (on_postgres()) return;  // the turn is SQLite's
  set_members({sample_member("1")});
  // The first writer holds the turn until told, then comes straight back for
  // it; "a" and "b" queued meanwhile, in that order, go before it.
  std::promise<void> inside, go;
  std::thread first([&] {
    store_conn conn = store_open();
    std::future<void> told = go.get_future();
    EXPECT_EQ(store_transaction(conn, [&](store_conn &c) {
                bool ran = store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1;
                inside.set_value();
                told.wait();
                return ran;
              }),
              1);
    EXPECT_EQ(add_to(conn, "1", "z"), 1) << store_failure(conn).text();
  });
  inside.get_future().wait();
  std::vector<std::thread> queued;
  size_t waiting = 0;
  for (const char *mark : {"a", "b"}) {
    queued.emplace_back([mark] {
      store_conn conn = store_open();
      EXPECT_EQ(add_to(conn, "1", mark), 1) << store_failure(conn).text();
    });
    // In line before the next one comes.
    ++waiting;
    for (int i = 0; i < 2000 && store_writers_waiting() < waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store_writers_waiting(), waiting) << mark;
  }
  go.set_value();
  first.join();
  for (std::thread &t : queued) t.join();
  EXPECT_EQ(pins_and_cities(), (std::vector<std::string>{"PIN1habz|CITY1abz"}));
}

// A writer that holds the turn inside its transaction's work, after `work`
// ran, until told to end it; its answer and failure once it has them.
struct turn_holder {
  std::promise<void> inside, go;
  std::atomic<int> done{-2};
  store_error failure;
  std::thread thread;
  void start(std::function<bool(store_conn &)> work) {
    thread = std::thread([this, work] {
      store_conn conn = store_open();
      std::future<void> told = go.get_future();
      bool first = true;
      int answer = store_transaction(conn, [&](store_conn &c) {
        bool ran = work(c);
        if (first) inside.set_value();
        first = false;
        told.wait();
        return ran;
      });
      failure = store_failure(conn);
      done = answer;
    });
    inside.get_future().wait();
  }
};

// Runs `write` on a thread of its own, back once it is the `n`-th in line
// for the turn.
std::thread queued_writer(size_t n, std::function<void()> write) {
  std::thread writer(std::move(write));
  for (int i = 0; i < 10000 && store_writers_waiting() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store_writers_waiting(), n);
  return writer;
}

// Groups of writers that stay open for `microseconds` after their first
// member was done (long: however slow the build, who joins whom is the
// test's doing alone); the default again afterwards.
struct group_age {
  explicit group_age(long microseconds) { store_group_age(microseconds); }
  ~group_age() { store_group_age(2000); }
};

// The pins and cities as another process reads them from the file.
std::string pins_and_cities_in_file() {
  return elsewhere("SELECT pin || '|' || city FROM batch1 ORDER BY fname;");
}

TEST_F(Store, OnSqliteConcurrentWritersWhoseGroupCommitFailsAreAllToldAndNothingOfAnyIsKept) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  run_sql("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  run_sql("CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  group_age open_long(60000000);
  unsigned long commits = store_shared_commits();
  // The holder writes and hands its transaction on; the first in line
  // leaves a row whose parent is missing, which only the commit checks; the
  // last commits for all.
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  int answers[2] = {-2, -2};
  store_error failures[2];
  std::thread orphan = queued_writer(1, [&] {
    store_conn conn = store_open();
    answers[0] = store_transaction(conn, [](store_conn &c) {
      return store_execute_in(c, "INSERT INTO child VALUES (7)", {}) == 1 &&
             store_execute_in(c, kAddToPin, {"a", "FNAME2"}) == 1;
    });
    failures[0] = store_failure(conn);
  });
  std::thread last = queued_writer(2, [&] {
    store_conn conn = store_open();
    answers[1] = add_to(conn, "2", "b");
    failures[1] = store_failure(conn);
  });
  holder.go.set_value();
  holder.thread.join();
  orphan.join();
  last.join();
  EXPECT_EQ(holder.done.load(), -1);
  EXPECT_EQ(holder.failure.step, store_step::commit) << holder.failure.text();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i], -1) << i;
    EXPECT_EQ(failures[i].step, store_step::commit) << failures[i].text();
    EXPECT_NE(failures[i].message.find("FOREIGN KEY"), std::string::npos) << failures[i].text();
  }
  EXPECT_EQ(store_shared_commits(), commits);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2|CITY2\n");
  EXPECT_EQ(elsewhere("SELECT COUNT(*) FROM child;"), "0\n");
  // The writer starts clean after it.
  store_conn conn = store_open();
  EXPECT_EQ(add_to(conn, "1", "c"), 1) << store_failure(conn).text();
  store_close(conn);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1c|CITY1c\nPIN2|CITY2\n");
  EXPECT_EQ(store_shared_commits(), commits + 1);
  run_sql("DROP TABLE child");
  run_sql("DROP TABLE parent");
}

TEST_F(Store, OnSqliteConcurrentWritersInAGroupLoseOnlyTheWorkOfOneThatRollsBackOrFails) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age open_long(60000000);
  unsigned long commits = store_shared_commits();
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  int answers[3] = {-2, -2, -2};
  store_error failed;
  std::string seen;
  // The first in line reads the holder's write, adds its own and answers
  // "roll back"; the second adds its own and then fails; the third is the
  // last, and commits once told.
  std::thread rolling_back = queued_writer(1, [&] {
    store_conn conn = store_open();
    answers[0] = store_transaction(conn, [&](store_conn &c) {
      seen.clear();
      for (const member_record &m :
           read_rows(c, std::string(select_members) + " WHERE fname = ?", {"FNAME1"}, false)) {
        seen += m.pin;
      }
      store_execute_in(c, kAddToPin, {"a", "FNAME2"});
      return false;
    });
  });
  std::thread failing = queued_writer(2, [&] {
    store_conn conn = store_open();
    answers[1] = store_transaction(conn, [](store_conn &c) {
      return store_execute_in(c, kAddToPin, {"b", "FNAME2"}) == 1 &&
             store_execute_in(c, "UPDATE no_such_table SET n = 1", {}) == 1;
    });
    failed = store_failure(conn);
  });
  std::promise<void> inside, go;
  std::thread last = queued_writer(3, [&] {
    store_conn conn = store_open();
    std::future<void> told = go.get_future();
    answers[2] = store_transaction(conn, [&](store_conn &c) {
      bool ran = store_execute_in(c, kAddToCity, {"c", "FNAME2"}) == 1;
      inside.set_value();
      told.wait();
      return ran;
    });
  });
  holder.go.set_value();
  inside.get_future().wait();
  // The holder's work waits in the open transaction, unanswered, while the
  // last one's runs; the others already had their answers.
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2|CITY2\n");
  EXPECT_EQ(holder.done.load(), -2);
  rolling_back.join();
  failing.join();
  go.set_value();
  holder.thread.join();
  last.join();
  EXPECT_EQ(holder.done.load(), 1) << holder.failure.text();
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], -1);
  EXPECT_NE(failed.message.find("no such table"), std::string::npos) << failed.text();
  EXPECT_EQ(answers[2], 1);
  EXPECT_EQ(seen, "PIN1h");
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1h|CITY1\nPIN2|CITY2c\n");
  EXPECT_EQ(store_shared_commits(), commits + 1);
}

TEST_F(Store, OnSqliteConcurrentWritersWhoseSharedTransactionIsLostAreAllToldAndNothingOfAnyIsKept) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age open_long(60000000);
  unsigned long commits = store_shared_commits();
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  // The first in line releases its own savepoint inside its work (its reads
  // run on the shared writer), then answers "roll back": the ROLLBACK TO
  // fails, and the shared transaction, with the holder's work and its own,
  // is rolled back whole. The next one starts a transaction of its own.
  int answers[2] = {-2, -2};
  std::thread meddling = queued_writer(1, [&] {
    store_conn conn = store_open();
    answers[0] = store_transaction(conn, [](store_conn &c) {
      store_execute_in(c, kAddToPin, {"a", "FNAME2"});
      store_execute(c, "RELEASE member", {});
      return false;
    });
  });
  std::thread next = queued_writer(2, [&] {
    store_conn conn = store_open();
    answers[1] = add_to(conn, "2", "b");
  });
  holder.go.set_value();
  holder.thread.join();
  meddling.join();
  next.join();
  EXPECT_EQ(holder.done.load(), -1);
  EXPECT_NE(holder.failure.message.find("no such savepoint"), std::string::npos)
      << holder.failure.text();
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 1);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2b|CITY2b\n");
  EXPECT_EQ(store_shared_commits(), commits + 1);
}

TEST_F(Store, OnSqliteConcurrentWritersFindingTheirGroupPastItsAgeCommitItBeforeTheirOwnWork) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age none(0);
  unsigned long commits = store_shared_commits();
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  std::string during;
  std::thread next = queued_writer(1, [&] {
    store_conn conn = store_open();
    EXPECT_EQ(store_transaction(conn, [&](store_conn &c) {
                during = pins_and_cities_in_file();
                return store_execute_in(c, kAddToPin, {"n", "FNAME2"}) == 1;
              }),
              1)
        << store_failure(conn).text();
  });
  holder.go.set_value();
  holder.thread.join();
  next.join();
  EXPECT_EQ(holder.done.load(), 1) << holder.failure.text();
  // The holder's work was in the file before the next one's ran.
  EXPECT_EQ(during, "PIN1h|CITY1\nPIN2|CITY2\n");
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1h|CITY1\nPIN2n|CITY2\n");
  EXPECT_EQ(store_shared_commits(), commits + 2);
}

TEST_F(Store, OnSqliteAWriterWhoseGroupsCommitAndRollbackBothFailRunsItsWorkOnANewOne) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age none(0);
  // The holder ends SQLite's transaction under the driver (its work runs
  // on the shared writer): the group it hands on can neither commit nor
  // roll back, and the next one, finding it old, tries both first.
  turn_holder holder;
  holder.start([](store_conn &c) {
    store_execute(c, "COMMIT", {});
    return !store_failed(c);
  });
  int answer = -2;
  std::thread next = queued_writer(1, [&] {
    store_conn conn = store_open();
    answer = store_transaction(conn, [](store_conn &c) {
      store_execute_in(c, kAddToPin, {"n", "FNAME2"});
      return false;
    });
  });
  holder.go.set_value();
  holder.thread.join();
  next.join();
  EXPECT_EQ(holder.done.load(), -1);
  // Its work ran in a transaction of its own, and its "roll back" held.
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2|CITY2\n");
  store_conn conn = store_open();
  EXPECT_EQ(add_to(conn, "1", "c"), 1) << store_failure(conn).text();
  store_close(conn);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1c|CITY1c\nPIN2|CITY2\n");
}

TEST_F(Store, OnSqliteAGroupWhoseFileWasReplacedBeforeItsCommitIsLostAndItsMembersTold) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  std::string db = test_folder() + "/batch.db", side = test_folder() + "/side.db";
  group_age open_long(60000000);
  elsewhere(".backup " + side);
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  // A backup put back while the holder's work waits in its transaction:
  // the group never commits into the file no longer at the path, and the
  // next one writes to the one that is.
  ASSERT_EQ(std::rename(side.c_str(), db.c_str()), 0);
  int answer = -2;
  std::thread next = queued_writer(1, [&] {
    store_conn conn = store_open();
    answer = add_to(conn, "2", "n");
  });
  holder.go.set_value();
  holder.thread.join();
  next.join();
  EXPECT_EQ(holder.done.load(), -1);
  EXPECT_EQ(holder.failure.step, store_step::commit) << holder.failure.text();
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2n|CITY2n\n");
}

TEST_F(Store, OnSqliteAGroupMemberWhoseWorkIsRunAgainFindsTheOthersWorkCommittedFirst) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  // A write that fails as a locked file does: worth another attempt.
  run_sql("CREATE TABLE trap (n INTEGER)");
  run_sql("CREATE TRIGGER trap_locked BEFORE INSERT ON trap "
          "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  group_age open_long(60000000);
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  // The first in line joins the holder's group, writes, and fails on its
  // first attempt while another waits behind it: it runs again, and its
  // second attempt finds the holder's work kept, its own first one not.
  int runs = 0, answer = -2, behind = -2;
  std::string seen;
  store_error failure;
  std::thread next = queued_writer(1, [&] {
    store_conn conn = store_open();
    answer = store_transaction(conn, [&](store_conn &c) {
      if (++runs == 1) {
        return store_execute_in(c, kAddToPin, {"a", "FNAME2"}) == 1 &&
               store_execute_in(c, "INSERT INTO trap VALUES (1)", {}) == 1;
      }
      seen.clear();
      for (const member_record &m :
           read_rows(c, std::string(select_members) + " ORDER BY fname", {}, false)) {
        seen += m.pin + " ";
      }
      return store_execute_in(c, kAddToPin, {"n", "FNAME2"}) == 1;
    });
    failure = store_failure(conn);
  });
  std::thread last = queued_writer(2, [&] {
    store_conn conn = store_open();
    behind = store_transaction(conn, [](store_conn &c) {
      return store_execute_in(c, kAddToCity, {"w", "FNAME1"}) == 1;
    });
  });
  holder.go.set_value();
  holder.thread.join();
  next.join();
  last.join();
  EXPECT_EQ(holder.done.load(), 1) << holder.failure.text();
  EXPECT_EQ(answer, 1) << failure.text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(behind, 1);
  EXPECT_EQ(seen, "PIN1h PIN2 ");
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1h|CITY1w\nPIN2n|CITY2\n");
  run_sql("DROP TABLE trap");
}

TEST_F(Store, OnSqliteAGroupMemberWhoseWorkThrowsLosesTheGroupAndNothingOfItIsKept) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age open_long(60000000);
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  bool thrown = false;
  std::thread throwing = queued_writer(1, [&] {
    store_conn conn = store_open();
    try {
      store_transaction(conn, [](store_conn &c) -> bool {
        store_execute_in(c, kAddToPin, {"x", "FNAME2"});
        throw std::runtime_error("the work gave up");
      });
    } catch (const std::runtime_error &) {
      thrown = true;
    }
    store_close(conn);
  });
  holder.go.set_value();
  holder.thread.join();
  throwing.join();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(holder.done.load(), -1);
  EXPECT_EQ(holder.failure.step, store_step::commit) << holder.failure.text();
  // The next writer's transaction holds its own work only.
  store_conn conn = store_open();
  EXPECT_EQ(add_to(conn, "1", "n"), 1) << store_failure(conn).text();
  store_close(conn);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1n|CITY1n\nPIN2|CITY2\n");
}

// Work that throws out of its transaction leaves the rest of the call
// outside it: a statement for a transaction's work runs nowhere, and a
// write of the call's own is kept at once, apart from the thrown work's,
// which is not kept.
TEST_F(Store, WorkThatThrowsLeavesTheRestOfTheCallOutsideItsTransaction) {
  set_members({sample_member("1")});
  store_conn conn = store_open();
  EXPECT_THROW(store_transaction(conn,
                                 [](store_conn &c) -> bool {
                                   store_execute_in(c, kAddToPin, {"x", "FNAME1"});
                                   throw std::runtime_error("the work gave up");
                                 }),
               std::runtime_error);
  EXPECT_EQ(store_execute_in(conn, kAddToPin, {"y", "FNAME1"}), -1);
  store_execute(conn, "UPDATE batch1 SET city = 'AFTER' WHERE fname = 'FNAME1'", {});
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|AFTER\n");
  store_close(conn);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|AFTER\n");
}

// The files of the process open on the database file itself.
int open_database_files() {
  int open = 0;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target == std::filesystem::path(test_folder()) / "batch.db") ++open;
  }
  return open;
}

// A transaction that SQLite rolls back whole on its own (a trigger's
// RAISE(ROLLBACK), as after a full disk) is a failure, nothing of it kept,
// and the writer dropped after it leaves nothing open behind: again and
// again, the process holds as many files on the database as before.
TEST_F(Store, OnSqliteATransactionThatSqliteRolledBackItselfFailsAndLeavesNoConnectionBehind) {
  if (on_postgres()) return;  // SQLite's own rollback
  set_members({sample_member("1")});
  run_sql("CREATE TRIGGER trap AFTER UPDATE OF city ON batch1 WHEN NEW.city = 'TRAP' "
          "BEGIN SELECT RAISE(ROLLBACK, 'trapped'); END");
  auto trapped = [] {
    store_conn conn = store_open();
    int done = store_transaction(conn, [](store_conn &c) {
      store_execute_in(c, kAddToPin, {"x", "FNAME1"});
      return store_execute_in(c, "UPDATE batch1 SET city = 'TRAP' WHERE fname = 'FNAME1'", {}) == 1;
    });
    store_close(conn);
    return done;
  };
  EXPECT_EQ(trapped(), -1);
  int files = open_database_files();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(trapped(), -1);
  EXPECT_EQ(open_database_files(), files);
  run_sql("DROP TRIGGER trap");
  store_conn conn = store_open();
  EXPECT_EQ(add_to(conn, "1", "n"), 1) << store_failure(conn).text();
  store_close(conn);
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1n|CITY1n\n");
}

// A transaction inside another's work runs on the call's own connection,
// which it gives back in autocommit: one that SQLite rolled back on its own
// there leaves nothing open behind either.
TEST_F(Store, OnSqliteATransactionInsideAnothersThatSqliteRolledBackItselfLeavesNoConnectionBehind) {
  if (on_postgres()) return;  // SQLite's own rollback
  set_members({sample_member("1"), sample_member("2")});
  run_sql("CREATE TRIGGER trap AFTER UPDATE OF city ON batch1 WHEN NEW.city = 'TRAP' "
          "BEGIN SELECT RAISE(ROLLBACK, 'trapped'); END");
  auto trapped = [] {
    store_conn outer = store_open();
    int inner_done = -2;
    int done = store_transaction(outer, [&](store_conn &) {
      store_conn inner = store_open();
      inner_done = store_transaction(inner, [](store_conn &c) {
        store_execute_in(c, kAddToPin, {"x", "FNAME2"});
        return store_execute_in(c, "UPDATE batch1 SET city = 'TRAP' WHERE fname = 'FNAME2'", {}) == 1;
      });
      store_close(inner);
      return false;
    });
    store_close(outer);
    EXPECT_EQ(done, 0);
    return inner_done;
  };
  EXPECT_EQ(trapped(), -1);
  int files = open_database_files();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(trapped(), -1);
  EXPECT_EQ(open_database_files(), files);
  run_sql("DROP TRIGGER trap");
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1|CITY1\nPIN2|CITY2\n");
}

// Sixteen writers at once, one insert in three rolled back by SQLite itself
// (a trigger's RAISE(ROLLBACK), as a full disk does) with whatever group it
// is in: every insert answered 1 is in the file, every other is not, and
// the writers dropped after the lost groups leave nothing open behind: a
// second round of them holds no more files on the database than the first
// left (SQLite keeps a closed connection's descriptors for its next opens
// while another connection of the process holds a lock on the file).
TEST_F(Store, OnSqliteConcurrentWritersSomeRolledBackBySqliteKeepEveryConfirmedWriteAndNoFileOpen) {
  if (on_postgres()) return;  // SQLite's own rollback
  set_members({sample_member("1")});
  run_sql("CREATE TRIGGER trap AFTER INSERT ON batch1 WHEN NEW.city = 'TRAP' "
          "BEGIN SELECT RAISE(ROLLBACK, 'trapped'); END");
  std::mutex lock;
  std::set<std::string> confirmed, refused;
  auto round = [&](int r) {
    std::vector<std::thread> writers;
    for (int k = 0; k < 16; ++k) {
      writers.emplace_back([&, k] {
        for (int i = 0; i < 12; ++i) {
          std::string name = "W" + std::to_string(r) + "_" + std::to_string(k) + "_" +
                             std::to_string(i);
          std::string city = (k + i) % 3 == 0 ? "TRAP" : "SAFE";
          store_conn conn = store_open();
          int done = store_transaction(conn, [&](store_conn &c) {
            return store_execute_in(c, "INSERT INTO batch1 (fname, city) VALUES (?, ?)",
                                    {name, city}) == 1;
          });
          store_close(conn);
          std::lock_guard<std::mutex> hold(lock);
          (done == 1 ? confirmed : refused).insert(name);
          EXPECT_TRUE(done == 1 || done == -1) << name << ": " << done;
          if (city == "TRAP") EXPECT_EQ(done, -1) << name;
        }
      });
    }
    for (std::thread &t : writers) t.join();
  };
  round(1);
  int files = open_database_files();
  round(2);
  EXPECT_EQ(open_database_files(), files);
  run_sql("DROP TRIGGER trap");
  std::istringstream stored(elsewhere("SELECT fname FROM batch1 WHERE fname LIKE 'W%';"));
  std::set<std::string> in_file;
  for (std::string name; std::getline(stored, name);) in_file.insert(name);
  EXPECT_EQ(in_file, confirmed);
  EXPECT_EQ(confirmed.size() + refused.size(), 2u * 16u * 12u);
  EXPECT_GT(confirmed.size(), 0u);
}

TEST_F(Store, OnSqliteAGroupTakesTwelveTransactionsAtMostAndTheTwelfthCommitsForAll) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age open_long(60000000);
  unsigned long commits = store_shared_commits();
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  // Twelve in line behind the holder: the eleventh of them commits the
  // group of twelve, the last commits alone.
  const std::string marks = "abcdefghijkl";
  int answers[12];
  std::vector<std::thread> writers;
  for (size_t i = 0; i < marks.size(); ++i) {
    answers[i] = -2;
    writers.push_back(queued_writer(i + 1, [&, i] {
      store_conn conn = store_open();
      answers[i] = store_transaction(conn, [&](store_conn &c) {
        return store_execute_in(c, kAddToPin, {marks.substr(i, 1), "FNAME2"}) == 1;
      });
    }));
  }
  holder.go.set_value();
  holder.thread.join();
  for (std::thread &w : writers) w.join();
  EXPECT_EQ(holder.done.load(), 1) << holder.failure.text();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(answers[i], 1) << i;
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1h|CITY1\nPIN2" + marks + "|CITY2\n");
  EXPECT_EQ(store_shared_commits(), commits + 2);
}

TEST_F(Store, OnSqliteALongCallCommitsTheOpenGroupBeforeItsOwnWork) {
  if (on_postgres()) return;  // group commit is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  group_age open_long(60000000);
  turn_holder holder;
  holder.start([](store_conn &c) { return store_execute_in(c, kAddToPin, {"h", "FNAME1"}) == 1; });
  std::string during;
  int answer = -2;
  std::thread importing = queued_writer(1, [&] {
    store_conn conn = store_open_long();
    answer = store_transaction(conn, [&](store_conn &c) {
      during = pins_and_cities_in_file();
      return store_execute_in(c, kAddToPin, {"i", "FNAME2"}) == 1;
    });
    store_close(conn);
  });
  holder.go.set_value();
  holder.thread.join();
  importing.join();
  EXPECT_EQ(holder.done.load(), 1) << holder.failure.text();
  EXPECT_EQ(answer, 1);
  // The holder's answer never waited on the long work.
  EXPECT_EQ(during, "PIN1h|CITY1\nPIN2|CITY2\n");
  EXPECT_EQ(pins_and_cities_in_file(), "PIN1h|CITY1\nPIN2i|CITY2\n");
}

TEST_F(Store, OnSqliteEveryWriteOfTheProcessRunsOnOneConnectionAndReadsItsOwnWrites) {
  if (on_postgres()) return;  // the one writer is SQLite's
  set_members({sample_member("1"), sample_member("2")});
  std::mutex lock;
  std::set<const void *> writers, readers;
  // Each thread adds its mark to its own member twenty times, reading the
  // pin back inside each transaction, while the other does the same.
  auto write = [&](const std::string &tag, const std::string &mark) {
    std::string expected = "PIN" + tag;
    for (int i = 0; i < 20; ++i) {
      store_conn conn = store_open();
      const void *reader = store_connection_handle(conn);
      const void *writer = nullptr;
      std::string seen;
      expected += mark;
      int done = store_transaction(conn, [&](store_conn &c) {
        writer = store_connection_handle(c);
        if (store_execute_in(c, kAddToPin, {mark, "FNAME" + tag}) != 1) return false;
        seen.clear();
        for (const member_record &m :
             read_rows(c, std::string(select_members) + " WHERE fname = ?", {"FNAME" + tag}, false)) {
          seen += m.pin;
        }
        return !store_failed(c);
      });
      EXPECT_EQ(done, 1) << store_failure(conn).text();
      EXPECT_EQ(seen, expected);
      // Outside the transaction the call is on its own connection again.
      EXPECT_EQ(store_connection_handle(conn), reader);
      std::lock_guard<std::mutex> hold(lock);
      writers.insert(writer);
      readers.insert(reader);
    }
  };
  std::thread one(write, "1", "a"), two(write, "2", "b");
  one.join();
  two.join();
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers.count(*writers.begin()), 0u);
  EXPECT_EQ(pins_and_cities(), (std::vector<std::string>{"PIN1" + times("a", 20) + "|CITY1",
                                                         "PIN2" + times("b", 20) + "|CITY2"}));
}

TEST_F(Store, OnSqliteAWriterWhoseFileWasReplacedLockedOrRemovedIsMadeAgainAndConfirmsOnlyWhatItWrote) {
  if (on_postgres()) return;  // the one writer is SQLite's
  set_members({sample_member("1")});
  std::string db = test_folder() + "/batch.db", side = test_folder() + "/side.db";
  auto write = [](const std::string &mark) {
    store_conn conn = store_open();
    int done = add_to(conn, "1", mark);
    return std::make_pair(done, store_failure(conn));
  };
  ASSERT_EQ(write("a").first, 1);  // the writer connected
  // A copy put in the file's place: the next write lands in it.
  elsewhere(".backup " + side);
  ASSERT_EQ(std::rename(side.c_str(), db.c_str()), 0);
  EXPECT_EQ(write("b").first, 1);
  EXPECT_EQ(pins_and_cities(), std::vector<std::string>{"PIN1ab|CITY1ab"});
  {
    // Another process holds the write lock past the call's wait: a
    // failure, nothing of it kept.
    lock_holder held("BEGIN EXCLUSIVE; DELETE FROM batch1;");
    auto [done, failure] = write("x");
    EXPECT_EQ(done, -1);
    EXPECT_TRUE(failure.kind == store_kind::locked || failure.kind == store_kind::timed_out)
        << failure.text();
  }
  EXPECT_EQ(write("c").first, 1);
  // The file gone: a failure, no file made anew; put back, it is written.
  elsewhere(".backup " + side);
  ASSERT_EQ(std::remove(db.c_str()), 0);
  EXPECT_EQ(write("y").first, -1);
  EXPECT_FALSE(std::filesystem::exists(db));
  ASSERT_EQ(std::rename(side.c_str(), db.c_str()), 0);
  EXPECT_EQ(write("d").first, 1);
  EXPECT_EQ(pins_and_cities(), std::vector<std::string>{"PIN1abcd|CITY1abcd"});
}

TEST_F(Store, AStatementFailingInTheMiddleOfATransactionLeavesNothingAndTheConnectionClean) {
  set_members({sample_member("1"), sample_member("2")});
  store_conn conn = store_open();
  const void *kept = store_connection_handle(conn);
  EXPECT_EQ(add_to(conn, "1", "a"), 1) << store_failure(conn).text();  // prepares both
  // A mark that only this connection sees (a handle's address may come
  // again for a new one).
  store_execute(conn, "CREATE TEMPORARY TABLE kept_mark (n INTEGER)", {});
  ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
  store_close(conn);
  // The second statement fails after the first changed a row.
  run_sql(on_postgres()
              ? "CREATE FUNCTION refuse_city() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "IF NEW.city <> OLD.city THEN RAISE EXCEPTION 'no city'; END IF; RETURN NEW; "
                "END $$"
              : "SELECT 1");
  run_sql(on_postgres() ? "CREATE TRIGGER refuse_city BEFORE UPDATE ON batch1 FOR EACH ROW "
                          "EXECUTE FUNCTION refuse_city()"
                        : "CREATE TRIGGER refuse_city BEFORE UPDATE OF city ON batch1 "
                          "BEGIN SELECT RAISE(ABORT, 'no city'); END");
  store_conn failing = store_open();
  int runs = 0;
  EXPECT_EQ(add_to(failing, "2", "b", &runs), -1);
  EXPECT_EQ(runs, 1);  // not a failure worth another
  EXPECT_NE(store_failure(failing).message.find("no city"), std::string::npos)
      << store_failure(failing).text();
  store_close(failing);
  // Work that goes on past the failure runs nothing more: still that
  // failure, and nothing kept.
  store_conn going_on = store_open();
  long after = 0;
  EXPECT_EQ(store_transaction(going_on,
                              [&](store_conn &c) {
                                store_execute_in(c, kAddToCity, {"d", "FNAME2"});
                                after = store_execute_in(c, kAddToPin, {"d", "FNAME2"});
                                return true;
                              }),
            -1);
  EXPECT_EQ(after, -1);
  EXPECT_NE(store_failure(going_on).message.find("no city"), std::string::npos)
      << store_failure(going_on).text();
  store_close(going_on);
  run_sql(on_postgres() ? "DROP TRIGGER refuse_city ON batch1" : "DROP TRIGGER refuse_city");
  run_sql(on_postgres() ? "DROP FUNCTION refuse_city()" : "SELECT 1");
  // The same kept connection, for a read and a transaction: no aborted
  // transaction left on it.
  store_conn next = store_open();
  EXPECT_EQ(store_connection_handle(next), kept);
  EXPECT_EQ(first_values(next, "SELECT CAST(COUNT(*) AS TEXT)" + padding() + " FROM kept_mark"),
            "0\n");
  EXPECT_EQ(count_rows(next), 2);
  EXPECT_FALSE(store_failed(next)) << store_failure(next).text();
  EXPECT_EQ(add_to(next, "2", "c"), 1) << store_failure(next).text();
  store_close(next);
  EXPECT_EQ(pins_and_cities(), (std::vector<std::string>{"PIN1a|CITY1a", "PIN2c|CITY2c"}));
}

TEST_F(Store, AStaleStatementInATransactionRunsTheWholeTransactionAgainAndWritesOnce) {
  if (!on_postgres()) return;  // SQLite prepares a statement anew itself
  set_members({sample_member("1")});
  store_conn conn = store_open();
  EXPECT_EQ(add_to(conn, "1", "a"), 1) << store_failure(conn).text();  // prepares both
  // The server forgets the connection's prepared statements, as a pooler's
  // new server connection or a reset does.
  store_execute(conn, "DEALLOCATE ALL", {});
  ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
  store_close(conn);
  store_conn again = store_open();
  int runs = 0;
  EXPECT_EQ(add_to(again, "1", "b", &runs), 1) << store_failure(again).text();
  EXPECT_GT(runs, 1);
  store_close(again);
  EXPECT_EQ(pins_and_cities(), std::vector<std::string>{"PIN1ab|CITY1ab"});
}

// The statements that the server's log has of session `pid` in `log`, one
// an item: the text of "statement: TEXT" or "execute NAME: TEXT".
std::vector<std::string> logged_statements(const std::string &log, const std::string &pid) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" [" + pid + "] LOG:  ") == std::string::npos) continue;
    size_t at = line.find("LOG:  statement: ");
    if (at != std::string::npos) {
      out.push_back(line.substr(at + 17));
    } else if ((at = line.find("LOG:  execute ")) != std::string::npos) {
      out.push_back(line.substr(line.find(": ", at + 14) + 2));
    }
  }
  return out;
}

TEST_F(Store, ATransactionOnAKeptConnectionSendsTheServerItsOwnStatementsAlone) {
  if (!on_postgres()) return;  // the server's log of what a session runs
  set_members({sample_member("1")});
  std::thread([] {
    store_conn conn = store_open();
    store_execute(conn, "SET log_statement = 'all'", {});
    ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
    std::string pid = first_values(conn, "SELECT CAST(pg_backend_pid() AS TEXT)" + padding());
    pid.pop_back();
    EXPECT_EQ(add_to(conn, "1", "a"), 1) << store_failure(conn).text();  // prepares both
    store_close(conn);
    // Each a call of its own, whose statements all get the same time-out: no
    // time-out set anew around the isolation statement, and no savepoint
    // around each statement, one round trip a statement.
    ASSERT_FALSE(server_log().empty());
    size_t before = read_file(server_log()).size();
    store_conn again = store_open();
    EXPECT_EQ(add_to(again, "1", "b"), 1) << store_failure(again).text();
    store_close(again);
    EXPECT_EQ(logged_statements(read_file(server_log()).substr(before), pid),
              (std::vector<std::string>{"BEGIN;SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
                                        "UPDATE batch1 SET pin = pin || $1 WHERE fname = $2",
                                        "UPDATE batch1 SET city = city || $1 WHERE fname = $2",
                                        "COMMIT"}));
  }).join();
  EXPECT_EQ(pins_and_cities(), std::vector<std::string>{"PIN1ab|CITY1ab"});
}

TEST_F(Store, ATransactionWhoseConnectionGoesAtItsCommitIsAFailureAndNeverRunAgain) {
  if (!on_postgres()) return;  // a server that ends the connection in the commit
  // A deferred trigger counts its runs in a sequence, which no rollback
  // takes back, and ends its own server connection inside the commit.
  set_members({sample_member("1")});
  run_sql("CREATE SEQUENCE commit_runs");
  run_sql("CREATE FUNCTION end_in_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "PERFORM nextval('commit_runs'); PERFORM pg_terminate_backend(pg_backend_pid()); "
          "RETURN NULL; END $$");
  run_sql("CREATE CONSTRAINT TRIGGER end_in_commit AFTER UPDATE ON batch1 DEFERRABLE "
          "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_in_commit()");
  long changed;
  store_error failure;
  {
    store_conn conn = store_open();
    changed = store_execute_serializable(conn, "UPDATE batch1 SET pin = 'P'", {});
    failure = store_failure(conn);
  }
  run_sql("DROP TRIGGER end_in_commit ON batch1");
  run_sql("DROP FUNCTION end_in_commit()");
  store_conn conn = store_open();
  std::string runs = first_values(conn, "SELECT CAST(last_value AS TEXT)" + padding() +
                                            " FROM commit_runs");
  store_close(conn);
  run_sql("DROP SEQUENCE commit_runs");
  EXPECT_EQ(changed, -1);
  EXPECT_EQ(failure.step, store_step::commit) << failure.text();
  EXPECT_EQ(runs, "1\n");
  EXPECT_EQ(all_members(), std::vector<member_record>{sample_member("1")});
}

TEST_F(Store, AStatementTheDriversTimeOutEndedLeavesItsConnectionBehind) {
  if (!on_postgres()) return;  // SQLite's driver has no query time-out
  // The time-out cancelled something on the server; a late cancel must not
  // meet the next call's statement, so the next call has another backend.
  std::string pid = "SELECT CAST(pg_backend_pid() AS TEXT)" + padding();
  std::string before;
  {
    store_conn conn = store_open();
    before = first_values(conn, pid);
  }
  set_members({sample_member("1")});
  {
    lock_holder lock("BEGIN; LOCK TABLE batch1 IN ACCESS EXCLUSIVE MODE;");
    store_conn conn = store_open();
    EXPECT_EQ(first_values(conn, pid), before);
    store_execute(conn, "DELETE FROM batch1", {});
    ASSERT_EQ(store_failure(conn).kind, store_kind::timed_out) << store_failure(conn).text();
  }
  store_conn conn = store_open();
  std::string after = first_values(conn, pid);
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
}

}  // namespace
