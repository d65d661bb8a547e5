// The connection that a thread keeps across calls: whatever one call hits,
// the next call on the same thread finds the connection clean, and nothing
// of a call holds the data after it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// A loopback relay in front of the PostgreSQL cluster, whose connections
// the test cuts as a failing network would: without a word from the server.
// Once armed, it also stops one connection at a write's reply: the first
// server reply that ends a statement "UPDATE n", "INSERT 0 n" or "COMMIT"
// with the transaction status `status` (ReadyForQuery: 'I' after a commit,
// 'T' inside a transaction), or the tag `tag` with a count when one is
// given. That connection is then cut at once (`cut_now`), or keeps the
// reply back until the next cut().
class relay {
 public:
  ~relay() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    cut();
    if (accepting_.joinable()) accepting_.join();
    for (std::thread &t : pumps_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  // Listens on a free loopback port, relaying to `server_port`; the port,
  // or 0 on a failure.
  int start(int server_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &size) != 0) {
      return 0;
    }
    server_port_ = server_port;
    accepting_ = std::thread([this] { accept_all(); });
    return ntohs(at.sin_port);
  }
  // Ends every relayed connection at both ends.
  void cut() {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  void arm(char status, bool cut_now, const std::string &tag = "") {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = status;
    tag_ = tag;
    cut_now_ = cut_now;
    stopped_ = false;
  }
  // Waits up to 20 s for the armed stop; true when it came.
  bool wait_for_stop() {
    std::unique_lock<std::mutex> hold(lock_);
    return came_.wait_for(hold, std::chrono::seconds(20), [this] { return stopped_; });
  }

 private:
  void accept_all() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0 || stopping_) {
        if (client >= 0) close(client);
        return;
      }
      int server = connect_to(server_port_);
      std::lock_guard<std::mutex> hold(lock_);
      open_.push_back(client);
      if (server >= 0) open_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  // Whether the server's bytes end a write's statement with ReadyForQuery
  // in the armed status; a reply comes in one read on loopback.
  bool stops_here(const char *bytes, ssize_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    if (armed_ == 0) return false;
    std::string text(bytes, static_cast<size_t>(n));
    std::string ready = std::string("Z\0\0\0\x05", 5) + armed_;
    size_t at = text.find(ready);
    if (at == std::string::npos || at == 0) return false;
    // CommandComplete just before it: 'C', its length, the tag and a zero.
    std::string before = text.substr(0, at);
    std::string commit("C\0\0\0\x0b" "COMMIT\0", 12);
    auto ends_with_count = [&](const std::string &tag) {
      size_t at = before.rfind(tag);
      return at != std::string::npos && at >= 5 && before[at - 5] == 'C' &&
             before.back() == '\0' &&
             before.find_first_not_of("0123456789", at + tag.size()) == before.size() - 1;
    };
    bool ends_commit = before.size() >= commit.size() &&
                       before.compare(before.size() - commit.size(), commit.size(), commit) == 0;
    bool ends_write = ends_with_count("UPDATE ") || ends_with_count("INSERT 0 ") || ends_commit;
    if (tag_.empty() ? !ends_write : !ends_with_count(tag_)) return false;
    armed_ = 0;
    stopped_ = true;
    came_.notify_all();
    return true;
  }
  void pump(int a, int b) {
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char chunk[16384];
    bool held = false;
    for (bool open = b >= 0; open;) {
      if (poll(ends, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t n = read(ends[i].fd, chunk, sizeof chunk);
        if (n > 0 && i == 1 && (held || stops_here(chunk, n))) {
          bool now = false;
          {
            std::lock_guard<std::mutex> hold(lock_);
            now = cut_now_;
          }
          held = true;
          open = !now;
          continue;
        }
        // A cut end must not raise SIGPIPE in the test.
        open = n > 0 && send(ends[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : {a, b}) {
      if (fd < 0) continue;
      shutdown(fd, SHUT_RDWR);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
      close(fd);
    }
  }
  int listener_ = -1;
  int server_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable came_;
  char armed_ = 0;
  bool cut_now_ = false, stopped_ = false;
  std::string tag_;
  std::vector<int> open_;
  std::thread accepting_;
  std::vector<std::thread> pumps_;
};

class Kept : public testing::Test {
 protected:
  // A short wait: one step makes a call wait out another process's lock.
  static void SetUpTestSuite() { start("Timeout = 1500\nJournalMode = WAL\n"); }
  static void start(const std::string &settings) {
    if (test_folder().empty()) use_test_data_source(settings);
  }
  void SetUp() override {
    select1_ = load_entry("lookup1", "select1");
    update_ = load_entry("update", "update");
    insert_ = load_entry("insert", "insert");
    ASSERT_TRUE(select1_ && update_ && insert_);
    m_ = sample_member("1");
    set_members({m_});
  }
  // The field search for the first name of `m`, on this thread.
  reply search(const member_record &m) { return call_here(select1_, "column=fname&value=" + m.fname); }
  std::string found(const member_record &m) {
    return pages::http(pages::opening + pages::field_block(1, m) + pages::field_footer);
  }
  // The project of the member, read by another process.
  std::string stored_project() {
    return elsewhere("SELECT project FROM batch1 WHERE fname = 'FNAME1';");
  }
  plugin_entry select1_ = nullptr, update_ = nullptr, insert_ = nullptr;
  member_record m_;
};

TEST_F(Kept, EachCallOnAThreadFindsTheConnectionCleanWhateverTheLastOneHit) {
  ASSERT_EQ(search(m_).bytes, found(m_));
  member_record typed = m_;
  int round = 0;
  // Each step makes the thread's next call meet what the last one left.
  auto write_and_check = [&](const char *after) {
    typed.project = "P" + std::to_string(++round);
    EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
              pages::http(pages::update_confirmation(typed)))
        << after;
    // Committed: another process sees it.
    EXPECT_EQ(stored_project(), typed.project + "\n") << after;
    EXPECT_EQ(search(m_).bytes, found(typed)) << after;
  };
  write_and_check("a first call");

  {  // A statement the store refuses.
    store_conn conn = store_open();
    store_execute(conn, "SELECT nosuch FROM batch1", {});
    EXPECT_TRUE(store_failed(conn));
  }
  write_and_check("a refused statement");

  {  // A wait that runs out behind another process's lock.
    lock_holder lock(on_postgres() ? "BEGIN; LOCK TABLE batch1 IN ACCESS EXCLUSIVE MODE;"
                                   : "BEGIN EXCLUSIVE;");
    EXPECT_EQ(call_here(update_, member_form_text(typed)).status_line(),
              "HTTP/1.0 503 Service Unavailable");
  }
  write_and_check("a time-out");

  {  // A transaction the store refuses: the insert's, with autocommit off.
    elsewhere(on_postgres()
                  ? "CREATE FUNCTION no_insert() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                    "'refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER no_insert BEFORE INSERT "
                    "ON batch1 FOR EACH ROW EXECUTE FUNCTION no_insert();"
                  : "CREATE TRIGGER no_insert BEFORE INSERT ON batch1 BEGIN SELECT "
                    "RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(call_here(insert_, member_form_text(sample_member("2"))).status_line(),
              "HTTP/1.0 503 Service Unavailable");
    elsewhere(on_postgres() ? "DROP TRIGGER no_insert ON batch1;" : "DROP TRIGGER no_insert;");
  }
  write_and_check("a refused transaction");

  if (on_postgres()) {  // The server ends the connection between calls.
    end_server_connections();
    EXPECT_EQ(search(m_).bytes, found(typed)) << "a search reads again on a new connection";
    end_server_connections();
    // The update's first statement reads, so it runs again; the update once.
    write_and_check("a connection the server ended");
    // The insert's transaction opens with a setting that writes nothing: on
    // a connection found gone there, it runs on a new one.
    end_server_connections();
    member_record newcomer = sample_member("2");
    EXPECT_EQ(call_here(insert_, member_form_text(newcomer)).bytes,
              pages::http(pages::insert_confirmation(newcomer)));
    EXPECT_EQ(elsewhere("SELECT count(*) FROM batch1 WHERE fname = 'FNAME2';"), "1\n");
  }
  EXPECT_EQ(all_members().size(), on_postgres() ? 2u : 1u);
}

// A dozen threads whose updates take turns on SQLite's one writer: each
// may wait for the others, longer on a loaded machine or a sanitizer's
// build.
class KeptConcurrent : public Kept {
 protected:
  static void SetUpTestSuite() { start("Timeout = 10000\nJournalMode = WAL\n"); }
};

TEST_F(KeptConcurrent, NothingOfTheCallsHoldsTheDataAfterThem) {
  // A dozen threads of searches and updates, each keeping its connection.
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&, t] {
      member_record typed = m_;
      for (int i = 0; i < 40; ++i) {
        typed.project = "T" + std::to_string(t) + "_" + std::to_string(i);
        reply r = i % 4 == 0 ? call_here(update_, member_form_text(typed)) : search(m_);
        EXPECT_EQ(r.status_line(), "HTTP/1.0 200 OK");
      }
    });
  }
  for (std::thread &c : clients) c.join();
  if (on_postgres()) {
    // No connection of ours left inside a transaction.
    EXPECT_EQ(elsewhere("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND pid <> pg_backend_pid() AND state <> 'idle';"),
              "0\n");
  } else {
    // A checkpoint from another process completes and empties the log.
    EXPECT_EQ(elsewhere("PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
    EXPECT_EQ(std::filesystem::file_size(test_folder() + "/batch.db-wal"), 0u);
  }
}

TEST_F(Kept, SchemaChangesFromAnotherProcessNeverGiveAWrongPage) {
  const char *changes[] = {
      "CREATE INDEX by_city ON batch1 (city);",
      "DROP INDEX by_city;",
      "ALTER TABLE batch1 ADD COLUMN extra TEXT;",
      "VACUUM;",
      // The table made anew, with its member.
      "DROP TABLE batch1; CREATE TABLE batch1 (code TEXT, byear TEXT, bmonth TEXT, btime TEXT, "
      "fname TEXT, mname TEXT, lname TEXT, address TEXT, city TEXT, pin TEXT, phoner TEXT, "
      "phoneo TEXT, email TEXT, project TEXT); INSERT INTO batch1 VALUES ('CODE1', 'BYEAR1', "
      "'BMONTH1', 'BTIME1', 'FNAME1', 'MNAME1', 'LNAME1', 'ADDRESS1', 'CITY1', 'PIN1', "
      "'PHONER1', 'PHONEO1', 'EMAIL1', 'PROJECT1');",
      // And again with columns of another type.
      "DROP TABLE batch1; CREATE TABLE batch1 (code VARCHAR(300), byear VARCHAR(300), "
      "bmonth VARCHAR(300), btime VARCHAR(300), fname VARCHAR(300), mname VARCHAR(300), "
      "lname VARCHAR(300), address VARCHAR(300), city VARCHAR(300), pin VARCHAR(300), "
      "phoner VARCHAR(300), phoneo VARCHAR(300), email VARCHAR(300), project VARCHAR(300)); "
      "INSERT INTO batch1 VALUES ('CODE1', 'BYEAR1', 'BMONTH1', 'BTIME1', 'FNAME1', 'MNAME1', "
      "'LNAME1', 'ADDRESS1', 'CITY1', 'PIN1', 'PHONER1', 'PHONEO1', 'EMAIL1', 'PROJECT1');",
  };
  member_record typed = m_;
  ASSERT_EQ(search(m_).bytes, found(m_));
  int round = 0;
  for (const char *change : changes) {
    elsewhere(change);
    if (std::string(change).rfind("DROP TABLE", 0) == 0) typed.project = "PROJECT1";
    EXPECT_EQ(search(m_).bytes, found(typed)) << change;
    typed.project = "AFTER" + std::to_string(++round);
    EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
              pages::http(pages::update_confirmation(typed)))
        << change;
    EXPECT_EQ(stored_project(), typed.project + "\n") << change;
  }
}

