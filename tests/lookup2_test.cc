// select2 through the real driver manager and driver, over a socket pair.

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Members that differ only in year, month or time.
member_record member(const char *tag, const char *year, const char *month,
                     const char *time) {
  // sample_member fills the other values from the tag, so tag "5" gives the last name LNAME5 that
  // a later test looks for.
  member_record m = sample_member(tag);
  m.byear = year;
  m.bmonth = month;
  m.btime = time;
  return m;
}

class Select2 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A folder already there means a data source has been made in this process, and it is kept.
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    // Each test starts from the same five rows, whatever the one before it stored, and the
    // assertion keeps a test body from calling a null entry.
    entry_ = load_entry("lookup2", "select2");
    ASSERT_NE(entry_, nullptr);
    // In name order, the order in which a search lists them.
    members_ = {member("1", "2001", "FEB", "AM"), member("2", "2001", "JAN", "AM"),
                member("3", "2001", "JAN", "AM"), member("4", "2001", "JAN", "PM"),
                member("5", "2002", "JAN", "AM")};
    set_members(members_);
  }
  // The page listing the members of the given indexes, in that order.
  std::string listing(std::initializer_list<int> which) {
    // The indexes count from 0 but the printed numbers from 1, and they number the rows found, not
    // the members: listing({1, 2}) shows member "2" as "1." and member "3" as "2.".
    std::string page = pages::opening;
    int n = 0;
    for (int i : which) page += pages::batch_block(++n, members_[i]);
    return page + pages::batch_footer;
  }
  reply search(const std::string &request) { return call_entry(entry_, request); }
  plugin_entry entry_ = nullptr;
  std::vector<member_record> members_;
};

// The value xyz matches no member, so a selector that finds rows in spite of it does not compare
// that field: 1 takes the year alone, 2 adds the month and 4 adds the time. The fifth member
// differs in year only from two others, which shows that the year still counts under 2 and 4.
TEST_F(Select2, EachSelectorComparesWhatItNames) {
  struct {
    const char *request;
    std::initializer_list<int> rows;
  } cases[] = {
      {"s=1&y=2001&m=xyz&t=xyz", {0, 1, 2, 3}},
      {"s=2&y=2001&m=JAN&t=xyz", {1, 2, 3}},
      {"s=4&y=2001&m=JAN&t=AM", {1, 2}},
      {"s=4&y=2001&m=JAN&t=PM", {3}},
      {"s=2&y=2002&m=jan&t=", {4}},
  };
  for (auto &c : cases) {
    reply r = search(c.request);
    EXPECT_EQ(r.bytes, pages::http(listing(c.rows))) << c.request;
    EXPECT_EQ(r.result, 0);
  }
}

TEST_F(Select2, MonthAndTimeUpperCasedYearNot) {
  EXPECT_EQ(search("s=4&y=2001&m=jAn&t=pm").body(), listing({3}));
  // The stored year is in small letters. If the request's year were upper-cased, the search for
  // mmi would look for MMI and miss it as well.
  set_members({member("7", "mmi", "JAN", "AM")});
  EXPECT_EQ(search("s=1&y=MMI&m=&t=").body(), pages::batch_no_data);
  EXPECT_NE(search("s=1&y=mmi&m=&t=").body(), pages::batch_no_data);
}

TEST_F(Select2, MonthAndTimeStoredInSmallLettersAreFound) {
  member_record small = member("8", "2030", "jan", "evening");
  set_members({small});
  std::string found = pages::opening + pages::batch_block(1, small) + pages::batch_footer;
  EXPECT_EQ(search("s=2&y=2030&m=JAN&t=").body(), found);
  EXPECT_EQ(search("s=4&y=2030&m=Jan&t=EVENING").body(), found);
  // The month must still be compared: without this line a search that ignored it would pass.
  EXPECT_EQ(search("s=2&y=2030&m=FEB&t=").body(), pages::batch_no_data);
}

TEST_F(Select2, ParametersOfSelectorFourAreYearTimeMonth) {
  // A month that looks like a time and a time that looks like a month: a
  // swapped binding would find this member with m=AM&t=JAN.
  set_members({member("8", "2001", "AM", "JAN")});
  EXPECT_EQ(search("s=4&y=2001&m=JAN&t=AM").body(), pages::batch_no_data);
  // This shows that the row can be found at all, so the empty answer above comes from the binding
  // and not from a missing row.
  EXPECT_NE(search("s=4&y=2001&m=AM&t=JAN").body(), pages::batch_no_data);
}

