// update through the real driver manager and driver; the table is checked
// afterwards, not only the page.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Values go out as they stand, so a test that wants a blank, & or = inside one writes +, %26 or
// %3D itself.
std::string form(const member_record &m) { return member_form_text(m); }

// Each test starts from the same two rows, which share no name, so the second row shows whether an
// update reached beyond the member it was meant for.
class Update : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The data source may be made once per process, so a suite that ran earlier in the same
    // process leaves a non-empty folder and this one uses it.
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    entry_ = load_entry("update", "update");
    // A fatal failure here also keeps the test body from running, so no test calls a null entry.
    ASSERT_NE(entry_, nullptr);
    stored_ = sample_member("1");
    other_ = sample_member("2");
    set_members({stored_, other_});
  }
  // New values for the member stored as FNAME1 MNAME1 LNAME1.
  member_record typed() {
    member_record m = sample_member("NEW");
    m.fname = "FNAME1";
    m.mname = "MNAME1";
    m.lname = "LNAME1";
    // all_members sorts by code: CODE1 keeps the rewritten row ahead of CODE2, whereas the
    // sample's CODENEW would sort behind it and upset the expected order.
    m.code = "CODE1";
    return m;
  }
  reply submit(const std::string &text, std::string *buffer = nullptr) {
    return call_entry(entry_, text, buffer);
  }
  plugin_entry entry_ = nullptr;
  member_record stored_, other_;
};

TEST_F(Update, CompleteFormRewritesTheRowAndConfirms) {
  member_record m = typed();
  reply r = submit(form(m));
  EXPECT_EQ(r.bytes, pages::http(pages::update_confirmation(m)));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(all_members(), (std::vector<member_record>{m, other_}));
  EXPECT_EQ(read_file("project/htdocs/odbc1.html"), "<missing>");
}

TEST_F(Update, EveryRowWithTheNamesGetsTheSameValues) {
  member_record twin = stored_;
  // The twin differs in code and city but not in its names, so rewriting both rows shows that the
  // names alone select them. CODE1-NEW still sorts before CODE2.
  twin.code = "CODE0";
  twin.city = "ELSEWHERE";
  set_members({twin, stored_, other_});
  member_record m = typed();
  m.code = "CODE1-NEW";
  submit(form(m));
  EXPECT_EQ(all_members(), (std::vector<member_record>{m, m, other_}));
}

TEST_F(Update, FiveValuesUpperCasedTheOtherNineAsTyped) {
  member_record m = typed();
  m.fname = "fname1";
  m.mname = "mName1";
  m.lname = "lname1";
  m.address = "12 a&b road";
  m.city = "pune";
  m.code = "CODE1-lower";
  m.byear = "y2k";
  m.bmonth = "jan";
  m.btime = "am";
  m.pin = "pin";
  m.phoner = "r";
  m.phoneo = "o";
  m.email = "me@x.org";
  m.project = "lab";
  member_record text = m;
  // An unescaped & would end the pair after "12 a". Three forms of the value are told apart here:
  // 12+a%26b+road is sent, 12 A&B ROAD is stored, and the page shows the & as &amp;.
  text.address = "12+a%26b+road";
  reply r = submit(form(text));

  member_record stored = m;
  stored.fname = "FNAME1";
  stored.mname = "MNAME1";
  stored.lname = "LNAME1";
  stored.address = "12 A&B ROAD";
  stored.city = "PUNE";
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored, other_}));
  member_record shown = stored;
  shown.address = "12 A&amp;B ROAD";
  EXPECT_EQ(r.body(), pages::update_confirmation(shown));
}

TEST_F(Update, EmptyOptionalValuesGetTheirDefaults) {
  member_record dotted = stored_;
  // An empty middle name becomes ". ." before the row is looked up, so the stored row must carry
  // ". ." to be found; MNAME1 would not match.
  dotted.mname = ". .";
  set_members({dotted});
  member_record m = typed();
  m.mname = m.phoner = m.phoneo = m.email = m.project = "";
  // These five have no default and are stored empty, unlike the four set to N.A below.
  m.byear = m.bmonth = m.btime = m.pin = m.code = "";
  reply r = submit(form(m));
  member_record stored = m;
  stored.mname = ". .";
  stored.phoner = stored.phoneo = stored.email = stored.project = "N.A";
  EXPECT_EQ(r.body(), pages::update_confirmation(stored));
  EXPECT_NE(r.body().find(" NAME  :FNAME1 . . LNAME1\n"), std::string::npos);
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored}));
}