// "BATCH" on PostgreSQL through a relay that the test cuts.
class KeptThroughANetwork : public Kept {
 protected:
  // A wait long enough for a test's steps between a call's first run of a
  // statement and its run again.
  static void SetUpTestSuite() {
    int server = cluster_port();
    int port = server > 0 ? network_.start(server) : 0;
    ASSERT_TRUE(server == 0 || port > 0) << "no relay";
    start(server == 0 ? "Timeout = 10000\n"
                      : ("Timeout = 10000\nPort = " + std::to_string(port) + "\n").c_str());
  }
  static relay network_;
};

relay KeptThroughANetwork::network_;

// A connection that goes without the server's word (the network): a write
// that was the call's first statement is never run again, the call's
// close drops the connection with its statements, and the next call's
// write runs on a new one; a read, a write that its caller calls
// idempotent and a transaction not yet committed run again at once.
TEST_F(KeptThroughANetwork, AWriteWhoseConnectionWentWithoutTheServersWordIsNeverRunAgain) {
  if (!on_postgres()) return;  // an SQLite file's connection is not lost so
  ASSERT_EQ(search(m_).bytes, found(m_));
  auto write = [](const char *project, bool idempotent) {
    store_conn conn = store_open();
    std::string text = "UPDATE batch1 SET project = ? WHERE fname = 'FNAME1'";
    if (idempotent) {
      store_execute_idempotent(conn, text, {project});
    } else {
      store_execute(conn, text, {project});
    }
    return store_failure(conn);
  };

  network_.cut();
  store_error lost = write("CUT", false);
  EXPECT_EQ(lost.kind, store_kind::lost_connection) << lost.text();
  EXPECT_EQ(stored_project(), "PROJECT1\n") << "the write ran again";
  store_error next = write("AFTER", false);
  EXPECT_TRUE(next.ok()) << "the lost connection was kept: " << next.text();
  EXPECT_EQ(stored_project(), "AFTER\n");

  network_.cut();
  EXPECT_TRUE(write("AGAIN", true).ok());
  EXPECT_EQ(stored_project(), "AGAIN\n");
  network_.cut();
  member_record again = m_;
  again.project = "AGAIN";
  EXPECT_EQ(search(m_).bytes, found(again));

  // A transaction whose connection went before its commit runs again, once.
  network_.cut();
  store_conn conn = store_open();
  EXPECT_EQ(store_execute_serializable(
                conn, "INSERT INTO batch1 (fname) SELECT 'FNAME9' WHERE NOT EXISTS "
                      "(SELECT 1 FROM batch1 WHERE fname = 'FNAME9')", {}),
            1);
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  EXPECT_EQ(elsewhere("SELECT count(*) FROM batch1 WHERE fname = 'FNAME9';"), "1\n");
}

