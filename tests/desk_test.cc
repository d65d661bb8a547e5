// The members' desk through the real driver manager and driver: browse,
// edit, save and delete called as the host calls them; the table is
// checked after every change, not only the page.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kit/desk_csv.h"
#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "tests/page_forms.h"
#include "tests/support.h"

namespace {

// The values of every `<td data-label="Code">` of a page, in order.
std::vector<std::string> codes(const std::string &page) {
  // The marker is matched to the letter, so a cell with another attribute or another quoting is
  // passed over. What is returned is the page's own text, still HTML-escaped; the tests that use
  // it give their members codes that need no escaping.
  std::vector<std::string> found;
  const std::string mark = "<td data-label=\"Code\">";
  // The search goes on one character after the last marker found, which is enough to move to the
  // next cell. An empty result means that no row was listed, which several tests check for on
  // purpose.
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    size_t from = at + mark.size();
    found.push_back(page.substr(from, page.find("</td>", from) - from));
  }
  return found;
}

// `rows` in one order whatever their order came, to compare multisets.
std::vector<member_record> sorted(std::vector<member_record> rows) {
  // Joins the columns in their order with the byte 0x1F after each, so that values cannot run
  // together: code "AB" with an empty year gives "AB", 0x1F, 0x1F, while code "A" with year "B"
  // gives "A", 0x1F, "B", 0x1F.
  auto key = [](const member_record &m) {
    std::string text;
    for (int n = 0; n < kMemberColumns; ++n) text += record_value(m, n) + '\x1f';
    return text;
  };
  // Both sides of a comparison have to go through this function. Rows whose keys are equal hold
  // the same values, so it does not matter that std::sort may swap them.
  std::sort(rows.begin(), rows.end(),
            [&](const member_record &a, const member_record &b) { return key(a) < key(b); });
  return rows;
}

// Works on its own copy, so the fixture's records stay as they are. `n` is a place in
// member_columns, counted from 0 in the order of the CSV header further down: 8 is the city, 10
// the residence phone.
member_record with_value(member_record m, int n, const std::string &value) {
  record_value(m, n) = value;
  return m;
}

// The fields named `name` of a form.
std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>> &fields,
                                   const std::string &name) {
  // Keeps duplicates and the form's order. A map of the same fields would hold one value a name,
  // and so hide that a form offers two radio buttons for one field.
  std::vector<std::string> found;
  for (const auto &f : fields) {
    if (f.first == name) found.push_back(f.second);
  }
  return found;
}

// `fields` with only the field `name` that holds `value` left of those
// named `name`: a choice between radio buttons, as a browser sends it.
std::vector<std::pair<std::string, std::string>> choose(
    std::vector<std::pair<std::string, std::string>> fields, const std::string &name,
    const std::string &value) {
  // Fields of other names pass through untouched and in order. If no field `name` holds `value`,
  // all of that name go, as when a browser sends a form in which no button is chosen.
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const auto &f) { return f.first == name && f.second != value; }),
               fields.end());
  return fields;
}

// The row of the field-by-field table for the field labelled `label`.
std::string merge_row(const std::string &page, const std::string &label) {
  // The label is matched as the start of the cell's text, with no closing tag, since a mark such
  // as "(both changed)" can follow it in the same cell. An empty string says that the table has no
  // such row, which a test relies on for a field that did not change.
  size_t at = page.find("<td data-label=\"Field\">" + label);
  if (at == std::string::npos) return "";
  // From the label the search goes back to the nearest row start and then forward to the row's
  // end, so the text returned holds the cells of this one row. "<tr" is left open to allow for
  // attributes on the tag.
  size_t from = page.rfind("<tr", at);
  return page.substr(from, page.find("</tr>", at) - from);
}

// As all_members, every value whole.
std::vector<member_record> whole_members() {
  // Opens a connection of its own and reads with bind_record_whole, so that values of thousands of
  // bytes can be compared in full. Rows that agree in both code and first name have no fixed order
  // among themselves.
  store_conn conn = store_open();
  store_statement *statement =
      store_execute(conn, std::string(select_members) + " ORDER BY code, fname", {});
  member_record record;
  bind_record_whole(statement, &record);
  std::vector<member_record> rows;
  while (fetch_record(statement)) rows.push_back(record);
  // Asked after the loop, because a read that broke off would otherwise look like a table with
  // fewer rows.
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  return rows;
}

// The columns besides these four come from sample_member(code), so two members with different
// codes differ there too; the month for code M1, for one, is BMONTHM1, which is on no list of
// months.
member_record member(const std::string &code, const std::string &fname, const std::string &mname,
                     const std::string &lname) {
  member_record m = sample_member(code);
  m.code = code;
  m.fname = fname;
  m.mname = mname;
  m.lname = lname;
  return m;
}

// Makes the store refuse one kind of write while reads go on working. The BEFORE trigger raises an
// error, so the statement fails with no row changed. SQLite takes the error inside the trigger's
// body; PostgreSQL calls the function refuse(), which the suite's set-up must have created. The
// trigger has the same name for either event, so one must be dropped before the next is created.
std::string refuse_statement(const char *event) {
  return on_postgres() ? std::string("CREATE TRIGGER refuse BEFORE ") + event +
                             " ON batch1 FOR EACH ROW EXECUTE FUNCTION refuse()"
                       : std::string("CREATE TRIGGER refuse BEFORE ") + event +
                             " ON batch1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

// Gives each test the five desk entries and a table of exactly two members, asha_ and ravi_. A
// change runs as it does for a keeper: edit_form fetches the fields, set_field changes some, and
// save or erase posts them back. The form also carries the records as they were shown, in fields
// named was1_code, was1_city and so on, so the moment at which edit_form is called decides what a
// save is checked against.
class Desk : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The data source is shared by the whole test process, so it is set up here only when no suite
    // before this one has done it.
    if (test_folder().empty()) use_test_data_source();
    if (on_postgres()) {
      // OR REPLACE lets this run again on a database that already has the function. The function
      // alone refuses nothing; it takes effect when refuse_statement's trigger is created.
      run_sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE "
              "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
    }
  }
  // Runs before each test and writes the table anew, so tests do not depend on what others left in
  // it. They do depend on others having undone their changes to the schema, such as a renamed
  // table or a trigger.
  void SetUp() override {
    browse_ = load_entry("browse", "browse");
    edit_ = load_entry("edit", "edit");
    save_ = load_entry("save", "save");
    erase_ = load_entry("delete", "erase");
    batches_ = load_entry("batches", "batches");
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test calls a null
    // entry.
    ASSERT_TRUE(browse_ && edit_ && save_ && erase_ && batches_);
    // Asha has a middle name, and a city and phone that tests look for by value. Ravi's middle
    // name is ". .", the text stored for an empty one, so he stands for the members whose pages
    // must show a blank.
    asha_ = member("M1", "ASHA", "DEVI", "MENON");
    asha_.city = "KOCHI";
    asha_.phoner = "4841234";
    ravi_ = member("M2", "RAVI", ". .", "IYER");
    set_members({asha_, ravi_});
  }
  // The query goes to the entry as it is: a caller must already have percent-encoded what needs
  // it.
  reply browse(const std::string &query) { return call_entry(browse_, query); }
  // Finds the member by the three names as stored, not by the code. Rows that share the names
  // therefore come up together, on one page and in one form.
  reply edit_page(const member_record &m) {
    return call_entry(edit_, "fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
                                 "&lname=" + url_encode(m.lname));
  }
  // The edit form of `m` as the edit page gives it.
  std::vector<std::pair<std::string, std::string>> edit_form(const member_record &m) {
    // A failed status is recorded but does not stop the test; the fields then come from whatever
    // page was returned, and are likely to be empty.
    reply page = edit_page(m);
    EXPECT_EQ(status_code(page), "200") << page.bytes;
    return form_fields(page.body(), "/save/save");
  }
  reply save(const std::vector<std::pair<std::string, std::string>> &fields) {
    return call_entry(save_, encode(fields));
  }
  // Serves both steps of a delete. Posted with the edit form's fields, the entry answers with a
  // confirmation page and removes nothing; posted with the fields of that page's own form, it
  // deletes.
  reply erase(const std::vector<std::pair<std::string, std::string>> &fields) {
    return call_entry(erase_, encode(fields));
  }
  plugin_entry browse_ = nullptr, edit_ = nullptr, save_ = nullptr, erase_ = nullptr,
               batches_ = nullptr;
  member_record asha_, ravi_;
};

// --- browse -------------------------------------------------------------

TEST_F(Desk, BrowseMatchesExactPrefixAndContainsLetterCaseAside) {
  // M3 and M4 differ just where a LIKE pattern would blur them. Taken as wildcards, "0%" would
  // also match M4's "500" and "e_v" its "LAKEXVIEW"; since M3 alone is expected, both characters
  // must have been escaped. M5 does the same for the backslash.
  member_record percent = member("M3", "SANJAY", "50%", "RAO");
  percent.address = "12 LAKE_VIEW";
  member_record plain = member("M4", "SANJANA", "500", "RAO");
  plain.address = "12 LAKEXVIEW";
  member_record slash = member("M5", "SAN\\JAY", ". .", "RAO");
  set_members({asha_, ravi_, percent, plain, slash});
  // Each case lists the codes in the order the page must show them, which is by first name and not
  // by code: ASHA, RAVI, SANJANA, SANJAY, SAN\JAY gives M1, M2, M4, M3, M5.
  struct {
    std::string query;
    std::vector<std::string> codes;
  } cases[] = {
      {"column=fname&match=contains&value=anj", {"M4", "M3"}},
      {"column=FNAME&match=contains&value=ANJ", {"M4", "M3"}},
      {"match=prefix&value=sa&column=fname", {"M4", "M3", "M5"}},  // bytewise: "\\" after "J"
      {"column=fname&match=exact&value=sanjay", {"M3"}},
      {"column=fname&match=exact&value=sanj", {}},
      {"column=mname&match=contains&value=0%25", {"M3"}},     // "%" is a plain character
      {"column=address&match=contains&value=e_v", {"M3"}},    // so is "_"
      {"column=fname&match=contains&value=n%5Cj", {"M5"}},    // and the escape character
      {"column=lname&match=contains&value=", {"M1", "M2", "M4", "M3", "M5"}},
      {"", {"M1", "M2", "M4", "M3", "M5"}},
      {"colour=red&value=iyer&column=lname&match=exact", {"M2"}},  // unknown ones ignored
  };
  for (const auto &c : cases) {
    reply r = browse(c.query);
    EXPECT_EQ(status_code(r), "200") << c.query;
    EXPECT_EQ(codes(r.body()), c.codes) << c.query;
    // The tag before the number and the "<" after the word pin the text at both ends: "1 member<"
    // is not found in "11 members<". Zero takes the plural, as the case without a match shows.
    std::string count = std::to_string(c.codes.size()) + (c.codes.size() == 1 ? " member<" : " members<");
    EXPECT_NE(r.body().find("<strong>" + count), std::string::npos) << c.query;
  }
}

