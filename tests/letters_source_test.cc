// An SQLite data source that does not load the extension letters.so fails
// loudly: the host says so when it starts, naming the setting, and every
// search is the store-failure page, never a search of ASCII alone.

#include <sql.h>
#include <sqlext.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "kit/letters.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

// SQLite's plan for `statement` with `values` bound, as the data source's
// driver makes it, its lines joined, or "" when it could not be had (a
// failure of the test).
std::string plan_of(const std::string &statement, const std::vector<std::string> &values) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string plan;
  SQLCHAR dsn[] = "BATCH", empty[] = "";
  if (SQL_SUCCEEDED(SQLConnect(dbc, dsn, SQL_NTS, empty, 0, empty, 0))) {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    std::string text = "EXPLAIN QUERY PLAN " + statement;
    std::vector<SQLLEN> lengths(values.size(), SQL_NTS);
    for (size_t n = 0; n < values.size(); ++n) {
      SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(n + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                       SQL_VARCHAR, 255, 0, const_cast<char *>(values[n].c_str()), 0, &lengths[n]);
    }
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS))) {
      char detail[1024];
      SQLLEN length = 0;
      while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        if (SQL_SUCCEEDED(SQLGetData(stmt, 4, SQL_C_CHAR, detail, sizeof detail, &length))) {
          plan += std::string(detail) + "\n";
        }
      }
    } else {
      ADD_FAILURE() << "no plan for " << statement;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
  } else {
    ADD_FAILURE() << "no connection to BATCH";
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return plan;
}

void expect_loud_failure() {
  host_process host = start_host();
  std::string log = read_file(host.error_log);
  EXPECT_NE(log.find("hostd: BATCH: driver "), std::string::npos) << log;
  EXPECT_NE(log.find("but its searches will fail: SQLite has no letters_upper(): [BATCH] must "
                     "load the extension letters.so installed beside the plug-ins (LoadExt"),
            std::string::npos)
      << log;
  set_members({sample_member("1")});
  plugin_entry select1 = load_entry("lookup1", "select1");
  ASSERT_NE(select1, nullptr);
  EXPECT_EQ(call_entry(select1, "column=fname&value=fname1").bytes,
            pages::http(pages::field_failure, false));
}

TEST(LettersSource, WithoutTheExtensionSearchesFailLoudly) {
  use_test_data_source("Timeout = 10000\nLoadExt = \n");
  expect_loud_failure();
}

// The searches' conditions reach the rows through the indexes of
// db/schema.sql (which the plain sqlite3 shell makes and keeps), never by
// reading the whole table or a whole year: the plans of the driver's
// SQLite.
TEST(LettersSource, TheSearchesUseTheSchemasIndexes) {
  use_test_data_source();
  std::string time = "MORNING";
  struct {
    std::vector<std::string> values;
    std::string where;
    std::vector<std::string> indexes;
  } cases[5];
  const char *names[] = {"fname", "lname", "city"};
  for (int n = 0; n < 3; ++n) {
    cases[n].where = capitals_equal(names[n], "X", &cases[n].values);
    std::string index = std::string("batch1_ascii_") + names[n];
    cases[n].indexes = {index + " (<expr>=? AND <expr>=?)", index + " (<expr>>?)"};
  }
  cases[3].where = batch_equal("2026", "JAN", nullptr, &cases[3].values);
  cases[3].indexes = {"batch1_upper_batch (byear=? AND <expr>=?)", "batch1_wide_bmonth",
                      "batch1_wide_btime"};
  cases[4].where = batch_equal("2026", "JAN", &time, &cases[4].values);
  cases[4].indexes = {"batch1_upper_batch (byear=? AND <expr>=? AND <expr>=?)",
                      "batch1_wide_bmonth", "batch1_wide_btime"};
  for (const auto &c : cases) {
    std::string plan = plan_of(select_members + " WHERE " + c.where + member_order, c.values);
    EXPECT_NE(plan.find("MULTI-INDEX OR"), std::string::npos) << c.where << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN batch1"), std::string::npos) << c.where << "\n" << plan;
    for (const std::string &index : c.indexes) {
      EXPECT_NE(plan.find("USING INDEX " + index), std::string::npos)
          << index << "\n" << plan;
    }
  }
}