// An update whose connection goes after the server committed it, before
// the client heard so, while another keeper's update of the same names
// commits: its run again on a new connection finds its mark, keeps
// nothing, and the first is confirmed, the second's values left as they
// are.
TEST_F(KeptThroughANetwork, AnUpdateCutAfterItsCommitIsConfirmedAndNeverRunsAgainOverALaterOne) {
  if (!on_postgres()) return;
  ASSERT_EQ(search(m_).bytes, found(m_));
  member_record first = m_, second = m_;
  first.project = "FIRST";
  second.project = "SECOND";
  network_.arm('I', false);
  reply cut;
  std::thread keeper([&] { cut = call_here(update_, member_form_text(first)); });
  bool stopped = network_.wait_for_stop();
  reply later;
  if (stopped) later = call_here(update_, member_form_text(second));
  network_.cut();
  keeper.join();
  ASSERT_TRUE(stopped) << "the update's commit never came";
  EXPECT_EQ(later.bytes, pages::http(pages::update_confirmation(second)));
  EXPECT_EQ(cut.bytes, pages::http(pages::update_confirmation(first)));
  EXPECT_EQ(stored_project(), "SECOND\n");
  EXPECT_EQ(elsewhere("SELECT count(*) FROM history_entry WHERE a_project = 'FIRST';"), "1\n");
}

