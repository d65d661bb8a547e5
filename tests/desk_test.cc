// The members' desk through the real driver manager and driver: browse,
// edit, save and delete called as the host calls them; the table is
// checked after every change, not only the page.

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kit/desk_csv.h"
#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/desk_statements.h"
#include "tests/support.h"

namespace {

// The values of every `<td data-label="Code">` of a page, in order.
std::vector<std::string> codes(const std::string &page) {
  std::vector<std::string> found;
  const std::string mark = "<td data-label=\"Code\">";
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    size_t from = at + mark.size();
    found.push_back(page.substr(from, page.find("</td>", from) - from));
  }
  return found;
}

std::string unescape(std::string text) {
  const std::pair<const char *, const char *> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto &e : entities) {
    for (size_t at; (at = text.find(e.first)) != std::string::npos;) {
      text.replace(at, strlen(e.first), e.second);
    }
  }
  return text;
}

std::string attribute(const std::string &tag, const std::string &name) {
  size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 3;
  return unescape(tag.substr(from, tag.find('"', from) - from));
}

// The fields of the first form of `page` that posts to `action`, as a
// browser would send them (name, value), in page order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string &page,
                                                             const std::string &action) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t form = page.find("<form method=\"post\" action=\"" + action + "\"");
  if (form == std::string::npos) return fields;
  size_t end = page.find("</form>", form);
  for (size_t at = page.find("<input ", form); at != std::string::npos && at < end;
       at = page.find("<input ", at + 1)) {
    std::string tag = page.substr(at, page.find('>', at) - at);
    fields.emplace_back(attribute(tag, "name"), attribute(tag, "value"));
  }
  return fields;
}

std::string encode(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string text;
  for (const auto &f : fields) {
    text += (text.empty() ? "" : "&") + f.first + "=" + url_encode(f.second);
  }
  return text;
}

void set_field(std::vector<std::pair<std::string, std::string>> *fields, const std::string &name,
               const std::string &value) {
  for (auto &f : *fields) {
    if (f.first == name) f.second = value;
  }
}

std::string status_code(const reply &r) { return r.status_line().substr(9, 3); }

// `rows` in one order whatever their order came, to compare multisets.
std::vector<member_record> sorted(std::vector<member_record> rows) {
  auto key = [](const member_record &m) {
    std::string text;
    for (int n = 0; n < kMemberColumns; ++n) text += record_value(m, n) + '\x1f';
    return text;
  };
  std::sort(rows.begin(), rows.end(),
            [&](const member_record &a, const member_record &b) { return key(a) < key(b); });
  return rows;
}

member_record with_value(member_record m, int n, const std::string &value) {
  record_value(m, n) = value;
  return m;
}

// The fields named `name` of a form.
std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>> &fields,
                                   const std::string &name) {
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
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const auto &f) { return f.first == name && f.second != value; }),
               fields.end());
  return fields;
}

// The row of the field-by-field table for the field labelled `label`.
std::string merge_row(const std::string &page, const std::string &label) {
  size_t at = page.find("<td data-label=\"Field\">" + label);
  if (at == std::string::npos) return "";
  size_t from = page.rfind("<tr", at);
  return page.substr(from, page.find("</tr>", at) - from);
}

member_record member(const std::string &code, const std::string &fname, const std::string &mname,
                     const std::string &lname) {
  member_record m = sample_member(code);
  m.code = code;
  m.fname = fname;
  m.mname = mname;
  m.lname = lname;
  return m;
}

std::string refuse_statement(const char *event) {
  return on_postgres() ? std::string("CREATE TRIGGER refuse BEFORE ") + event +
                             " ON batch1 FOR EACH ROW EXECUTE FUNCTION refuse()"
                       : std::string("CREATE TRIGGER refuse BEFORE ") + event +
                             " ON batch1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

class Desk : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_test_data_source();
    if (on_postgres()) {
      run_sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE "
              "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
    }
  }
  void SetUp() override {
    browse_ = load_entry("browse", "browse");
    edit_ = load_entry("edit", "edit");
    save_ = load_entry("save", "save");
    erase_ = load_entry("delete", "erase");
    ASSERT_TRUE(browse_ && edit_ && save_ && erase_);
    asha_ = member("M1", "ASHA", "DEVI", "MENON");
    asha_.city = "KOCHI";
    asha_.phoner = "4841234";
    ravi_ = member("M2", "RAVI", ". .", "IYER");
    set_members({asha_, ravi_});
  }
  reply browse(const std::string &query) { return call_entry(browse_, query); }
  reply edit_page(const member_record &m) {
    return call_entry(edit_, "fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
                                 "&lname=" + url_encode(m.lname));
  }
  // The edit form of `m` as the edit page gives it.
  std::vector<std::pair<std::string, std::string>> edit_form(const member_record &m) {
    reply page = edit_page(m);
    EXPECT_EQ(status_code(page), "200") << page.bytes;
    return form_fields(page.body(), "/save/save");
  }
  reply save(const std::vector<std::pair<std::string, std::string>> &fields) {
    return call_entry(save_, encode(fields));
  }
  reply erase(const std::vector<std::pair<std::string, std::string>> &fields) {
    return call_entry(erase_, encode(fields));
  }
  plugin_entry browse_ = nullptr, edit_ = nullptr, save_ = nullptr, erase_ = nullptr;
  member_record asha_, ravi_;
};

