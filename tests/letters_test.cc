// Every letter, on either back end: the forms store names, address and city
// in capitals of every script, and every search that compares letter case
// aside (the field search, the batch search, the desk) finds a value
// whatever the case of its letters, also one loaded in small letters from
// outside (the sqlite3 shell, psql). The same table runs on SQLite and on
// PostgreSQL, so both give the same answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kit/desk_page.h"
#include "kit/letters.h"
#include "kit/store.h"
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

// The desk's answers come from an index of the values' parts (batch1_text
// on SQLite, pg_trgm on PostgreSQL) that the database keeps itself; they
// are the scan's: the same rows as the desk's conditions alone give, read
// through the store, and as the values in capitals tell. Values loaded
// from outside, every match, one column and any; the count read apart
// (page 2), the rows from the export.
class DeskIndex : public Letters {
 protected:
  // Codes of the rows whose values in capitals hold the search, as the
  // desk's conditions read: a column's in capitals against the search in
  // capitals, "%" and "_" as themselves.
  std::set<std::string> expected(const std::vector<member_record> &rows, const char *column,
                                 const std::string &match, const std::string &typed) {
    std::string searched = typed;
    to_capitals(&searched);
    std::set<std::string> codes;
    for (const member_record &m : rows) {
      for (int n = 0; n < kMemberColumns; ++n) {
        if (column != nullptr && std::string(member_columns[n]) != column) continue;
        std::string value = record_value(m, n);
        if (!to_capitals(&value)) continue;
        size_t at = value.find(searched);
        bool found = match == "contains" ? at != std::string::npos
                     : match == "prefix" ? at == 0
                                         : value == searched;
        if (found) codes.insert(m.code);
      }
    }
    return codes;
  }
  // The same by the desk's conditions without the index: the scan.
  std::set<std::string> scanned(const char *column, const std::string &match,
                                const std::string &typed) {
    std::string searched = typed;
    to_capitals(&searched);
    std::string pattern;
    for (char c : searched) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern = (match == "contains" ? "%" : "") + pattern + "%";
    std::vector<std::string> values;
    std::string condition;
    for (const char *name : member_columns) {
      if (column != nullptr && std::string(name) != column) continue;
      condition += condition.empty() ? "" : " OR ";
      condition += match == "exact" ? capitals_equal(name, searched, &values)
                                    : capitals_like(name, pattern, &values);
    }
    store_conn conn = store_open();
    store_statement *statement =
        store_execute(conn, select_members + " WHERE (" + condition + ")", values);
    member_record row;
    bind_record(statement, &row);
    std::set<std::string> codes;
    while (fetch_record(statement)) codes.insert(row.code);
    close_result(statement);
    EXPECT_FALSE(store_failed(conn)) << condition;
    store_close(conn);
    return codes;
  }
  // The codes of the export of a listing, and its count read apart.
  std::set<std::string> listed(const std::string &query, long *count) {
    std::string csv = call_entry(browse_, query + "&format=csv&header=columns").body();
    std::string body;  // de-chunked
    for (size_t at = 0; at < csv.size();) {
      size_t line = csv.find("\r\n", at);
      size_t size = std::stoul(csv.substr(at, line - at), nullptr, 16);
      body += csv.substr(line + 2, size);
      at = line + 2 + size + 2;
      if (size == 0) break;
    }
    std::set<std::string> codes;
    for (size_t at = body.find("\r\n") + 2; at < body.size(); at = body.find("\r\n", at) + 2) {
      codes.insert(body.substr(at, body.find(',', at) - at));
    }
    std::string page = call_entry(browse_, query + "&page=2").body();
    size_t strong = page.find("<strong>");
    *count = strong == std::string::npos ? -1 : std::stol(page.substr(strong + 8));
    return codes;
  }
};

