// Every plug-in on a data source that cannot be reached.

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

class Unreachable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_unreachable_data_source();
  }
};

TEST_F(Unreachable, FieldSearchAnswersStoreFailureAndArchivesIt) {
  plugin_entry select1 = load_entry("lookup1", "select1");
  testing::internal::CaptureStderr();
  reply r = call_entry(select1, "column=fname&value=x");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.bytes, pages::http(pages::field_failure, false));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(read_file("project/htdocs/odbc1.html"),
            archived(pages::field_failure));
  EXPECT_EQ(log.rfind("lookup1: store failure: ", 0), 0u) << log;
}

}  // namespace