// --- browse -------------------------------------------------------------

TEST_F(Desk, BrowseMatchesExactPrefixAndContainsLetterCaseAside) {
  member_record percent = member("M3", "SANJAY", "50%", "RAO");
  percent.address = "12 LAKE_VIEW";
  member_record plain = member("M4", "SANJANA", "500", "RAO");
  plain.address = "12 LAKEXVIEW";
  member_record slash = member("M5", "SAN\\JAY", ". .", "RAO");
  set_members({asha_, ravi_, percent, plain, slash});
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
    std::string count = std::to_string(c.codes.size()) + (c.codes.size() == 1 ? " member<" : " members<");
    EXPECT_NE(r.body().find("<strong>" + count), std::string::npos) << c.query;
  }
}

TEST_F(Desk, BrowseCountsAllAndShowsFiftyAPageInOneOrderWithoutOverlap) {
  std::vector<member_record> many;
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
  std::sort(expected.begin(), expected.end(), [&](const std::string &a, const std::string &b) {
    auto of = [&](const std::string &code) {
      for (const member_record &m : many) {
        if (m.code == code) return m.fname + "|" + m.code;
      }
      return std::string();
    };
    return of(a) < of(b);
  });
  std::vector<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    reply r = browse("column=lname&match=exact&value=l&page=" + std::to_string(page));
    std::string body = r.body();
    EXPECT_NE(body.find("<strong>123 members</strong>"), std::string::npos);
    std::vector<std::string> rows = codes(body);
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
  reply beyond = browse("column=lname&match=exact&value=l&page=9");
  EXPECT_EQ(status_code(beyond), "200");
  EXPECT_TRUE(codes(beyond.body()).empty());
  EXPECT_NE(beyond.body().find("the last page is 3"), std::string::npos);
}

TEST_F(Desk, BadParametersGetAClearPageAndNeverReachTheStore) {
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
  run_sql("ALTER TABLE batch1_away RENAME TO batch1");
}

TEST_F(Desk, EveryValueIsEscapedOnEveryPage) {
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
  EXPECT_NE(listing.find("href=\"/edit/edit?fname=A%26B&amp;mname=%22Q%22&amp;lname=%3CSCRIPT%3E\""),
            std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;Q&quot;\""), std::string::npos);
  // The form round-trips: saving it unchanged keeps every value.
  reply r = save(form_fields(page, "/save/save"));
  EXPECT_EQ(status_code(r), "200") << r.body();
  EXPECT_EQ(all_members(), std::vector<member_record>{odd});
}

