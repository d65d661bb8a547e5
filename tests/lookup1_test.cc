// select1 through the real driver manager and driver, over a socket pair.

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// A relative path, so it resolves against the current folder of the test process. Tests read it
// back after a search and compare it with archived(page), the form in which the same page is kept
// on disk.
const char *kArchive = "project/htdocs/odbc1.html";

// Each test starts from the same three rows: their first names differ and their city is one, so a
// search by fname gives one row and a search by city gives all three. A test that needs other rows
// replaces them with set_members, and one that drops or renames the table must put it back,
// because the next SetUp writes to it.
class Select1 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A data source that an earlier suite in the same process has set up is kept.
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    entry_ = load_entry("lookup1", "select1");
    // A null entry ends SetUp here and the test body does not run, so the tests call through
    // entry_ without checking it.
    ASSERT_NE(entry_, nullptr);
    one_ = sample_member("1");
    two_ = sample_member("2");
    three_ = sample_member("3");
    two_.city = three_.city = one_.city;
    set_members({one_, two_, three_});
  }
  reply search(const std::string &request) {
    return call_entry(entry_, request);
  }
  plugin_entry entry_ = nullptr;
  member_record one_, two_, three_;
};

TEST_F(Select1, NoMatchIsTheNoDataPage) {
  reply r = search("column=fname&value=NOBODY");
  // Pins the length that the literal header below relies on, so a changed page text shows up here
  // first.
  EXPECT_EQ(pages::field_no_data.size(), 113u);
  EXPECT_EQ(r.bytes, pages::http(pages::field_no_data));
  EXPECT_NE(r.bytes.find("Content-length:113\r\n\r\n"), std::string::npos);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(read_file(kArchive), archived(pages::field_no_data));
}

TEST_F(Select1, OneRowAndThreeRowsInFetchOrder) {
  reply one = search("column=fname&value=FNAME1");
  EXPECT_EQ(one.bytes, pages::http(pages::opening + pages::field_block(1, one_) +
                                   pages::field_footer));

  reply three = search("column=city&value=CITY1");
  std::string page = pages::opening + pages::field_block(1, one_) +
                     pages::field_block(2, two_) +
                     pages::field_block(3, three_) + pages::field_footer;
  EXPECT_EQ(three.bytes, pages::http(page));
  EXPECT_EQ(three.result, 0);
  EXPECT_EQ(read_file(kArchive), archived(page));
}

TEST_F(Select1, RowsComeInNameOrderWhateverTheStorage) {
  member_record a = sample_member("A"), b = sample_member("B"), c = sample_member("C");
  b.city = c.city = a.city;
  b.fname = a.fname;  // same first name: the middle name decides
  // Stored in the reverse of the expected order, so a reply in storage order would fail. FNAMEA is
  // shared by a and b, where MNAMEA comes before MNAMEB; c follows with FNAMEC.
  set_members({c, b, a});
  // Rewriting a row moves it to the end of the heap on some back ends.
  run_sql("UPDATE batch1 SET pin='PIN' WHERE fname='FNAMEA' AND mname='MNAMEA'");
  // Keeps the expected record in step with the UPDATE above.
  a.pin = "PIN";
  std::string page = pages::opening + pages::field_block(1, a) +
                     pages::field_block(2, b) + pages::field_block(3, c) +
                     pages::field_footer;
  EXPECT_EQ(search("column=city&value=cityA").body(), page);
}

TEST_F(Select1, RowsWithTheSameNamesComeInOrderOfTheirOtherColumns) {
  // Four rows under one name: the code decides, then (same code) the year,
  // then (same code and year) the last column; bytes compare unsigned.
  member_record a = sample_member("T"), b = a, c = a, d = a;
  a.code = "C1";
  a.byear = "2001";
  b.code = "C1";
  b.byear = "2001";
  // The first byte is 0xC3 (195) against 0x5A (90) for "Z". Compared as signed chars it would be
  // -61 and b would wrongly come before a.
  b.project = "\xc3\x89TAPE";  // "ÉTAPE": after "Z", byte by byte
  c.code = "C1";
  c.byear = "2000";
  d.code = "C0";
  a.project = "ZED";
  set_members({b, a, c, d});
  // Sets pin to itself: the row is rewritten but its values, and so the expected page, stay the
  // same.
  run_sql("UPDATE batch1 SET pin=pin WHERE code='C0'");
  std::string page = pages::opening + pages::field_block(1, d) + pages::field_block(2, c) +
                     pages::field_block(3, a) + pages::field_block(4, b) +
                     pages::field_footer;
  EXPECT_EQ(search("column=fname&value=fnameT").body(), page);
  // The tie breaks inside the run only: rows of other names keep their places.
  member_record before = sample_member("S"), after = sample_member("U");
  before.city = after.city = a.city;
  // FNAMES, FNAMET and FNAMEU now share a city, so the four tied rows must take places 2 to 5
  // between the two others.
  set_members({b, after, a, before, c, d});
  page = pages::opening + pages::field_block(1, before) + pages::field_block(2, d) +
         pages::field_block(3, c) + pages::field_block(4, a) + pages::field_block(5, b) +
         pages::field_block(6, after) + pages::field_footer;
  EXPECT_EQ(search("column=city&value=" + a.city).body(), page);
}