TEST_F(Desk, BrowseCountsAllAndShowsFiftyAPageInOneOrderWithoutOverlap) {
  std::vector<member_record> many;
  // 37 and 123 have no common factor, so (i * 37) % 123 gives each number from 0 to 122 once, out
  // of order: i = 1 gives C1037, i = 4 gives C1025. The codes are thus unique, and a listing in
  // order of insertion would not pass.
  for (int i = 0; i < 123; ++i) {
    // Many share names, so the order rests on the other columns too.
    member_record m = member("C" + std::to_string(1000 + (i * 37) % 123), "F" + std::to_string(i % 7),
                             "M", "L");
    m.city = i % 2 ? "PUNE" : "";
    many.push_back(m);
  }
  std::vector<std::string> expected;
  for (const member_record &m : many) expected.push_back(m.code);
  // Others that the count must leave out.
  many.push_back(member("C0", "F0", "M", "LL"));
  many.push_back(member("C1", "A", "M", "K"));
  set_members(many);
  // Looks up each code's member and compares first name, then code. The middle and last names are
  // equal throughout, so they cannot decide. The codes all have five characters, which makes
  // comparing them as text the same as comparing their numbers.
  std::sort(expected.begin(), expected.end(), [&](const std::string &a, const std::string &b) {
    auto of = [&](const std::string &code) {
      for (const member_record &m : many) {
        if (m.code == code) return m.fname + "|" + m.code;
      }
      return std::string();
    };
    return of(a) < of(b);
  });
  // The pages are laid end to end and compared with the full order at the end. A row shown on two
  // pages, or on none, breaks that comparison even though each page has the right number of rows.
  std::vector<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    reply r = browse("column=lname&match=exact&value=l&page=" + std::to_string(page));
    std::string body = r.body();
    EXPECT_NE(body.find("<strong>123 members</strong>"), std::string::npos);
    std::vector<std::string> rows = codes(body);
    // 123 rows at 50 a page make 50, 50 and 23, so page 3 is the last: it has a Previous link and
    // no Next, as page 1 has a Next and no Previous.
    EXPECT_EQ(rows.size(), page < 3 ? 50u : 23u) << page;
    seen.insert(seen.end(), rows.begin(), rows.end());
    EXPECT_EQ(body.find(">Previous</a>") != std::string::npos, page > 1) << page;
    EXPECT_EQ(body.find(">Next</a>") != std::string::npos, page < 3) << page;
    if (page < 3) {
      EXPECT_NE(body.find("&amp;page=" + std::to_string(page + 1) + "\">Next</a>"),
                std::string::npos);
    }
  }
  EXPECT_EQ(seen, expected);
  // A page past the end is a valid request, unlike page 0 or -1 in the next test: it gets a 200
  // with no rows and the number of the last page.
  reply beyond = browse("column=lname&match=exact&value=l&page=9");
  EXPECT_EQ(status_code(beyond), "200");
  EXPECT_TRUE(codes(beyond.body()).empty());
  EXPECT_NE(beyond.body().find("the last page is 3"), std::string::npos);
}

TEST_F(Desk, BadParametersGetAClearPageAndNeverReachTheStore) {
  // With the table renamed, a request that reached the store would end in the page that says the
  // database cannot be reached. A 400 without those words therefore shows that the parameters were
  // judged first.
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  const char *cases[] = {"column=colour&value=x", "match=fuzzy",   "page=0",
                         "page=-1",               "page=two",      "page=",
                         "page=99999999",         "format=xml",    "value=%FF%FE",
                         "column=fname;DROP"};
  for (const char *query : cases) {
    reply r = browse(query);
    EXPECT_EQ(r.status_line(), "HTTP/1.0 400 Bad Request") << query;
    EXPECT_NE(r.body().find("<h1>The desk cannot read that request</h1>"), std::string::npos)
        << query;
    EXPECT_EQ(r.body().find("cannot be reached"), std::string::npos) << query;
  }
  // Must run whatever the checks found, as the other tests need the table. The checks above are
  // EXPECTs, which do not leave the function, so this line is reached after a failed one too.
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
}

TEST_F(Desk, AValueTooLongToSearchForIsABadRequestOnItsOwnPage) {
  // At the limit, in the marks that escaping doubles: searched and found.
  member_record marks = asha_;
  // A percent sign is what a LIKE pattern has to escape, so the pattern sent to the store is about
  // twice the 10,000 bytes typed. The limit is thus shown to count what was typed, not what
  // escaping makes of it.
  marks.address = std::string(10000, '%');
  set_members({marks, ravi_});
  std::string all_marks;
  for (int i = 0; i < 10000; ++i) all_marks += "%25";
  for (const char *column : {"address", "any"}) {
    // "any" is tried beside "address" because it searches through a different set of columns, and
    // the longest allowed value has to get through there as well.
    reply found = browse(std::string("column=") + column + "&match=contains&value=" + all_marks);
    EXPECT_EQ(status_code(found), "200") << column << found.body().substr(0, 300);
    EXPECT_EQ(codes(found.body()), std::vector<std::string>{"M1"}) << column;
  }
  // Beyond it, a 400 that says the limit, whatever the match or column.
  const std::string cases[] = {
      "column=fname&match=exact&value=" + std::string(10001, 'a'),
      "column=any&match=contains&value=" + std::string(60000, 'a'),
      "column=city&match=prefix&value=" + std::string(60000, 'a'),
  };
  // The first case is a single character over the limit, the other two far over it. Between them
  // they cover the three kinds of match, and a named column as well as "any".
  for (const std::string &query : cases) {
    reply r = browse(query);
    EXPECT_EQ(r.status_line(), "HTTP/1.0 400 Bad Request") << query.substr(0, 40);
    EXPECT_NE(r.body().find("too long to search for"), std::string::npos) << query.substr(0, 40);
    EXPECT_NE(r.body().find("at most 10000."), std::string::npos) << query.substr(0, 40);
  }
}

TEST_F(Desk, EveryValueIsEscapedOnEveryPage) {
  // Each name holds characters that matter in HTML, and the ampersand matters in an address too,
  // so the link to the edit page has to encode them twice: for the query, then for the attribute.
  member_record odd = member("<b>", "A&B", "\"Q\"", "<SCRIPT>");
  odd.address = "1 'X' ROAD";
  odd.city = "<CITY>";
  set_members({odd});
  std::string listing = browse("value=").body();
  std::string page = edit_page(odd).body();
  for (const std::string *p : {&listing, &page}) {
    EXPECT_EQ(p->find("<SCRIPT>"), std::string::npos);
    EXPECT_EQ(p->find("<b>"), std::string::npos);
    EXPECT_EQ(p->find("'X'"), std::string::npos);
  }
  EXPECT_NE(listing.find("&lt;SCRIPT&gt;"), std::string::npos);
  // The two layers can be told apart here. The ampersand inside the name A&B has become %26, part
  // of a value, while those between the parameters are written &amp;, which a browser reads back
  // as plain separators.
  EXPECT_NE(listing.find("href=\"/edit/edit?fname=A%26B&amp;mname=%22Q%22&amp;lname=%3CSCRIPT%3E\""),
            std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;Q&quot;\""), std::string::npos);
  // The form round-trips: saving it unchanged keeps every value.
  reply r = save(form_fields(page, "/save/save"));
  EXPECT_EQ(status_code(r), "200") << r.body();
  // Shows that the escaping stays in the page. Had a save stored the escaped text, the last name
  // would now read "&lt;SCRIPT&gt;" and the records would differ.
  EXPECT_EQ(all_members(), std::vector<member_record>{odd});
}

// The body of a chunked reply, and whether it ended with its last chunk.
std::string dechunked(const std::string &body, bool *complete) {
  // Walks the chunks by their sizes. For "3\r\nabc\r\n0\r\n\r\n" the size line ends at 1, so three
  // bytes are taken from 3 and the next chunk starts at 1 + 2 + 3 + 2 = 8; there the size is 0 and
  // the reply is complete. It counts as complete only if nothing follows that last chunk.
  std::string out;
  *complete = false;
  for (size_t at = 0; at < body.size();) {
    size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    // The size is hexadecimal. Text that is not a number makes std::stoul throw, which ends the
    // test as a failure.
    size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) {
      *complete = body.compare(line, std::string::npos, "\r\n\r\n") == 0;
      break;
    }
    // A chunk that was cut off is dropped whole instead of being added in part, and `complete`
    // stays false. The two bytes added at the end are the line break that closes a chunk's data.
    if (line + 2 + size + 2 > body.size()) break;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return out;
}

// For replies that must have ended properly. A body without its last chunk is marked as a failure
// but still returned, so that the caller's comparison shows how far it got.
std::string whole_body(const reply &r) {
  bool complete = false;
  std::string body = dechunked(r.body(), &complete);
  EXPECT_TRUE(complete) << "the reply has no last chunk";
  return body;
}

// The header row under header=columns. Its order is that of member_columns, so it also serves as
// the key to the column numbers that these tests use.
const char kColumnsRow[] =
    "code,byear,bmonth,btime,fname,mname,lname,address,city,pin,phoner,phoneo,email,project\r\n";