// The desk's searches for part of a value or its start read the rows from
// the index batch1_text, never the whole table, in one column and in any.
TEST(LettersSource, TheDesksSearchesUseTheIndexOfParts) {
  use_test_data_source();
  for (const char *column : {"city", static_cast<const char *>(nullptr)}) {
    for (bool at_start : {false, true}) {
      std::vector<std::string> values;
      std::string where = capitals_candidates(column, "WARD 7", at_start, &values);
      ASSERT_FALSE(where.empty());
      std::string like;
      for (const char *name : member_columns) {
        if (column != nullptr && std::string(name) != column) continue;
        like += std::string(like.empty() ? "" : " OR ") +
                capitals_like(name, at_start ? "WARD 7%" : "%WARD 7%", &values);
      }
      std::string statement = select_members + " WHERE " + where + " AND (" + like + ")";
      for (const std::string &text : {statement, "SELECT COUNT(*) FROM (" + statement + ")"}) {
        std::string plan = plan_of(text, values);
        EXPECT_NE(plan.find("SCAN batch1_text VIRTUAL TABLE INDEX"), std::string::npos) << plan;
        EXPECT_NE(plan.find("SEARCH batch1 USING INTEGER PRIMARY KEY (rowid=?)"),
                  std::string::npos)
            << plan;
        EXPECT_EQ(plan.find("SCAN batch1\n"), std::string::npos) << plan;
        // The rows listed apart come from their own index, not a scan.
        EXPECT_NE(plan.find("INDEX batch1_beyond"), std::string::npos) << plan;
      }
    }
  }
  // Too short for three-character parts: no index narrows it.
  std::vector<std::string> values;
  EXPECT_EQ(capitals_candidates("city", "AB", false, &values), "");
  EXPECT_TRUE(values.empty());
}

// The rows of batch1 (their codes, in order) whose condition is `where`.
std::vector<std::string> codes_where(const std::string &where, const std::vector<std::string> &values) {
  store_conn conn = store_open();
  store_statement *s = store_execute(conn, "SELECT code FROM batch1 WHERE " + where + " ORDER BY code", values);
  std::vector<std::string> codes, row;
  while (fetch_record_texts(s, 1, &row)) codes.push_back(row[0]);
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  return codes;
}

