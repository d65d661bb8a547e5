// An SQLite data source that does not load the extension letters.so fails
// loudly: the host says so when it starts, naming the setting, and every
// search is the store-failure page, never a search of ASCII alone.

#include <gtest/gtest.h>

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

// With it, the host's start line has no warning.
TEST(LettersSource, WithTheExtensionTheHostStartsQuietly) {
  use_test_data_source();
  host_process host = start_host();
  std::string log = read_file(host.error_log);
  EXPECT_NE(log.find("hostd: BATCH: driver "), std::string::npos) << log;
  EXPECT_EQ(log.find("searches will fail"), std::string::npos) << log;
}

}  // namespace