TEST_F(Desk, CsvHasEveryMatchWholeQuotedAndGuardedInTheSameOrder) {
  // 60 rows are more than the 50 of a page, and the query asks for page 1: the file must hold all
  // of them nonetheless. The names are all alike, so the codes C100 to C159 settle the order.
  std::vector<member_record> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(member("C" + std::to_string(100 + i), "F", "M", "L"));
  // Each case: the value stored in one column, and how the CSV writes it.
  struct guarded_case {
    // A pointer to a member of member_record, so that one table of cases can name a different
    // column each time. `value` is what is stored and `written` the exact text expected between
    // the commas.
    std::string member_record::*field;
    std::string value, written;
  };
  const std::string long_value = std::string(150, 'x') + std::string(75, '\x01') + "\xC3\xA9" +
                                 std::string(73, 'y');  // 300 bytes
  // Two rules meet in these cases. A comma, quote, line feed or carriage return puts the field in
  // quotes, with inner quotes doubled. A first character of =, +, -, @, tab, carriage return or
  // apostrophe gets an apostrophe before it. "\r7" needs both, "\n7" the quotes alone, and "it's"
  // neither, since its apostrophe is not the first character.
  const std::vector<guarded_case> cases = {
      {&member_record::address, "1, \"LAKE\" VIEW\nEAST", "\"1, \"\"LAKE\"\" VIEW\nEAST\""},
      {&member_record::phoner, "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {&member_record::phoneo, "+91 1234", "'+91 1234"},
      {&member_record::email, "-1", "'-1"},
      {&member_record::project, "@SUM(A1)", "'@SUM(A1)"},
      {&member_record::pin, "\t7", "'\t7"},
      {&member_record::pin, "\r7", "\"'\r7\""},
      {&member_record::pin, "\n7", "\"\n7\""},
      {&member_record::email, "'=1", "''=1"},
      {&member_record::email, "'quoted'", "''quoted'"},
      {&member_record::email, "it's", "it's"},
      {&member_record::project, long_value, long_value},
      {&member_record::city, "GEN\xC3\x88VE", "GEN\xC3\x88VE"},
  };
  // Case i goes into row i, so each of these rows has one unusual value; the rows after them stay
  // plain. The expected text below is built by the same pairing.
  for (size_t i = 0; i < cases.size(); ++i) rows[i].*cases[i].field = cases[i].value;
  set_members(rows);
  reply r = browse("format=csv&header=columns&column=lname&value=l&match=exact&page=1");
  // Cuts the head after the line break of its last header, so the comparison covers every header,
  // their order, and that no other is there.
  std::string head = r.bytes.substr(0, r.bytes.find("\r\n\r\n") + 2);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
            "Content-Disposition: attachment; filename=\"members.csv\"\r\n"
            "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n");
  std::string expected = kColumnsRow;
  for (size_t i = 0; i < rows.size(); ++i) {
    member_record m = rows[i];
    // Swaps in the written form on a copy of the row, so the loop below can join the columns
    // without knowing the quoting rules.
    if (i < cases.size()) m.*cases[i].field = cases[i].written;
    for (int n = 0; n < kMemberColumns; ++n) {
      expected += (n ? "," : "") + record_value(m, n);
    }
    expected += "\r\n";
  }
  EXPECT_EQ(whole_body(r), expected);
}

TEST_F(Desk, CsvForPeopleHasABomTheLabelsAndNoPlaceholders) {
  reply r = browse("format=csv&value=");
  std::string expected =
      "\xEF\xBB\xBF"
      "Code,Batch year,Batch month,Batch time,First name,Middle name,Last name,Address,City,PIN,"
      "Phone (residence),Phone (office),E-mail address,Project done in\r\n";
  for (member_record m : {asha_, ravi_}) {
    // The columns where a placeholder is blanked: middle name, both phones, e-mail and project.
    // `m` is a copy, so clearing a value here leaves the fixture's record as it was.
    for (int n : {5, 10, 11, 12, 13}) {
      std::string &value = record_value(m, n);
      if (value == ". ." || value == "N.A") value.clear();
    }
    for (int n = 0; n < kMemberColumns; ++n) expected += (n ? "," : "") + record_value(m, n);
    expected += "\r\n";
  }
  // Keeps the test from passing for nothing: without a placeholder in at least one record, the
  // blanking would not be tried at all.
  ASSERT_EQ(ravi_.mname, ". .");
  EXPECT_EQ(whole_body(r), expected);
}

TEST_F(Desk, CsvOfManyRowsHoldsEachOnceInOrder) {
  // 12,010 members, among them runs of identical ones.
  auto key = [](int i) { return (i >= 4995 && i <= 5006) ? 4995 : (i >= 9995 && i <= 10004) ? 9995 : i; };
  run_sql("DELETE FROM batch1");
  // The two CASE ranges must stay the same as those in `key` above, which builds the expected
  // text. Adding 100000 gives every name six digits, so that the order of the names as text is
  // also their order as numbers, from F100001 to F112010.
  run_sql("INSERT INTO batch1 (code,byear,bmonth,btime,fname,mname,lname,address,city,pin,"
          "phoner,phoneo,email,project) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < 12010), k(j) AS (SELECT CASE WHEN i BETWEEN 4995 AND 5006 THEN 4995 "
          "WHEN i BETWEEN 9995 AND 10004 THEN 9995 ELSE i END FROM n) SELECT 'C' || j, '2000', "
          "'JAN', 'AM', 'F' || (100000 + j), 'M', 'L', 'A', 'PUNE', '1', 'R', 'O', 'E', 'P' FROM k");
  // The second query selects by prefix instead of taking everyone, yet all names start with F1, so
  // both must give the same file.
  for (const char *query : {"value=&format=csv&header=columns", "value=f1&match=prefix&format=csv&header=columns"}) {
    reply r = browse(query);
    std::string expected = kColumnsRow;
    for (int i = 1; i <= 12010; ++i) {
      int j = key(i);
      expected += "C" + std::to_string(j) + ",2000,JAN,AM,F" + std::to_string(100000 + j) +
                  ",M,L,A,PUNE,1,R,O,E,P\r\n";
    }
    std::string body = whole_body(r);
    // The sizes are compared on their own, so that a failure tells how far apart the files are;
    // the contents are compared as a bool, which keeps hundreds of kilobytes out of the message.
    EXPECT_EQ(body.size(), expected.size()) << query;
    EXPECT_TRUE(body == expected) << query;
  }
}

// Calls browse with `query` on one end of a socket pair and reads `first`
// bytes of the reply; then `meanwhile` runs, and the rest is read (with
// `leave`, the reader closes its end instead). The reader stops reading
// until `meanwhile` is done, so the export cannot have finished before.
struct interrupted {
  // What came through the socket, head included, and what the entry returned. `result` is set on
  // the thread that makes the call, so it may be read only after that thread has been joined.
  std::string bytes;
  int result = 0;
};
interrupted interrupt_export(plugin_entry entry, const std::string &query, size_t first,
                             const std::function<void()> &meanwhile, bool leave) {
  // The entry takes a char pointer to text it may write to, so it gets this local copy. The copy
  // must outlive the call, which the join below ensures.
  std::string text = query;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  interrupted r;
  // The export runs on a thread of its own because it blocks once the socket's buffer is full, and
  // that is what holds it in the middle while `meanwhile` runs. This function does not close
  // fds[0]: the read to the end below finishes when the entry's side is closed.
  std::thread call([&] { r.result = entry(text.data(), fds[0]); });
  char chunk[65536];
  ssize_t n;
  // May read past `first` by up to one buffer, as a read takes what is there. It also stops at the
  // end of the reply, so a reply shorter than `first` does not hang the test.
  while (r.bytes.size() < first && (n = read(fds[1], chunk, sizeof chunk)) > 0) {
    r.bytes.append(chunk, n);
  }
  meanwhile();
  // Must come before the join. A closed reader makes the entry's next write fail; with the reader
  // open and not reading, the entry would wait for room for good and the join with it.
  if (leave) close(fds[1]);
  while (!leave && (n = read(fds[1], chunk, sizeof chunk)) > 0) r.bytes.append(chunk, n);
  call.join();
  if (!leave) close(fds[1]);
  return r;
}

// From outside, beyond the store's time-out for one statement: so many rows
// take PostgreSQL seconds with the index of every column's parts.
void fill_members(int count) {
  // Replaces the whole table with `count` members, through `elsewhere` and not through a store
  // connection. Each row comes to more than 100 bytes of CSV, so 60,000 of them are some 6 MB, far
  // more than a socket holds, and an export of them cannot finish unread.
  elsewhere("DELETE FROM batch1; INSERT INTO batch1 (code,byear,bmonth,btime,fname,mname,lname,address,city,pin,"
          "phoner,phoneo,email,project) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < " + std::to_string(count) + ") SELECT 'C' || i, '2000', 'JAN', 'AM', "
          "'F' || (100000 + i), 'M', 'L', 'A LONG ADDRESS OF A MEMBER', 'PUNE', '411001', "
          "'02022223333', 'N.A', 'member@example.org', 'A PROJECT' FROM n;");
}

// That the export then ends at once, freeing its worker, is proven through
// a host (tests/export_test.py).
TEST_F(Desk, AnExportWhoseClientLeavesFailsAndLeavesNoFileBehind) {
  fill_members(60000);
  // An empty folder becomes the place for temporary files during the test, so that anything an
  // export leaves there can be noticed.
  std::string scratch = test_folder() + "/scratch";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  const char *before = getenv("TMPDIR");
  // Copied before setenv, which may make the pointer from getenv invalid.
  std::string kept = before ? before : "";
  setenv("TMPDIR", scratch.c_str(), 1);
  for (const char *query : {"value=&format=csv", "value=&format=xlsx"}) {
    // Reads at least one byte, does nothing in between, and leaves. The reply has begun by then,
    // so what is tried is an export that loses its client on the way and not one that never
    // started.
    interrupted r = interrupt_export(browse_, query, 1, [] {}, true);
    // The status line has already gone out as 200, so the return value is what tells the caller
    // that the reply was not finished.
    EXPECT_EQ(r.result, -1) << query;
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << query;
  }
  // An export read to its end, with the same folder still in use, so that the check below covers
  // the normal way out as well as the broken one.
  reply whole = browse("value=&format=xlsx");
  // Put back before the checks. A variable that was not set before is removed again, as an empty
  // TMPDIR would not be the same as none.
  if (before) setenv("TMPDIR", kept.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(whole.result, 0);
  // rmdir succeeds on an empty folder only, so this one call is both the check and the clean-up.
  EXPECT_EQ(rmdir(scratch.c_str()), 0) << "the workbooks left files in " << scratch;
}

TEST_F(Desk, AStoreThatFailsMidExportEndsTheReplyWithoutItsLastChunk) {
  // SQLite's sort has every row before the first one comes, so only a
  // server that goes away can fail an export part-way.
  if (!on_postgres()) return;
  fill_members(60000);
  testing::internal::CaptureStderr();
  // Reads 256 KiB first, so that rows are on their way to the client when the server's process is
  // ended. After that it reads on to the end, to see how the reply closes.
  interrupted r = interrupt_export(
      browse_, "value=&format=csv", 256 * 1024,
      [] {
        // The export's cursor, read a lot at a time.
        elsewhere("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
                  "pg_backend_pid() AND datname = current_database() AND (query ILIKE 'fetch%' OR query ILIKE 'declare%');");
      },
      false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.result, -1);
  size_t body = r.bytes.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  bool complete = true;
  std::string csv = dechunked(r.bytes.substr(body + 4), &complete);
  // The client's one sign of the failure: the status was 200 and the bytes that came are good, but
  // the closing chunk is not there, so an HTTP client can tell that the file is cut.
  EXPECT_FALSE(complete);
  EXPECT_GT(csv.size(), 256u * 1024);
  // Proves that the export stopped early. At over 100 bytes a row the whole file would be more
  // than 6,000,000 bytes, above this bound of 5,400,000.
  EXPECT_LT(csv.size(), 60000u * 90);
  EXPECT_NE(log.find("browse: store failure: "), std::string::npos) << log;
}

TEST_F(Desk, AStoreFailureIsThe503PageOnEveryDeskPage) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  testing::internal::CaptureStderr();
  // The three requests run while the table is away, and their replies are kept and examined after
  // it is back. The CSV request gets the same HTML page as the others, since the store fails
  // before any of the file has been sent.
  std::vector<reply> replies = {browse("value=a"), browse("value=a&format=csv"), edit_page(asha_)};
  std::string log = testing::internal::GetCapturedStderr();
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
  for (const reply &r : replies) {
    EXPECT_EQ(r.status_line(), "HTTP/1.0 503 Service Unavailable");
    EXPECT_NE(r.body().find("<h1>The member database cannot be reached</h1>"), std::string::npos);
  }
  EXPECT_NE(log.find("browse: store failure: "), std::string::npos) << log;
  EXPECT_NE(log.find("edit: store failure: "), std::string::npos) << log;
}

