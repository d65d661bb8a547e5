// The physical floor of the site's writes on SQLite (bench/writes): how many
// durable commits a second a database file takes from the plain sqlite3
// library, with the site's own update statement (kit/member.h) on the
// members F1 to F<MEMBERS> M HUNDRED of bench/make-members (default 1, at
// most 100), one after another, no ODBC and no host between.
//
//   commit_floor DATABASE SYNCHRONOUS SECONDS SHAPE [MEMBERS [CONNECTIONS]]
//   commit_floor --text     prints the update's text with one value a line
//
// SYNCHRONOUS is the PRAGMA's value (FULL, as the site's data source sets
// it); the file's own journal mode (WAL) and page size stay as they are.
// SHAPE "statement" runs the update alone, one a transaction (the history
// triggers, when the file has them, keep it as a change made outside);
// "site" runs what the site's update does in one transaction: BEGIN, open
// the change set, the update, close it, COMMIT. Each commit writes another
// residence phone, so every one changes the row and its history. Each
// connection is a thread of its own; the busy time-out is the site's
// (2,500 ms). Prints "commits/s N, busy B, failed F".

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit/member.h"

namespace {

// kit/history.cc's statements that open and close the site's change set.
const char kOpenSet[] = "INSERT INTO history_open (who, kind, undoes) VALUES ('bench', 'update', NULL)";
const char kCloseSet[] = "DELETE FROM history_open";

// bench/http's update form of F1 M HUNDRED, in the statement's order; the
// first name (the fifth, and the key's first) is the commit's member, the
// residence phone (the eleventh) the commit's own.
const char *const kValues[] = {"C1",  "2000", "JAN", "EVENING", "F1", "M",  "HUNDRED",
                               "1 MAIN ROAD", "ONE", "41101", "", "N.A", "M1@X.ORG", "BHEL",
                               "F1", "M", "HUNDRED"};
constexpr int kPhone = 10, kFirstName = 4, kKeyFirstName = 14;

struct tally {
  std::atomic<long> commits{0}, busy{0}, failed{0};
};

// A statement that runs to its end; SQLITE_BUSY counted apart.
int step_once(sqlite3_stmt *s, tally *t) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return rc;
  if (rc == SQLITE_BUSY) {
    ++t->busy;
  } else {
    ++t->failed;
  }
  return rc;
}

void run(const std::string &path, const std::string &sync, bool site, int members, int id,
         std::chrono::steady_clock::time_point until, tally *t) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "commit_floor: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  sqlite3_busy_timeout(db, 2500);
  std::string pragma = "PRAGMA synchronous = " + sync;
  sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt *update = nullptr, *open = nullptr, *close = nullptr, *begin = nullptr,
               *commit = nullptr, *rollback = nullptr;
  sqlite3_prepare_v2(db, update_member.c_str(), -1, &update, nullptr);
  sqlite3_prepare_v2(db, kOpenSet, -1, &open, nullptr);
  sqlite3_prepare_v2(db, kCloseSet, -1, &close, nullptr);
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  sqlite3_prepare_v2(db, "ROLLBACK", -1, &rollback, nullptr);
  if (update == nullptr || (site && (open == nullptr || close == nullptr))) {
    std::fprintf(stderr, "commit_floor: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  for (int n = 0; n < 17; ++n) {
    if (n != kPhone && n != kFirstName && n != kKeyFirstName) {
      sqlite3_bind_text(update, n + 1, kValues[n], -1, SQLITE_STATIC);
    }
  }
  for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
    std::string phone = "P" + std::to_string(id) + "-" + std::to_string(n);
    std::string name = "F" + std::to_string((n + id * 7) % members + 1);
    sqlite3_bind_text(update, kPhone + 1, phone.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, kFirstName + 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update, kKeyFirstName + 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (!site) {
      if (step_once(update, t) == SQLITE_DONE) ++t->commits;
      continue;
    }
    bool done = step_once(begin, t) == SQLITE_DONE && step_once(open, t) == SQLITE_DONE &&
                step_once(update, t) == SQLITE_DONE && step_once(close, t) == SQLITE_DONE &&
                step_once(commit, t) == SQLITE_DONE;
    if (done) {
      ++t->commits;
    } else if (!sqlite3_get_autocommit(db)) {
      sqlite3_step(rollback);
      sqlite3_reset(rollback);
    }
  }
  for (sqlite3_stmt *s : {update, open, close, begin, commit, rollback}) sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--text") {
    std::printf("%s\n", update_member.c_str());
    for (const char *value : kValues) std::printf("%s\n", value);
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: commit_floor DATABASE SYNCHRONOUS SECONDS statement|site [MEMBERS "
                 "[CONNECTIONS]]\n");
    return 2;
  }
  // SQLite's process-wide settings as the host makes them (kit/probe.h).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 1 << 20);
  std::string path = argv[1], sync = argv[2], shape = argv[4];
  double seconds = std::atof(argv[3]);
  int members = argc > 5 ? std::max(1, std::min(100, std::atoi(argv[5]))) : 1;
  int connections = argc > 6 ? std::atoi(argv[6]) : 1;
  tally t;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int id = 0; id < connections; ++id) {
    threads.emplace_back(run, path, sync, shape == "site", members, id, until, &t);
  }
  for (std::thread &thread : threads) thread.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("commits/s %.0f, busy %ld, failed %ld\n", static_cast<double>(t.commits) / wall,
              t.busy.load(), t.failed.load());
  return t.failed > 0 ? 1 : 0;
}