TEST_F(Update, AnEmptyRequiredValueIsTheIncompletePage) {
  // The middle name is not in this list because an empty one gets a default instead.
  for (const char *field : {"fname", "lname", "address", "city"}) {
    member_record m = typed();
    for (int n = 0; n < kMemberColumns; ++n) {
      if (std::string(member_columns[n]) == field) record_value(m, n).clear();
    }
    reply r = submit(form(m));
    EXPECT_EQ(r.bytes, pages::http(pages::update_incomplete)) << field;
    EXPECT_EQ(r.result, 0);
  }
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
  // Too few pairs: the city is missing.
  EXPECT_EQ(submit("code=1&fname=FNAME1&mname=MNAME1&lname=LNAME1&y=&m=&t=&"
                   "address=A")
                .body(),
            pages::update_incomplete);
  EXPECT_EQ(submit("").body(), pages::update_incomplete);
}

TEST_F(Update, BlanksAreNotEmpty) {
  member_record blank = stored_;
  blank.address = blank.city = " ";
  set_members({blank});
  member_record m = typed();
  // The + decodes to one blank, which counts as a value: it passes the check for required fields
  // and is stored as it is.
  m.address = m.city = "+";
  reply r = submit(form(m));
  member_record stored = m;
  stored.address = stored.city = " ";
  EXPECT_EQ(r.body(), pages::update_confirmation(stored));
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored}));
}

TEST_F(Update, FewPairsPassWhenRequiredOnesAreThereAndExtraPairsAreIgnored) {
  // Nine pairs: the five after the city are empty.
  reply r = submit("code=K&fname=FNAME1&mname=MNAME1&lname=LNAME1&y=&m=&t=&"
                   "address=A&city=C");
  member_record stored;
  stored.code = "K";
  stored.fname = "FNAME1";
  stored.mname = "MNAME1";
  stored.lname = "LNAME1";
  stored.address = "A";
  stored.city = "C";
  stored.phoner = stored.phoneo = stored.email = stored.project = "N.A";
  EXPECT_EQ(r.body(), pages::update_confirmation(stored));

  // The row now has code K but the same names, so this second form finds it again without a reset
  // of the table.
  member_record m = typed();
  submit(form(m) + "&submit=Update&x=y");
  EXPECT_EQ(all_members(), (std::vector<member_record>{m, other_}));
}

TEST_F(Update, UnknownNamesAreNotPresent) {
  member_record m = typed();
  // First and middle name still match a stored row; the last name alone is enough to miss it.
  m.lname = "NOBODY";
  reply r = submit(form(m));
  EXPECT_EQ(r.bytes, pages::http(pages::update_not_present));
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
}

// On SQLite the update asks whether the member is there, then rewrites it
// in its turn to write: a member that another keeper deleted in between
// is the not-present page, never a confirmation of nothing written.
TEST_F(Update, AMemberDeletedBetweenTheQuestionAndTheRewriteIsNotPresent) {
  if (on_postgres()) return;  // one statement there: its count is the answer
  // `in` tells that the delete has run inside its open transaction; `go` lets that transaction
  // end. Until then the update's question still sees the member.
  std::promise<void> in, go;
  std::thread deleting([&] {
    store_conn conn = store_open();
    store_transaction(conn, [&](store_conn &c) {
      bool gone = store_execute_in(c, "DELETE FROM batch1 WHERE fname = 'FNAME1'", {}) == 1;
      in.set_value();
      go.get_future().wait();
      return gone;
    });
    store_close(conn);
  });
  // Without this wait the update could run before the delete and succeed.
  in.get_future().wait();
  reply r;
  std::thread updating([&] { r = call_here(entry_, form(typed())); });
  // The update asked (the delete not yet committed), and waits for its turn.
  for (int i = 0; i < 2000 && store_writers_waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Kept in a variable and asserted only after the joins: a fatal assertion here would leave the
  // function with joinable threads, which ends the whole process. The poll above gives up after
  // about 10 seconds (2000 times 5 ms).
  bool waited = store_writers_waiting() == 1;
  go.set_value();
  deleting.join();
  updating.join();
  ASSERT_TRUE(waited) << "the update never waited for its turn";
  EXPECT_EQ(r.bytes, pages::http(pages::update_not_present));
  EXPECT_EQ(all_members(), (std::vector<member_record>{other_}));
}

TEST_F(Update, LongValuesAreNotCut) {
  member_record m = typed();
  m.address = std::string(1500, 'A');
  // The project is not upper-cased, so the small p's must come back unchanged; of the final two
  // characters the page escapes only the &.
  m.project = std::string(200, 'p') + "&=";
  member_record text = m;
  text.project = std::string(200, 'p') + "%26%3D";
  reply r = submit(form(text));
  member_record shown = m;
  shown.project = std::string(200, 'p') + "&amp;=";
  EXPECT_EQ(r.body(), pages::update_confirmation(shown));
}

TEST_F(Update, FailingExistenceQueryChangesNothing) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  testing::internal::CaptureStderr();
  reply r = submit(form(typed()));
  std::string log = testing::internal::GetCapturedStderr();
  // The table gets its name back before any check, so the row check below and the next test's
  // setup find it.
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(log.rfind("update: store failure: ", 0), 0u) << log;
  // The log names the failure but must not carry the member's data.
  EXPECT_EQ(log.find("FNAME1"), std::string::npos);
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
}