TEST_F(Select1, ComparisonIgnoresCaseOfEveryLetterTrailingBlanksIncluded) {
  member_record exact = sample_member("1"), blank = sample_member("2"),
                lower = sample_member("3"), accented = sample_member("4"),
                small_accented = sample_member("5");
  exact.fname = "ASHA";
  blank.fname = "ASHA ";
  lower.fname = "asha";
  accented.fname = "\xc3\x81SHA";        // "ÁSHA"
  small_accented.fname = "\xc3\xa1sha";  // "ásha"
  set_members({exact, blank, lower, accented, small_accented});
  // Stored in small letters or capitals, found either way, in name order.
  EXPECT_EQ(search("column=fname&value=asha").body(),
            pages::opening + pages::field_block(1, exact) + pages::field_block(2, lower) +
                pages::field_footer);
  // The "+" decodes to a blank, so the value is "ASHA " with five characters: it matches the row
  // stored with the blank and not the two without it.
  EXPECT_EQ(search("column=fname&value=asha+").body(),
            pages::opening + pages::field_block(1, blank) + pages::field_footer);
  // Every letter, on both sides and in both back ends: "á" is "Á" (and
  // letters_test has the other scripts).
  for (const char *value : {"%c3%a1sha", "%c3%81sha", "%c3%81SHA"}) {
    EXPECT_EQ(search(std::string("column=fname&value=") + value).body(),
              pages::opening + pages::field_block(1, accented) +
                  pages::field_block(2, small_accented) + pages::field_footer)
        << value;
  }
}

TEST_F(Select1, ColumnNameIgnoresCaseAndValueIsUpperCased) {
  std::string page =
      pages::opening + pages::field_block(1, one_) + pages::field_footer;
  // The last request has neither "column" nor "value" as a label and still gives the same page:
  // the parts are taken by position.
  for (const char *request :
       {"column=FNAME&value=fname1", "column=FName&value=FnAmE1",
        "x=fname&y=fname1"}) {
    EXPECT_EQ(search(request).body(), page) << request;
  }
  // Whatever the column: e-mail and project too.
  EXPECT_EQ(search("column=email&value=email1").body(), page);
  EXPECT_EQ(search("column=project&value=project1").body(), page);
}

TEST_F(Select1, ColumnOutsideTheListIsNoDataWithoutTheStore) {
  // With the table gone a statement would fail; none runs.
  run_sql("DROP TABLE batch1");
  // Covers a name cut short, an empty one, a valid name without a value, an empty request, a name
  // with SQL text after it, and the table's own name.
  for (const char *request :
       {"column=fnam&value=FNAME1", "column=&value=FNAME1", "fname",
        "", "column=fname;--&value=x", "column=batch1&value=x"}) {
    reply r = search(request);
    EXPECT_EQ(r.bytes, pages::http(pages::field_no_data)) << request;
  }
  // Later tests need the table that was dropped above. The checks in the loop are EXPECTs, which
  // do not leave the function, so a failed one still gets here.
  create_schema();
}

TEST_F(Select1, LastValueRunsToTheEndAndEscapedAmpersandSurvives) {
  member_record odd = sample_member("9");
  odd.fname = "A&B=C";
  odd.address = "12 A&B ROAD";
  set_members({odd});
  std::string page = "<html><body bgcolor=\"#FFFF80\">";
  // The row is stored with a plain "&", while the expected block is built from the text as it must
  // appear in the page, with "&amp;"; the "=" stays as it is.
  member_record shown = odd;
  shown.fname = "A&amp;B=C";
  shown.address = "12 A&amp;B ROAD";
  page += pages::field_block(1, shown) + pages::field_footer;
  // The value is taken whole, "&" and "=" included.
  EXPECT_EQ(search("column=fname&value=a&B=c").body(), page);
  // A browser's "%26" is a typed "&".
  EXPECT_EQ(search("column=address&value=12+a%26B+road").body(), page);
  EXPECT_EQ(search("column=fname&value=A%26B%3Dc").body(), page);
}

