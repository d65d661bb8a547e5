// Every letter, on either back end: the forms store names, address and city
// in capitals of every script, and every search that compares letter case
// aside (the field search, the batch search, the desk) finds a value
// whatever the case of its letters, also one loaded in small letters from
// outside (the sqlite3 shell, psql). The same table runs on SQLite and on
// PostgreSQL, so both give the same answers.

#include <gtest/gtest.h>

#include "kit/desk_page.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

// A value as loaded from outside, and a search for it.
struct letters_case {
  const char *stored;
  const char *searched;
  bool found;
};

const letters_case kCases[] = {
    {"ren\xc3\xa9\x65 m\xc3\xbcller", "REN\xc3\x89\x45 M\xc3\x9cLLER", true},  // renée müller
    {"ren\xc3\xa9\x65 m\xc3\xbcller", "Ren\xc3\xa9\x65 M\xc3\xbcller", true},
    {"REN\xc3\x89\x45 M\xc3\x9cLLER", "ren\xc3\xa9\x65 m\xc3\xbcller", true},
    {"ren\xc3\xa9\x65 m\xc3\xbcller", "renee muller", false},  // an accent is no case
    {"gen\xc3\xa8ve", "GEN\xc3\x88VE", true},                   // genève
    {"stra\xc3\x9f\x65", "STRASSE", true},                      // straße: "ß" is "SS"
    {"STRASSE", "stra\xc3\x9f\x65", true},
    {"stra\xc3\x9f\x65", "Strasse", true},
    {"\xc4\xb1rmak", "IRMAK", true},                            // dotless ı: "I"
    {"\xc4\xb1rmak", "irmak", true},
    {"\xc4\xb0zmir", "\xc4\xb0ZMIR", true},                     // dotted İ
    {"\xc4\xb0zmir", "izmir", false},  // İ is a capital of its own
    {"\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1 \xce\xbf\xce\xb4\xcf\x8c\xcf\x82",  // αθήνα οδός
     "\xce\x91\xce\x98\xce\x89\xce\x9d\xce\x91 \xce\x9f\xce\x94\xce\x8c\xce\xa3", true},
    {"\xce\x91\xce\x98\xce\x89\xce\x9d\xce\x91 \xce\x9f\xce\x94\xce\x8c\xce\xa3",  // ΑΘΉΝΑ ΟΔΌΣ
     "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1 \xce\x9f\xce\xb4\xcf\x8c\xcf\x82", true},
    {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",                     // москва
     "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", true},              // Москва
    {"\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 road",                // पुणे road
     "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 ROAD", true},
    {"\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 road", "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87",
     false},
    {"pune", "PUNE", true},
};

// An SQL literal of `value`.
std::string literal(const std::string &value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class Letters : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    select1_ = load_entry("lookup1", "select1");
    select2_ = load_entry("lookup2", "select2");
    browse_ = load_entry("browse", "browse");
    insert_ = load_entry("insert", "insert");
    update_ = load_entry("update", "update");
    ASSERT_TRUE(select1_ && select2_ && browse_ && insert_ && update_);
  }
  // Loads one member from outside, by the back end's own shell, with
  // `value` in every column that a search compares letter case aside (a
  // name, the city, the e-mail, the month and the time), beside a member
  // of ASCII alone; returns the member as stored.
  member_record load(const std::string &value) {
    run_sql("DELETE FROM batch1");
    member_record m = sample_member("1"), other = sample_member("2");
    m.fname = m.city = m.email = m.bmonth = m.btime = value;
    m.byear = other.byear = "2026";
    std::string columns, rows;
    for (const member_record *r : {&m, &other}) {
      std::string row;
      for (int n = 0; n < kMemberColumns; ++n) {
        if (r == &m) columns += std::string(columns.empty() ? "" : ",") + member_columns[n];
        row += (row.empty() ? "" : ",") + literal(record_value(*r, n));
      }
      rows += std::string(rows.empty() ? "" : ",") + "(" + row + ")";
    }
    elsewhere("INSERT INTO batch1 (" + columns + ") VALUES " + rows + ";");
    return m;
  }
  plugin_entry select1_ = nullptr, select2_ = nullptr, browse_ = nullptr, insert_ = nullptr,
               update_ = nullptr;
};

