// What only a server can do to a call: drop the connections in the pool,
// or take a connection and never answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

TEST(Postgres, ConnectionsTheServerDroppedCostNoVisitorAnAnswer) {
  ASSERT_FALSE(use_test_data_source().empty());
  ASSERT_TRUE(on_postgres()) << "needs the PostgreSQL cluster";
  member_record m = sample_member("1");
  set_members({m});
  // Three connections in the pool, then the server drops them all.
  {
    store_conn a = store_open(), b = store_open(), c = store_open();
    ASSERT_TRUE(store_connected(a) && store_connected(b) && store_connected(c));
  }
  end_server_connections();
  std::string page = pages::opening + pages::field_block(1, m) + pages::field_footer;
  plugin_entry select1 = load_entry("lookup1", "select1");
  for (int call = 0; call < 3; ++call) {
    testing::internal::CaptureStderr();
    reply r = call_entry(select1, "column=fname&value=fname1");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.bytes, pages::http(page)) << "call " << call;
    EXPECT_EQ(log, "");
  }
  // The update's first statement reads, so it may run again; its update
  // runs once.
  end_server_connections();
  member_record typed = m;
  typed.project = "NEW";
  reply r = call_entry(load_entry("update", "update"),
                       "c=CODE1&f=FNAME1&m=MNAME1&l=LNAME1&y=BYEAR1&mo=BMONTH1&t=BTIME1&"
                       "a=ADDRESS1&ci=CITY1&p=PIN1&r=PHONER1&o=PHONEO1&e=EMAIL1&pr=NEW");
  EXPECT_EQ(r.bytes, pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(all_members(), std::vector<member_record>{typed});
}

TEST(Postgres, AnUpdateRefusedAtCommitIsNeverConfirmedWhenTheDriverKeepsCursorsOpen) {
  // With declare/fetch, psqlODBC reads a result through a cursor inside a
  // transaction; an update run while that cursor is open commits only when
  // it closes, after the page would have gone out.
  ASSERT_FALSE(use_test_data_source("UseDeclareFetch = 1\nFetch = 1\n").empty());
  ASSERT_TRUE(on_postgres()) << "needs the PostgreSQL cluster";
  member_record m = sample_member("1");
  set_members({m, sample_member("2")});
  run_sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
          "'refused at commit'; END $$ LANGUAGE plpgsql");
  run_sql("CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON batch1 DEFERRABLE "
          "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()");
  testing::internal::CaptureStderr();
  reply r = call_entry(load_entry("update", "update"),
                       "c=CODE1&f=FNAME1&m=MNAME1&l=LNAME1&y=&mo=&t=&a=A&ci=C&p=&r=&o=&e=&pr=");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.bytes, pages::http(pages::update_failure, false));
  EXPECT_EQ(all_members(), (std::vector<member_record>{m, sample_member("2")}));
}

TEST(Postgres, AServerThatNeverAnswersTheConnectIsAStoreFailureInTime) {
  // A listener that takes connections into its backlog and says nothing.
  int silent = use_silent_data_source("Timeout = 1000\n");
  ASSERT_GE(silent, 0);

  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  reply r = call_entry(load_entry("lookup1", "select1"), "column=fname&value=fname1");
  std::string log = testing::internal::GetCapturedStderr();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(silent);
  EXPECT_EQ(r.bytes, pages::http(pages::field_failure, false));
  EXPECT_EQ(log.rfind("lookup1: store failure: ", 0), 0u) << log;
  // libpq's shortest connect time-out is 2 s.
  EXPECT_LT(seconds, 6.0);
}

// An insert whose transaction the server cannot serialize: a trigger that
// raises 40001 as long as a sequence is below `failures`.
void fail_serialization(long failures) {
  run_sql("CREATE SEQUENCE attempts MINVALUE -2000000000 START 1");
  run_sql("CREATE FUNCTION unserializable() RETURNS trigger AS $$ BEGIN IF nextval('attempts') "
          "<= " + std::to_string(failures) + " THEN RAISE EXCEPTION 'forced' USING ERRCODE = "
          "'40001'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  run_sql("CREATE TRIGGER unserializable BEFORE INSERT ON batch1 FOR EACH ROW EXECUTE "
          "FUNCTION unserializable()");
}

