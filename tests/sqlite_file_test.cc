// The embedded database is the file at the data source's path: a backup
// moved into its place is read and written by the very next calls, and a
// file that is gone confirms nothing.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

class SqliteFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_test_data_source();
  }
  void SetUp() override {
    ASSERT_FALSE(on_postgres());
    select1_ = load_entry("lookup1", "select1");
    update_ = load_entry("update", "update");
    insert_ = load_entry("insert", "insert");
    ASSERT_TRUE(select1_ && update_ && insert_);
    db_ = test_folder() + "/batch.db";
  }
  reply search(const std::string &first_name) {
    return call_here(select1_, "column=fname&value=" + first_name);
  }
  std::string found(const member_record &m) {
    return pages::http(pages::opening + pages::field_block(1, m) + pages::field_footer);
  }
  plugin_entry select1_ = nullptr, update_ = nullptr, insert_ = nullptr;
  std::string db_;
};

TEST_F(SqliteFile, ABackupMovedIntoPlaceIsReadAndWrittenByTheNextCalls) {
  member_record one = sample_member("1"), two = sample_member("2");
  set_members({one, two});
  std::string backup = test_folder() + "/backup.db";
  elsewhere(".backup " + backup);
  // Since the backup: member 2 left; the thread's connection saw it.
  run_sql("DELETE FROM batch1 WHERE fname = 'FNAME2'");
  ASSERT_EQ(search("fname2").bytes, pages::http(pages::field_no_data));

  ASSERT_EQ(std::rename(backup.c_str(), db_.c_str()), 0);
  EXPECT_EQ(search("fname2").bytes, found(two));
  member_record typed = two;
  typed.project = "RESTORED";
  EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
            pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(elsewhere("SELECT project FROM batch1 WHERE fname = 'FNAME2';"), "RESTORED\n");
}

TEST_F(SqliteFile, AFileThatIsGoneConfirmsNothingAndIsNotMadeAnew) {
  member_record one = sample_member("1");
  set_members({one});
  ASSERT_EQ(search("fname1").bytes, found(one));
  std::string side = test_folder() + "/side.db";
  elsewhere(".backup " + side);
  ASSERT_EQ(std::remove(db_.c_str()), 0);
  member_record typed = one;
  typed.project = "LOST";
  EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
            pages::http(pages::update_failure, false));
  EXPECT_EQ(call_here(insert_, member_form_text(sample_member("3"))).bytes,
            pages::http(pages::insert_failure, false));
  EXPECT_EQ(search("fname1").bytes, pages::http(pages::field_failure, false));
  EXPECT_FALSE(std::filesystem::exists(db_));
  // Put back, it serves again.
  ASSERT_EQ(std::rename(side.c_str(), db_.c_str()), 0);
  EXPECT_EQ(search("fname1").bytes, found(one));
}

}  // namespace