TEST_F(Letters, EverySearchFindsAValueWhateverTheCaseOfItsLetters) {
  for (const letters_case &c : kCases) {
    member_record m = load(c.stored);
    std::string value = url_encode(c.searched);
    std::string why = std::string(c.stored) + " searched as " + c.searched;
    std::string field_page =
        c.found ? pages::opening + pages::field_block(1, m) + pages::field_footer
                : pages::field_no_data;
    // Indexed columns and one that is not.
    for (const char *column : {"fname", "city", "email"}) {
      EXPECT_EQ(call_entry(select1_, std::string("column=") + column + "&value=" + value).body(),
                field_page)
          << column << ": " << why;
    }
    std::string batch_page =
        c.found ? pages::opening + pages::batch_block(1, m) + pages::batch_footer
                : pages::batch_no_data;
    EXPECT_EQ(call_entry(select2_, "s=2&y=2026&m=" + value + "&t=").body(), batch_page) << why;
    EXPECT_EQ(call_entry(select2_, "s=4&y=2026&m=" + value + "&t=" + value).body(), batch_page)
        << why;
    // The desk: exact, and a prefix and a part of the value.
    // The desk: exact, and (where it is found) its first half as a prefix
    // and the rest as a part of it, cut between two characters.
    std::string searched = c.searched;
    size_t cut = searched.size() / 2;
    while (cut > 0 && (static_cast<unsigned char>(searched[cut]) & 0xC0) == 0x80) --cut;
    std::vector<std::string> queries = {"match=exact&value=" + value};
    if (c.found) {
      queries.push_back("match=prefix&value=" + url_encode(searched.substr(0, cut)));
      queries.push_back("match=contains&value=" + url_encode(searched.substr(cut)));
    }
    std::string listed = c.found ? "<strong>1 member<" : "<strong>0 members<";
    for (const std::string &query : queries) {
      reply r = call_entry(browse_, "column=city&" + query);
      EXPECT_NE(r.body().find(listed), std::string::npos) << query << ": " << why;
    }
    // The desk's search in any field: the whole value, and where it is
    // found, as a part too (a half would be a part of the other member's
    // values).
    std::vector<std::string> any = {"match=exact&value=" + value};
    if (c.found) any.push_back("match=contains&value=" + value);
    for (const std::string &match : any) {
      std::string query = "column=any&" + match;
      reply r = call_entry(browse_, query);
      EXPECT_NE(r.body().find(listed), std::string::npos) << query << ": " << why;
    }
  }
}

// The insert and the update store the names, the address and the city in
// capitals, every letter; the other values as typed. A member so stored is
// found by its names typed in small letters.
TEST_F(Letters, TheFormsStoreCapitalsOfEveryLetter) {
  run_sql("DELETE FROM batch1");
  member_record typed = sample_member("1");
  typed.fname = "ren\xc3\xa9\x65";                                      // renée
  typed.mname = "\xc4\xb1rmak";                                         // ırmak
  typed.lname = "stra\xc3\x9f\x65";                                     // straße
  typed.address = "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82 5";                 // οδός 5
  typed.city = "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0";      // москва
  typed.email = "m\xc3\xbcller@example.org";                            // as typed
  typed.project = "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87";  // पुणे
  member_record stored = typed;
  stored.fname = "REN\xc3\x89\x45";
  stored.mname = "IRMAK";
  stored.lname = "STRASSE";
  stored.address = "\xce\x9f\xce\x94\xce\x8c\xce\xa3 5";
  stored.city = "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90";
  EXPECT_EQ(call_entry(insert_, member_form_text(typed)).body(), pages::insert_confirmation(stored));
  EXPECT_EQ(all_members(), std::vector<member_record>{stored});

  // The update finds it by the names typed in small letters and rewrites it.
  typed.city = "gen\xc3\xa8ve";
  stored.city = "GEN\xc3\x88VE";
  EXPECT_EQ(call_entry(update_, member_form_text(typed)).body(), pages::update_confirmation(stored));
  EXPECT_EQ(all_members(), std::vector<member_record>{stored});
  EXPECT_EQ(call_entry(select1_, "column=lname&value=" + url_encode("Stra\xc3\x9f\x65")).body(),
            pages::opening + pages::field_block(1, stored) + pages::field_footer);
}

}  // namespace
