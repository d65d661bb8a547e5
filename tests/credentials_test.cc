// A data source whose credentials live in its odbc.ini: the plug-ins pass
// an empty user name and password, and the driver takes the file's.

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

TEST(Credentials, RightPasswordInTheFileConnects) {
  ASSERT_TRUE(use_keeper_data_source(true)) << "needs the PostgreSQL cluster";
  member_record m = sample_member("1");
  set_members({m});
  reply r = call_entry(load_entry("lookup1", "select1"), "column=fname&value=fname1");
  EXPECT_EQ(r.bytes, pages::http(pages::opening + pages::field_block(1, m) +
                                 pages::field_footer));
}

TEST(Credentials, WrongPasswordIsAStoreFailureAndNeverLogged) {
  ASSERT_TRUE(use_keeper_data_source(false)) << "needs the PostgreSQL cluster";
  std::string ini = read_file(test_folder() + "/odbc.ini");
  // The mark "Password = " is 11 characters long, so the value starts 11 past it; the next line
  // cuts it at the line's end.
  std::string password = ini.substr(ini.find("Password = ") + 11);
  password = password.substr(0, password.find('\n'));
  // The entry runs in this process, so what it writes to standard error can be captured around the
  // call.
  testing::internal::CaptureStderr();
  reply r = call_entry(load_entry("lookup1", "select1"), "column=fname&value=fname1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.bytes, pages::http(pages::field_failure, false));
  EXPECT_NE(log.find("lookup1: store failure: "), std::string::npos) << log;
  // An empty password would be found at position 0 and fail here, so the check cannot pass just
  // because nothing was read from the file.
  EXPECT_EQ(log.find(password), std::string::npos) << log;
}

TEST(Credentials, HostStartLineNeverShowsThePassword) {
  ASSERT_TRUE(use_keeper_data_source(true)) << "needs the PostgreSQL cluster";
  std::string ini = read_file(test_folder() + "/odbc.ini");
  std::string password = ini.substr(ini.find("Password = ") + 11);
  password = password.substr(0, password.find('\n'));
  host_process host = start_host();
  std::string log = read_file(host.error_log);
  // The start line has to be there first: on an empty log the two absence checks below would pass
  // without proving anything.
  EXPECT_NE(log.find("hostd: BATCH: driver "), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find("keeper"), std::string::npos) << log;
}

}  // namespace
