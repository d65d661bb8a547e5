// Every plug-in on a data source that cannot be reached.

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Each plug-in runs here with every connect to "BATCH" failing, and must still answer with a whole
// page. The suite sets the data source up once, and each test then calls an entry, or a host of
// its own, and compares the reply, the log or the archived page.
class Unreachable : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The data source may be set up only once per process, but gtest calls this again for each
    // round of --gtest_repeat.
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
  // Only the start of the log is fixed, as the driver's own text follows it.
  EXPECT_EQ(log.rfind("lookup1: store failure: ", 0), 0u) << log;
}

TEST_F(Unreachable, BatchSearchAnswersStoreFailure) {
  plugin_entry select2 = load_entry("lookup2", "select2");
  testing::internal::CaptureStderr();
  reply r = call_entry(select2, "s=1&y=2001&m=&t=");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.bytes, pages::http(pages::batch_failure, false));
  EXPECT_EQ(read_file("project/htdocs/odbc2.html"),
            archived(pages::batch_failure));
}

TEST_F(Unreachable, UpdateIsNeverConfirmed) {
  plugin_entry update = load_entry("update", "update");
  testing::internal::CaptureStderr();
  // Address, city and both required names are filled, so the form passes the completeness check
  // and reaches the store.
  reply r = call_entry(update,
                       "c=&f=A&m=&l=B&y=&mo=&t=&a=C&ci=D&p=&r=&o=&e=&pr=");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(log.rfind("update: store failure: ", 0), 0u) << log;
}

TEST_F(Unreachable, HostSaysItCannotConnectAndServesAnyway) {
  host_process host = start_host();
  std::string page = http_exchange(host.port, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(reply{page}.status_line(), "HTTP/1.1 200 OK");
  EXPECT_NE(read_file(host.error_log).find("hostd: BATCH: cannot connect ("), std::string::npos)
      << read_file(host.error_log);
}

// An attempt to connect would give the failure page, so the incomplete page shows that the empty
// city is noticed first.
TEST_F(Unreachable, IncompleteUpdateNeverOpensTheStore) {
  plugin_entry update = load_entry("update", "update");
  reply r = call_entry(update, "c=&f=A&m=&l=B&y=&mo=&t=&a=C&ci=");
  EXPECT_EQ(r.bytes, pages::http(pages::update_incomplete));
}

}  // namespace
