// The store of the kit on the real driver manager and driver: the handles a
// thread keeps, fetches that fail halfway, values cut at 254 bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "kit/search.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

class Store : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_test_data_source();
  }
};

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

TEST_F(Store, AFetchThatFailsAfterTwoRowsIsAStoreFailureNotAShortList) {
  // Rows 1 and 2 are fine; computing row 3 overflows (on SQLite, row by
  // row while fetching; on PostgreSQL when the statement runs).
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
  auto times = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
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

}  // namespace