// A marked write kept on the server whose answer the network lost tells
// the rows it changed, all of them, from its marks; a second run of the
// same text is a write of its own.
TEST_F(KeptThroughANetwork, AMarkedWriteCutAtItsAnswerTellsTheRowsItChanged) {
  if (!on_postgres()) return;
  member_record twin = m_;
  twin.code = "TWIN";
  set_members({m_, twin});
  const std::string write = "UPDATE batch1 SET pin = pin || 'x' WHERE fname = ?";
  network_.arm('I', true);
  store_conn conn = store_open();
  EXPECT_EQ(store_execute_marked(conn, "", write, {"FNAME1"}), 2);
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  EXPECT_TRUE(network_.wait_for_stop()) << "the write's answer never came";
  EXPECT_EQ(elsewhere("SELECT pin FROM batch1 ORDER BY code;"), "PIN1x\nPIN1x\n");
  EXPECT_EQ(store_execute_marked(conn, "", write, {"FNAME1"}), 2);
  store_close(conn);
  EXPECT_EQ(elsewhere("SELECT pin FROM batch1 ORDER BY code;"), "PIN1xx\nPIN1xx\n");
}

// A marked write kept on the server whose answer the network held back
// while another process deleted its rows: its run again finds none, and
// the rows the first run changed, from its marks, are still the answer.
TEST_F(KeptThroughANetwork, AMarkedWriteWhoseRowsWentBeforeItsRunAgainTellsTheRowsItChanged) {
  if (!on_postgres()) return;
  member_record twin = m_;
  twin.code = "TWIN";
  set_members({m_, twin});
  const std::string write = "UPDATE batch1 SET pin = pin || 'x' WHERE fname = ?";
  network_.arm('I', false);
  long rows = -2;
  std::string failure;
  std::thread writer([&] {
    store_conn conn = store_open();
    rows = store_execute_marked(conn, "", write, {"FNAME1"});
    if (store_failed(conn)) failure = store_failure(conn).text();
    store_close(conn);
  });
  bool stopped = network_.wait_for_stop();
  if (stopped) elsewhere("DELETE FROM batch1 WHERE fname = 'FNAME1';");
  network_.cut();
  writer.join();
  ASSERT_TRUE(stopped) << "the write's answer never came";
  EXPECT_EQ(rows, 2) << failure;
  EXPECT_EQ(elsewhere("SELECT count(*) FROM batch1;"), "0\n");
}