TEST_F(Update, FailingUpdateIsNeverConfirmed) {
  // Here the table can still be read and only the write fails, unlike the renamed table above.
  refuse_updates(true);
  reply r = submit(form(typed()));
  refuse_updates(false);
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
}

// On PostgreSQL a database made before the update's marks: the host says
// at its start that updates will fail and what mends it, and an update is
// the failure page, nothing of it stored; with the table back, neither.
TEST_F(Update, WithoutItsTableOfMarksTheHostSaysSoAndNoUpdateIsConfirmed) {
  if (!on_postgres()) return;  // the marks are PostgreSQL's
  const char warning[] =
      "but its updates will fail: the database has no table write_mark: run "
      "db/postgres-schema.sql on it again";
  run_sql("ALTER TABLE write_mark RENAME TO write_mark_away");
  std::string log;
  {
    // The inner scope stops this host before the plug-in is called; submit calls the entry
    // directly, not through the host.
    host_process host = start_host();
    log = read_file(host.error_log);
  }
  testing::internal::CaptureStderr();
  reply r = submit(form(typed()));
  std::string failure = testing::internal::GetCapturedStderr();
  run_sql("ALTER TABLE write_mark_away RENAME TO write_mark");
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  // 42P01 is PostgreSQL's SQLSTATE for an undefined table.
  EXPECT_NE(failure.find("update: store failure: execute of update batch1: 42P01"),
            std::string::npos)
      << failure;
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
  host_process host = start_host();
  EXPECT_EQ(read_file(host.error_log).find("updates will fail"), std::string::npos);
  EXPECT_EQ(submit(form(typed())).bytes, pages::http(pages::update_confirmation(typed())));
}

TEST_F(Update, TextThatIsNotUtf8IsRefusedAndNothingIsStored) {
  for (int n : {0, 4, 12, 13}) {  // code, first name, e-mail, project
    member_record m = typed();
    // %ff decodes to the byte 0xFF, which cannot occur in UTF-8. The four columns include one that
    // is upper-cased (first name) and three kept as typed.
    record_value(m, n) += "%ff";
    testing::internal::CaptureStderr();
    reply r = submit(form(m));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.bytes, pages::http(pages::update_unreadable)) << member_columns[n];
    // A refused text is the sender's error, not a store failure, so nothing is logged.
    EXPECT_EQ(log, "") << member_columns[n];
    EXPECT_EQ(all_members(), (std::vector<member_record>{stored_, other_}));
  }
}

TEST_F(Update, HostBufferHoldsThePreparedText) {
  std::string buffer;
  std::string text = form(typed());
  submit(text + "&note=a+b%21%26", &buffer);
  // The text is decoded in place: + and %21 become a blank and !, while %26 stays encoded so that
  // it cannot pass for a pair separator. Comparing C strings ignores what lies behind the end of
  // the shortened text.
  EXPECT_STREQ(buffer.c_str(), (text + "&note=a b!%26").c_str());
}

}  // namespace
