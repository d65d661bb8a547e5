// The host's own SQLite settings (tune_sqlite in kit/probe), taken before
// the process's first connection as the host takes them: a transaction of
// an import's shape, many inserts of fifty members into a table whose
// triggers keep the desk's index and the history, is written whole.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/member.h"
#include "kit/probe.h"
#include "kit/store.h"
#include "tests/support.h"

namespace {

// What `command` prints.
std::string output_of(const std::string &command) {
  FILE *out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
  EXPECT_EQ(pclose(out), 0) << command;
  return text;
}

TEST(SqliteTuning, AnImportSizedTransactionUnderTheHostsSettingsIsWrittenWhole) {
  tune_sqlite();
  // The host's journal; the wait of one long call.
  use_test_data_source("Timeout = 300000\nJournalMode = WAL\n");
  ASSERT_FALSE(on_postgres());
  constexpr int kLots = 700, kLot = 50;
  std::string text = "INSERT INTO batch1 (";
  std::string row = "(";
  for (size_t n = 0; n < member_columns.size(); ++n) {
    text += std::string(n ? "," : "") + member_columns[n];
    row += n ? ",?" : "?";
  }
  row += ")";
  text += ") VALUES ";
  for (int k = 0; k < kLot; ++k) text += (k ? "," : "") + row;
  // bench/make-members's club: parts common to every row ("PUNE", "MAIN
  // ROAD", "EXAMPLE.ORG"), whose lists in the index grow with the table,
  // every other member without a code, as the bench's file has them.
  std::string made = test_folder() + "/members.db";
  ASSERT_EQ(std::system(("'" SOURCE_DIR "/bench/make-members' " + std::to_string(kLots * kLot) +
                         " '" + made + "' >/dev/null 2>&1").c_str()),
            0);
  std::string rows = output_of(
      "sqlite3 -separator '\x1f' -newline '\x1e' '" + made +
      "' \"SELECT CASE WHEN rowid % 2 = 0 THEN 'M' || rowid ELSE code END, byear, bmonth, btime, "
      "fname, mname, lname, address, city, pin, phoner, phoneo, email, project FROM batch1\"");
  std::vector<std::string> values;
  for (size_t at = 0, end; (end = rows.find_first_of("\x1f\x1e", at)) != std::string::npos;
       at = end + 1) {
    values.push_back(rows.substr(at, end - at));
  }
  ASSERT_EQ(values.size(), static_cast<size_t>(kLots * kLot * kMemberColumns));
  const size_t per_lot = kLot * kMemberColumns;
  store_conn conn = store_open();
  int done = store_transaction(conn, [&](store_conn &c) {
    // One change set, as an import's: every row's history entry in it.
    if (store_execute_in(c, "INSERT INTO history_open (who, kind) VALUES ('test', 'import')", {}) != 1) {
      return false;
    }
    for (int lot = 0; lot < kLots; ++lot) {
      std::vector<std::string> part(values.begin() + lot * per_lot,
                                    values.begin() + (lot + 1) * per_lot);
      if (store_execute_in(c, text, part) != kLot) return false;
    }
    return store_execute_in(c, "DELETE FROM history_open", {}) == 1;
  });
  EXPECT_EQ(done, 1) << store_failure(conn).text();
  EXPECT_EQ(elsewhere("SELECT COUNT(*) FROM batch1;"), std::to_string(kLots * kLot) + "\n");
}

}  // namespace