// An update whose kept connection went before it was sent, which the
// store refuses on its run again as a duplicate of another member's value:
// no earlier run left a mark, so nothing was kept, and the page is the
// failure page, not the not-present one.
TEST_F(KeptThroughANetwork, AnUpdateRefusedAsADuplicateOnItsRunAgainIsTheFailurePage) {
  if (!on_postgres()) return;
  member_record other = sample_member("2");
  set_members({m_, other});
  ASSERT_EQ(search(m_).bytes, found(m_));
  // Another call's mark, which tells nothing of this one.
  elsewhere("CREATE UNIQUE INDEX batch1_pin_once ON batch1 (pin); INSERT INTO write_mark "
            "VALUES ('7fffffffffffffffcccccccccccccccc', 1);");
  member_record typed = m_;
  typed.pin = other.pin;
  network_.cut();
  reply page = call_here(update_, member_form_text(typed));
  elsewhere("DROP INDEX batch1_pin_once;");
  EXPECT_EQ(page.status_line(), "HTTP/1.0 503 Service Unavailable") << page.bytes;
  EXPECT_EQ(elsewhere("SELECT pin FROM batch1 ORDER BY fname;"), m_.pin + "\n" + other.pin + "\n");
}

// An update whose kept connection went before it was sent: it runs again
// at once on a new connection, the member changed once with one set of
// entries.
TEST_F(KeptThroughANetwork, AnUpdateWhoseConnectionWentRunsAgainOnceAndIsConfirmed) {
  if (!on_postgres()) return;
  ASSERT_EQ(search(m_).bytes, found(m_));
  elsewhere("DELETE FROM history_entry; DELETE FROM history_set;");
  member_record typed = m_;
  typed.project = "ONCE";
  network_.cut();
  EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
            pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(stored_project(), "ONCE\n");
  EXPECT_EQ(elsewhere("SELECT count(*), count(DISTINCT e.set_id) FROM history_entry e WHERE "
                      "e.a_project = 'ONCE';"),
            "1|1\n");
  EXPECT_EQ(elsewhere("SELECT count(*) FROM history_set;"), "1\n");
}