// --- edit and save --------------------------------------------------------

TEST_F(Desk, EditShowsTheRecordAndSaveKeepsWhatWasNotChanged) {
  // These fields hold every column as shown and the was1_ copies. With one of them changed, the
  // save still posts the rest, which is how the other values survive it.
  auto fields = edit_form(asha_);
  set_field(&fields, "phoner", "9999");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body();
  EXPECT_NE(r.body().find("The record is saved"), std::string::npos);
  member_record kept = asha_;
  kept.phoner = "9999";
  EXPECT_EQ(all_members(), (std::vector<member_record>{kept, ravi_}));
}

TEST_F(Desk, SaveHasTheUpdatesRequiredValuesDefaultsAndCapitals) {
  auto fields = edit_form(asha_);
  // The city is required, so an empty one is turned away before any write. The same fields can be
  // posted again below, because the stored record still matches what the form showed.
  set_field(&fields, "city", "");
  reply incomplete = save(fields);
  EXPECT_NE(incomplete.body().find("<h1>The form is incomplete</h1>"), std::string::npos);
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));

  set_field(&fields, "city", "kochi east");
  set_field(&fields, "mname", "");
  set_field(&fields, "email", "");
  set_field(&fields, "project", "isro lab");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body();
  // Three treatments side by side: the city is put in capitals, an empty middle name and e-mail
  // become their placeholders ". ." and "N.A", and the project keeps its small letters.
  member_record stored = asha_;
  stored.city = "KOCHI EAST";
  stored.mname = ". .";
  stored.email = "N.A";
  stored.project = "isro lab";
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored, ravi_}));
}

// The names are what finds a member, so a rename must look for the row under the names shown and
// write those typed. A save that looked for the typed name SUNITA would find no one.
TEST_F(Desk, AMisspeltNameIsCorrected) {
  member_record typo = asha_;
  typo.fname = "SUNTIA";
  set_members({typo, ravi_});
  auto fields = edit_form(typo);
  set_field(&fields, "fname", "sunita");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body();
  EXPECT_NE(r.body().find("SUNTIA DEVI MENON is now called SUNITA DEVI MENON"), std::string::npos);
  member_record fixed = typo;
  fixed.fname = "SUNITA";
  EXPECT_EQ(all_members(), (std::vector<member_record>{fixed, ravi_}));
}

TEST_F(Desk, ARenameOntoAnotherMembersNamesIsRefused) {
  auto fields = edit_form(asha_);
  // Typed differently from what is stored on purpose. Only after capitals, and after the empty
  // middle name has become ". .", are these the names of ravi_, so the check for a taken name must
  // come after both steps.
  set_field(&fields, "fname", "Ravi");
  set_field(&fields, "mname", "");
  set_field(&fields, "lname", "Iyer");
  reply r = save(fields);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_NE(r.body().find("Another member is already called RAVI IYER"), std::string::npos);
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(Desk, ARecordChangedMeanwhileIsNeitherSavedNorDeleted) {
  auto fields = edit_form(asha_);
  member_record meanwhile = asha_;
  meanwhile.city = "KOLKATA";
  set_members({meanwhile, ravi_});
  set_field(&fields, "phoner", "1111");
  reply r = save(fields);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_NE(r.body().find("changed meanwhile"), std::string::npos);
  // The record as it now is, ready to edit again.
  auto again = form_fields(r.body(), "/save/save");
  // Read through a map to look fields up by name. The page's form has to carry the new record
  // twice, in the inputs and in the was1_ fields; with the old was1_ values the next save would be
  // refused again.
  std::map<std::string, std::string> now(again.begin(), again.end());
  EXPECT_EQ(now["city"], "KOLKATA");
  EXPECT_EQ(now["was1_city"], "KOLKATA");
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));

  // The delete's confirmation shows the record; a change after it stops
  // the delete.
  reply confirm = erase(fields);
  auto confirmed = form_fields(confirm.body(), "/delete/erase");
  // The change comes between the confirmation and its answer. The confirmation was made from the
  // record with KOLKATA, so it is this later change of the PIN, and not the earlier one, that
  // stops the delete.
  run_sql("UPDATE batch1 SET pin='0' WHERE code='M1'");
  reply refused = erase(confirmed);
  EXPECT_EQ(refused.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_NE(refused.body().find("changed meanwhile"), std::string::npos);
  meanwhile.pin = "0";
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));
}

TEST_F(Desk, AFormThatShowedTwoMembersIsABadRequestAndWritesNothing) {
  auto fields = edit_form(asha_);
  set_field(&fields, "phoner", "1111");
  // Adds a second shown record that belongs to another member. The records shown in one form must
  // all carry the same names; this one could otherwise be used to reach two members at once.
  for (int n = 0; n < kMemberColumns; ++n) {
    fields.emplace_back(std::string("was2_") + member_columns[n], record_value(ravi_, n));
  }
  auto confirmed = fields;
  confirmed.emplace_back("confirm", "yes");
  // Covers the three ways in: a save, a delete that asks, and a delete that says it is confirmed.
  // Each must refuse the form before it writes or offers anything.
  for (const reply &r : {save(fields), erase(fields), erase(confirmed)}) {
    EXPECT_EQ(r.status_line(), "HTTP/1.0 400 Bad Request");
  }
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(Desk, ARenameOntoTakenNamesAfterOneOfTheShownRowsWentIsChangedMeanwhile) {
  // Two identical rows give a form with was1_ and was2_ fields. One of the rows then goes, so two
  // reasons to refuse hold at once: the record has changed, and the new names belong to ravi_.
  set_members({asha_, asha_, ravi_});
  auto fields = edit_form(asha_);
  set_field(&fields, "fname", ravi_.fname);
  set_field(&fields, "mname", ravi_.mname);
  set_field(&fields, "lname", ravi_.lname);
  set_members({asha_, ravi_});
  reply r = save(fields);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  // The change takes precedence over the taken names: a keeper whose view is out of date is told
  // that first, and the message about the names must not appear.
  EXPECT_NE(r.body().find("changed meanwhile"), std::string::npos);
  EXPECT_EQ(r.body().find("already called"), std::string::npos);
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(Desk, FiftyRowsWithTheNamesAreEditedAsOneFiftyOneAreNot) {
  // The limit from both sides. At 50 the page has its form; at 51 it is still a 200, but with the
  // note in place of the form, so there is nothing to post.
  for (size_t rows : {50u, 51u}) {
    set_members(std::vector<member_record>(rows, asha_));
    reply r = edit_page(asha_);
    EXPECT_EQ(status_code(r), "200") << rows;
    EXPECT_EQ(form_fields(r.body(), "/save/save").empty(), rows > 50) << rows;
    EXPECT_EQ(r.body().find("more than the desk edits as one") != std::string::npos, rows > 50)
        << rows;
  }
}

TEST_F(Desk, LongValuesAreEditedWholeUpToWhatTheFormCarries) {
  // 3,000 bytes of letters and 1,500 of two-byte ones: the store's whole
  // values, shown and saved unchanged.
  member_record longer = asha_;
  longer.address = std::string(3000, 'A');
  std::string accented;
  // 750 letters of two bytes make 1,500 bytes, so a limit or a cut that mixed up letters and bytes
  // would show here, the more so if it split a letter.
  for (int i = 0; i < 750; ++i) accented += "\u00e9";
  longer.project = accented;
  set_members({longer, ravi_});
  auto fields = edit_form(longer);
  std::map<std::string, std::string> shown(fields.begin(), fields.end());
  EXPECT_EQ(shown["address"], longer.address);
  EXPECT_EQ(shown["was1_project"], accented);
  set_field(&fields, "phoner", "5555");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body().substr(0, 500);
  longer.phoner = "5555";
  EXPECT_EQ(whole_members(), (std::vector<member_record>{longer, ravi_}));

  // A record whose form would be more than the host takes is not offered.
  member_record huge = asha_;
  // Refused when the page is opened, not when it is saved, so a keeper does not type into a form
  // that could not be sent. The page has no save form at all.
  huge.address = std::string(40000, 'A');
  set_members({huge, ravi_});
  reply refused = edit_page(huge);
  EXPECT_NE(refused.body().find("<h1>Too long to edit here</h1>"), std::string::npos);
  EXPECT_TRUE(form_fields(refused.body(), "/save/save").empty());
}

TEST_F(Desk, SeveralRowsWithTheNamesAreCountedAndAllRewritten) {
  member_record twin = asha_;
  twin.code = "M0";
  twin.city = "HYDERABAD";
  set_members({twin, asha_, ravi_});
  reply page = edit_page(asha_);
  // One form stands for both rows, though they differ in code and city. Saving it will make them
  // the same, so the page has to say how many records it is about to write.
  EXPECT_NE(page.body().find("2 records carry these three names"), std::string::npos);
  auto fields = form_fields(page.body(), "/save/save");
  set_field(&fields, "lname", "MENON-PILLAI");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body();
  EXPECT_NE(r.body().find("All 2 records with these names now hold these values"),
            std::string::npos);
  std::map<std::string, std::string> typed(fields.begin(), fields.end());
  member_record written;
  // The expected record is taken from the form's own fields, code included. Both rows end up with
  // all of these values: the twin does not keep its own code or city.
  for (int n = 0; n < kMemberColumns; ++n) record_value(written, n) = typed[member_columns[n]];
  EXPECT_EQ(all_members(), (std::vector<member_record>{written, written, ravi_}));
}

TEST_F(Desk, DeleteAsksFirstThenRemovesWhatWasShown) {
  auto fields = edit_form(asha_);
  reply confirm = erase(fields);
  EXPECT_EQ(status_code(confirm), "200");
  EXPECT_NE(confirm.body().find("<h1>Delete ASHA DEVI MENON?</h1>"), std::string::npos);
  EXPECT_NE(confirm.body().find(">Delete</button>"), std::string::npos);
  // The head is cut before the blank line, so finding the header with a line break on both sides
  // also means that it is a whole line and that another header follows it.
  std::string head = confirm.bytes.substr(0, confirm.bytes.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  reply done = erase(form_fields(confirm.body(), "/delete/erase"));
  EXPECT_EQ(status_code(done), "200") << done.body();
  EXPECT_NE(done.body().find("Removed ASHA DEVI MENON"), std::string::npos);
  EXPECT_NE(done.body().find("<td data-label=\"City\">KOCHI</td>"), std::string::npos);
  EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});
  // The same confirmation posted a second time, as by a reload. The record it shows is no longer
  // there, so it is a conflict and nothing more is removed.
  reply again = erase(form_fields(confirm.body(), "/delete/erase"));
  EXPECT_EQ(again.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});
  // Asked to delete a member who is gone: no such member, nothing to confirm.
  reply gone = erase(fields);
  EXPECT_EQ(gone.status_line(), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(gone.body().find(">Delete</button>"), std::string::npos);
}

TEST_F(Desk, AStoreFailureWritesNothingAndIsThe503Page) {
  auto fields = edit_form(asha_);
  // Taken before any trigger exists and before the phone is changed, so that the delete below
  // fails because of the store and not because of the check on what was shown.
  reply confirm = erase(fields);
  set_field(&fields, "phoner", "2222");
  for (const char *event : {"UPDATE", "DELETE"}) {
    run_sql(refuse_statement(event));
    testing::internal::CaptureStderr();
    reply r = std::string(event) == "UPDATE" ? save(fields)
                                             : erase(form_fields(confirm.body(), "/delete/erase"));
    std::string log = testing::internal::GetCapturedStderr();
    // Dropped before the checks, and before the next round creates a trigger of the same name.
    // PostgreSQL wants the table named, SQLite does not take it.
    run_sql(on_postgres() ? "DROP TRIGGER refuse ON batch1" : "DROP TRIGGER refuse");
    EXPECT_EQ(r.status_line(), "HTTP/1.0 503 Service Unavailable") << event;
    EXPECT_NE(r.body().find("cannot be reached"), std::string::npos) << event;
    EXPECT_NE(log.find("store failure"), std::string::npos) << log;
    EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_})) << event;
  }
}