TEST_F(Desk, CsvHasEveryMatchQuotedAndGuardedInTheSameOrder) {
  std::vector<member_record> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(member("C" + std::to_string(100 + i), "F", "M", "L"));
  rows[0].address = "1, \"LAKE\" VIEW\nEAST";
  rows[1].phoner = "=HYPERLINK(\"http://x\")";
  rows[2].phoneo = "+91 1234";
  rows[3].email = "-1";
  rows[4].project = "@SUM(A1)";
  rows[5].pin = "\t7";
  set_members(rows);
  reply r = browse("format=csv&column=lname&value=l&match=exact&page=1");
  ASSERT_EQ(r.bytes.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n", 0), 0u)
      << r.bytes.substr(0, 200);
  std::string head = r.bytes.substr(0, r.bytes.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Content-length"), std::string::npos);
  std::string csv = r.body();
  std::string expected =
      "code,byear,bmonth,btime,fname,mname,lname,address,city,pin,phoner,phoneo,email,project\r\n";
  auto line = [](const member_record &m, const std::string &address, const std::string &pin,
                 const std::string &phoner, const std::string &phoneo, const std::string &email,
                 const std::string &project) {
    return m.code + "," + m.byear + "," + m.bmonth + "," + m.btime + "," + m.fname + "," +
           m.mname + "," + m.lname + "," + address + "," + m.city + "," + pin + "," + phoner +
           "," + phoneo + "," + email + "," + project + "\r\n";
  };
  expected += line(rows[0], "\"1, \"\"LAKE\"\" VIEW\nEAST\"", rows[0].pin, rows[0].phoner,
                   rows[0].phoneo, rows[0].email, rows[0].project);
  expected += line(rows[1], rows[1].address, rows[1].pin, "\"'=HYPERLINK(\"\"http://x\"\")\"",
                   rows[1].phoneo, rows[1].email, rows[1].project);
  expected += line(rows[2], rows[2].address, rows[2].pin, rows[2].phoner, "'+91 1234",
                   rows[2].email, rows[2].project);
  expected += line(rows[3], rows[3].address, rows[3].pin, rows[3].phoner, rows[3].phoneo, "'-1",
                   rows[3].project);
  expected += line(rows[4], rows[4].address, rows[4].pin, rows[4].phoner, rows[4].phoneo,
                   rows[4].email, "'@SUM(A1)");
  expected += line(rows[5], rows[5].address, "'\t7", rows[5].phoner, rows[5].phoneo,
                   rows[5].email, rows[5].project);
  for (size_t i = 6; i < rows.size(); ++i) {
    const member_record &m = rows[i];
    expected += line(m, m.address, m.pin, m.phoner, m.phoneo, m.email, m.project);
  }
  EXPECT_EQ(csv, expected);
}

TEST_F(Desk, CsvOfMoreRowsThanOneReadHoldsEachOnceInOrder) {
  // 12,010 members, read a lot at a time; twelve identical ones straddle the
  // first lot's end (5,000 rows) and ten the second's.
  auto key = [](int i) { return (i >= 4995 && i <= 5006) ? 4995 : (i >= 9995 && i <= 10004) ? 9995 : i; };
  run_sql("DELETE FROM batch1");
  run_sql("INSERT INTO batch1 (code,byear,bmonth,btime,fname,mname,lname,address,city,pin,"
          "phoner,phoneo,email,project) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < 12010), k(j) AS (SELECT CASE WHEN i BETWEEN 4995 AND 5006 THEN 4995 "
          "WHEN i BETWEEN 9995 AND 10004 THEN 9995 ELSE i END FROM n) SELECT 'C' || j, '2000', "
          "'JAN', 'AM', 'F' || (100000 + j), 'M', 'L', 'A', 'PUNE', '1', 'R', 'O', 'E', 'P' FROM k");
  reply r = browse("value=&format=csv");
  std::string expected =
      "code,byear,bmonth,btime,fname,mname,lname,address,city,pin,phoner,phoneo,email,project\r\n";
  for (int i = 1; i <= 12010; ++i) {
    int j = key(i);
    expected += "C" + std::to_string(j) + ",2000,JAN,AM,F" + std::to_string(100000 + j) +
                ",M,L,A,PUNE,1,R,O,E,P\r\n";
  }
  EXPECT_EQ(r.body().size(), expected.size());
  EXPECT_TRUE(r.body() == expected);
}

TEST_F(Desk, AStoreFailureIsThe503PageOnEveryDeskPage) {
  run_sql("ALTER TABLE batch1 RENAME TO batch1_away");
  testing::internal::CaptureStderr();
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
  member_record stored = asha_;
  stored.city = "KOCHI EAST";
  stored.mname = ". .";
  stored.email = "N.A";
  stored.project = "isro lab";
  EXPECT_EQ(all_members(), (std::vector<member_record>{stored, ravi_}));
}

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
  set_field(&fields, "fname", "Ravi");
  set_field(&fields, "mname", "");
  set_field(&fields, "lname", "Iyer");
  reply r = save(fields);
  EXPECT_EQ(r.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_NE(r.body().find("Another member is already called RAVI . . IYER"), std::string::npos);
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
  std::map<std::string, std::string> now(again.begin(), again.end());
  EXPECT_EQ(now["city"], "KOLKATA");
  EXPECT_EQ(now["was1_city"], "KOLKATA");
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));

  // The delete's confirmation shows the record; a change after it stops
  // the delete.
  reply confirm = erase(fields);
  auto confirmed = form_fields(confirm.body(), "/delete/erase");
  run_sql("UPDATE batch1 SET pin='0' WHERE code='M1'");
  reply refused = erase(confirmed);
  EXPECT_EQ(refused.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_NE(refused.body().find("changed meanwhile"), std::string::npos);
  meanwhile.pin = "0";
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));
}