// Sixteen keepers update one member over and over while the network cuts
// every connection again and again: every update is confirmed and kept
// once, one set of entries (one given the failure page would be kept once
// at most), and the member holds the values of one of them.
TEST_F(KeptThroughANetwork, ConcurrentUpdatesCutAgainAndAgainAreEachKeptOnceAtMost) {
  if (!on_postgres()) return;
  ASSERT_EQ(search(m_).bytes, found(m_));
  elsewhere("DELETE FROM history_entry; DELETE FROM history_set;");
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::set<std::string> confirmed, failed;
  std::vector<std::string> wrong;
  std::vector<std::thread> keepers;
  for (int k = 0; k < 16; ++k) {
    keepers.emplace_back([&, k] {
      for (int i = 0; !stop; ++i) {
        member_record typed = m_;
        typed.project = "K" + std::to_string(k) + "N" + std::to_string(i);
        reply r = call_here(update_, member_form_text(typed));
        std::lock_guard<std::mutex> hold(lock);
        if (r.bytes == pages::http(pages::update_confirmation(typed))) {
          confirmed.insert(typed.project);
        } else if (r.bytes == pages::http(pages::update_failure, false)) {
          failed.insert(typed.project);
        } else {
          wrong.push_back(r.bytes);
        }
      }
    });
  }
  for (int cut = 0; cut < 40; ++cut) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    network_.cut();
  }
  stop = true;
  for (std::thread &t : keepers) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  // A cut connection runs the update again within its wait: none fails.
  EXPECT_TRUE(failed.empty()) << *failed.begin();
  EXPECT_GE(confirmed.size(), 16u);
  std::istringstream entries(elsewhere(
      "SELECT a_project, count(*), count(DISTINCT set_id) FROM history_entry GROUP BY a_project;"));
  std::set<std::string> kept;
  for (std::string line; std::getline(entries, line);) {
    std::string project = line.substr(0, line.find('|'));
    kept.insert(project);
    EXPECT_EQ(line, project + "|1|1") << (confirmed.count(project) ? "confirmed" : "failed");
    EXPECT_TRUE(confirmed.count(project) || failed.count(project)) << project << " was never sent";
  }
  for (const std::string &project : confirmed) EXPECT_EQ(kept.count(project), 1u) << project;
  std::string stored = stored_project();
  stored.pop_back();
  EXPECT_TRUE(confirmed.count(stored) || failed.count(stored)) << stored;
  std::printf("%zu updates confirmed, %zu failure pages, 40 cuts\n", confirmed.size(), failed.size());
}