// The field search on a column without an index of its own in capitals
// reads its rows from the index of parts (never the whole table) when the
// value has three plain characters, and finds exactly the rows that the
// comparison in capitals alone finds: short values, "%" and "_", accents,
// "ß" against "SS", case, blanks. The names and the city keep their own
// indexes.
TEST(LettersSource, TheFieldSearchNarrowsByThePartsAndFindsWhatTheScanFinds) {
  use_test_data_source();
  const std::vector<std::string> stored = {
      "12 Main Road", "12 MAIN ROAD", "12 main road ", "Straße 5", "STRASSE 5", "strasse 5",
      "Ünïcödé 9", "ÜNÏCÖDÉ 9", "a%b_c", "A%B_C", "axbyc", "ab", "AB", "x", "", "İstanbul",
      "ISTANBUL", "istanbul", "ward 7", "Ward 7 east", "ﬁeld 1", "FIELD 1"};
  std::string script = "DELETE FROM batch1;\n";
  for (size_t n = 0; n < stored.size(); ++n) {
    std::string v = stored[n];
    script += "INSERT INTO batch1 (code, fname, address, email, project) VALUES ('C" +
              std::to_string(100 + n) + "', 'F', '" + v + "', '" + v + "', '" + v + "');\n";
  }
  elsewhere(script);
  std::vector<std::string> asked = stored;
  asked.insert(asked.end(), {"12 MAIN ROAD ", "straße 5", "a_b%c", "WARD", "nobody here", "ﬁeld 1"});
  for (const char *column : {"address", "email", "project"}) {
    for (const std::string &value : asked) {
      std::string capitals = value;
      ASSERT_TRUE(to_capitals(&capitals));
      std::vector<std::string> narrowed_values, plain_values;
      std::string narrowed = capitals_equal_indexed(column, capitals, &narrowed_values);
      std::string plain = capitals_equal(column, capitals, &plain_values);
      EXPECT_EQ(codes_where(narrowed, narrowed_values), codes_where(plain, plain_values))
          << column << " = " << value;
    }
  }
  // What the plans read: the parts for the address, its own index for the
  // first name, the comparison alone for a value too short for parts.
  std::vector<std::string> values;
  std::string plan = plan_of(select_members + " WHERE " +
                                 capitals_equal_indexed("address", "WARD 7", &values) + member_order,
                             values);
  EXPECT_NE(plan.find("SCAN batch1_text VIRTUAL TABLE INDEX"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN batch1\n"), std::string::npos) << plan;
  values.clear();
  plan = plan_of(select_members + " WHERE " + capitals_equal_indexed("fname", "WARD 7", &values) +
                     member_order,
                 values);
  EXPECT_NE(plan.find("USING INDEX batch1_ascii_fname"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("batch1_text"), std::string::npos) << plan;
  values.clear();
  EXPECT_EQ(capitals_equal_indexed("address", "AB", &values),
            capitals_equal("address", "AB", &values));
}

// The field search's narrowing on values that mean something to FTS5's
// query language, or to SQL, or whose capitals differ beyond ASCII, in
// every column that it narrows: the same rows as the comparison alone, and
// never a failure; a column that is NULL matches nothing either way.
TEST(LettersSource, TheFieldSearchNarrowsAnyValueToTheRowsTheScanFinds) {
  use_test_data_source();
  std::string many_runs, many_runs_lower;
  for (int n = 0; n < 180; ++n) {
    many_runs += "ABCÉ";
    many_runs_lower += "abcé";
  }
  const std::vector<std::string> stored = {
      "Say \"hi\" now", "SAY \"HI\" NOW", "\"\"\"\"", "a\"b\"c\"d", "x*y*z*", "*abc*", "^abc",
      "ab^cd", "key:value", "{address}", "{email} : abc", "(abc)", "NEAR(abc def)",
      "abc AND def", "abc and def", "OR OR OR", "NOT abc", "abc - def", "abc + def",
      "O'Brien Road", "O'BRIEN ROAD", std::string(950, 'a'), std::string(950, 'A'), many_runs,
      many_runs_lower, "École Centrale", "ÉCOLE CENTRALE", "ecole centrale", "\u212Aelvin",
      "KELVIN", "kelvin", "ǰabc", "J\u030CABC", "ŉabc", "ʼNABC", "ﬅreet", "STREET", "ſtreet",
      "Σίσυφος", "ΣΊΣΥΦΟΣ", "Москва", "МОСКВА", "東京都港区", "😀😀😀x", "a\tbcd", "A\tBCD",
      "abc   ", "ABC", "   abc", "", "N.A", "n.a"};
  std::string script = "DELETE FROM batch1;\n";
  const char *columns[] = {"code", "byear", "bmonth", "btime", "mname", "address",
                           "pin", "phoner", "phoneo", "email", "project"};
  for (size_t n = 0; n < stored.size(); ++n) {
    std::string v;
    for (char c : stored[n]) v += c == '\'' ? std::string("''") : std::string(1, c);
    script += "INSERT INTO batch1 (fname";
    for (const char *column : columns) script += std::string(", ") + column;
    // Each row its own first name; the value in every other column.
    script += ") VALUES ('R" + std::to_string(100 + n) + "'";
    for (size_t c = 0; c < std::size(columns); ++c) script += ", '" + v + "'";
    script += ");\n";
  }
  // A row whose columns are all NULL but its first name.
  script += "INSERT INTO batch1 (fname) VALUES ('NULLS');\n";
  elsewhere(script);
  std::vector<std::string> asked = stored;
  asked.insert(asked.end(), {"say \"hi\" now", "o'brien road", "ÉCOLE", "Ecole Centrale",
                             "kelvin", "straße", "\"", "*", "^", ":", "{", "}", "NEAR", "AND",
                             "abc OR def", "abc NOT def"});
  auto fnames_where = [](const std::string &where, const std::vector<std::string> &values) {
    store_conn conn = store_open();
    store_statement *s =
        store_execute(conn, "SELECT fname FROM batch1 WHERE " + where + " ORDER BY fname", values);
    std::vector<std::string> names, row;
    while (fetch_record_texts(s, 1, &row)) names.push_back(row[0]);
    EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
    return names;
  };
  int narrowed_searches = 0;
  for (const char *column : columns) {
    for (const std::string &value : asked) {
      std::string capitals = value;
      ASSERT_TRUE(to_capitals(&capitals));
      std::vector<std::string> narrowed_values, plain_values;
      std::string narrowed = capitals_equal_indexed(column, capitals, &narrowed_values);
      std::string plain = capitals_equal(column, capitals, &plain_values);
      if (narrowed != plain) ++narrowed_searches;
      std::vector<std::string> found = fnames_where(narrowed, narrowed_values);
      EXPECT_EQ(found, fnames_where(plain, plain_values)) << column << " = " << value;
      EXPECT_EQ(std::find(found.begin(), found.end(), "NULLS"), found.end()) << column;
    }
  }
  EXPECT_GT(narrowed_searches, 400);
  // A value found in one row of its own: the narrowing did not lose it.
  std::vector<std::string> values;
  std::string capitals = "ÉCOLE CENTRALE";
  EXPECT_EQ(fnames_where(capitals_equal_indexed("address", capitals, &values), values),
            (std::vector<std::string>{"R125", "R126"}));
  values.clear();
  EXPECT_EQ(fnames_where(capitals_equal_indexed("email", "SAY \"HI\" NOW", &values), values),
            (std::vector<std::string>{"R100", "R101"}));
}

// Every character beyond ASCII whose capitals hold ASCII (ICU's own list)
// gives a value ASCII parts in capitals that the index of parts does not
// hold: the desk's candidates for the value's own capitals still include
// its row (it is listed apart), so an ICU with more such characters fails
// here rather than in a search.
TEST(LettersSource, ARowWithACharacterWhoseCapitalsAreASCIIIsAmongTheCandidates) {
  use_test_data_source();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet changing(icu::UnicodeString(u"[:Changes_When_Uppercased:]"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<std::string> cities;
  for (int32_t r = 0; r < changing.getRangeCount(); ++r) {
    for (UChar32 c = changing.getRangeStart(r); c <= changing.getRangeEnd(r); ++c) {
      if (c < 0x80) continue;
      std::string value;
      icu::UnicodeString(c).toUTF8String(value);
      std::string capitals = value;
      ASSERT_TRUE(to_capitals(&capitals));
      if (capitals.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
        cities.push_back("xx" + value + "yy");
      }
    }
  }
  ASSERT_GE(cities.size(), 17u);
  std::string script = "DELETE FROM batch1;\n";
  for (const std::string &city : cities) {
    script += "INSERT INTO batch1 (fname, city) VALUES ('F', '" + city + "');\n";
  }
  // Plain rows whose parts are those of the capitals: found by the index.
  script += "INSERT INTO batch1 (fname, city) VALUES ('F', 'xxssyy'), ('F', 'elsewhere');\n";
  elsewhere(script);
  for (const std::string &city : cities) {
    std::string capitals = city;
    ASSERT_TRUE(to_capitals(&capitals));
    std::vector<std::string> values;
    std::string where = capitals_candidates("city", capitals, false, &values);
    if (where.empty()) continue;  // no index narrows it: the whole table is read
    store_conn conn = store_open();
    store_statement *s = store_execute(conn, "SELECT city FROM batch1 WHERE " + where, values);
    std::vector<std::string> found, row;
    while (fetch_record_texts(s, 1, &row)) found.push_back(row[0]);
    ASSERT_FALSE(store_failed(conn)) << store_failure(conn).text();
    EXPECT_NE(std::find(found.begin(), found.end(), city), found.end())
        << city << " (" << capitals << ") is not among the candidates";
    EXPECT_EQ(std::find(found.begin(), found.end(), "elsewhere"), found.end()) << city;
  }
}

// With it, the host's start line has no warning.
TEST(LettersSource, WithTheExtensionTheHostStartsQuietly) {
  use_test_data_source();
  host_process host = start_host();
  std::string log = read_file(host.error_log);
  EXPECT_NE(log.find("hostd: BATCH: driver "), std::string::npos) << log;
  EXPECT_EQ(log.find("searches will fail"), std::string::npos) << log;
}

}  // namespace
