// An SQLite data source that does not load the extension letters.so fails
// loudly: the host says so when it starts, naming the setting, and every
// search is the store-failure page, never a search of ASCII alone.

#include <gtest/gtest.h>

#include "kit/letters.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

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

TEST(LettersSource, WithTheExtensionMissingFromItsPathSearchesFailLoudly) {
  use_test_data_source("Timeout = 10000\nLoadExt = " + std::string(PLUGIN_DIR) + "/gone.so\n");
  expect_loud_failure();
}

// The searches' conditions reach the rows through the indexes of
// db/schema.sql (which the plain sqlite3 shell makes and keeps), never by
// reading the whole table or a whole year.
TEST(LettersSource, TheSearchesUseTheSchemasIndexes) {
  use_test_data_source();
  std::vector<std::string> values;
  std::string time = "MORNING";
  struct {
    std::string where;
    std::vector<const char *> indexes;
  } cases[] = {
      {capitals_equal("fname", "X", &values),
       {"batch1_ascii_fname (<expr>=? AND <expr>=?)", "batch1_ascii_fname (<expr>>?)"}},
      {capitals_equal("lname", "X", &values),
       {"batch1_ascii_lname (<expr>=? AND <expr>=?)", "batch1_ascii_lname (<expr>>?)"}},
      {capitals_equal("city", "X", &values),
       {"batch1_ascii_city (<expr>=? AND <expr>=?)", "batch1_ascii_city (<expr>>?)"}},
      {batch_equal("2026", "JAN", nullptr, &values),
       {"batch1_upper_batch", "batch1_wide_bmonth", "batch1_wide_btime"}},
      {batch_equal("2026", "JAN", &time, &values),
       {"batch1_upper_batch (byear=? AND <expr>=? AND <expr>=?)", "batch1_wide_bmonth",
        "batch1_wide_btime"}},
  };
  for (const auto &c : cases) {
    std::string plan = elsewhere(".load " PLUGIN_DIR "/letters\nEXPLAIN QUERY PLAN " +
                                 select_members + " WHERE " + c.where + member_order + ";");
    EXPECT_NE(plan.find("MULTI-INDEX OR"), std::string::npos) << c.where << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN batch1"), std::string::npos) << c.where << "\n" << plan;
    for (const char *index : c.indexes) {
      EXPECT_NE(plan.find(std::string("USING INDEX ") + index), std::string::npos)
          << index << "\n" << plan;
    }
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