TEST_F(DeskIndex, TheIndexGivesTheScansRows) {
  const char *stored[] = {
      "", "a", "ab", "abc", "ABCD", "xabcx", "50%_off", "100% pure", "a_b", "a\\b", "a\"b\"c",
      "stra\xc3\x9f\x65",                       // straße
      "STRASSE", "\xc4\xb1rmak",                // ırmak
      "\xef\xac\x81nance",                      // ﬁnance
      "\xc7\xb0\x61n",                          // ǰan
      "ren\xc3\xa9\x65 m\xc3\xbcller",          // renée müller
      "GEN\xc3\x88VE",                          // GENÈVE
      "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",  // москва
      "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 road",  // पुणे road
      "\xe2\x84\xaa\x65lvin",                   // Kelvin sign, its own capital
      "\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1",  // αθήνα
  };
  const char *searched[] = {
      "", "a", "ab", "abc", "ABC", "bcd", "%", "_", "50%", "%_o", "0% p", "a_b", "a\\b", "\\",
      "\"b\"", "stra\xc3\x9f\x65", "strasse", "ss", "ASSE", "irmak", "\xc4\xb1rm", "IRM",
      "fin", "FINANCE", "\xef\xac\x81", "j\xcc\x8c\x61n", "jan", "ren\xc3\xa9\x65", "rene",
      "m\xc3\xbcll", "\xc3\xbclle", "LLER", "\xc3\xa8ve", "gen\xc3\xa8ve",
      "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "\xd0\xbe\xd1\x81\xd0\xba",
      "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87", "kelvin", "elvin", "\xce\x98\xce\x89\xce\x9d",
      "FILL", "filler 1", "ILLER",
  };
  // Each value in the city and (the next) in the e-mail; fillers enough
  // for more than a page.
  std::vector<member_record> rows;
  size_t count = sizeof stored / sizeof *stored;
  for (size_t n = 0; n < count + 55; ++n) {
    member_record m = sample_member(std::to_string(n));
    m.code = "R" + std::to_string(n);
    m.city = n < count ? stored[n] : "FILLER " + std::to_string(n);
    m.email = stored[(n + 1) % count];
    rows.push_back(m);
  }
  run_sql("DELETE FROM batch1");
  std::string script;
  for (const member_record &m : rows) {
    std::string row;
    for (int n = 0; n < kMemberColumns; ++n) {
      row += (row.empty() ? "" : ",") + literal(record_value(m, n));
    }
    script += "INSERT INTO batch1 VALUES (" + row + ");\n";
  }
  elsewhere(script);
  // A row changed and one deleted from outside: the index follows.
  elsewhere("UPDATE batch1 SET city = 'FILLER CHANGED' WHERE code = 'R" + std::to_string(count) +
            "'; DELETE FROM batch1 WHERE code = 'R" + std::to_string(count + 1) + "';");
  rows[count].city = "FILLER CHANGED";
  rows.erase(rows.begin() + static_cast<long>(count) + 1);

  for (const char *value : searched) {
    for (const char *column : {"city", "email", static_cast<const char *>(nullptr)}) {
      for (const std::string match : {"contains", "prefix", "exact"}) {
        std::string query = std::string("column=") + (column ? column : "any") + "&match=" +
                            match + "&value=" + url_encode(value);
        std::set<std::string> want = expected(rows, column, match, value);
        long total = -1;
        EXPECT_EQ(listed(query, &total), want) << query;
        EXPECT_EQ(total, static_cast<long>(want.size())) << query;
        EXPECT_EQ(scanned(column, match, value), want) << query;
      }
    }
  }
  if (on_postgres()) {
    // The desk's very condition is what pg_trgm indexes (the planner told
    // to leave the table alone, which on so few rows it would read).
    std::string plan = elsewhere(
        "SET enable_seqscan = off; EXPLAIN SELECT code FROM batch1 WHERE "
        "upper(city COLLATE \"und-x-icu\") LIKE '%ABC%' ESCAPE '\\';");
    EXPECT_NE(plan.find("Bitmap Index Scan on batch1_parts_city"), std::string::npos) << plan;
  } else {
    // The index kept by the triggers is whole.
    elsewhere("INSERT INTO batch1_text (batch1_text) VALUES ('integrity-check');");
  }
}

}  // namespace