TEST_F(Desk, AValueTooLongToShowWholeIsNeverSavedCut) {
  member_record longer = asha_;
  longer.address = std::string(300, 'A');
  set_members({longer, ravi_});
  reply r = edit_page(longer);
  EXPECT_NE(r.body().find("<h1>Too long to edit here</h1>"), std::string::npos);
  EXPECT_TRUE(form_fields(r.body(), "/save/save").empty());
}

TEST_F(Desk, SeveralRowsWithTheNamesAreCountedAndAllRewritten) {
  member_record twin = asha_;
  twin.code = "M0";
  twin.city = "HYDERABAD";
  set_members({twin, asha_, ravi_});
  reply page = edit_page(asha_);
  EXPECT_NE(page.body().find("2 records carry these three names"), std::string::npos);
  auto fields = form_fields(page.body(), "/save/save");
  set_field(&fields, "lname", "MENON-PILLAI");
  reply r = save(fields);
  EXPECT_EQ(status_code(r), "200") << r.body();
  EXPECT_NE(r.body().find("All 2 records with these names now hold these values"),
            std::string::npos);
  std::map<std::string, std::string> typed(fields.begin(), fields.end());
  member_record written;
  for (int n = 0; n < kMemberColumns; ++n) record_value(written, n) = typed[member_columns[n]];
  EXPECT_EQ(all_members(), (std::vector<member_record>{written, written, ravi_}));
}

TEST_F(Desk, DeleteAsksFirstThenRemovesWhatWasShown) {
  auto fields = edit_form(asha_);
  reply confirm = erase(fields);
  EXPECT_EQ(status_code(confirm), "200");
  EXPECT_NE(confirm.body().find("<h1>Delete ASHA DEVI MENON?</h1>"), std::string::npos);
  EXPECT_NE(confirm.body().find(">Delete</button>"), std::string::npos);
  std::string head = confirm.bytes.substr(0, confirm.bytes.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  reply done = erase(form_fields(confirm.body(), "/delete/erase"));
  EXPECT_EQ(status_code(done), "200") << done.body();
  EXPECT_NE(done.body().find("Removed ASHA DEVI MENON"), std::string::npos);
  EXPECT_NE(done.body().find("<td data-label=\"City\">KOCHI</td>"), std::string::npos);
  EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});
  reply again = erase(form_fields(confirm.body(), "/delete/erase"));
  EXPECT_EQ(again.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});
}

TEST_F(Desk, AStoreFailureWritesNothingAndIsThe503Page) {
  auto fields = edit_form(asha_);
  reply confirm = erase(fields);
  set_field(&fields, "phoner", "2222");
  for (const char *event : {"UPDATE", "DELETE"}) {
    run_sql(refuse_statement(event));
    testing::internal::CaptureStderr();
    reply r = std::string(event) == "UPDATE" ? save(fields)
                                             : erase(form_fields(confirm.body(), "/delete/erase"));
    std::string log = testing::internal::GetCapturedStderr();
    run_sql(on_postgres() ? "DROP TRIGGER refuse ON batch1" : "DROP TRIGGER refuse");
    EXPECT_EQ(r.status_line(), "HTTP/1.0 503 Service Unavailable") << event;
    EXPECT_NE(r.body().find("cannot be reached"), std::string::npos) << event;
    EXPECT_NE(log.find("store failure"), std::string::npos) << log;
    EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_})) << event;
  }
}

// --- the lost-update check ------------------------------------------------