TEST_F(Select2, OnlySelectorAndYear) {
  // The pairs for month and time may be left out altogether when the selector does not use them.
  EXPECT_EQ(search("s=1&y=2002").body(), listing({4}));
}

TEST_F(Select2, BadSelectorsAreNoDataWithoutTheStore) {
  // With the table gone, a statement on it would fail and give the failure page, so a no-data page
  // shows that none was run. The selector is compared as text: 01 and +1 would pass as the number
  // 1, and 12 begins with a valid digit.
  run_sql("DROP TABLE batch1");
  for (const char *request : {"s=3&y=2001&m=JAN&t=AM", "s=01&y=2001",
                              "s=+1&y=2001", "s=&y=2001", "s=12&y=2001", ""}) {
    reply r = search(request);
    EXPECT_EQ(r.bytes, pages::http(pages::batch_no_data)) << request;
    EXPECT_EQ(read_file("project/htdocs/odbc2.html"),
              archived(pages::batch_no_data));
  }
  // The next test's SetUp stores its members in this table, so it has to exist again. The checks
  // above are EXPECTs, which let a failing test still get here.
  create_schema();
}

TEST_F(Select2, TextThatIsNotUtf8FindsNothingAndNeverReachesTheStore) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  // None of these bytes is whole UTF-8: ff occurs in no character, e9 opens a sequence of three
  // that does not go on, and 80 can only continue one.
  for (const char *request : {"s=1&y=%ff&m=&t=", "s=2&y=2001&m=%e9&t=", "s=4&y=2001&m=JAN&t=%80"}) {
    testing::internal::CaptureStderr();
    reply r = search(request);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.bytes, pages::http(pages::batch_no_data)) << request;
    // A statement on the renamed table would have logged a store failure, so an empty log shows
    // that none was tried.
    EXPECT_EQ(log, "") << request;
  }
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
}

TEST_F(Select2, FurtherPairJoinsTheTime) {
  // The time is taken as all the text after "t=", so am&submit=go is upper-cased as a whole and
  // equals the stored value. The page shows its ampersand escaped.
  set_members({member("9", "2001", "JAN", "AM&SUBMIT=GO")});
  EXPECT_NE(search("s=4&y=2001&m=JAN&t=am&submit=go").body().find(
                "BATCH TIME:</b>AM&amp;SUBMIT=GO\n"),
            std::string::npos);
}

TEST_F(Select2, NoDataPageAndArchive) {
  reply r = search("s=1&y=1999&m=&t=");
  // The size is written as a number so that a change to the expected text itself is noticed, and
  // so that the header below is compared with a fixed figure.
  EXPECT_EQ(pages::batch_no_data.size(), 114u);
  EXPECT_EQ(r.bytes, pages::http(pages::batch_no_data));
  EXPECT_NE(r.bytes.find("Content-length:114\r\n\r\n"), std::string::npos);

  std::string page = listing({4});
  EXPECT_EQ(search("s=1&y=2002").bytes, pages::http(page));
  EXPECT_EQ(read_file("project/htdocs/odbc2.html"), archived(page));
  // The block has no leading blank and a line feed before "</center>".
  EXPECT_EQ(page.find(pages::opening + "1.<font"), 0u);
  EXPECT_NE(page.find("LNAME5\n</center>"), std::string::npos);
  // The first place the footer is found is also the end of the page, so it occurs once and nothing
  // follows it.
  EXPECT_EQ(page.find(pages::batch_footer), page.size() - pages::batch_footer.size());
}

TEST_F(Select2, FailingStatementIsTheStoreFailurePage) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  testing::internal::CaptureStderr();
  reply r = search("s=1&y=2001");
  std::string log = testing::internal::GetCapturedStderr();
  // The table gets its name back before the checks, so that the tests that follow find it whatever
  // the outcome here.
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
  EXPECT_EQ(r.bytes, pages::http(pages::batch_failure, false));
  EXPECT_EQ(read_file("project/htdocs/odbc2.html"), archived(pages::batch_failure));
  // rfind from position 0 can match only at the start, so this asks whether the log begins with
  // the text.
  EXPECT_EQ(log.rfind("lookup2: store failure: ", 0), 0u) << log;
}

}  // namespace