TEST_F(Select1, MarkupInStoredValuesIsEscaped) {
  member_record evil = sample_member("1");
  evil.lname = "<img src=x onerror=alert(1)>";
  set_members({evil});
  std::string body = search("column=fname&value=FNAME1").body();
  // Both checks are needed: the first alone would also pass if the value were dropped from the
  // page.
  EXPECT_EQ(body.find("<img"), std::string::npos);
  EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(Select1, LongRequestIsSearchedWholeAndHostBufferUnchanged) {
  member_record big = sample_member("1");
  big.project = std::string(300, 'P');
  set_members({big});
  std::string request = "column=project&value=" + std::string(300, 'p');
  std::string buffer;
  reply r = call_entry(entry_, request, &buffer);
  // The entry is handed a buffer of the host's, and decoding or capitalizing the value must not
  // write into it.
  EXPECT_EQ(buffer, request);
  // Found by its whole value; shown as its first 254 bytes.
  member_record shown = big;
  // The cut belongs to the display alone. A search value cut to 254 bytes would not equal the 300
  // stored ones, and the reply would be the no-data page.
  shown.project = std::string(254, 'P');
  EXPECT_EQ(r.body(),
            pages::opening + pages::field_block(1, shown) + pages::field_footer);
}

TEST_F(Select1, TwentyThousandRowsGiveTheWholePage) {
  run_sql("DELETE FROM batch1");
  run_sql(
      "INSERT INTO batch1 (code,byear,bmonth,btime,fname,mname,lname,address,"
      "city,pin,phoner,phoneo,email,project) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
      "i<20000) SELECT 'C','2001','JAN','AM','F'||i,'M','L','A','BIGCITY',"
      "'P','R','O','E','J' FROM n");
  std::string body = search("column=city&value=bigcity").body();
  // rfind with position 0 tries the start of the text alone, so this tests for a prefix.
  EXPECT_EQ(body.rfind(pages::opening, 0), 0u);
  // The number of the last block proves the count: 20000 is there and 20001 is not.
  EXPECT_NE(body.find(" 20000.<center>"), std::string::npos);
  EXPECT_EQ(body.find(" 20001.<center>"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - pages::field_footer.size()),
            pages::field_footer);
}

TEST_F(Select1, MissingArchiveFolderStillRepliesAndGivesMinusOne) {
  std::filesystem::rename("project/htdocs", "project/elsewhere");
  testing::internal::CaptureStderr();
  reply r = search("column=fname&value=FNAME1");
  std::string log = testing::internal::GetCapturedStderr();
  // Put back before the checks, since later tests read the archive from this folder.
  std::filesystem::rename("project/elsewhere", "project/htdocs");
  // The failed archive shows in the result and the log, while the body below is still the full
  // page.
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.body(),
            pages::opening + pages::field_block(1, one_) + pages::field_footer);
  EXPECT_EQ(log, "lookup1: archive project/htdocs/odbc1.html not written: "
                 "No such file or directory\n");
}

TEST_F(Select1, TextThatIsNotUtf8FindsNothingAndNeverReachesTheStore) {
  // With the table renamed, a statement that ran would fail and give the failure page and a log
  // line. The no-data page with an empty log therefore shows that none ran.
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  // Four ways to be invalid: 0xFF occurs in no UTF-8 text, 0xC3 lacks its second byte, ED A0 80
  // encodes the surrogate U+D800, and C0 AF is an overlong form of "/".
  for (const char *request : {"column=fname&value=%ff", "column=city&value=FNAME1%c3",
                              "column=email&value=%ed%a0%80", "column=pin&value=%c0%af"}) {
    testing::internal::CaptureStderr();
    reply r = search(request);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.bytes, pages::http(pages::field_no_data)) << request;
    EXPECT_EQ(log, "") << request;
  }
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
}

TEST_F(Select1, FailingStatementIsTheStoreFailurePage) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  testing::internal::CaptureStderr();
  reply r = search("column=fname&value=secret-value");
  std::string log = testing::internal::GetCapturedStderr();
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
  EXPECT_EQ(r.bytes, pages::http(pages::field_failure, false));
  EXPECT_EQ(read_file(kArchive), archived(pages::field_failure));
  EXPECT_EQ(log.rfind("lookup1: store failure: ", 0), 0u) << log;
  // One newline means the whole failure is reported on a single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The value is searched in capitals, so the log is checked for that form as well as for the
  // typed one.
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(Select1, OverlappingCallsLeaveOneWholeArchivePage) {
  std::vector<member_record> many;
  for (int i = 0; i < 8; ++i) many.push_back(sample_member(std::to_string(i)));
  set_members(many);
  std::set<std::string> sent;
  std::mutex lock;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is captured by
    // reference and outlives them, since they are joined below.
    callers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // Thread t starts at member t, so the first calls ask for eight different pages, and ten
        // rounds take each thread through all eight.
        reply r = search("column=fname&value=fname" + std::to_string((t + k) % 8));
        // Taken after the search, so the lock guards the set alone and the calls themselves can
        // overlap.
        std::lock_guard<std::mutex> hold(lock);
        sent.insert(archived(r.body()));
      }
    });
  }
  for (auto &caller : callers) caller.join();
  EXPECT_EQ(sent.size(), 8u);
  // An archive mixed from two pages, or cut short, would equal none of the eight.
  EXPECT_EQ(sent.count(read_file(kArchive)), 1u);
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator("project/htdocs")) {
    (void)e;
    ++files;
  }
  // The archive is the one file left in the folder, so overlapping calls must leave no working
  // files behind.
  EXPECT_EQ(files, 1);
}

}  // namespace