// --- the lost-update check ------------------------------------------------

TEST_F(Desk, SaveAndDeleteCheckEachShownRecordAndHowManyTimesItWasShown) {
  // Column 8 is the city, so this is a row with Asha's names that differs from hers in one value.
  member_record pune = with_value(asha_, 8, "PUNE");
  // Another member with every value but the names of Asha's.
  member_record alike = asha_;
  alike.fname = "RAVI";
  alike.mname = ". .";
  alike.lname = "IYER";
  // `opened` is the table when the form is fetched and `meanwhile` the table when it is posted;
  // `refused` says whether the difference between them must stop the write. What counts is the
  // rows with Asha's names as a multiset: two of one and one of another is not the same as one and
  // two, though there are three rows either way.
  struct {
    const char *what;
    std::vector<member_record> opened, meanwhile;
    bool refused;
  } cases[] = {
      {"two identical rows, one removed", {asha_, asha_, ravi_}, {asha_, ravi_}, true},
      {"one row, a copy of it added", {asha_, ravi_}, {asha_, asha_, ravi_}, true},
      {"another row with the names added", {asha_, ravi_}, {asha_, pune, ravi_}, true},
      {"two of one and one of another, now one and two",
       {asha_, asha_, pune, ravi_}, {asha_, pune, pune, ravi_}, true},
      {"a value besides the names changed", {asha_, ravi_}, {pune, ravi_}, true},
      {"three identical rows, none changed", {asha_, asha_, asha_, ravi_},
       {asha_, asha_, asha_, ravi_}, false},
      {"another member holds the other values", {asha_, alike}, {asha_, alike}, false},
  };
  for (const auto &c : cases) {
    for (bool deleting : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (deleting ? ", delete" : ", save"));
      set_members(c.opened);
      auto fields = edit_form(asha_);
      set_field(&fields, "phoner", "5555");
      // A delete is tried from its confirmation, which is made while the table is still as opened.
      // The new phone does not matter to it, because what is compared is the record as shown.
      if (deleting) fields = form_fields(erase(fields).body(), "/delete/erase");
      set_members(c.meanwhile);
      reply r = deleting ? erase(fields) : save(fields);
      std::vector<member_record> expected;
      for (const member_record &m : c.meanwhile) {
        // A refusal leaves the table exactly as it was. Otherwise the rows with Asha's names
        // change, and any others stay: three identical rows become three with the phone 5555, or
        // none after a delete, while ravi_ or the member alike in all but the names is kept.
        if (c.refused || !same_names(m, asha_)) {
          expected.push_back(m);
        } else if (!deleting) {
          expected.push_back(with_value(m, 10, "5555"));
        }
      }
      EXPECT_EQ(status_code(r), c.refused ? "409" : "200") << r.body();
      EXPECT_EQ(r.body().find("changed meanwhile") != std::string::npos, c.refused);
      EXPECT_EQ(sorted(all_members()), sorted(expected));
    }
  }
}

TEST_F(Desk, ANullInAnyColumnShowsAsEmptyAndIsCheckedLikeIt) {
  for (int n = 0; n < kMemberColumns; ++n) {
    const std::string column = member_columns[n];
    SCOPED_TRACE(column);
    // The record as the page shows it, with an empty text for the NULL. It also serves to open the
    // page when `n` is one of the names: the query then carries an empty name, which has to find
    // the row whose name is NULL.
    member_record opened = with_value(asha_, n, "");
    // Writes both members anew and then puts a NULL into Asha's column `n`, so each part below
    // starts from the same table whatever the part before it did.
    auto stored_with_null = [&] {
      set_members({asha_, ravi_});
      run_sql("UPDATE batch1 SET " + column + "=NULL WHERE code='M1' AND fname='ASHA'");
    };

    // Shown as empty, saved and deleted as it is.
    stored_with_null();
    auto fields = edit_form(opened);
    ASSERT_EQ(values_of(fields, column), std::vector<std::string>{""});
    // One capital letter, so that neither the capitals nor the placeholders change it, whichever
    // column it goes into.
    set_field(&fields, column, "X");
    reply saved = save(fields);
    EXPECT_EQ(status_code(saved), "200") << saved.body();
    EXPECT_EQ(sorted(all_members()), sorted({with_value(asha_, n, "X"), ravi_}));
    stored_with_null();
    // The full path of a delete in one line: open the form, post it to be asked, post the
    // confirmation. It works only if the shown empty text is matched with the stored NULL at both
    // steps.
    reply removed = erase(form_fields(erase(edit_form(opened)).body(), "/delete/erase"));
    EXPECT_EQ(status_code(removed), "200") << removed.body();
    EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});

    // A NULL that became a value meanwhile stops both.
    stored_with_null();
    fields = edit_form(opened);
    auto confirmed = form_fields(erase(fields).body(), "/delete/erase");
    set_field(&fields, column, "X");
    // NULL and an empty text are treated alike, but a real value is not. From here on the save and
    // the confirmed delete, both made while the column was NULL, must be turned away.
    run_sql("UPDATE batch1 SET " + column + "='Y' WHERE " + column + " IS NULL");
    EXPECT_EQ(status_code(save(fields)), "409");
    EXPECT_EQ(status_code(erase(confirmed)), "409");
    EXPECT_EQ(sorted(all_members()), sorted({with_value(asha_, n, "Y"), ravi_}));
  }
}

TEST_F(Desk, TheDeletesConflictPageListsAtMostFiftyRows) {
  auto confirmed = form_fields(erase(edit_form(asha_)).body(), "/delete/erase");
  // The confirmation showed one row, and now there are 60 identical ones, so the number alone
  // makes the conflict. The page lists 50, says that 10 more are not listed, and offers no form.
  set_members(std::vector<member_record>(60, asha_));
  reply r = erase(confirmed);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(codes(r.body()).size(), 50u);
  EXPECT_NE(r.body().find("10 more records with these names are not listed."), std::string::npos);
  EXPECT_TRUE(form_fields(r.body(), "/delete/erase").empty()) << "no button deletes 60 as one";
  EXPECT_EQ(all_members().size(), 60u);
}

// --- changed meanwhile: the keeper's work kept -----------------------------

TEST_F(Desk, ChangedMeanwhileMergesTheTypedValuesOverTheRecordAsItNowIs) {
  auto fields = edit_form(asha_);
  // Three versions of the record take part: what the form showed (asha_), what was typed, and what
  // is stored now (`meanwhile`). A value changed on one side is taken from that side; one changed
  // on both sides to different values is left to the keeper.
  member_record meanwhile = asha_;
  meanwhile.city = "KOLKATA";
  meanwhile.phoner = "2222";
  meanwhile.pin = "700001";
  set_members({meanwhile, ravi_});
  set_field(&fields, "email", "asha@example.org");  // typed only
  set_field(&fields, "phoner", "3333");             // changed by both, differently
  set_field(&fields, "city", "Kolkata");            // by both, alike once in capitals
  reply r = save(fields);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));

  // Field by field: typed, shown, stored now, and what the form holds.
  std::string phone = merge_row(r.body(), "Phone (residence)");
  EXPECT_NE(phone.find("(both changed)"), std::string::npos) << phone;
  for (const char *cell : {"<td data-label=\"You typed\">3333</td>",
                           "<td data-label=\"Your form showed\">4841234</td>",
                           "<td data-label=\"Stored now\">2222</td>", "Both changed: choose"}) {
    EXPECT_NE(phone.find(cell), std::string::npos) << cell << " in " << phone;
  }
  // One field for each outcome. The e-mail was changed by typing alone, the PIN in the store
  // alone, and the city by both to what is the same once "Kolkata" is in capitals, so it needs no
  // choice.
  EXPECT_NE(merge_row(r.body(), "E-mail address").find(">Yours<"), std::string::npos);
  EXPECT_NE(merge_row(r.body(), "PIN").find(">As stored now<"), std::string::npos);
  EXPECT_NE(merge_row(r.body(), "City").find(">The same<"), std::string::npos);
  EXPECT_EQ(merge_row(r.body(), "E-mail address").find("both changed"), std::string::npos);
  EXPECT_EQ(merge_row(r.body(), "Address"), "") << "a field the same in all three is left out";

  auto offered = form_fields(r.body(), "/save/save");
  // A map built from a range keeps the first value of a repeated name, so first["phoner"] would
  // give one of the two choices. The phone is therefore checked with values_of just below.
  std::map<std::string, std::string> first(offered.begin(), offered.end());
  EXPECT_EQ(first["email"], "asha@example.org");
  EXPECT_EQ(first["pin"], "700001");
  EXPECT_EQ(first["city"], "KOLKATA");
  EXPECT_EQ(values_of(offered, "phoner"), (std::vector<std::string>{"3333", "2222"}));
  // The tag ends right after "required", so neither button is chosen beforehand and a browser will
  // not send the form until the keeper has picked one.
  EXPECT_NE(r.body().find("type=\"radio\" id=\"phoner-yours\" name=\"phoner\" value=\"3333\" "
                          "required>"),
            std::string::npos);
  for (int n = 0; n < kMemberColumns; ++n) {
    EXPECT_EQ(first[std::string("was1_") + member_columns[n]], record_value(meanwhile, n));
  }

  // Its save is checked against the record as it now is: a further change
  // stops it and merges again.
  run_sql("UPDATE batch1 SET project='ISRO' WHERE code='M1'");
  meanwhile.project = "ISRO";
  // The merged form was right for the record as it stood, but the project has changed since, so
  // this save is refused in its turn and gives a new merge.
  reply again = save(choose(offered, "phoner", "3333"));
  EXPECT_EQ(again.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));
  auto merged = form_fields(again.body(), "/save/save");
  // The phone is no longer in dispute. This form showed 2222, which is still stored, and 3333 was
  // typed, so only one side has changed it and no choice is asked for.
  EXPECT_EQ(values_of(merged, "phoner"), std::vector<std::string>{"3333"});
  reply done = save(merged);
  EXPECT_EQ(status_code(done), "200") << done.body();
  EXPECT_NE(done.body().find("The record is saved"), std::string::npos);
  // The sum of all the changes: city, PIN and project from the store, e-mail and phone as typed.
  // Nothing from either side has been lost.
  member_record kept = meanwhile;
  kept.email = "asha@example.org";
  kept.phoner = "3333";
  EXPECT_EQ(all_members(), (std::vector<member_record>{kept, ravi_}));
  EXPECT_NE(done.body().find("<td data-label=\"E-mail address\">asha@example.org</td>"),
            std::string::npos);
}

