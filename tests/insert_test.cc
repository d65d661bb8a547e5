// insert through the real driver manager and driver; the table is checked
// after every case, not only the page.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Submits member forms to the insert entry and checks both the reply bytes and the rows then in
// batch1. The fixture resets the table to one stored member before each test, so an expected table
// is that member, plus the new one where an insert should succeed. Replies are compared whole
// against pages built here or in tests/pages.h and wrapped by pages::http.
std::string form(const member_record &m) { return member_form_text(m); }

const std::string kIncomplete =
    "<html><p><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\">YOUR FORM IS "
    "INCOMPLETE.<br>CHECK FIRST NAME,LAST NAME,ADD &/OR CITY.<br><a "
    "href=\"/insert.html\">try again?</a></font></body>";

const std::string kUnreadable =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>YOUR FORM HOLDS TEXT "
    "THAT COULD NOT BE READ.<br>PLEASE TYPE IT AGAIN.<br><a href=\"/insert.html\">try "
    "again?</a></font></body>";

// Links to the update form and to the member's edit page on the desk.
std::string present_page(const std::string &fname, const std::string &mname, const std::string &lname) {
  // The names go in as given, so callers pass them in the capitals the reply is expected to show.
  return "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>THIS MEMBER IS "
         "ALREADY IN OUR DATABASE.<br>TO CHANGE THE RECORD GO TO OUR UPDATE PAGE <u><A "
         "HREF=\"/update.html\" >CLICK HERE </a></u><br>OR EDIT THIS MEMBER'S RECORD <u><A "
         "HREF=\"/edit/edit?fname=" + fname + "&amp;mname=" + mname + "&amp;lname=" + lname +
         "\" >CLICK HERE </a></u><p></font></body>";
}

class Insert : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A data source already set up in this process is kept; a second one is not made.
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    entry_ = load_entry("insert", "insert");
    ASSERT_NE(entry_, nullptr);
    stored_ = sample_member("1");
    // Replaces whatever rows an earlier test left, so no test depends on the order of the others.
    set_members({stored_});
  }
  reply submit(const std::string &text) { return call_entry(entry_, text); }
  plugin_entry entry_ = nullptr;
  member_record stored_;
};

TEST_F(Insert, ANewMemberIsStoredAsTypedWithTheUpdatesRulesAndShown) {
  member_record typed = sample_member("2");
  // Each changed value meets one rule: a name is raised, an empty middle name becomes ". .", an
  // empty email becomes "N.A", while the month "jan" stays as typed.
  typed.fname = "asha";
  typed.mname = "";
  typed.address = "12 <b>road</b>";
  typed.bmonth = "jan";
  typed.email = "";
  reply r = submit(form(typed));
  member_record stored = typed;
  stored.fname = "ASHA";
  stored.mname = ". .";
  // The table holds the raised text with its markup intact; only the page shows it escaped.
  stored.address = "12 <B>ROAD</B>";
  stored.email = "N.A";
  member_record shown = stored;
  shown.address = "12 &lt;B&gt;ROAD&lt;/B&gt;";
  EXPECT_EQ(r.bytes, pages::http(pages::insert_confirmation(shown)));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, stored}));
  EXPECT_EQ(read_file("project/htdocs/odbc1.html"), "<missing>");
}

TEST_F(Insert, AMemberWithTheSameThreeNamesIsNeverStoredTwice) {
  member_record again = sample_member("9");
  again.fname = "fname1";  // upper-cased, it is the stored member's
  again.mname = stored_.mname;
  again.lname = stored_.lname;
  EXPECT_EQ(submit(form(again)).bytes, pages::http(present_page("FNAME1", "MNAME1", "LNAME1")));
  EXPECT_EQ(all_members(), std::vector<member_record>{stored_});
}

TEST_F(Insert, AnIncompleteOrUnreadableFormNeverReachesTheStore) {
  // With the table away, a statement on batch1 would fail and bring the failure page, so getting
  // the form's own error page shows that it was refused first.
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  for (int n : {4, 6, 7, 8}) {  // first name, last name, address, city
    member_record m = sample_member("3");
    record_value(m, n).clear();
    EXPECT_EQ(submit(form(m)).bytes, pages::http(kIncomplete)) << member_columns[n];
  }
  member_record unreadable = sample_member("3");
  // As a form escape this is the byte 0xff, which never occurs in UTF-8.
  unreadable.city += "%ff";
  EXPECT_EQ(submit(form(unreadable)).bytes, pages::http(kUnreadable));
  // The table needs its name back before all_members can read it, and for the tests that follow.
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
  EXPECT_EQ(all_members(), std::vector<member_record>{stored_});
}

TEST_F(Insert, AStoreFailureIsNeverAConfirmationNorAHalfStoredRow) {
  run_sql(on_postgres()
              ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                "'refused'; END $$ LANGUAGE plpgsql"
              : "CREATE TRIGGER refuse BEFORE INSERT ON batch1 BEGIN SELECT RAISE(ABORT, "
                "'refused'); END");
  // PostgreSQL takes the trigger as a second statement, because it has to name a function that
  // already exists.
  if (on_postgres()) {
    run_sql("CREATE TRIGGER refuse BEFORE INSERT ON batch1 FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  testing::internal::CaptureStderr();
  reply r = submit(form(sample_member("4")));
  std::string log = testing::internal::GetCapturedStderr();
  // Dropped before the checks, or set_members in later tests would have its inserts refused too.
  run_sql(on_postgres() ? "DROP TRIGGER refuse ON batch1" : "DROP TRIGGER refuse");
  EXPECT_EQ(r.bytes, pages::http(pages::insert_failure, false));
  EXPECT_EQ(log.rfind("insert: store failure: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(all_members(), std::vector<member_record>{stored_});
}

TEST_F(Insert, SixteenAtOnceOfOneNewMemberStoreItOnce) {
  member_record m = sample_member("5");
  std::string text = form(m);
  // The sixteen threads share these counters, hence atomics; a time-out or failure page counts as
  // other and fails the test.
  std::atomic<int> confirmed{0}, present{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      reply r = submit(text);
      // The sample values are already in capitals, so the confirmation shows m unchanged.
      if (r.bytes == pages::http(pages::insert_confirmation(m))) {
        ++confirmed;
      } else if (r.bytes == pages::http(present_page("FNAME5", "MNAME5", "LNAME5"))) {
        ++present;
      } else {
        ++other;
      }
    });
  }
  for (auto &caller : callers) caller.join();
  EXPECT_EQ(confirmed.load(), 1);
  EXPECT_EQ(present.load(), 15);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, m}));
}

}  // namespace