TEST_F(Desk, SaveAndDeleteCheckEachShownRecordAndHowManyTimesItWasShown) {
  member_record pune = with_value(asha_, 8, "PUNE");
  // Another member with every value but the names of Asha's.
  member_record alike = asha_;
  alike.fname = "RAVI";
  alike.mname = ". .";
  alike.lname = "IYER";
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
      if (deleting) fields = form_fields(erase(fields).body(), "/delete/erase");
      set_members(c.meanwhile);
      reply r = deleting ? erase(fields) : save(fields);
      std::vector<member_record> expected;
      for (const member_record &m : c.meanwhile) {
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
    member_record opened = with_value(asha_, n, "");
    auto stored_with_null = [&] {
      set_members({asha_, ravi_});
      run_sql("UPDATE batch1 SET " + column + "=NULL WHERE code='M1' AND fname='ASHA'");
    };

    // Shown as empty, saved and deleted as it is.
    stored_with_null();
    auto fields = edit_form(opened);
    ASSERT_EQ(values_of(fields, column), std::vector<std::string>{""});
    set_field(&fields, column, "X");
    reply saved = save(fields);
    EXPECT_EQ(status_code(saved), "200") << saved.body();
    EXPECT_EQ(sorted(all_members()), sorted({with_value(asha_, n, "X"), ravi_}));
    stored_with_null();
    reply removed = erase(form_fields(erase(edit_form(opened)).body(), "/delete/erase"));
    EXPECT_EQ(status_code(removed), "200") << removed.body();
    EXPECT_EQ(all_members(), std::vector<member_record>{ravi_});

    // A NULL that became a value meanwhile stops both.
    stored_with_null();
    fields = edit_form(opened);
    auto confirmed = form_fields(erase(fields).body(), "/delete/erase");
    set_field(&fields, column, "X");
    run_sql("UPDATE batch1 SET " + column + "='Y' WHERE " + column + " IS NULL");
    EXPECT_EQ(status_code(save(fields)), "409");
    EXPECT_EQ(status_code(erase(confirmed)), "409");
    EXPECT_EQ(sorted(all_members()), sorted({with_value(asha_, n, "Y"), ravi_}));
  }
}

TEST_F(Desk, TheDeletesConflictPageListsAtMostFiftyRows) {
  auto confirmed = form_fields(erase(edit_form(asha_)).body(), "/delete/erase");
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
  EXPECT_NE(merge_row(r.body(), "E-mail address").find(">Yours<"), std::string::npos);
  EXPECT_NE(merge_row(r.body(), "PIN").find(">As stored now<"), std::string::npos);
  EXPECT_NE(merge_row(r.body(), "City").find(">The same<"), std::string::npos);
  EXPECT_EQ(merge_row(r.body(), "E-mail address").find("both changed"), std::string::npos);
  EXPECT_EQ(merge_row(r.body(), "Address"), "") << "a field the same in all three is left out";

  auto offered = form_fields(r.body(), "/save/save");
  std::map<std::string, std::string> first(offered.begin(), offered.end());
  EXPECT_EQ(first["email"], "asha@example.org");
  EXPECT_EQ(first["pin"], "700001");
  EXPECT_EQ(first["city"], "KOLKATA");
  EXPECT_EQ(values_of(offered, "phoner"), (std::vector<std::string>{"3333", "2222"}));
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
  reply again = save(choose(offered, "phoner", "3333"));
  EXPECT_EQ(again.status_line(), "HTTP/1.0 409 Conflict");
  EXPECT_EQ(all_members(), (std::vector<member_record>{meanwhile, ravi_}));
  auto merged = form_fields(again.body(), "/save/save");
  EXPECT_EQ(values_of(merged, "phoner"), std::vector<std::string>{"3333"});
  reply done = save(merged);
  EXPECT_EQ(status_code(done), "200") << done.body();
  EXPECT_NE(done.body().find("The record is saved"), std::string::npos);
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
    EXPECT_EQ(form["email"], c.merged ? "typed@example.org" : asha_.email);
    size_t rows = 0;
    for (const member_record &m : c.meanwhile) rows += same_names(m, asha_) ? 1 : 0;
    EXPECT_EQ(form.count("was" + std::to_string(rows) + "_fname"), 1u);
    EXPECT_EQ(form.count("was" + std::to_string(rows + 1) + "_fname"), 0u);
    // Saved as offered, it writes into every row stored now.
    reply done = save(offered);
    EXPECT_EQ(status_code(done), "200") << done.body();
    std::map<std::string, std::string> typed(offered.begin(), offered.end());
    member_record written;
    for (int n = 0; n < kMemberColumns; ++n) record_value(written, n) = typed[member_columns[n]];
    std::vector<member_record> expected(rows, written);
    expected.push_back(ravi_);
    EXPECT_EQ(sorted(all_members()), sorted(expected));
  }
}

TEST_F(Desk, SixteenConcurrentSavesOfOneMemberLeaveOneWinner) {
  auto fields = edit_form(asha_);
  std::atomic<int> saved{0}, meanwhile{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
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
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(meanwhile.load(), 15);
  EXPECT_EQ(other.load(), 0);
  std::vector<member_record> rows = all_members();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].phoner.rfind("P", 0), 0u);
  rows[0].phoner = asha_.phoner;
  EXPECT_EQ(rows[0], asha_);
}

}  // namespace