TEST(Postgres, AnInsertTheServerCannotSerializeRunsAgainUntilItCommitsOrTheWaitIsUp) {
  ASSERT_FALSE(use_test_data_source("Timeout = 1500\n").empty());
  ASSERT_TRUE(on_postgres()) << "needs the PostgreSQL cluster";
  set_members({});
  plugin_entry insert = load_entry("insert", "insert");
  plugin_entry update = load_entry("update", "update");
  fail_serialization(3);
  member_record m = sample_member("1");
  reply r = call_here(insert, member_form_text(m));
  EXPECT_EQ(r.status_line(), "HTTP/1.0 200 OK") << r.bytes;
  EXPECT_EQ(all_members(), std::vector<member_record>{m});
  EXPECT_EQ(elsewhere("SELECT last_value FROM attempts;"), "4\n");

  // Never serializable: the call gives up within its wait, nothing stored.
  run_sql("ALTER SEQUENCE attempts RESTART WITH -1000000");
  testing::internal::CaptureStderr();
  r = call_here(insert, member_form_text(sample_member("2")));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status_line(), "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(log.find("insert: store failure: execute of insert batch1: 40001"), std::string::npos) << log;
  EXPECT_EQ(all_members(), std::vector<member_record>{m});
  EXPECT_GT(std::stol(elsewhere("SELECT last_value FROM attempts;")), -1000000 + 2)
      << "it ran again";

  // The thread's connection is back in autocommit: the next call's update is
  // committed and seen by another process.
  member_record typed = m;
  typed.project = "AFTER";
  EXPECT_EQ(call_here(update, member_form_text(typed)).status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(elsewhere("SELECT project FROM batch1;"), "AFTER\n");
}

TEST(Postgres, SixteenConcurrentInsertsOfOneMemberOneWinsTheOthersSeeItPresent) {
  ASSERT_FALSE(use_test_data_source().empty());
  ASSERT_TRUE(on_postgres()) << "needs the PostgreSQL cluster";
  set_members({});
  plugin_entry insert = load_entry("insert", "insert");
  // Every first attempt is refused as unserializable, as a server does to
  // the losers of transactions run side by side.
  fail_serialization(16);
  member_record m = sample_member("1");
  std::vector<std::thread> calls;
  std::atomic<int> confirmed{0}, present{0};
  for (int i = 0; i < 16; ++i) {
    calls.emplace_back([&] {
      reply r = call_here(insert, member_form_text(m));
      if (r.body().find("YOUR DATA IS INSERTED") != std::string::npos) ++confirmed;
      if (r.body().find("THIS MEMBER IS ALREADY IN OUR DATABASE") != std::string::npos) ++present;
    });
  }
  for (std::thread &t : calls) t.join();
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(present, 15);
  EXPECT_EQ(all_members(), std::vector<member_record>{m});
}

// The desk's count of every member as its page says it (page 2: read
// apart from the rows whatever the number).
long desk_count() {
  std::string body = call_entry(load_entry("browse", "browse"),
                                "column=fname&match=contains&value=&page=2").body();
  const std::string mark = "role=\"status\"><strong>";
  size_t at = body.find(mark);
  return at == std::string::npos ? -1 : std::stol(body.substr(at + mark.size()));
}

TEST(Postgres, ADatabaseMadeBeforeTheCountGetsItFromItsRowsWhenTheSchemaRunsAgain) {
  ASSERT_FALSE(use_test_data_source().empty());
  ASSERT_TRUE(on_postgres()) << "needs the PostgreSQL cluster";
  const std::string table = "SELECT COUNT(*) FROM batch1;";
  const std::string hundred =
      "INSERT INTO batch1 (code) SELECT 'H' || i FROM generate_series(1, 100) i;";
  set_members({sample_member("1"), sample_member("2")});
  // As a database made before the count: no table, no triggers; members
  // added meanwhile.
  for (const char *kind : {"added", "removed", "emptied"}) {
    run_sql(std::string("DROP FUNCTION batch1_count_") + kind + "() CASCADE");
  }
  run_sql("DROP TABLE batch1_count");
  elsewhere(hundred);
  create_schema();
  EXPECT_EQ(desk_count(), 102);
  // Run again, it keeps the count as it is.
  create_schema();
  EXPECT_EQ(elsewhere("SELECT COUNT(*), SUM(n) FROM batch1_count;"), "1|102\n");
  // A trigger dropped, and writes that it missed: the count is made again.
  run_sql("DROP TRIGGER batch1_count_removed ON batch1");
  elsewhere("DELETE FROM batch1 WHERE code LIKE 'H1%';");
  EXPECT_NE(desk_count(), std::stol(elsewhere(table)));
  create_schema();
  EXPECT_EQ(desk_count(), std::stol(elsewhere(table)));
  elsewhere("DELETE FROM batch1 WHERE code LIKE 'H2%';");
  EXPECT_EQ(desk_count(), std::stol(elsewhere(table)));
  EXPECT_EQ(desk_count(), 102 - 12 - 11);
}

}  // namespace