TEST_F(Desk, ChangedMeanwhileWithSeveralRowsMergesOnlyOverOneRecord) {
  member_record twin = with_value(asha_, 8, "HYDERABAD");
  member_record pune = with_value(asha_, 8, "PUNE");
  // `merged` tells whether the rows that now carry the names are all one record. If they are,
  // however many copies there are, the typed values can be laid over it; if they differ, there is
  // no single record to compare with.
  struct {
    const char *what;
    std::vector<member_record> opened, meanwhile;
    bool merged;
  } cases[] = {
      {"two records, one deleted", {asha_, twin, ravi_}, {asha_, ravi_}, true},
      {"two identical rows, a third added", {asha_, asha_, ravi_}, {asha_, asha_, asha_, ravi_},
       true},
      {"one record, another added", {asha_, ravi_}, {asha_, pune, ravi_}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_members(c.opened);
    auto fields = edit_form(asha_);
    set_field(&fields, "email", "typed@example.org");
    set_members(c.meanwhile);
    reply r = save(fields);
    EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
    EXPECT_EQ(sorted(all_members()), sorted(c.meanwhile));
    EXPECT_NE(r.body().find("typed@example.org"), std::string::npos) << "what was typed is shown";
    EXPECT_EQ(r.body().find("Field by field") != std::string::npos, c.merged);
    auto offered = form_fields(r.body(), "/save/save");
    std::map<std::string, std::string> form(offered.begin(), offered.end());
    // Without a merge the form starts again from what is stored, and what was typed is shown
    // elsewhere on the page, as the check above asks.
    EXPECT_EQ(form["email"], c.merged ? "typed@example.org" : asha_.email);
    size_t rows = 0;
    for (const member_record &m : c.meanwhile) rows += same_names(m, asha_) ? 1 : 0;
    // The form must list as many shown records as there are rows now. In the last case that is
    // two, so was2_fname is there and was3_fname is not; with any other number the save below
    // would be refused.
    EXPECT_EQ(form.count("was" + std::to_string(rows) + "_fname"), 1u);
    EXPECT_EQ(form.count("was" + std::to_string(rows + 1) + "_fname"), 0u);
    // Saved as offered, it writes into every row stored now.
    reply done = save(offered);
    EXPECT_EQ(status_code(done), "200") << done.body();
    std::map<std::string, std::string> typed(offered.begin(), offered.end());
    member_record written;
    for (int n = 0; n < kMemberColumns; ++n) record_value(written, n) = typed[member_columns[n]];
    // All rows with the names end up alike, holding the form's values, and ravi_ is untouched. In
    // the last case this makes two differing records the same.
    std::vector<member_record> expected(rows, written);
    expected.push_back(ravi_);
    EXPECT_EQ(sorted(all_members()), sorted(expected));
  }
}

TEST_F(Desk, TheMergeFormHasTheEditFormsInputsAndSavesPlaceholdersBack) {
  auto fields = edit_form(ravi_);  // middle name stored as ". ."
  member_record meanwhile = ravi_;
  // The stored record changes in month and e-mail while the keeper types a phone, so the merge has
  // no field in dispute and every input can be an ordinary one.
  meanwhile.bmonth = "SEP";
  meanwhile.email = "N.A";
  set_members({asha_, meanwhile});
  set_field(&fields, "phoner", "3333");
  reply r = save(fields);
  ASSERT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  const std::string &page = r.body();
  EXPECT_NE(page.find("<input id=\"mname\" name=\"mname\" type=\"text\" "
                      "autocomplete=\"additional-name\" value=\"\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<option value=\"SEP\" selected>SEP</option>"), std::string::npos);
  EXPECT_NE(page.find("<input id=\"phoner\" name=\"phoner\" type=\"tel\""), std::string::npos);
  // The table blanks the placeholder as well: the e-mail is stored as "N.A" but its cell under
  // "Stored now" is empty.
  EXPECT_NE(merge_row(page, "E-mail address").find("<td data-label=\"Stored now\"></td>"),
            std::string::npos)
      << merge_row(page, "E-mail address");
  auto offered = form_fields(page, "/save/save");
  std::map<std::string, std::string> form(offered.begin(), offered.end());
  // The inputs are blank where a placeholder is stored, while the was1_ fields hold ". ." and
  // "N.A" to the letter. The first is what a person should see, the second what the save is
  // compared with.
  EXPECT_EQ(form["mname"], "");
  EXPECT_EQ(form["email"], "");
  EXPECT_EQ(form["bmonth"], "SEP");
  EXPECT_EQ(form["was1_mname"], ". .");
  EXPECT_EQ(form["was1_email"], "N.A");
  reply done = save(offered);
  EXPECT_EQ(status_code(done), "200") << done.body();
  // The blanks went back to being placeholders on the way in, so the only difference from the
  // stored record is the phone.
  meanwhile.phoner = "3333";
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, meanwhile}));
}

TEST_F(Desk, SixteenConcurrentSavesOfOneMemberLeaveOneWinner) {
  auto fields = edit_form(asha_);
  std::atomic<int> saved{0}, meanwhile{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    // Each caller gets its own copy with a phone of its own, and the thread captures it by value
    // because `mine` ends with this turn of the loop. All sixteen carry the same was1_ fields.
    auto mine = fields;
    set_field(&mine, "phoner", "P" + std::to_string(i));
    callers.emplace_back([&, mine] {
      reply r = save(mine);
      if (status_code(r) == "200" && r.body().find("The record is saved") != std::string::npos) {
        ++saved;
      } else if (status_code(r) == "409" &&
                 r.body().find("changed meanwhile") != std::string::npos) {
        ++meanwhile;
      } else {
        ++other;
      }
    });
  }
  for (auto &caller : callers) caller.join();
  // The first save to be carried out changes the phone, so the record no longer matches what the
  // other fifteen were shown. If the check and the write were not one step for the store, two
  // callers could both pass the check. `other` catches any further outcome, such as a store
  // failure.
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(meanwhile.load(), 15);
  EXPECT_EQ(other.load(), 0);
  std::vector<member_record> rows = all_members();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].phoner.rfind("P", 0), 0u);
  // Which phone has won is left open. Putting the old one back allows the rest of the row to be
  // compared in one go.
  rows[0].phoner = asha_.phoner;
  EXPECT_EQ(rows[0], asha_);
}

// --- the keeper's day --------------------------------------------------

// The address of the first link of `page` whose text is `text`, unescaped.
std::string link_to(const std::string &page, const std::string &text) {
  // The closing quote and bracket are part of the search, so the text must be the whole content of
  // the link, and href must be the tag's last attribute. An empty string says that there is no
  // such link.
  size_t at = page.find("\">" + text + "</a>");
  if (at == std::string::npos) return "";
  // Goes back from the text to the nearest href; 6 is the length of the marker, so `from` is the
  // first character of the address. The address is written HTML-escaped in the page, so it is
  // unescaped before it can be called.
  size_t from = page.rfind("href=\"", at) + 6;
  return unescape(page.substr(from, at - from));
}

// The query of a desk address ("/browse/browse?...").
std::string query_of(const std::string &address) {
  // The entries take the query alone, without the path that a host would use to choose the
  // plug-in.
  size_t mark = address.find('?');
  return mark == std::string::npos ? "" : address.substr(mark + 1);
}

