// A store that makes a call wait: the call gives up within its time (the
// data source's Timeout), answers the store-failure page and logs one line.

#include <chrono>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

const char kForm[] = "c=NEW&f=FNAME1&m=MNAME1&l=LNAME1&y=&mo=&t=&a=ADDRESS1&ci=CITY1&p=&r=&o=&e=&pr=";

// Runs `request` on `entry`, giving the reply, the log and the seconds taken.
reply timed_call(plugin_entry entry, const char *request, std::string *log, double *seconds) {
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  reply r = call_entry(entry, request);
  *log = testing::internal::GetCapturedStderr();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

TEST(Waits, AnUpdateBehindAWriterOfAnotherProcessGivesUpInTime) {
  use_test_data_source("Timeout = 1000\n");
  member_record m = sample_member("1");
  set_members({m});
  // SQLite: a write lock; PostgreSQL: the table itself.
  lock_holder writer(on_postgres() ? "BEGIN; LOCK TABLE batch1 IN EXCLUSIVE MODE;"
                                   : "BEGIN IMMEDIATE;");
  std::string log;
  double seconds = 0;
  reply r = timed_call(load_entry("update", "update"), kForm, &log, &seconds);
  writer.release();
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(log.rfind("update: store failure: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // SQLite's driver waits out its Timeout twice for one statement.
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ(all_members(), std::vector<member_record>{m});
}

TEST(Waits, AReaderOfAnotherProcessNeverLetsAnUpdateBeConfirmedUnstored) {
  use_test_data_source("Timeout = 1000\n");
  member_record m = sample_member("1");
  set_members({m});
  // SQLite (rollback journal): a shared lock, which lets the update write
  // but not commit; PostgreSQL: a lock that lets others read, not write.
  lock_holder reader(on_postgres() ? "BEGIN; LOCK TABLE batch1 IN SHARE MODE;"
                                   : "BEGIN; SELECT count(*) FROM batch1;");
  std::string log;
  double seconds = 0;
  reply r = timed_call(load_entry("update", "update"), kForm, &log, &seconds);
  reader.release();
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(all_members(), std::vector<member_record>{m});
  EXPECT_LT(seconds, 6.0);
}

TEST(Waits, ASearchBehindALockedTableGivesUpInTime) {
  use_test_data_source("Timeout = 1000\n");
  set_members({sample_member("1")});
  // Only PostgreSQL makes a reader wait: SQLite readers pass a writer.
  lock_holder holder(on_postgres() ? "BEGIN; LOCK TABLE batch1 IN ACCESS EXCLUSIVE MODE;"
                                   : "BEGIN EXCLUSIVE;");
  std::string log;
  double seconds = 0;
  reply r = timed_call(load_entry("lookup1", "select1"), "column=fname&value=fname1", &log,
                       &seconds);
  holder.release();
  EXPECT_EQ(r.bytes, pages::http(pages::field_failure, false));
  EXPECT_EQ(log.rfind("lookup1: store failure: ", 0), 0u) << log;
  EXPECT_LT(seconds, 6.0);
}

}  // namespace