// The waits on the server's locks that the statements of "BATCH" are in.
int waiting_on_locks() {
  return std::stoi(elsewhere("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                             "'Lock' AND datname = current_database();"));
}

// Waits up to 20 s for `n` statements waiting on locks; true when they are.
bool until_waiting(int n) {
  for (int i = 0; i < 400; ++i) {
    if (waiting_on_locks() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An update whose connection goes while the server still runs it (it waits
// for another process's lock on the member): its run again waits too, and
// once the lock goes exactly one of the two is kept, confirmed, with one
// set of entries.
TEST_F(KeptThroughANetwork, AnUpdateCutWhileTheServerStillRunsItIsKeptOnce) {
  if (!on_postgres()) return;
  ASSERT_EQ(search(m_).bytes, found(m_));
  elsewhere("DELETE FROM history_entry; DELETE FROM history_set;");
  member_record typed = m_;
  typed.project = "ORPHAN";
  lock_holder holder("BEGIN; SELECT 1 FROM batch1 WHERE fname = 'FNAME1' FOR UPDATE;");
  reply page;
  std::thread keeper([&] { page = call_here(update_, member_form_text(typed)); });
  bool first_waits = until_waiting(1);
  network_.cut();
  bool both_wait = first_waits && until_waiting(2);
  holder.release();
  keeper.join();
  ASSERT_TRUE(first_waits) << "the update never waited for the lock";
  ASSERT_TRUE(both_wait) << "no run again waited beside the first";
  EXPECT_EQ(page.bytes, pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(stored_project(), "ORPHAN\n");
  EXPECT_EQ(elsewhere("SELECT count(*), count(DISTINCT e.set_id) FROM history_entry e WHERE "
                      "e.a_project = 'ORPHAN';"),
            "1|1\n");
}

// An update kept on the server whose answer the network held back, whose
// run again is refused as marked already and whose count of the marks
// loses its connection too: it runs again once more and is confirmed, the
// member changed once.
TEST_F(KeptThroughANetwork, AnUpdateWhoseCountOfItsMarksIsCutToo) {
  if (!on_postgres()) return;
  ASSERT_EQ(search(m_).bytes, found(m_));
  elsewhere("DELETE FROM history_entry; DELETE FROM history_set;");
  member_record typed = m_;
  typed.project = "COUNTED";
  network_.arm('I', false);
  reply page;
  std::thread keeper([&] { page = call_here(update_, member_form_text(typed)); });
  bool kept = network_.wait_for_stop();
  // The run again waits for this lock; the count after it (its one row,
  // "SELECT 1") is cut.
  std::unique_ptr<lock_holder> holder;
  if (kept) {
    holder = std::make_unique<lock_holder>(
        "BEGIN; SELECT 1 FROM batch1 WHERE fname = 'FNAME1' FOR UPDATE;");
    network_.arm('I', true, "SELECT 1");
  }
  network_.cut();
  bool waits = kept && until_waiting(1);
  holder.reset();
  bool counted = waits && network_.wait_for_stop();
  keeper.join();
  ASSERT_TRUE(kept) << "the update's answer never came";
  ASSERT_TRUE(waits) << "no run again waited for the lock";
  ASSERT_TRUE(counted) << "no count of the marks was cut";
  EXPECT_EQ(page.bytes, pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(stored_project(), "COUNTED\n");
  EXPECT_EQ(elsewhere("SELECT count(*), count(DISTINCT e.set_id) FROM history_entry e WHERE "
                      "e.a_project = 'COUNTED';"),
            "1|1\n");
}

// A marked write that the server ends for a deadlock (another process
// holds its second row and waits for its first) kept nothing: it runs
// again once that process is through, and changes each row once.
TEST_F(KeptThroughANetwork, AMarkedWriteEndedForADeadlockRunsAgain) {
  if (!on_postgres()) return;
  member_record twin = m_;
  twin.code = "TWIN";
  set_members({m_, twin});
  lock_holder holder("BEGIN; SELECT 1 FROM batch1 WHERE code = 'TWIN' FOR UPDATE;");
  long rows = -2;
  std::string failure;
  std::thread writer([&] {
    store_conn conn = store_open();
    rows = store_execute_marked(conn, "", "UPDATE batch1 SET pin = pin || 'x' WHERE fname = ?",
                                {"FNAME1"});
    if (store_failed(conn)) failure = store_failure(conn).text();
    store_close(conn);
  });
  // The write holds the first row and waits for the second; the other
  // process then asks for the first, and the server ends the write, which
  // waited longer.
  bool writer_waits = until_waiting(1);
  std::string take_first = "SELECT 1 FROM batch1 WHERE code = 'CODE1' FOR UPDATE;\n";
  bool asked = writer_waits && write(holder.input, take_first.data(), take_first.size()) ==
                                   static_cast<ssize_t>(take_first.size());
  bool both_wait = asked && until_waiting(2);
  const char holder_waits[] =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'psql' AND wait_event_type = 'Lock';";
  bool holder_through = false;
  for (int i = 0; both_wait && !holder_through && i < 400; ++i) {
    holder_through = elsewhere(holder_waits) == "0\n";
    if (!holder_through) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  holder.release();
  writer.join();
  ASSERT_TRUE(both_wait) << "no deadlock was made";
  ASSERT_TRUE(holder_through) << "the server never ended the deadlock";
  EXPECT_EQ(rows, 2) << failure;
  EXPECT_EQ(elsewhere("SELECT pin FROM batch1 ORDER BY code;"), "PIN1x\nPIN1x\n");
}

// Marks older than a minute beyond the call's wait (1.5 s here) by the
// server's clock go as updates are made; younger ones stay, and the
// update's own, whatever their tokens say.
TEST_F(Kept, OldMarksAreDeletedAsUpdatesGo) {
  if (!on_postgres()) return;
  elsewhere("DELETE FROM write_mark; INSERT INTO write_mark (token, n, at) VALUES "
            "('ancient', 1, now() - interval '1 day'), ('old', 1, now() - interval '90 seconds'), "
            "('old', 2, now() - interval '90 seconds'), ('young', 1, now() - interval '30 seconds'), "
            "('0000000000000000', 1, now());");
  // One write of the process at most prunes in a tenth of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  member_record typed = m_;
  typed.project = "PRUNED";
  ASSERT_EQ(call_here(update_, member_form_text(typed)).bytes,
            pages::http(pages::update_confirmation(typed)));
  EXPECT_EQ(elsewhere("SELECT token, n FROM write_mark WHERE length(token) < 32 ORDER BY token;"),
            "0000000000000000|1\nyoung|1\n");
  EXPECT_EQ(elsewhere("SELECT count(*) FROM write_mark;"), "3\n");
}

// A prune deletes every old mark it may in one round, and skips one that
// another process holds locked rather than wait for it.
TEST_F(Kept, APruneSkipsAnOldMarkHeldLockedAndDeletesTheOthers) {
  if (!on_postgres()) return;
  elsewhere("DELETE FROM write_mark; INSERT INTO write_mark (token, n, at) VALUES "
            "('a', 1, now() - interval '1 hour'), ('a', 2, now() - interval '1 hour'), "
            "('b', 1, now() - interval '1 hour');");
  lock_holder holder("BEGIN; SELECT 1 FROM write_mark WHERE token = 'b' FOR UPDATE;");
  // One write of the process at most prunes in a tenth of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  member_record typed = m_;
  typed.project = "SKIPPED";
  EXPECT_EQ(call_here(update_, member_form_text(typed)).bytes,
            pages::http(pages::update_confirmation(typed)));
  holder.release();
  EXPECT_EQ(elsewhere("SELECT token, n FROM write_mark WHERE length(token) < 32;"), "b|1\n");
}

}  // namespace