TEST_F(Desk, TheNameLinksToTheRecordAndPlaceholdersShowEmpty) {
  ravi_.phoneo = "N.A";
  ravi_.email = "N.A";
  set_members({asha_, ravi_});
  std::string listing = browse("column=code&match=exact&value=m2").body();
  // The link's text leaves the placeholder out, but its address carries it as ".%20.", because the
  // edit page finds a member by the names as they are stored.
  EXPECT_NE(listing.find("<th scope=\"row\" data-label=\"Name\"><a "
                         "href=\"/edit/edit?fname=RAVI&amp;mname=.%20.&amp;lname=IYER\">RAVI "
                         "IYER</a></th>"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("<td data-label=\"Phone (office)\"></td>"), std::string::npos);
  EXPECT_NE(listing.find("<td data-label=\"E-mail address\"></td>"), std::string::npos);
  EXPECT_EQ(listing.find("N.A"), std::string::npos);
  EXPECT_EQ(listing.find(". ."), std::string::npos);

  reply page = call_entry(edit_, query_of(link_to(listing, "RAVI IYER")));
  EXPECT_NE(page.body().find("<h1>Edit RAVI IYER</h1>"), std::string::npos);
  auto fields = form_fields(page.body(), "/save/save");
  std::map<std::string, std::string> shown(fields.begin(), fields.end());
  EXPECT_EQ(shown["mname"], "");
  EXPECT_EQ(shown["phoneo"], "");
  EXPECT_EQ(shown["email"], "");
  // What was shown is what is stored, for the check of a save.
  EXPECT_EQ(shown["was1_mname"], ". .");
  EXPECT_EQ(shown["was1_phoneo"], "N.A");
  set_field(&fields, "phoner", "2345");
  EXPECT_EQ(status_code(save(fields)), "200");
  ravi_.phoner = "2345";
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(Desk, AnyFieldFindsAValueInEveryColumnWithOneBox) {
  member_record pune = member("M3", "KIRAN", ". .", "RAO");
  pune.city = "PUNE";
  member_record mail = member("M4", "LATA", ". .", "DAS");
  mail.email = "lata.pune@example.org";
  member_record coded = member("PUNE7", "MEERA", ". .", "BOSE");
  set_members({asha_, ravi_, pune, mail, coded});
  // The cases show where the value may stand. "pune" is the whole city of M3, lies inside the
  // e-mail of M4 and begins the code PUNE7: "contains" finds all three, "prefix" drops M4, and
  // "exact" leaves M3.
  struct {
    std::string query;
    std::vector<std::string> codes;
  } cases[] = {
      {"column=any&value=pune", {"M3", "M4", "PUNE7"}},  // city, e-mail, code
      {"column=any&value=PuNe&match=prefix", {"M3", "PUNE7"}},
      {"column=any&value=pune&match=exact", {"M3"}},
      {"column=any&value=4841234", {"M1"}},  // a phone
      {"column=any&value=menon", {"M1"}},
      {"column=any&value=", {"M1", "M3", "M4", "PUNE7", "M2"}},  // everyone, in name order
      {"column=any&value=%25", {}},
  };
  for (const auto &c : cases) {
    reply r = browse(c.query);
    EXPECT_EQ(status_code(r), "200") << c.query;
    EXPECT_EQ(codes(r.body()), c.codes) << c.query;
  }
  std::string page = browse("column=any&value=pune").body();
  EXPECT_NE(page.find("Any field contains \u201cpune\u201d"), std::string::npos);
  EXPECT_NE(page.find("<input id=\"anything\" name=\"value\" type=\"search\" value=\"pune\">"),
            std::string::npos);
  EXPECT_NE(page.find("format=csv"), std::string::npos);
  // Its download holds the same members, in the same order.
  std::string csv = whole_body(browse("column=any&value=pune&format=csv&header=columns"));
  std::vector<std::string> exported;
  // Starts at the end of the header row and takes, after each line break, the text up to the first
  // comma, which is the code. The last line break has nothing after it, so the loop ends there.
  // This holds as long as no value has a line break of its own, as is the case here.
  for (size_t at = csv.find("\r\n"); at + 2 < csv.size(); at = csv.find("\r\n", at + 2)) {
    exported.push_back(csv.substr(at + 2, csv.find(',', at + 2) - at - 2));
  }
  EXPECT_EQ(exported, cases[0].codes);
}

TEST_F(Desk, ASortByAnyColumnGoesBothWaysPageByPageWithoutOverlap) {
  std::vector<member_record> many;
  const char *cities[] = {"PUNE", "AGRA", "", "KOCHI", "DELHI"};
  for (int i = 0; i < 107; ++i) {
    // As in the test of fifty a page, 37 has no common factor with the number of rows, 107, so the
    // codes C1000 to C1106 each occur once and not in order.
    member_record m = member("C" + std::to_string(1000 + (i * 37) % 107),
                             "F" + std::to_string(i % 3), "M", "L");
    m.city = cities[i % 5];
    many.push_back(m);
  }
  set_members(many);
  run_sql("UPDATE batch1 SET city = NULL WHERE code IN ('C1000', 'C1037')");
  for (member_record &m : many) {
    // A std::string cannot hold a NULL, so the expected copy marks it with the byte 0x01, which no
    // city here contains. The comparison below turns the mark back into an empty text.
    if (m.code == "C1000" || m.code == "C1037") m.city = "\x01";  // NULL: before ''
  }
  for (bool descending : {false, true}) {
    std::vector<member_record> sorted = many;
    // The direction turns the cities round but not the ties: rows of one city stay in ascending
    // order of first name and then code both ways. Between an empty city and a NULL, which compare
    // as equal text, the NULL comes first going up and last going down.
    std::sort(sorted.begin(), sorted.end(), [&](const member_record &a, const member_record &b) {
      if (a.city != b.city) {
        // NULL first going up and last going down, after ''.
        std::string x = a.city == "\x01" ? "" : a.city, y = b.city == "\x01" ? "" : b.city;
        if (x != y) return descending ? x > y : x < y;
        bool a_null = a.city == "\x01";
        return descending ? !a_null : a_null;
      }
      return a.fname != b.fname ? a.fname < b.fname : a.code < b.code;
    });
    std::vector<std::string> expected, seen;
    for (const member_record &m : sorted) expected.push_back(m.code);
    std::string query = std::string("column=lname&match=exact&value=l&sort=city") +
                        (descending ? "&dir=desc" : "");
    for (int page = 1; page <= 3; ++page) {
      std::string body = browse(query + "&page=" + std::to_string(page)).body();
      std::vector<std::string> rows = codes(body);
      seen.insert(seen.end(), rows.begin(), rows.end());
      if (page < 3) {
        // The link to the next page has to carry the search, the column and the direction along;
        // without them page 2 would belong to another order and rows would repeat.
        EXPECT_NE(link_to(body, "Next").find(query), std::string::npos) << page;
      }
      if (page == 1) {
        // The head of the sorted column turns the order round; the others sort up.
        EXPECT_NE(body.find(descending ? "<th scope=\"col\" aria-sort=\"descending\">"
                                       : "<th scope=\"col\" aria-sort=\"ascending\">"),
                  std::string::npos);
        // Every link in the head goes back to page 1, since a place in the old order means nothing
        // in the new one. The sorted column's link offers the other direction, and the one for
        // Name drops the sort, which is the default order by names.
        EXPECT_EQ(link_to(body, "City"),
                  "/browse/browse?column=lname&match=exact&value=l&sort=city" +
                      std::string(descending ? "" : "&dir=desc") + "&page=1");
        EXPECT_EQ(link_to(body, "PIN"),
                  "/browse/browse?column=lname&match=exact&value=l&sort=pin&page=1");
        EXPECT_EQ(link_to(body, "Name"), "/browse/browse?column=lname&match=exact&value=l&page=1");
      }
    }
    EXPECT_EQ(seen, expected) << (descending ? "descending" : "ascending");
  }
  for (const char *query : {"sort=colour", "sort=city&dir=up", "sort="}) {
    EXPECT_EQ(status_code(browse(query)), "400") << query;
  }
}

TEST_F(Desk, TheBatchesOverviewCountsEachBatchAndLinksToItsListing) {
  std::vector<member_record> rows;
  // Listed in the order in which the page must show them: by year, then by the month's place on
  // the list (JAN before FEB, though not in the alphabet), with a month on no list after those,
  // and an empty time after a known one.
  struct {
    const char *year, *month, *time;
    int members;
  } batches[] = {{"2021", "JAN", "MORNING", 3}, {"2021", "FEB", "EVENING", 1},
                 {"2021", "September", "MORNING", 2}, {"2022", "JAN", "WEEKEND", 2},
                 {"2022", "JAN", "", 1}};
  int k = 0;
  for (const auto &b : batches) {
    // `k` runs on across the batches, so the codes and first names rise through the table: C10 to
    // C12 for the first batch, C13 for the second, up to C18 for the last.
    for (int i = 0; i < b.members; ++i, ++k) {
      member_record m = member("C" + std::to_string(10 + k), "F" + std::to_string(10 + k), "M", "L");
      m.byear = b.year;
      m.bmonth = b.month;
      m.btime = b.time;
      rows.push_back(m);
    }
  }
  set_members(rows);
  reply r = call_entry(batches_, "");
  EXPECT_EQ(status_code(r), "200");
  std::string page = r.body();
  EXPECT_NE(page.find("<strong>5 batches</strong>, 9 members in all."), std::string::npos) << page;
  // In the batch search's order of months and times (others after them);
  // one on no list marked.
  size_t at = 0;
  k = 0;
  for (const auto &b : batches) {
    std::string row = std::string("<tr><td data-label=\"Batch year\">") + b.year +
                      "</td><td data-label=\"Batch month\">" + b.month;
    // The search starts after the row found last, so a row out of order is not found. It also
    // tells the two rows of January 2022 apart, which begin with the same text.
    size_t found = page.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    std::string count = std::to_string(b.members) + (b.members == 1 ? " member" : " members");
    at = page.find("</tr>", found);
    std::string line = page.substr(found, at - found);
    bool odd = std::string(b.month) == "September";
    EXPECT_EQ(line.find("not on the batch search") != std::string::npos, odd) << line;
    if (std::string(b.time).empty()) {
      EXPECT_NE(line.find("(none)"), std::string::npos);
    }
    size_t href = line.find("href=\"") + 6;
    std::string listing = unescape(line.substr(href, line.find('"', href) - href));
    std::vector<std::string> expected;
    // `k` is still the number of members before this batch, and is moved on in the next line. For
    // the third batch it is 4, which gives C14 and C15.
    for (int i = 0; i < b.members; ++i) expected.push_back("C" + std::to_string(10 + k + i));
    k += b.members;
    // Follows the row's own link, so its count and its listing are held against each other. For
    // the last batch this also shows that an empty time can be searched for.
    reply members = browse(query_of(listing));
    EXPECT_EQ(codes(members.body()), expected) << listing;
    EXPECT_NE(line.find(">" + count + "</a>"), std::string::npos) << line;
  }
  EXPECT_NE(page.find("September <strong class=\"odd\">(not on the batch search's list)"),
            std::string::npos);
}

TEST_F(Desk, BatchMonthAndTimeAreTheBatchSearchsListsAndAnOddValueIsSaid) {
  // Read before the table is changed below, while Asha still has the sample month. It is the page
  // with an odd value; `page` is the one whose values are all on the lists.
  std::string fit = edit_page(asha_).body();  // BMONTHM1: on no list
  member_record listed = ravi_;
  listed.bmonth = "SEP";
  listed.btime = "";
  set_members({asha_, listed});
  std::string page = edit_page(listed).body();
  std::string months = "<select id=\"bmonth\" name=\"bmonth\">\n<option value=\"\">(none)</option>\n";
  for (const char *m : {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT",
                        "NOV", "DEC"}) {
    // Builds the whole list as one text and compares it in one piece, so an option too many, out
    // of order or wrongly chosen is noticed. The closing tag follows directly, so December is the
    // last.
    months += std::string("<option value=\"") + m + "\"" + (std::string(m) == "SEP" ? " selected" : "") +
              ">" + m + "</option>\n";
  }
  EXPECT_NE(page.find(months + "</select>"), std::string::npos) << page;
  EXPECT_NE(page.find("<select id=\"btime\" name=\"btime\">\n<option value=\"\" selected>(none)"
                      "</option>\n<option value=\"MORNING\">MORNING</option>\n<option "
                      "value=\"EVENING\">EVENING</option>\n<option value=\"WEEKEND\">WEEKEND"
                      "</option>\n</select>"),
            std::string::npos);
  EXPECT_EQ(page.find("not one of the batch search"), std::string::npos);
  // A stored value on no list stays chosen, marked, and the page says so.
  EXPECT_NE(fit.find("<select id=\"bmonth\" name=\"bmonth\" aria-describedby=\"bmonth-note\">"),
            std::string::npos);
  EXPECT_NE(fit.find("<option value=\"BMONTHM1\" selected>BMONTHM1 (as stored, not on the "
                     "list)</option>"),
            std::string::npos);
  EXPECT_NE(fit.find("<p class=\"note\" id=\"bmonth-note\">The stored month \u201cBMONTHM1\u201d "
                     "is not one of the batch search's"),
            std::string::npos);
  // Phones and e-mail are typed as such.
  EXPECT_NE(page.find("<input id=\"phoner\" name=\"phoner\" type=\"tel\" autocomplete=\"home tel\""),
            std::string::npos);
  // The input's type depends on the stored value. A proper address gets type "email"; Asha's
  // sample value is not one and stays in a text field, since a browser would refuse to send it
  // from an e-mail field.
  member_record mailed = asha_;
  mailed.email = "asha@example.org";
  set_members({mailed});
  EXPECT_NE(edit_page(mailed).body().find(
                "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\""),
            std::string::npos);
  EXPECT_NE(fit.find("<input id=\"email\" name=\"email\" type=\"text\""), std::string::npos);
}

TEST_F(Desk, AnInsertLinksToTheNewRecordAndItsEditPageOpens) {
  plugin_entry insert = load_entry("insert", "insert");
  ASSERT_NE(insert, nullptr);
  // Small letters and no middle name, as a visitor might type them. The link on the reply must
  // carry the names as they were stored, in capitals and with the placeholder, or the edit page
  // would not find the record.
  member_record typed = member("", "kiran", "", "rao");
  reply r = call_entry(insert, member_form_text(typed));
  // M1 and M2 are on record: "M" and digits.
  EXPECT_NE(r.body().find("MEMBER CODE: M0003"), std::string::npos) << r.body();
  std::string record = link_to(r.body(), "SEE OR CORRECT THIS RECORD");
  EXPECT_EQ(record, "/edit/edit?fname=KIRAN&mname=.%20.&lname=RAO");
  EXPECT_EQ(link_to(r.body(), "MEMBERS' DESK"), "/browse/browse");
  reply page = call_entry(edit_, query_of(record));
  EXPECT_NE(page.body().find("<h1>Edit KIRAN RAO</h1>"), std::string::npos);
  std::map<std::string, std::string> shown;
  for (const auto &f : form_fields(page.body(), "/save/save")) shown[f.first] = f.second;
  EXPECT_EQ(shown["code"], "M0003");
}

// --- the count of everyone ---------------------------------------------

// The desk's count of every member as its page says it: page 2, so that it
// is read apart from the rows whatever the number.
long desk_count(plugin_entry browse) {
  // An empty value that must be contained matches everyone. Page 2 exists or not according to the
  // number, but the count stands on the page either way. The result is -1 if the page has no
  // count, as on a failure, which no real count can equal.
  std::string body = call_entry(browse, "column=fname&match=contains&value=&page=2").body();
  const std::string mark = "role=\"status\"><strong>";
  size_t at = body.find(mark);
  if (at == std::string::npos) return -1;
  return std::stol(body.substr(at + mark.size()));
}

// The table's own count, taken through `elsewhere` and so without the desk. It is what the desk's
// number is measured against.
long table_count() { return std::stol(elsewhere("SELECT COUNT(*) FROM batch1;")); }

// Many members in one statement, as an import or a load from outside adds
// them: codes T<from> to T<to>.
std::string many_rows(int from, int to) {
  // Both forms give the numbers from `from` to `to`, ends included, as one statement. The columns
  // not named stay NULL. The text has no semicolon at the end, so a caller that joins more
  // statements to it must add one.
  std::string range = on_postgres()
                          ? "SELECT i FROM generate_series(" + std::to_string(from) + "," +
                                std::to_string(to) + ") i"
                          : "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                                " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
                                ") SELECT i FROM n";
  return "INSERT INTO batch1 (code, fname, mname, lname) SELECT 'T' || i, 'F' || i, 'M', 'L' "
         "FROM (" + range + ") r";
}

TEST_F(Desk, TheCountOfEveryoneIsTheTablesAfterEveryKindOfWrite) {
  plugin_entry insert = load_entry("insert", "insert");
  ASSERT_NE(insert, nullptr);
  // Each write, then the desk's count against the table's own.
  struct {
    // The steps build on each other and their order matters: each starts from the table that the
    // one before left. `what` names the step in a failure's message.
    const char *what;
    std::function<void()> write;
  } steps[] = {
      {"two members set", [] {}},
      {"an insert by the site",
       [&] { call_entry(insert, member_form_text(member("", "kiran", "", "rao"))); }},
      {"a delete by the site",
       [&] {
         reply confirm = erase(edit_form(asha_));
         erase(form_fields(confirm.body(), "/delete/erase"));
       }},
      {"many rows in one statement", [] { run_sql(many_rows(1, 3000)); }},
      {"an update of many", [] { run_sql("UPDATE batch1 SET city = 'PUNE' WHERE mname = 'M'"); }},
      {"a delete of many", [] { run_sql("DELETE FROM batch1 WHERE code LIKE 'T1%'"); }},
      {"a delete that finds nothing", [] { run_sql("DELETE FROM batch1 WHERE code = 'NONE'"); }},
      {"rows written from outside",
       [] {
         elsewhere(many_rows(5001, 5100) + "; DELETE FROM batch1 WHERE code = 'T5001'; " +
                   "INSERT INTO batch1 (code, fname) VALUES ('O1', 'OUT');");
       }},
      {"an insert and a delete rolled back",
       [] {
         // The rolled-back statements change the table's count in neither direction, so whatever
         // is kept for the desk's count has to be undone along with them.
         elsewhere("BEGIN; " + many_rows(7001, 7100) + "; DELETE FROM batch1 WHERE code = 'O1'; " +
                   "ROLLBACK;");
       }},
      // More statements than the desk keeps apart before it folds them.
      {"one row a statement, many times",
       [] {
         // 80 inserts, and a delete for each i that divides by 3, of which there are 27 from 0 to
         // 78: 107 statements that together leave 53 members more.
         for (int i = 0; i < 80; ++i) {
           run_sql("INSERT INTO batch1 (code, fname) VALUES ('S" + std::to_string(i) + "', 'S')");
           if (i % 3 == 0) run_sql("DELETE FROM batch1 WHERE code = 'S" + std::to_string(i) + "'");
         }
       }},
      {"everyone removed from outside",
       [] { elsewhere(on_postgres() ? "TRUNCATE batch1;" : "DELETE FROM batch1;"); }},
      {"members again after that", [] { run_sql(many_rows(1, 60)); }},
  };
  // Read twice because reading can itself rewrite what is kept: the first read may fold the rows
  // of the count, and the second shows that the sum is still the same afterwards.
  for (const auto &step : steps) {
    step.write();
    long count = table_count();
    EXPECT_EQ(desk_count(browse_), count) << step.what;
    EXPECT_EQ(desk_count(browse_), count) << step.what << ", read again";
  }
  EXPECT_EQ(table_count(), 60);
  // A first page that is full reads the count apart too.
  EXPECT_NE(browse("").body().find("<strong>60 members</strong> in all."), std::string::npos);
  if (on_postgres()) {
    // The rows that the many statements left were folded by the reads.
    EXPECT_LE(std::stol(elsewhere("SELECT COUNT(*) FROM batch1_count;")), kCountRowsKept + 2);
  }
}

TEST_F(Desk, SixteenWritersAtOnceLeaveTheCountExact) {
  // Each writer adds members in statements of one and of many rows and
  // removes some, each statement its own transaction, while two readers
  // read the count (and fold its rows) meanwhile.
  std::atomic<bool> writing{true};
  std::atomic<int> failed{0};
  // SQLite takes its writers in turn, each commit durable: fewer rounds.
  const int rounds = on_postgres() ? 40 : 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < 16; ++w) {
    threads.emplace_back([w, rounds, &failed] {
      for (int round = 0; round < rounds; ++round) {
        // The letters between the numbers keep the codes of all writers and rounds apart: writer 1
        // in round 11 has W1R11N, writer 11 in round 1 has W11R1N. The five rows add a digit to
        // this and the single one an X.
        std::string tag = "W" + std::to_string(w) + "R" + std::to_string(round) + "N";
        store_conn conn = store_open();
        std::string rows = "INSERT INTO batch1 (code, fname, mname, lname) VALUES ";
        for (int k = 0; k < 5; ++k) {
          rows += std::string(k ? "," : "") + "('" + tag + std::to_string(k) + "', 'F', 'M', 'W')";
        }
        store_execute(conn, rows, {});
        store_execute(conn, "INSERT INTO batch1 (code) VALUES (?)", {tag + "X"});
        // Removes the first of the five and the single row, so a round adds 5 + 1 - 2 = 4 members
        // and touches the count three times.
        store_execute(conn, "DELETE FROM batch1 WHERE code IN (?, ?)", {tag + "0", tag + "X"});
        if (store_failed(conn)) ++failed;
        store_close(conn);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([this, &writing, &failed] {
      // The readers go on until the writers have been joined, so reads and folds overlap with the
      // writes for the whole run. A page without a count returns -1 and is recorded as a failure.
      while (writing) {
        if (desk_count(browse_) < 0) ++failed;
      }
    });
  }
  for (auto &t : threads) t.join();
  // Set after the writers are done and before the readers are joined; the other way round the
  // readers would not stop.
  writing = false;
  for (auto &t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // The fixture's two members and four for each round of each writer: 2 + 16 * 40 * 4 = 2562 on
  // PostgreSQL, 2 + 16 * 10 * 4 = 642 on SQLite. This checks the table first, so that the next
  // line compares the desk's count with a number known to be right.
  EXPECT_EQ(table_count(), 2 + 16 * rounds * 4);
  EXPECT_EQ(desk_count(browse_), table_count());
}

}  // namespace
