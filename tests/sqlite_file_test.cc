// The embedded database is the file at the data source's path: a backup
// moved into its place is read and written by the very next calls, one
// restored under concurrent writers keeps every later write, and a file
// that is gone confirms nothing. The data source's settings that
// ./run and deploy/ use keep a call's statements apart on one connection.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

class SqliteFile : public testing::Test {
 public:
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
  plugin_entry update() const { return update_; }
  const std::string &database() const { return db_; }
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

// A file moved over the database while other connections write is not a
// restore SQLite can keep whole in WAL mode: the -wal and -shm files, named
// after the path, then hold frames of the old file, which the new file's
// readers apply to pages that are not theirs. Restored with the backup API
// (the shell's .restore, as the README says), every write confirmed after
// is kept.
TEST_F(SqliteFile, ABackupRestoredUnderSixteenConcurrentWritersKeepsEveryLaterWrite) {
  constexpr int kWriters = 16;
  std::vector<member_record> members;
  for (int t = 0; t < kWriters; ++t) members.push_back(sample_member("T" + std::to_string(t)));
  set_members(members);
  std::string backup = test_folder() + "/backup.db";
  elsewhere(".backup " + backup);
  // Each writer rewrites its own member again and again, on a thread that
  // keeps its connection, before and after the backup is restored.
  std::atomic<bool> restored{false}, done{false};
  std::vector<std::string> last(kWriters);
  std::vector<std::atomic<int>> after_restore(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      member_record typed = members[t];
      for (int i = 0; !done; ++i) {
        bool started_after = restored;
        typed.project = "P" + std::to_string(i);
        reply r = call_here(update_, member_form_text(typed));
        if (r.bytes != pages::http(pages::update_confirmation(typed))) continue;
        last[t] = typed.project;
        if (started_after) ++after_restore[t];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  elsewhere(".timeout 10000\n.restore " + backup);
  restored = true;
  // Until every writer has had a write confirmed since (10 s at most, for a
  // sanitizer's build on a loaded machine).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_after = [&] {
    for (const std::atomic<int> &n : after_restore) {
      if (n == 0) return false;
    }
    return true;
  };
  while (!all_after() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  for (std::thread &w : writers) w.join();
  EXPECT_EQ(elsewhere("PRAGMA integrity_check;"), "ok\n");
  // What each writer was last told is stored is in the database.
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_GT(after_restore[t], 0) << "writer " << t << " had no write confirmed after the restore";
    EXPECT_EQ(elsewhere("SELECT project FROM batch1 WHERE fname = '" + members[t].fname + "';"),
              last[t] + "\n")
        << "writer " << t;
  }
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

// The settings of an odbc.ini's [BATCH] section but its driver, file,
// description and extension (installed elsewhere; the build's is loaded),
// as lines "Key = value".
std::string settings_of(const std::string &ini) {
  std::istringstream lines(ini);
  std::string line, out;
  while (std::getline(lines, line)) {
    size_t eq = line.find(" = ");
    if (eq == std::string::npos || line[0] == ';' || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    if (key != "Driver" && key != "Database" && key != "Description" && key != "LoadExt") {
      out += line + "\n";
    }
  }
  return out;
}

// "BATCH" with the settings of deploy/'s odbc.ini (the unit's), or of the
// one that ./run writes (scripts/sqlite-source).
class DeploySettings : public SqliteFile {
 protected:
  static void SetUpTestSuite() {
    std::string ini = read_file(std::string(SOURCE_DIR) + "/deploy/odbc-sqlite.ini");
    ASSERT_NE(ini.find("[BATCH]"), std::string::npos) << ini;
    use_test_data_source(settings_of(ini));
  }
};

class RunSettings : public SqliteFile {
 protected:
  static void SetUpTestSuite() {
    std::string dir = std::filesystem::temp_directory_path() / ("run-source-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string command = std::string(SOURCE_DIR) + "/scripts/sqlite-source " + dir + " empty 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string ini = read_file(dir + "/odbc.ini");
    std::filesystem::remove_all(dir);
    ASSERT_NE(ini.find("[BATCH]"), std::string::npos) << ini;
    use_test_data_source(settings_of(ini));
  }
};

// A read whose rows are being fetched while the same call runs a
// transaction on the connection gets every row: SQLite's driver with
// StepAPI would end the read when the transaction begins.
void a_read_beside_a_transaction_gets_every_row() {
  set_members({sample_member("1"), sample_member("2"), sample_member("3")});
  store_conn conn = store_open();
  store_statement *read = store_execute(conn, std::string(select_members), {});
  member_record row;
  bind_record(read, &row);
  int rows = fetch_record(read) ? 1 : 0;
  EXPECT_EQ(store_execute_serializable(conn, "UPDATE batch1 SET pin = 'P' WHERE fname = 'NONE'", {}), 0);
  while (fetch_record(read)) ++rows;
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  EXPECT_EQ(rows, 3);
}

TEST_F(DeploySettings, AReadBesideATransactionOnOneConnectionGetsEveryRow) {
  a_read_beside_a_transaction_gets_every_row();
}

TEST_F(RunSettings, AReadBesideATransactionOnOneConnectionGetsEveryRow) {
  a_read_beside_a_transaction_gets_every_row();
}

// Every commit is synced to the disk before the page confirms it.
void commits_are_synced_to_the_disk() {
  store_conn conn = store_open();
  store_statement *s = store_execute(conn, "PRAGMA synchronous", {});
  std::vector<std::string> row;
  ASSERT_TRUE(fetch_record_texts(s, 1, &row)) << store_failure(conn).text();
  EXPECT_EQ(row, std::vector<std::string>{"2"});  // FULL
}

TEST_F(DeploySettings, EveryCommitIsSyncedToTheDisk) { commits_are_synced_to_the_disk(); }

TEST_F(RunSettings, EveryCommitIsSyncedToTheDisk) { commits_are_synced_to_the_disk(); }

// The first row of `text`, its first `columns` values joined by "|" ("" when
// it has none), read inside a transaction rolled back: on the connection
// that every write of the process runs on.
std::string first_row_of_the_writer(const std::string &text, int columns) {
  store_conn conn = store_open();
  std::string out;
  EXPECT_EQ(store_transaction(conn, [&](store_conn &c) {
              store_statement *s = store_execute(c, text, {});
              std::vector<std::string> row;
              if (fetch_record_texts(s, columns, &row)) {
                for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
              }
              return false;
            }),
            0)
      << store_failure(conn).text();
  return out;
}

// How many compiled updates of the update form the connection keeps
// (SQLite's sqlite_stmt), and how often they were compiled again.
const char kKeptUpdate[] =
    "SELECT count(*), coalesce(sum(reprep), 0) FROM sqlite_stmt "
    "WHERE sql LIKE '%UPDATE batch1 SET code=?%' AND sql NOT LIKE 'SELECT%'";

// The update's write is compiled once on the writer, not at each call
// (the driver compiles anew any text that does not read as a query), and
// still runs the triggers that another process adds or drops meanwhile.
void a_write_is_compiled_once_and_sees_schema_changes(SqliteFile &t) {
  member_record one = sample_member("1");
  set_members({one});
  member_record typed = one;
  auto rewrite = [&](const std::string &project) {
    typed.project = project;
    EXPECT_EQ(call_here(t.update(), member_form_text(typed)).bytes,
              pages::http(pages::update_confirmation(typed)))
        << project;
  };
  for (const char *project : {"P1", "P2", "P3"}) rewrite(project);
  EXPECT_EQ(first_row_of_the_writer(kKeptUpdate, 2), "1|0");
  elsewhere("CREATE TABLE seen (project TEXT); CREATE TRIGGER seen_project AFTER UPDATE ON batch1 "
            "BEGIN INSERT INTO seen VALUES (NEW.project); END;");
  rewrite("P4");
  EXPECT_EQ(elsewhere("SELECT project FROM seen;"), "P4\n");
  elsewhere("DROP TRIGGER seen_project; DROP TABLE seen;");
  rewrite("P5");
  EXPECT_EQ(elsewhere("SELECT project FROM batch1;"), "P5\n");
  // The same one, compiled again for each new schema.
  std::string kept = first_row_of_the_writer(kKeptUpdate, 2);
  EXPECT_EQ(kept.substr(0, 2), "1|") << kept;
  EXPECT_NE(kept, "1|0") << kept;
}

TEST_F(DeploySettings, AWriteIsCompiledOnceAndSeesWhatAnotherProcessChangesInTheSchema) {
  a_write_is_compiled_once_and_sees_schema_changes(*this);
}

TEST_F(RunSettings, AWriteIsCompiledOnceAndSeesWhatAnotherProcessChangesInTheSchema) {
  a_write_is_compiled_once_and_sees_schema_changes(*this);
}

// No read of the site holds a snapshot after its call: the connections
// kept by the threads that searched and updated leave the log free to be
// checkpointed whole and cut back to nothing (a reader's open snapshot
// would keep it from starting over, and it would grow).
void no_call_keeps_the_log_from_being_reset(SqliteFile &t) {
  std::vector<member_record> members;
  for (int i = 0; i < 20; ++i) members.push_back(sample_member(std::to_string(i)));
  set_members(members);
  ASSERT_EQ(elsewhere("PRAGMA journal_mode;"), "wal\n");
  for (const member_record &m : members) {
    ASSERT_EQ(t.search(m.fname).bytes, t.found(m)) << m.fname;
  }
  member_record typed = members[0];
  typed.project = "CHECKPOINTED";
  ASSERT_EQ(call_here(t.update(), member_form_text(typed)).bytes,
            pages::http(pages::update_confirmation(typed)));
  // Not busy, nothing left in the log.
  EXPECT_EQ(elsewhere("PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  EXPECT_EQ(std::filesystem::file_size(t.database() + "-wal"), 0u);
  EXPECT_EQ(elsewhere("SELECT project FROM batch1 WHERE fname = 'FNAME0';"), "CHECKPOINTED\n");
}

// Two processes that write the file in turn: this one's threads and a
// host's workers each rewrite their own member, again and again, and every
// write is confirmed and kept; none finds the database locked past its
// wait (the other process's transactions last a millisecond or so).
void two_processes_writing_in_turn_keep_every_write(SqliteFile &t) {
  member_record here = sample_member("H"), there = sample_member("T");
  set_members({here, there});
  host_process host = start_host({"--threads", "2"});
  ASSERT_GT(host.port, 0);
  constexpr int kWrites = 150;
  std::atomic<int> refused_here{0}, refused_there{0};
  std::string last_here, last_there;
  std::thread remote([&] {
    member_record typed = there;
    for (int i = 0; i < kWrites; ++i) {
      typed.project = "T" + std::to_string(i);
      std::string got = http_exchange(host.port, post_form("/update/update", member_form_text(typed)));
      if (got.find(" 200 OK\r\n") == std::string::npos) ++refused_there;
    }
    last_there = typed.project;
  });
  member_record typed = here;
  for (int i = 0; i < kWrites; ++i) {
    typed.project = "H" + std::to_string(i);
    if (call_here(t.update(), member_form_text(typed)).bytes !=
        pages::http(pages::update_confirmation(typed))) {
      ++refused_here;
    }
  }
  last_here = typed.project;
  remote.join();
  EXPECT_EQ(host.stop(), 0);
  EXPECT_EQ(refused_here, 0);
  EXPECT_EQ(refused_there, 0);
  EXPECT_EQ(elsewhere("SELECT project FROM batch1 ORDER BY fname;"),
            last_here + "\n" + last_there + "\n");
  EXPECT_EQ(elsewhere("SELECT count(*) FROM history_entry WHERE kind = 'changed';"),
            std::to_string(2 * kWrites) + "\n");
}

TEST_F(DeploySettings, TwoProcessesWritingInTurnKeepEveryWrite) {
  two_processes_writing_in_turn_keep_every_write(*this);
}

TEST_F(RunSettings, TwoProcessesWritingInTurnKeepEveryWrite) {
  two_processes_writing_in_turn_keep_every_write(*this);
}

TEST_F(DeploySettings, NoCallKeepsTheLogFromBeingResetAfterIt) {
  no_call_keeps_the_log_from_being_reset(*this);
}

TEST_F(RunSettings, NoCallKeepsTheLogFromBeingResetAfterIt) {
  no_call_keeps_the_log_from_being_reset(*this);
}

}  // namespace
