// The history through the real driver manager and driver: the desk's and
// the forms' writes, and writes from outside the site, each kept with who,
// when and the records before and after; a member's history, the recent
// changes, undo. The tables are read from another process (sqlite3, psql)
// after every step, not only the pages.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/desk_csv.h"
#include "kit/desk_page.h"
#include "kit/history.h"
#include "kit/import.h"
#include "tests/page_forms.h"
#include "tests/support.h"

namespace {

// Splits on line feeds alone and drops empty lines. A carriage return stays at the end of its
// line, which is why the CSV test compares its header row with a trailing \r.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Rows of `query` as another process prints them ("a|b").
std::vector<std::string> query(const std::string &text) { return lines(elsewhere(text)); }

// The first column of the first row of `text`, read on this thread's store
// connection; empty when there is none.
std::string first_value(const std::string &text, const std::vector<std::string> &values) {
  // Runs inside the test process, so the concurrent clients can call it once a round without
  // starting a shell as query() does. The connection is opened and closed within the call.
  store_conn conn = store_open();
  store_statement *statement = store_execute(conn, text, values);
  std::vector<std::string> row;
  std::string value;
  if (fetch_record_texts(statement, 1, &row)) value = row[0];
  // The failure is read while the connection is still open. Without this check a failed statement
  // would look the same as one that found no row, because both give an empty string.
  EXPECT_FALSE(store_failed(conn)) << store_failure(conn).text();
  store_close(conn);
  return value;
}

// A full record whose remaining fields come from sample_member and are built from the code, such
// as PHONERM1 and CITYM1 for "M1". That is where the expected rows below get their values, and it
// keeps two members from sharing one by chance.
member_record member(const std::string &code, const std::string &fname, const std::string &mname,
                     const std::string &lname) {
  member_record m = sample_member(code);
  m.code = code;
  m.fname = fname;
  m.mname = mname;
  m.lname = lname;
  return m;
}

// PostgreSQL triggers call a function, so the failing body has to exist before a trigger can name
// it. OR REPLACE lets the suite run again on a database that already holds it.
std::string refuse_function() {
  return "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE "
         "EXCEPTION 'refused'; END $$ LANGUAGE plpgsql";
}

// A trigger that makes `event` on `table` fail where `when` holds.
std::string refuse_statement(const std::string &event, const std::string &table,
                             const std::string &when = "") {
  // PostgreSQL wants the condition in parentheses and a function to execute, while SQLite takes
  // the failing body inline. With "UPDATE", "batch1" and "OLD.fname = 'RAVI'", updates of RAVI's
  // row fail and those of ASHA's go through.
  if (on_postgres()) {
    return "CREATE TRIGGER refuse BEFORE " + event + " ON " + table + " FOR EACH ROW " +
           (when.empty() ? "" : "WHEN (" + when + ") ") + "EXECUTE FUNCTION refuse()";
  }
  return "CREATE TRIGGER refuse BEFORE " + event + " ON " + table + " " +
         (when.empty() ? "" : "WHEN " + when + " ") + "BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

// A PostgreSQL trigger name belongs to its table, so the drop must name that table; in SQLite the
// name is enough. This one fits triggers on batch1 only, and the test that blocks history_entry
// writes its own drop.
std::string drop_refuse() { return on_postgres() ? "DROP TRIGGER refuse ON batch1" : "DROP TRIGGER refuse"; }

// Each test starts with two members, ASHA DEVI MENON and RAVI IYER, and an empty history. The
// helpers send requests the way the pages do: they fetch a form, change its fields and post it
// back, so a test also covers what the page put into the form.
class History : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps a data source that is already in place and sets one up only when there is no test
    // folder yet.
    if (test_folder().empty()) use_test_data_source();
    if (on_postgres()) run_sql(refuse_function());
  }
  void SetUp() override {
    edit_ = load_entry("edit", "edit");
    save_ = load_entry("save", "save");
    erase_ = load_entry("delete", "erase");
    update_ = load_entry("update", "update");
    insert_ = load_entry("insert", "insert");
    member_ = load_entry("history_member", "member");
    recent_ = load_entry("history_recent", "recent");
    undo_ = load_entry("history_undo", "undo");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to call a
    // null entry.
    ASSERT_TRUE(edit_ && save_ && erase_ && update_ && insert_ && member_ && recent_ && undo_);
    asha_ = member("M1", "ASHA", "DEVI", "MENON");
    // ". ." is how a blank middle name is stored. A form that sends it empty still means this
    // member, as the refused rename and the import test below rely on.
    ravi_ = member("M2", "RAVI", ". .", "IYER");
    set_members({asha_, ravi_});
    // Cleared after the members are set, so that whatever setting them leaves in the history is
    // gone before the test counts. Entries go before the sets, since they point at them through
    // set_id.
    run_sql("DELETE FROM history_entry");
    run_sql("DELETE FROM history_set");
  }
  // A call as the host makes it for `who`, on this thread.
  reply as(const std::string &who, plugin_entry entry, const std::string &request) {
    store_set_caller(who);
    reply r = call_here(entry, request);
    // The caller is set back to empty, so a later plain call_here on this thread does not run
    // under the previous name.
    store_set_caller("");
    return r;
  }
  // Finds the record by its three names alone, so `m` may hold outdated values elsewhere, but its
  // names must be the current ones. The fields returned include hidden ones such as was1_phoner,
  // which hold the values the page was built from.
  std::vector<std::pair<std::string, std::string>> edit_form(const member_record &m) {
    reply page = call_here(edit_, "fname=" + url_encode(m.fname) + "&mname=" +
                                      url_encode(m.mname) + "&lname=" + url_encode(m.lname));
    EXPECT_EQ(status_code(page), "200") << page.bytes;
    return form_fields(page.body(), "/save/save");
  }
  // Saves `m`'s form with `changes` as `who`.
  reply save(const std::string &who, const member_record &m,
             const std::vector<std::pair<std::string, std::string>> &changes) {
    // The form is fetched anew for each save and only the named fields are changed. The was1_
    // fields therefore still hold what was stored just before, and the save is not taken for one
    // made from an old page.
    auto fields = edit_form(m);
    for (const auto &c : changes) set_field(&fields, c.first, c.second);
    return as(who, save_, encode(fields));
  }
  reply erase(const std::string &who, const member_record &m) {
    // The delete takes the same fields as the save, with confirm=yes added as the answer to its
    // question.
    auto fields = edit_form(m);
    fields.emplace_back("confirm", "yes");
    return as(who, erase_, encode(fields));
  }
  reply history_of(const member_record &m) {
    return call_here(member_, "fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
                                  "&lname=" + url_encode(m.lname));
  }
  // Asks for the undo of `set`, then confirms it from the page as `who`.
  reply undo(const std::string &who, const std::string &set) {
    reply asked = as(who, undo_, "set=" + set);
    EXPECT_EQ(status_code(asked), "200") << asked.bytes;
    auto fields = form_fields(asked.body(), "/history/undo");
    EXPECT_EQ(encode(fields), "set=" + set + "&confirm=yes");
    return as(who, undo_, encode(fields));
  }
  // The newest change set's id.
  std::string last_set() {
    auto rows = query("SELECT MAX(id) FROM history_set;");
    return rows.empty() ? "" : rows[0];
  }
  plugin_entry edit_ = nullptr, save_ = nullptr, erase_ = nullptr, update_ = nullptr,
               insert_ = nullptr, member_ = nullptr, recent_ = nullptr, undo_ = nullptr;
  member_record asha_, ravi_;
};

// --- written with the change ---------------------------------------------

TEST_F(History, EachWriteOfTheSiteKeepsOneEntryWithWhoKindAndTheRecordsBeforeAndAfter) {
  ASSERT_EQ(status_code(save("alice", asha_, {{"phoner", "111"}})), "200");
  member_record renamed = asha_;
  renamed.phoner = "111";
  renamed.lname = "NAIR";
  // asha_ still has the old phone here, which does no harm because the form is fetched by name.
  // The last name is sent in small letters and expected back as NAIR, so the save turns it into
  // capitals.
  ASSERT_EQ(status_code(save("bob", {asha_}, {{"lname", "nair"}})), "200");
  ASSERT_EQ(status_code(erase("carol", ravi_)), "200");
  member_record added = member("M3", "NEW", ". .", "ONE");
  // Insert and update are called with a member's plain form text and not through the edit page,
  // which covers the two writing entries that save() and erase() leave out.
  ASSERT_EQ(status_code(as("dan", insert_, member_form_text(added))), "200");
  member_record rewritten = added;
  rewritten.city = "PUNE";
  ASSERT_EQ(status_code(as("erin", update_, member_form_text(rewritten))), "200");

  // The first kind is the set's and tells which action wrote; the second is the entry's and tells
  // what became of the record, so one "save" gives "changed" and another "renamed". A delete has
  // no record after it and an insert none before, which is why carol's row ends in three empty
  // columns and dan's has two empty ones in the middle.
  EXPECT_EQ(query("SELECT s.who, s.kind, e.kind, e.b_lname, e.b_phoner, e.a_lname, e.a_phoner, "
                  "e.a_city FROM history_entry e JOIN history_set s ON s.id = e.set_id "
                  "ORDER BY e.id;"),
            (std::vector<std::string>{
                "alice|save|changed|MENON|PHONERM1|MENON|111|CITYM1",
                "bob|save|renamed|MENON|111|NAIR|111|CITYM1",
                "carol|delete|deleted|IYER|PHONERM2|||",
                "dan|insert|added|||ONE|PHONERM3|CITYM3",
                "erin|update|changed|ONE|PHONERM3|ONE|PHONERM3|PUNE",
            }));
  // Every column, before and after, as the table held it.
  auto whole = query("SELECT " + [] {
    // Builds b_<first column>||','||b_<second column> and so on over all the member columns, so
    // the row comes back as one comma-separated text and a column missing from the history would
    // show up.
    std::string cols;
    for (int n = 0; n < kMemberColumns; ++n) cols += std::string(n ? "||','||" : "") + "b_" + member_columns[n];
    return cols;
  }() + " FROM history_entry WHERE kind = 'deleted';");
  EXPECT_EQ(whole, std::vector<std::string>{
                       "M2,BYEARM2,BMONTHM2,BTIMEM2,RAVI,. .,IYER,ADDRESSM2,CITYM2,PINM2,PHONERM2,"
                       "PHONEOM2,EMAILM2,PROJECTM2"});
  // UTC to the millisecond, one set a write.
  auto times = query("SELECT at FROM history_set ORDER BY id;");
  ASSERT_EQ(times.size(), 5u);
  for (const std::string &at : times) {
    // A time such as 2020-05-01 10:00:00.000 has 10 characters of date, one space and 12 of time,
    // 23 in all.
    EXPECT_EQ(at.size(), 23u) << at;
    EXPECT_EQ(at.substr(0, 2), "20") << at;
  }
}

TEST_F(History, AWriteThatChangesNothingKeepsNothing) {
  // A save of the values as they are, an update of the same, a refused
  // rename, an insert of a member already there.
  EXPECT_EQ(status_code(save("alice", asha_, {})), "200");
  EXPECT_EQ(status_code(as("alice", update_, member_form_text(asha_))), "200");
  // The empty middle name stands for ". .", so these are RAVI IYER's names and the rename would
  // put two members under the same ones.
  EXPECT_EQ(status_code(save("alice", asha_, {{"fname", "RAVI"}, {"mname", ""}, {"lname", "IYER"}})),
            "409");
  // Inserting a member who is already there still answers 200, so only the counts below can show
  // that nothing was written.
  EXPECT_EQ(status_code(as("alice", insert_, member_form_text(asha_))), "200");
  // Sets are counted as well as entries, because a set without entries would still be a change
  // that never took place.
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry;"), std::vector<std::string>{"0"});
}

TEST_F(History, ChangesMadeOutsideTheSiteAreKeptAsSuchOneSetAStatement) {
  // One statement that touches both members has to give one set with two entries, while the delete
  // that follows gives a second set with one.
  elsewhere("UPDATE batch1 SET city = 'GOA';");
  elsewhere("DELETE FROM batch1 WHERE fname = 'RAVI';");
  auto sets = query("SELECT s.kind, s.who, COUNT(*) FROM history_set s JOIN history_entry e ON "
                    "e.set_id = s.id GROUP BY s.id, s.kind, s.who ORDER BY s.id;");
  ASSERT_EQ(sets.size(), 2u);
  // rfind with position 0 is a test for a prefix. The text after it is left open, and the count in
  // the last column is checked on its own below.
  for (const std::string &s : sets) EXPECT_EQ(s.rfind("outside|outside the site", 0), 0u) << s;
  EXPECT_EQ(sets[0].substr(sets[0].rfind('|')), "|2");
  EXPECT_EQ(sets[1].substr(sets[1].rfind('|')), "|1");
}

TEST_F(History, HistoryThatCannotBeWrittenWritesNothingAndIsThe503Page) {
  run_sql(refuse_statement("INSERT", "history_entry"));
  reply saved = save("alice", asha_, {{"phoner", "111"}});
  reply erased = erase("alice", ravi_);
  run_sql(on_postgres() ? "DROP TRIGGER refuse ON history_entry" : "DROP TRIGGER refuse");
  EXPECT_EQ(status_code(saved), "503");
  EXPECT_EQ(status_code(erased), "503");
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
  // The next save on the thread's kept connection finds it clean.
  EXPECT_EQ(status_code(save("alice", asha_, {{"phoner", "111"}})), "200");
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry;"), std::vector<std::string>{"1"});
}

TEST_F(History, TheLoginIsBelievedOnlyFromTheTrustedProxyElseTheLocalUserAsSuch) {
  // The form is fetched once and used for all three hosts, so the loop has to keep its was1_ field
  // up to date itself.
  auto fields = edit_form(asha_);
  // The header counts only when the host was told to trust the address it comes from. Trust
  // without a header and a header without trust both fall back to the local user. The phones
  // differ because a save that changes nothing would leave no set to read.
  struct {
    std::vector<std::string> options;
    std::string phone, header, who;
  } cases[] = {
      {{"--trust-proxy", "127.0.0.1"}, "1", "X-Remote-User: alice\r\n", "alice"},
      {{}, "2", "X-Remote-User: alice\r\n", " (local user)"},
      {{"--trust-proxy", "127.0.0.1"}, "3", "", " (local user)"},
  };
  for (const auto &c : cases) {
    host_process host = start_host(c.options);
    set_field(&fields, "phoner", c.phone);
    std::string request = post_form("/save/save", encode(fields));
    // The header goes in right after the request line, which ends at the first \r\n, and so before
    // the other headers.
    request.insert(request.find("\r\n") + 2, c.header);
    std::string got = http_exchange(host.port, request);
    EXPECT_NE(got.find("The record is saved"), std::string::npos) << got;
    // The next save starts from what this one stored.
    set_field(&fields, "was1_phoner", c.phone);
    std::string who = query("SELECT who FROM history_set WHERE id = " + last_set() + ";")[0];
    if (c.who == "alice") {
      EXPECT_EQ(who, "alice");
    } else {
      // Only the ending is compared, because the part before it is the name of whoever runs the
      // tests.
      EXPECT_EQ(who.substr(who.size() - c.who.size()), c.who) << who;
      EXPECT_EQ(who.find("alice"), std::string::npos) << who;
    }
  }
}

// --- reading it ----------------------------------------------------------

TEST_F(History, AMembersHistoryIsNewestFirstAcrossRenamesWithOldAndNewValues) {
  ASSERT_EQ(status_code(save("alice", asha_, {{"phoner", "111"}})), "200");
  // This save renames the member, so the history asked for below under NAIR has to reach back to
  // alice's entry, which was written while the name was MENON.
  ASSERT_EQ(status_code(save("bob", asha_, {{"lname", "NAIR"}})), "200");
  member_record nair = asha_;
  nair.lname = "NAIR";
  nair.phoner = "111";
  ASSERT_EQ(status_code(save("carol", nair, {{"city", "GOA"}})), "200");
  ASSERT_EQ(status_code(save("dan", ravi_, {{"city", "GOA"}})), "200");

  reply page = history_of(nair);
  ASSERT_EQ(status_code(page), "200");
  std::string body = page.body();
  size_t carol = body.find("by carol"), bob = body.find("by bob"), alice = body.find("by alice");
  ASSERT_NE(carol, std::string::npos) << body;
  ASSERT_NE(bob, std::string::npos) << body;
  ASSERT_NE(alice, std::string::npos) << body;
  EXPECT_LT(carol, bob);
  EXPECT_LT(bob, alice);
  // dan's change to the other member must stay out of this history, although he set the same city
  // as carol did.
  EXPECT_EQ(body.find("by dan"), std::string::npos);
  EXPECT_NE(body.find("3 changes"), std::string::npos);
  // Old and new side by side, only the fields that differ.
  EXPECT_NE(body.find("<td data-label=\"Field\">Phone (residence)</td><td data-label=\"Before\">"
                      "PHONERM1</td><td data-label=\"After\">111</td>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<td data-label=\"Field\">Last name</td><td data-label=\"Before\">MENON"
                      "</td><td data-label=\"After\">NAIR</td>"),
            std::string::npos);
  EXPECT_EQ(body.find("<td data-label=\"Field\">Address</td>"), std::string::npos);
  // Each entry's undo; the edit page links here.
  EXPECT_EQ(form_fields(body, "/history/undo").size(), 1u);
  reply edit = call_here(edit_, "fname=ASHA&mname=DEVI&lname=NAIR");
  EXPECT_NE(edit.body().find("href=\"/history/member?fname=ASHA&amp;mname=DEVI&amp;lname=NAIR\""),
            std::string::npos);
}

TEST_F(History, EveryValueIsEscapedOnTheHistoryPages) {
  // The values are already in capitals because saved text is turned into capitals. For the same
  // reason the city saved below is looked for as <SCRIPT>, while the caller's name keeps its small
  // letters.
  member_record odd = member("<M>", "<B>", "&AMP;", "\"Q\"");
  set_members({odd});
  ASSERT_EQ(status_code(save("<i>who</i>", odd, {{"city", "<script>x</script>"}})), "200");
  for (const reply &r : {history_of(odd), call_here(recent_, ""),
                         as("x", undo_, "set=" + last_set())}) {
    std::string body = r.body();
    EXPECT_EQ(body.find("<SCRIPT>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<i>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<B>"), std::string::npos) << body;
    // Shows that the caller's name is on the page in escaped form. Without it the checks above
    // would also pass on a page that left the name out.
    EXPECT_NE(body.find("&lt;i&gt;who&lt;/i&gt;"), std::string::npos) << body;
  }
}

TEST_F(History, RecentChangesAreFiftyAPageByWhoAndDayAndAsCsv) {
  // 52 saves are two more than a page holds, and the two names take turns, so each has 26. The
  // phone differs every time, since a save without a change would not be kept.
  for (int i = 0; i < 52; ++i) {
    ASSERT_EQ(status_code(save(i % 2 ? "odd" : "even", asha_, {{"phoner", std::to_string(i)}})),
              "200");
    asha_.phoner = std::to_string(i);
  }
  // Counts sets by the cell that opens with the change's number, which stands once in each row.
  // The search goes on one character past the last hit, so no cell is counted twice.
  auto sets_on = [](const std::string &body) {
    size_t n = 0;
    for (size_t at = body.find("<td data-label=\"Change\">"); at != std::string::npos;
         at = body.find("<td data-label=\"Change\">", at + 1)) {
      ++n;
    }
    return n;
  };
  std::string first = call_here(recent_, "").body();
  EXPECT_EQ(sets_on(first), 50u);
  EXPECT_NE(first.find(">Next</a>"), std::string::npos);
  // Newest first: the last save leads.
  EXPECT_NE(first.find("<td data-label=\"Change\">" + last_set() + "</td>"), std::string::npos);
  EXPECT_LT(first.find("<td data-label=\"Change\">" + last_set() + "</td>"),
            first.find("<td data-label=\"Change\">"  + std::to_string(std::stol(last_set()) - 1) + "</td>"));
  std::string second = call_here(recent_, "page=2").body();
  EXPECT_EQ(sets_on(second), 2u);
  EXPECT_EQ(second.find(">Next</a>"), std::string::npos);
  EXPECT_NE(second.find("history/member?fname=ASHA&amp;mname=DEVI&amp;lname=MENON"),
            std::string::npos);
  EXPECT_EQ(sets_on(call_here(recent_, "who=odd").body()), 26u);
  // The day is taken from the stored time and not from the local clock, because the history is
  // kept in UTC and the two can differ.
  std::string today = query("SELECT substr(MAX(at), 1, 10) FROM history_set;")[0];
  // The filter has to hold across pages: 52 sets on this day leave 2 for the second page.
  EXPECT_EQ(sets_on(call_here(recent_, "day=" + today + "&page=2").body()), 2u);
  EXPECT_EQ(sets_on(call_here(recent_, "day=2000-01-01").body()), 0u);
  EXPECT_EQ(status_code(call_here(recent_, "day=yesterday")), "400");

  reply csv = call_here(recent_, "who=even&format=csv");
  EXPECT_NE(csv.bytes.find("Content-Type: text/csv"), std::string::npos);
  auto rows = lines(csv.body());
  // One header line and the 26 sets of "even".
  ASSERT_EQ(rows.size(), 27u);
  EXPECT_EQ(rows[0], "change,at_utc,who,kind,undoes,records,members\r");
  // The two commas in a row are the empty "undoes" column of an ordinary save; the 1 after them is
  // the number of records in the set.
  EXPECT_NE(rows[1].find(",even,save,,1,ASHA DEVI MENON\r"), std::string::npos) << rows[1];
}

// --- undo ----------------------------------------------------------------

TEST_F(History, UndoAsksFirstThenTakesBackASaveADeleteAndItself) {
  member_record before = asha_;
  ASSERT_EQ(status_code(save("alice", asha_, {{"phoner", "111"}, {"lname", "NAIR"}})), "200");
  std::string saved = last_set();
  // The first answer only asks.
  reply asked = as("bob", undo_, "set=" + saved);
  EXPECT_NE(asked.body().find("Undo change " + saved), std::string::npos);
  // Asking alone must leave the count at the one set of the save.
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"1"});

  reply undone = undo("bob", saved);
  ASSERT_EQ(status_code(undone), "200") << undone.bytes;
  EXPECT_EQ(all_members(), (std::vector<member_record>{before, ravi_}));
  // The undo is kept under the person who made it, bob and not alice, and names the set it took
  // back.
  EXPECT_EQ(query("SELECT who, kind, undoes FROM history_set WHERE id = " + last_set() + ";"),
            std::vector<std::string>{"bob|undo|" + saved});
  // An undo is a change of its own: undone, the save stands again.
  ASSERT_EQ(status_code(undo("carol", last_set())), "200");
  member_record nair = before;
  nair.phoner = "111";
  nair.lname = "NAIR";
  EXPECT_EQ(all_members(), (std::vector<member_record>{nair, ravi_}));

  // A deleted member comes back with all fourteen values.
  ASSERT_EQ(status_code(erase("dan", ravi_)), "200");
  ASSERT_EQ(status_code(undo("erin", last_set())), "200");
  EXPECT_EQ(all_members(), (std::vector<member_record>{nair, ravi_}));
  // The entry's kind is "restored" and not "added", so the history tells a member brought back
  // from a new one.
  EXPECT_EQ(query("SELECT kind FROM history_entry WHERE id = (SELECT MAX(id) FROM history_entry);"),
            std::vector<std::string>{"restored"});
  // An insert's undo removes what it added.
  member_record added = member("M3", "NEW", ". .", "ONE");
  ASSERT_EQ(status_code(as("fay", insert_, member_form_text(added))), "200");
  ASSERT_EQ(status_code(undo("fay", last_set())), "200");
  EXPECT_EQ(all_members(), (std::vector<member_record>{nair, ravi_}));
}

// A rename taken back only while its old names are free: a member given
// them since stays the only one so called.
TEST_F(History, AnUndoOfARenameIsRefusedWhenItsOldNamesWereTakenSince) {
  ASSERT_EQ(status_code(save("alice", asha_, {{"lname", "NAIR"}})), "200");
  std::string renamed = last_set();
  ASSERT_EQ(status_code(as("bob", insert_, member_form_text(member("M3", "ASHA", "DEVI", "MENON")))),
            "200");
  auto now = all_members();
  reply refused = undo("carol", renamed);
  EXPECT_EQ(status_code(refused), "409") << refused.body();
  EXPECT_EQ(all_members(), now);
}

// An update form's rewrite of two records of one name is undone whole:
// both come back as they were.
TEST_F(History, AnUndoOfARewriteOfTwoRecordsOfOneNamePutsBothBack) {
  member_record twin = asha_;
  twin.code = "M9";
  twin.city = "GOA";
  set_members({asha_, ravi_, twin});
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  auto before = all_members();
  member_record rewritten = asha_;
  rewritten.city = "PUNE";
  ASSERT_EQ(status_code(as("bob", update_, member_form_text(rewritten))), "200");
  ASSERT_EQ(query("SELECT COUNT(*) FROM history_entry;"), std::vector<std::string>{"2"});
  reply undone = undo("carol", last_set());
  EXPECT_EQ(status_code(undone), "200") << undone.body();
  EXPECT_EQ(all_members(), before);
}

// Every column of an update's entries, before and after, as the records
// held them, byte for byte and the same on both back ends: quotes,
// backslashes, dollars and letters beyond ASCII in the values, two records
// of one name each with its own entry in one set.
TEST_F(History, AnUpdateOfTwoRecordsOfOneNameKeepsEachWholeBeforeAndAfterInOneSet) {
  member_record twin = asha_;
  twin.code = "M9";
  twin.city = "GOA";
  twin.address = "OLD 'A' \\ B";
  set_members({asha_, ravi_, twin});
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  member_record rewritten = asha_;
  rewritten.code = "M1-NEW";
  rewritten.address = "1 O'BRIEN \\ ROAD; $$ -- X";
  rewritten.phoner = "91 (0) 98 '1'";
  rewritten.email = "a'b\\c@x.org";
  rewritten.project = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac $1 ?";
  ASSERT_EQ(status_code(as("bob", update_, member_form_text(rewritten))), "200");
  auto joined = [](const member_record &m) {
    std::string text;
    for (int n = 0; n < kMemberColumns; ++n) text += (n ? "|" : "") + record_value(m, n);
    return text;
  };
  std::string columns = "s.who, s.kind, e.kind";
  for (const char *side : {"e.b_", "e.a_"}) {
    for (int n = 0; n < kMemberColumns; ++n) columns += std::string(", ") + side + member_columns[n];
  }
  EXPECT_EQ(query("SELECT " + columns + " FROM history_entry e JOIN history_set s ON s.id = "
                  "e.set_id ORDER BY e.b_code;"),
            (std::vector<std::string>{"bob|update|changed|" + joined(asha_) + "|" + joined(rewritten),
                                      "bob|update|changed|" + joined(twin) + "|" + joined(rewritten)}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"1"});
  EXPECT_EQ(all_members(), (std::vector<member_record>{rewritten, rewritten, ravi_}));
}

// A store failure after the first of two records and its entry were
// written: the update is the failure page, and nothing of it is kept.
TEST_F(History, AnUpdateThatFailsAfterItsFirstEntryIsNeverConfirmedAndKeepsNothing) {
  member_record twin = asha_;
  twin.code = "M9";
  set_members({asha_, ravi_, twin});
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  auto before = all_members();
  if (on_postgres()) {
    run_sql("CREATE FUNCTION refuse_second() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 "
            "FROM history_entry WHERE set_id = NEW.set_id AND id <> NEW.id) THEN RAISE "
            "EXCEPTION 'refused'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql");
    run_sql("CREATE TRIGGER refuse_second AFTER INSERT ON history_entry FOR EACH ROW "
            "EXECUTE FUNCTION refuse_second()");
  } else {
    run_sql("CREATE TRIGGER refuse_second AFTER INSERT ON history_entry WHEN EXISTS (SELECT 1 "
            "FROM history_entry WHERE set_id = NEW.set_id AND id <> NEW.id) BEGIN SELECT "
            "RAISE(ABORT, 'refused'); END");
  }
  member_record rewritten = asha_;
  rewritten.city = "PUNE";
  testing::internal::CaptureStderr();
  reply r = as("bob", update_, member_form_text(rewritten));
  std::string log = testing::internal::GetCapturedStderr();
  run_sql(on_postgres() ? "DROP TRIGGER refuse_second ON history_entry" : "DROP TRIGGER refuse_second");
  if (on_postgres()) run_sql("DROP FUNCTION refuse_second()");
  EXPECT_EQ(status_code(r), "503") << r.bytes;
  EXPECT_NE(log.find("update: store failure: "), std::string::npos) << log;
  EXPECT_EQ(all_members(), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry;"), std::vector<std::string>{"0"});
}

// Updates of one name at once, two records of it: each one rewrites both
// records whole, and its set holds both entries, each taking up the values
// the update before it wrote.
TEST_F(History, ConcurrentUpdatesOfOneNameEachRewriteEveryRecordWithItsEntries) {
  member_record twin = asha_;
  twin.code = "M9";
  set_members({asha_, ravi_, twin});
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  std::atomic<int> refused{0};
  std::mutex lock;
  std::set<std::string> confirmed;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 4; ++round) {
        member_record m = asha_;
        m.phoner = "C" + std::to_string(c) + "R" + std::to_string(round);
        if (status_code(as("client" + std::to_string(c), update_, member_form_text(m))) == "200") {
          std::lock_guard<std::mutex> hold(lock);
          confirmed.insert(m.phoner);
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto &client : clients) client.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(confirmed.size(), 32u);
  // The update writes every value, the code too: after the first, both
  // records are the same.
  auto rows = query("SELECT s.id, e.b_phoner, e.a_phoner FROM history_entry e JOIN history_set s "
                    "ON s.id = e.set_id WHERE s.kind = 'update' ORDER BY s.id, e.id;");
  ASSERT_EQ(rows.size(), 64u);
  std::string phone = asha_.phoner;
  std::set<std::string> written;
  auto fields = [](const std::string &row) {
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, '|');) out.push_back(field);
    return out;
  };
  for (size_t n = 0; n < rows.size(); n += 2) {
    std::vector<std::string> first = fields(rows[n]), second = fields(rows[n + 1]);
    ASSERT_EQ(first.size(), 3u) << rows[n];
    ASSERT_EQ(second.size(), 3u) << rows[n + 1];
    EXPECT_EQ(first[0], second[0]) << "one set, both records";
    EXPECT_EQ(first[1], phone) << rows[n];
    EXPECT_EQ(second[1], phone) << rows[n + 1];
    EXPECT_EQ(first[2], second[2]);
    phone = first[2];
    written.insert(phone);
  }
  EXPECT_EQ(written, confirmed);
  for (const member_record &m : all_members()) {
    if (m.fname == asha_.fname) {
      EXPECT_EQ(m.phoner, phone);
    }
  }
}

TEST_F(History, ManyUpdatesAtOnceOfTheirOwnMembersAreEachKeptWithTheirEntriesInFewerCommits) {
  // Sixteen writers, each updating a member of its own again and again
  // through the update form; on SQLite their transactions commit in groups.
  const int kWriters = 16, kRounds = 12;
  std::vector<member_record> members;
  for (int w = 0; w < kWriters; ++w) {
    members.push_back(member("W" + std::to_string(w), std::string("WRITER") + char('A' + w), "DEVI",
                             "MENON"));
  }
  set_members(members);
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  unsigned long commits = store_shared_commits();
  // Groups open long enough for a slow build's hand-offs.
  store_group_age(100000);
  // On SQLite a transaction holds the turn until every writer waits in line
  // behind it, so that at least that once they find one another there.
  std::promise<void> inside, go;
  std::thread holder;
  if (!on_postgres()) {
    holder = std::thread([&] {
      store_conn conn = store_open();
      std::future<void> told = go.get_future();
      bool first = true;
      EXPECT_EQ(store_transaction(conn, [&](store_conn &) {
                  if (first) inside.set_value();
                  first = false;
                  told.wait();
                  return true;
                }),
                1)
          << store_failure(conn).text();
    });
    inside.get_future().wait();
  }
  std::mutex lock;
  std::vector<std::vector<std::string>> confirmed(kWriters);
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        member_record m = members[w];
        m.phoner = "T" + std::to_string(w) + "R" + std::to_string(round);
        if (status_code(as("writer" + std::to_string(w), update_, member_form_text(m))) == "200") {
          std::lock_guard<std::mutex> hold(lock);
          confirmed[w].push_back(m.phoner);
        } else {
          ++refused;
        }
      }
    });
  }
  if (!on_postgres()) {
    for (int i = 0; i < 5000 && store_writers_waiting() < size_t(kWriters); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store_writers_waiting(), size_t(kWriters));
    go.set_value();
    holder.join();
  }
  for (auto &writer : writers) writer.join();
  EXPECT_EQ(refused.load(), 0);
  // Every confirmed update is on record, in its writer's order, each its own
  // set with one entry from the value before to its own.
  auto rows = query("SELECT s.who, e.a_fname, e.b_phoner, e.a_phoner FROM history_entry e "
                    "JOIN history_set s ON s.id = e.set_id WHERE s.kind = 'update' ORDER BY s.id;");
  EXPECT_EQ(rows.size(), size_t(kWriters * kRounds));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"),
            std::vector<std::string>{std::to_string(kWriters * kRounds)});
  std::vector<std::vector<std::string>> kept(kWriters);
  std::vector<std::string> phone(kWriters);
  for (int w = 0; w < kWriters; ++w) phone[w] = members[w].phoner;
  for (const std::string &row : rows) {
    std::vector<std::string> f;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, '|');) f.push_back(field);
    ASSERT_EQ(f.size(), 4u) << row;
    int w = f[1].back() - 'A';
    ASSERT_TRUE(w >= 0 && w < kWriters) << row;
    EXPECT_EQ(f[0], "writer" + std::to_string(w)) << row;
    EXPECT_EQ(f[2], phone[w]) << row;
    phone[w] = f[3];
    kept[w].push_back(f[3]);
  }
  std::vector<member_record> now = all_members();
  ASSERT_EQ(now.size(), size_t(kWriters));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(kept[w], confirmed[w]) << w;
    for (const member_record &m : now) {
      if (m.fname == members[w].fname) {
        EXPECT_EQ(m.phoner, confirmed[w].empty() ? "" : confirmed[w].back());
      }
    }
  }
  if (!on_postgres()) {
    unsigned long made = store_shared_commits() - commits;
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, static_cast<unsigned long>(kWriters * kRounds));
  }
  store_group_age(2000);
}

TEST_F(History, AnUndoOverALaterChangeIsRefusedNamingItAndWritesNothing) {
  ASSERT_EQ(status_code(save("alice", asha_, {{"phoner", "111"}})), "200");
  std::string first = last_set();
  member_record later = asha_;
  later.phoner = "111";
  // bob changes another field than alice did. Undoing her phone would not touch his city, yet it
  // is refused below: the whole record must still be as the set left it, not just the fields that
  // set changed.
  ASSERT_EQ(status_code(save("bob", later, {{"city", "GOA"}})), "200");
  later.city = "GOA";
  // A save undone twice: the second finds the record changed by the first.
  ASSERT_EQ(status_code(save("bob", ravi_, {{"city", "GOA"}})), "200");
  std::string ravis = last_set();
  // This first undo succeeds and puts ravi_ back as he was, which is why the members are compared
  // with the unchanged ravi_ below.
  ASSERT_EQ(status_code(undo("carol", ravis)), "200");
  auto sets = query("SELECT COUNT(*) FROM history_set;");

  for (const std::string &set : {first, ravis}) {
    reply refused = undo("carol", set);
    EXPECT_EQ(status_code(refused), "409") << refused.bytes;
    EXPECT_NE(refused.body().find("Nothing was undone"), std::string::npos);
  }
  // A refused undo leaves everything as it was, so the same request can be made again. The page
  // must name the member in the way and show the value now on record.
  reply refused = undo("carol", first);
  EXPECT_NE(refused.body().find("ASHA DEVI MENON"), std::string::npos);
  EXPECT_NE(refused.body().find(">GOA</td>"), std::string::npos) << refused.body();
  EXPECT_EQ(all_members(), (std::vector<member_record>{later, ravi_}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), sets);
  // A member deleted and then added again under the same names is not
  // brought back over the new one.
  ASSERT_EQ(status_code(erase("dan", later)), "200");
  std::string erased = last_set();
  // The names are the same, but this is a new record with the original phone and city. Restoring
  // the deleted one would overwrite it.
  ASSERT_EQ(status_code(as("dan", insert_, member_form_text(asha_))), "200");
  EXPECT_EQ(status_code(undo("dan", erased)), "409");
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(History, AStoreFailureInTheMiddleOfAnUndoLeavesNothingHalfWritten) {
  // One change set over both members, made outside the site.
  elsewhere("UPDATE batch1 SET city = 'GOA';");
  std::string both = last_set();
  auto members = all_members();
  auto entries = query("SELECT COUNT(*) FROM history_entry;");
  // The second member's step fails, after the first one ran.
  run_sql(refuse_statement("UPDATE", "batch1", "OLD.fname = 'RAVI'"));
  reply failed = undo("alice", both);
  run_sql(drop_refuse());
  EXPECT_EQ(status_code(failed), "503") << failed.bytes;
  EXPECT_NE(failed.body().find("Nothing was read or written"), std::string::npos);
  // ASHA's record is the one to watch: her step was not refused, so her city is GOA again only if
  // it was rolled back.
  EXPECT_EQ(all_members(), members);
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry;"), entries);
  // The newest set is still the outside one, so the failed undo left no set of its own either.
  EXPECT_EQ(last_set(), both);
  // Once the store is back, the undo takes back both.
  ASSERT_EQ(status_code(undo("alice", both)), "200");
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

TEST_F(History, TheHistoryBeforeADayIsDroppedByACommandThatIsItselfKept) {
  ASSERT_EQ(status_code(save("alice", asha_, {{"phoner", "1"}})), "200");
  ASSERT_EQ(status_code(save("bob", ravi_, {{"phoner", "2"}})), "200");
  ASSERT_EQ(status_code(save("carol", ravi_, {{"phoner", "3"}})), "200");
  // Moves the sets of alice and bob to 2020-05-01, one day before the limit used below. carol's
  // keeps today's date and must survive.
  run_sql("UPDATE history_set SET at = '2020-05-01 10:00:00.000' WHERE who <> 'carol'");
  std::string prune = std::string(SOURCE_DIR) + "/scripts/history-prune ";
  // A word that is not a date must make the script fail before it drops anything; its complaint is
  // hidden to keep the test's output readable.
  EXPECT_NE(std::system((prune + "tomorrow " + database_shell() + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((prune + "2020-05-02 " + database_shell()).c_str()), 0);
  EXPECT_EQ(query("SELECT who FROM history_set WHERE kind <> 'prune' ORDER BY id;"),
            std::vector<std::string>{"carol"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry;"), std::vector<std::string>{"1"});
  auto kept = query("SELECT note FROM history_set WHERE kind = 'prune';");
  // The note counts entries: one from alice's save and one from bob's make the 2.
  EXPECT_EQ(kept, std::vector<std::string>{"before 2020-05-02, 2 entries"});
  // The recent changes say so.
  std::string page = call_here(recent_, "").body();
  EXPECT_NE(page.find("History dropped: before 2020-05-02, 2 entries"), std::string::npos) << page;
  EXPECT_EQ(all_members().size(), 2u);
}

TEST_F(History, BadUndoRequestsWriteNothing) {
  EXPECT_EQ(status_code(as("x", undo_, "")), "400");
  EXPECT_EQ(status_code(as("x", undo_, "set=1;DROP")), "400");
  // The number is well formed and the request is confirmed, so it gets past both checks above and
  // fails only because there is no such set.
  EXPECT_EQ(status_code(as("x", undo_, "set=99999&confirm=yes")), "404");
  EXPECT_EQ(status_code(call_here(member_, "fname=A")), "400");
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
}

// --- loading a file ------------------------------------------------------

// A multipart/form-data body holding `content` as the field "file".
std::string upload(const std::string &content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

TEST_F(History, AFileIsPreviewedThenLoadedAsOneChangeThatOneUndoTakesBack) {
  // Ten members on record: five the file changes, five it has as they are.
  std::vector<member_record> on_record;
  for (int i = 0; i < 10; ++i) on_record.push_back(member("R" + std::to_string(i), "OLD", ". .", "M" + std::to_string(i)));
  set_members(on_record);
  // Emptied again, because the ten members were set after SetUp had cleared the history and the
  // counts below start from nothing.
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  auto before = all_members();
  // Each value is written as a CSV record of its own, so that quoting and the guard are the
  // export's. The two characters of its line end are then cut off and the cells joined with
  // commas.
  auto line = [](const member_record &m) {
    std::string text;
    for (int n = 0; n < kMemberColumns; ++n) {
      std::vector<std::string> cell = {record_value(m, n)};
      std::string one;
      append_csv_record(&one, cell);
      text += (n ? "," : "") + one.substr(0, one.size() - 2);
    }
    return text + "\r\n";
  };
  // The desk's column names, a BOM, CR LF, the export's guard on a phone.
  std::string csv = "\xEF\xBB\xBF";
  // Column 4 is fname. It goes in under the label the desk shows, next to plain column names for
  // the rest, so both ways of naming a column have to be understood.
  for (int n = 0; n < kMemberColumns; ++n) csv += std::string(n ? "," : "") + (n == 4 ? "First name" : member_columns[n]);
  csv += "\r\n";
  for (int i = 0; i < 5; ++i) {
    member_record m = member("N" + std::to_string(i), "new", "", "m" + std::to_string(i));
    // A value that begins with a plus sign is one the export guards. The table must hold "+91 0"
    // after the load, so the import has to take the guard off again.
    m.phoner = "+91 " + std::to_string(i);
    m.phoneo = "";
    csv += line(m);  // new: small letters and blanks, as a spreadsheet has them
  }
  for (int i = 0; i < 5; ++i) {
    member_record m = on_record[i];
    m.city = "GOA";
    csv += line(m);  // on record, one value differs
  }
  for (int i = 5; i < 10; ++i) csv += line(on_record[i]);  // on record as it is
  member_record no_city = member("B1", "BAD", ". .", "ONE");
  no_city.city = "";
  member_record too_long = member("B2", "BAD", ". .", "TWO");
  too_long.address = std::string(300, 'A');
  member_record not_utf8 = member("B3", "BAD", ". .", "THREE");
  // The byte C3 opens a two-byte character and needs a byte from 80 to BF after it; 28 is a plain
  // bracket, so the text is not valid UTF-8.
  not_utf8.email = "\xC3\x28";
  // Five rows to refuse, each for another reason: no city, an address of 300 bytes where 254 are
  // allowed, bad UTF-8, two fields where 14 are named, and OLD M9, who already stands on an
  // earlier line.
  csv += line(no_city) + line(too_long) + line(not_utf8) + "X,Y\r\n" + line(on_record[9]);

  reply preview = as("alice", load_entry("import_preview", "preview"), upload(csv));
  ASSERT_EQ(status_code(preview), "200") << preview.bytes;
  std::string page = preview.body();
  for (const char *count : {"<strong>5</strong> new members", "<strong>5</strong> members on record whose values differ",
                            "<strong>5</strong> members on record as they are",
                            "<strong>5</strong> rows that cannot be taken"}) {
    EXPECT_NE(page.find(count), std::string::npos) << count << "\n" << page;
  }
  EXPECT_NE(page.find("<td data-label=\"On record\">CITYR0</td><td data-label=\"In the file\">GOA</td>"),
            std::string::npos);
  for (const char *why : {">City is missing<", ">Address is longer than 254 bytes<",
                          ">E-mail address is not UTF-8<", ">2 fields where the first line names 14<",
                          ">OLD M9 is on an earlier line too<"}) {
    EXPECT_NE(page.find(why), std::string::npos) << why;
  }
  EXPECT_EQ(all_members(), before);  // nothing written yet

  auto fields = form_fields(page, "/import/load");
  ASSERT_EQ(fields.size(), 3u);
  fields[1].second = "update";  // update the members on record
  plugin_entry loader = load_entry("import_load", "load");
  // Only the first two fields are sent back, and the load works without the third.
  reply loaded = as("alice", loader, encode({fields[0], fields[1]}));
  ASSERT_EQ(status_code(loaded), "200") << loaded.bytes;
  // The five members on record as they are do not count as written, so 15 good rows give 10
  // records.
  EXPECT_NE(loaded.body().find("10 records were written as one change: 5 new, 5 updated"),
            std::string::npos) << loaded.body();
  auto now = all_members();
  EXPECT_EQ(now.size(), 15u);
  EXPECT_EQ(query("SELECT phoner, phoneo, mname, fname FROM batch1 WHERE code = 'N0';"),
            std::vector<std::string>{"+91 0|N.A|. .|NEW"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM batch1 WHERE city = 'GOA';"), std::vector<std::string>{"5"});
  // A single row comes back, so there is one set, and its ten entries match the ten records
  // written.
  EXPECT_EQ(query("SELECT kind, who, (SELECT COUNT(*) FROM history_entry) FROM history_set;"),
            std::vector<std::string>{"import|alice|10"});
  // A second Load of the same preview writes nothing.
  EXPECT_EQ(status_code(as("alice", loader, encode({fields[0], fields[1]}))), "409");
  EXPECT_EQ(all_members(), now);
  // One undo takes it all back.
  ASSERT_EQ(status_code(undo("alice", last_set())), "200");
  EXPECT_EQ(all_members(), before);
}

// The descriptors and mappings of process `pid` that lie in `folder`: the
// host's spooled uploads.
int held_in(pid_t pid, const std::string &folder) {
  const std::string proc = "/proc/" + std::to_string(pid);
  int held = 0;
  for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(folder + "/", 0) == 0) ++held;
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" " + folder + "/") != std::string::npos) ++held;
  }
  return held;
}

// Waits (10 s at most) until `held_in` is `count`; then true.
bool comes_to(pid_t pid, const std::string &folder, int count) {
  for (int i = 0; i < 1000; ++i) {
    if (held_in(pid, folder) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A folder of the test's own for the host's spooled uploads, its real path.
std::string spool_folder() {
  std::string folder = test_folder() + "/spool";
  std::filesystem::create_directories(folder);
  return std::filesystem::canonical(folder).string();
}

TEST_F(History, AnUploadHasItsOwnLimitAndEveryOtherBodyKeepsTheFormsLimit) {
  const std::string spool = spool_folder();
  host_process host = start_host({"--upload-limit", "1", "--temp-dir", spool});
  std::string header = "fname,mname,lname,address,city\r\n";
  std::string rows;
  for (int i = 0; rows.size() < 200 * 1024; ++i) {
    rows += "F" + std::to_string(i) + ",M,L,ADDRESS,CITY\r\n";
  }
  auto post = [&](const std::string &path, const std::string &body, const std::string &type) {
    return http_exchange(host.port, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n"
                                    "Content-Type: " + type + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  std::string got = post("/import/preview", upload(header + rows), multipart);
  EXPECT_NE(got.find(" 200 OK"), std::string::npos) << got.substr(0, 300);
  EXPECT_NE(got.find("new members"), std::string::npos);
  // Beyond the upload's limit (1 MiB), and a form beyond the form's 64 KiB.
  EXPECT_EQ(post("/import/preview", upload(header + rows + std::string(900 * 1024, '\n')), multipart)
                .substr(0, 12),
            "HTTP/1.1 413");
  EXPECT_EQ(post("/save/save", "fname=" + rows, "application/x-www-form-urlencoded").substr(0, 12),
            "HTTP/1.1 413");
  // Chunked, its length unsaid, and never ended: refused as the limit is
  // passed.
  int fd = connect_to(host.port);
  ASSERT_GE(fd, 0);
  std::string head = "POST /import/preview HTTP/1.1\r\nHost: localhost\r\nContent-Type: " +
                     multipart + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(64 * 1024, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string framed = size + chunk + "\r\n";
  for (int i = 0; i < 32 && send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) > 0; ++i) {
  }
  EXPECT_EQ(read_until_closed(fd, 20).substr(0, 12), "HTTP/1.1 413");
  close(fd);
  // Nothing of any upload is left in the host: no descriptor, no mapping.
  EXPECT_TRUE(comes_to(host.pid, spool, 0));
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
}

// An upload on its way is in a file of the temporary folder, not in the
// host's memory, and holds no worker; one that stops coming is cut at the
// body's deadline (10 s), and its file goes with it.
TEST_F(History, AnUploadIsSpooledToAFileThatGoesWithTheCallOrWithASlowUploader) {
  const std::string spool = spool_folder();
  host_process host = start_host({"--threads", "1", "--temp-dir", spool});
  std::string body = upload("fname,lname,address,city\r\nNEW,ONE,A ROAD,PUNE\r\n");
  std::string head = "POST /import/preview HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                     "multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  auto begin = [&](size_t part) {
    int fd = connect_to(host.port);
    std::string first = head + body.substr(0, part);
    send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
  };
  int slow = begin(body.size() / 2);
  int finishing = begin(body.size() / 2);
  ASSERT_TRUE(comes_to(host.pid, spool, 2));  // one file each, open
  // The one worker still answers others.
  std::string search = http_exchange(host.port, "GET /history/recent HTTP/1.1\r\nHost: localhost\r\n\r\n", 5);
  EXPECT_EQ(search.substr(8, 7), " 200 OK");
  std::string rest = body.substr(body.size() / 2);
  send(finishing, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string got = read_until_closed(finishing, 20);
  close(finishing);
  EXPECT_NE(got.find("<strong>1</strong> new member<"), std::string::npos) << got.substr(0, 400);
  EXPECT_TRUE(comes_to(host.pid, spool, 1));  // unmapped and closed after the call
  // The slow one is cut, unanswered.
  EXPECT_EQ(read_until_closed(slow, 20), "");
  close(slow);
  EXPECT_TRUE(comes_to(host.pid, spool, 0));
  EXPECT_TRUE(std::filesystem::is_empty(spool));
}

// A file of 30,000 rows through the host (its body spooled and mapped, its
// rows read and written a lot at a time): 20,000 new members, half of them
// without a code (given the next free ones, as the insert gives them),
// 5,000 on record that differ, 5,000 on record as they are and 3 rows
// refused; loaded as one change set, then undone by one undo. The store
// failing in the middle of the Load, and of the undo, writes nothing; an
// undo over a later change of one member is refused, naming it.
TEST_F(History, AFileOfThirtyThousandRowsIsPreviewedLoadedAndUndoneThroughTheHost) {
  // 10,000 on record, one of them with the highest "M" code.
  run_sql("DELETE FROM batch1");
  run_sql("INSERT INTO batch1 (code,byear,bmonth,btime,fname,mname,lname,address,city,pin,phoner,"
          "phoneo,email,project) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < 10000) SELECT CASE WHEN i = 7 THEN 'M0100' ELSE 'R' || i END, '2000', 'JAN', "
          "'MORNING', 'F' || i, 'M', 'ON' || i, i || ' ROAD', 'PUNE', '411001', '20' || i, 'N.A', "
          "'M' || i || '@X.ORG', 'BHEL' FROM n");
  run_sql("DELETE FROM history_entry");
  run_sql("DELETE FROM history_set");
  const std::string before = elsewhere(
      "SELECT COUNT(*), SUM(LENGTH(code || fname || mname || lname || address || city || phoner)) "
      "FROM batch1;");
  std::string csv = "code,byear,bmonth,btime,fname,mname,lname,address,city,pin,phoner,phoneo,"
                    "email,project\n";
  for (int i = 1; i <= 10000; ++i) {
    std::string n = std::to_string(i);
    std::string code = i == 7 ? "M0100" : "R" + n;
    csv += code + ",2000,JAN,MORNING,F" + n + ",M,ON" + n + "," + n + " ROAD," +
           (i % 2 ? "GOA" : "PUNE") + ",411001,20" + n + ",N.A,M" + n + "@X.ORG,BHEL\n";
  }
  for (int i = 1; i <= 20000; ++i) {
    std::string n = std::to_string(i);
    csv += (i % 2 ? "" : "N" + n) + ",,,,new" + n + ",,member" + n + "," + n + " lane,pune,,,,,\n";
  }
  csv += ",,,,NO,,CITY,1 ROAD,\n,,,,SHORT\nR1,2000,JAN,MORNING,F1,M,ON1,1 ROAD,GOA,411001,201,"
         "N.A,M1@X.ORG,BHEL\n";
  // A load writes nothing back until it ends: under the sanitizers, whose
  // every allocation costs a stack walk, that takes longer than the
  // default 60 s of a silent plug-in.
  host_process host = start_host({"--plugin-seconds", "600"});
  auto post = [&](const std::string &path, const std::string &body, const std::string &type) {
    return http_exchange(host.port, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n"
                                    "Content-Type: " + type + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body, 600);
  };
  const std::string form = "application/x-www-form-urlencoded";
  std::string preview = post("/import/preview", upload(csv), "multipart/form-data; boundary=XyZ");
  ASSERT_NE(preview.find(" 200 OK"), std::string::npos) << preview.substr(0, 400);
  for (const char *count : {"<strong>20000</strong> new members",
                            "<strong>5000</strong> members on record whose values differ",
                            "<strong>5000</strong> members on record as they are",
                            "<strong>3</strong> rows that cannot be taken",
                            "4950 more not listed", "19900 more not listed"}) {
    EXPECT_NE(preview.find(count), std::string::npos) << count;
  }
  size_t value = preview.find("name=\"file\" value=\"");
  ASSERT_NE(value, std::string::npos);
  value += std::string("name=\"file\" value=\"").size();
  std::string token = preview.substr(value, preview.find('"', value) - value);
  // The store failing in the middle of the Load (at a new member's row of
  // the 76th lot): the store-failure page, nothing of it written.
  run_sql(refuse_statement("INSERT", "batch1", "NEW.fname = 'NEW15001'"));
  std::string failed = post("/import/load", "file=" + token + "&onrecord=update", form);
  EXPECT_NE(failed.find(" 503 "), std::string::npos) << failed.substr(0, 300);
  EXPECT_EQ(failed.find("Loaded"), std::string::npos);
  run_sql(drop_refuse());
  EXPECT_EQ(elsewhere("SELECT COUNT(*), SUM(LENGTH(code || fname || mname || lname || address || "
                      "city || phoner)) FROM batch1;"),
            before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
  std::string loaded = post("/import/load", "file=" + token + "&onrecord=update", form);
  EXPECT_NE(loaded.find("25000 records were written as one change: 20000 new, 5000 updated"),
            std::string::npos) << loaded.substr(0, 2000);
  EXPECT_EQ(query("SELECT COUNT(*), SUM(CASE WHEN city = 'GOA' THEN 1 ELSE 0 END) FROM batch1;"),
            std::vector<std::string>{"30000|5000"});
  // The blank codes are the next free ones after M0100, one each.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT code), MIN(code), MAX(code) FROM batch1 WHERE fname LIKE "
                  "'NEW%' AND code LIKE 'M%';"),
            std::vector<std::string>{"10000|M0101|M9999"});
  EXPECT_EQ(query("SELECT code FROM batch1 WHERE fname = 'NEW19999';"),
            std::vector<std::string>{"M10100"});
  EXPECT_EQ(query("SELECT mname, phoneo, address FROM batch1 WHERE fname = 'NEW2';"),
            std::vector<std::string>{". .|N.A|2 LANE"});
  EXPECT_EQ(query("SELECT kind, (SELECT COUNT(*) FROM history_entry) FROM history_set;"),
            std::vector<std::string>{"import|25000"});
  // One undo, through the host, takes all of it back.
  std::string set = last_set();
  std::string asked = post("/history/undo", "set=" + set, form);
  EXPECT_NE(asked.find("; 25000 records.</p>"), std::string::npos) << asked.substr(0, 2000);
  // The store failing in the middle of the undo: nothing of it written.
  run_sql(refuse_statement("DELETE", "batch1", "OLD.fname = 'NEW15001'"));
  std::string refused = post("/history/undo", "set=" + set + "&confirm=yes", form);
  EXPECT_NE(refused.find(" 503 "), std::string::npos) << refused.substr(0, 300);
  run_sql(drop_refuse());
  EXPECT_EQ(query("SELECT COUNT(*), (SELECT COUNT(*) FROM history_set) FROM batch1;"),
            std::vector<std::string>{"30000|1"});
  // A new member changed since: the undo is refused and names it.
  run_sql("UPDATE batch1 SET city = 'GOA' WHERE fname = 'NEW15001'");
  refused = post("/history/undo", "set=" + set + "&confirm=yes", form);
  EXPECT_NE(refused.find(" 409 "), std::string::npos) << refused.substr(0, 300);
  EXPECT_NE(refused.find("Nothing was undone: a member was changed"), std::string::npos);
  EXPECT_NE(refused.find("<h2>NEW15001 MEMBER15001</h2>"), std::string::npos)
      << refused.substr(0, 3000);
  EXPECT_EQ(query("SELECT COUNT(*) FROM batch1;"), std::vector<std::string>{"30000"});
  run_sql("UPDATE batch1 SET city = 'PUNE' WHERE fname = 'NEW15001'");
  std::string undone = post("/history/undo", "set=" + set + "&confirm=yes", form);
  EXPECT_NE(undone.find("is undone"), std::string::npos) << undone.substr(0, 2000);
  EXPECT_EQ(elsewhere("SELECT COUNT(*), SUM(LENGTH(code || fname || mname || lname || address || "
                      "city || phoner)) FROM batch1;"),
            before);
}

TEST_F(History, AFileThatCannotBeReadLoadsNothing) {
  plugin_entry preview = load_entry("import_preview", "preview");
  EXPECT_EQ(status_code(as("x", preview, "no multipart here")), "400");
  reply unknown = as("x", preview, upload("fname,colour\r\nA,B\r\n"));
  EXPECT_EQ(status_code(unknown), "422");
  // The page names the column it does not know, with the quotation marks escaped.
  EXPECT_NE(unknown.body().find("unknown column &quot;colour&quot;"), std::string::npos) << unknown.body();
  EXPECT_EQ(status_code(as("x", preview, upload("code,fname\r\nA,B\r\n"))), "422");  // no last name
  // A well-formed request for a preview that does not exist gets the same 409 as one that has
  // already been loaded.
  EXPECT_EQ(status_code(as("x", load_entry("import_load", "load"), "file=0123456789abcdef99")), "409");
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
}

// The Load reads the kept file again: one changed since its preview, even
// to bytes of the same length, writes nothing.
TEST_F(History, AKeptFileChangedSinceItsPreviewLoadsNothing) {
  reply preview = as("alice", load_entry("import_preview", "preview"),
                     upload("fname,lname,address,city\r\nNEW,ONE,A ROAD,PUNE\r\n"));
  auto fields = form_fields(preview.body(), "/import/load");
  ASSERT_FALSE(fields.empty()) << preview.body();
  ASSERT_EQ(fields[0].first, "file");
  const std::string kept = "project/imports/" + fields[0].second + ".csv";
  std::string text;
  {
    std::ifstream in(kept, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(text.find("NEW,ONE"), std::string::npos) << kept;
  text.replace(text.find("NEW,ONE"), 7, "BAD,ONE");
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << text;
  reply loaded = as("alice", load_entry("import_load", "load"), encode({fields[0]}));
  EXPECT_EQ(status_code(loaded), "409") << loaded.body();
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi_}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_set;"), std::vector<std::string>{"0"});
}

// A blank code is the next free one after every code the Load has
// written before it: a new member's typed code, a member on record
// updated to a higher one.
TEST_F(History, ABlankCodeInAFileIsTheNextFreeOneAfterTheCodesWrittenBeforeIt) {
  // On record: M1 and M2; the file updates RAVI . . IYER to M0020.
  std::string csv = "code,fname,mname,lname,address,city\r\n"
                    "M0007,NEW,,SEVEN,A ROAD,PUNE\r\n"
                    ",NEW,,BLANK1,A ROAD,PUNE\r\n"
                    "M0020,RAVI,. .,IYER,A ROAD,PUNE\r\n"
                    ",NEW,,BLANK2,A ROAD,PUNE\r\n";
  reply preview = as("alice", load_entry("import_preview", "preview"), upload(csv));
  auto fields = form_fields(preview.body(), "/import/load");
  ASSERT_EQ(fields.size(), 3u) << preview.body();
  fields[1].second = "update";
  reply loaded = as("alice", load_entry("import_load", "load"), encode({fields[0], fields[1]}));
  ASSERT_EQ(status_code(loaded), "200") << loaded.body();
  EXPECT_EQ(query("SELECT lname, code FROM batch1 ORDER BY code;"),
            (std::vector<std::string>{"SEVEN|M0007", "BLANK1|M0008", "IYER|M0020", "BLANK2|M0021",
                                      "MENON|M1"}));
}

// Left as they are, the members on record that differ are not written:
// only the new ones are.
TEST_F(History, ALoadThatLeavesTheMembersOnRecordWritesOnlyTheNewOnes) {
  std::string csv = "fname,mname,lname,address,city\r\n"
                    "RAVI,. .,IYER,A ROAD,GOA\r\n"
                    "NEW,,ONE,A ROAD,PUNE\r\n";
  reply preview = as("alice", load_entry("import_preview", "preview"), upload(csv));
  EXPECT_NE(preview.body().find("<strong>1</strong> member on record whose values differ"),
            std::string::npos) << preview.body();
  auto fields = form_fields(preview.body(), "/import/load");
  ASSERT_EQ(fields.size(), 3u) << preview.body();
  ASSERT_EQ(fields[1], (std::pair<std::string, std::string>{"onrecord", "leave"}));
  reply loaded = as("alice", load_entry("import_load", "load"), encode({fields[0], fields[1]}));
  ASSERT_EQ(status_code(loaded), "200") << loaded.body();
  EXPECT_NE(loaded.body().find("1 record was written as one change: 1 new, 0 updated"),
            std::string::npos) << loaded.body();
  EXPECT_EQ(query("SELECT fname, city FROM batch1 ORDER BY fname;"),
            (std::vector<std::string>{"ASHA|" + asha_.city, "NEW|PUNE", "RAVI|" + ravi_.city}));
}

// A file of some columns only changes, for a member on record, the
// columns it has: the others (the code among them) keep what is stored.
TEST_F(History, AColumnTheFileDoesNotHaveKeepsWhatIsOnRecord) {
  auto quoted = [](const std::string &v) { return "\"" + v + "\""; };
  std::string csv = "fname,mname,lname,address,city,phoner\r\n"
                    "RAVI,. .,IYER," + quoted(ravi_.address) + "," + quoted(ravi_.city) + ",9999\r\n"
                    "ASHA,DEVI,MENON," + quoted(asha_.address) + "," + quoted(asha_.city) + "," +
                    quoted(asha_.phoner) + "\r\n";
  reply preview = as("alice", load_entry("import_preview", "preview"), upload(csv));
  for (const char *told : {"<strong>1</strong> member on record whose values differ",
                           "<strong>1</strong> member on record as it is"}) {
    EXPECT_NE(preview.body().find(told), std::string::npos) << told << "\n" << preview.body();
  }
  auto fields = form_fields(preview.body(), "/import/load");
  ASSERT_FALSE(fields.empty()) << preview.body();
  reply loaded = as("alice", load_entry("import_load", "load"), encode({fields[0]}) + "&onrecord=update");
  EXPECT_NE(loaded.body().find("0 new, 1 updated"), std::string::npos) << loaded.body();
  member_record ravi = ravi_;
  ravi.phoner = "9999";
  EXPECT_EQ(all_members(), (std::vector<member_record>{asha_, ravi}));
}

// A row whose names two records carry is not taken: the desk edits them
// as one, and the Load leaves both as they are.
TEST_F(History, AFileRowWhoseNamesTwoRecordsCarryIsNotTaken) {
  member_record twin = asha_;
  twin.code = "M9";
  twin.city = "GOA";
  set_members({asha_, ravi_, twin});
  auto before = all_members();
  std::string csv = "fname,mname,lname,address,city\r\nASHA,DEVI,MENON,A ROAD,PUNE\r\n"
                    "NEW,,ONE,A ROAD,PUNE\r\n";
  reply preview = as("alice", load_entry("import_preview", "preview"), upload(csv));
  std::string page = preview.body();
  for (const char *told : {"<strong>1</strong> new member<", "<strong>0</strong> members on record whose",
                           "<strong>1</strong> row that cannot be taken",
                           ">2 records are called ASHA DEVI MENON; the desk edits them as one<"}) {
    EXPECT_NE(page.find(told), std::string::npos) << told << "\n" << page;
  }
  auto fields = form_fields(page, "/import/load");
  ASSERT_FALSE(fields.empty()) << page;
  reply loaded = as("alice", load_entry("import_load", "load"), encode({fields[0]}) + "&onrecord=update");
  EXPECT_NE(loaded.body().find("1 new, 0 updated"), std::string::npos) << loaded.body();
  EXPECT_EQ(query("SELECT COUNT(*) FROM batch1;"), std::vector<std::string>{"4"});
  for (const member_record &m : before) {
    EXPECT_EQ(query("SELECT COUNT(*) FROM batch1 WHERE code = '" + m.code + "' AND city = '" +
                    m.city + "';"),
              std::vector<std::string>{"1"});
  }
}

// --- concurrency ---------------------------------------------------------

// Sixteen clients save and undo the same two members at once. Afterwards
// every confirmed save has exactly one entry, every entry's change is in
// the table's story (each record's entries chain from before to after and
// end at what the table holds), and every undo found the records as the
// set it took back had left them.
TEST_F(History, ConcurrentSavesAndUndosKeepExactlyOneEntryPerChange) {
  // Counts answers other than 200 and 409. A client may lose a race and be refused, but must not
  // see an error.
  std::atomic<int> other{0};
  std::mutex lock;
  std::vector<std::string> confirmed;  // the phone each confirmed save wrote
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 6; ++round) {
        // Client number plus round decides the member, so in any one round eight clients go for
        // each of the two, and every client switches between them.
        const member_record &m = (c + round) % 2 ? asha_ : ravi_;
        // Unique to client and round, such as C3R2, so a phone found in the history can be traced
        // to exactly one save.
        std::string phone = "C" + std::to_string(c) + "R" + std::to_string(round);
        // Set inside the thread, because the caller's name holds for the thread that makes the
        // call.
        store_set_caller("client" + std::to_string(c));
        // The form as it is now (names never change here).
        reply page = call_here(edit_, "fname=" + url_encode(m.fname) + "&mname=" +
                                          url_encode(m.mname) + "&lname=" + url_encode(m.lname));
        auto fields = form_fields(page.body(), "/save/save");
        set_field(&fields, "phoner", phone);
        reply r = call_here(save_, encode(fields));
        if (status_code(r) == "200") {
          // The list is shared by all the clients, so it is added to under the lock; it is read
          // only after they have been joined.
          std::lock_guard<std::mutex> hold(lock);
          confirmed.push_back(phone);
        } else if (status_code(r) != "409") {
          ++other;
        }
        // Undo the newest change set of the member, whoever made it.
        std::string set =
            first_value("SELECT MAX(set_id) FROM history_entry WHERE a_fname = ?", {m.fname});
        if (set.empty()) continue;
        // Goes straight to the confirmed request. Another client may have written since the set
        // was looked up, and then 409 is the right answer.
        reply u = call_here(undo_, "set=" + set + "&confirm=yes");
        if (status_code(u) != "200" && status_code(u) != "409") ++other;
      }
      store_set_caller("");
    });
  }
  for (auto &client : clients) client.join();
  EXPECT_EQ(other.load(), 0);

  // Exactly one entry for each confirmed save, none for any other.
  auto saved = query("SELECT e.a_phoner FROM history_entry e JOIN history_set s ON s.id = "
                     "e.set_id WHERE s.kind = 'save' ORDER BY e.a_phoner;");
  // The clients finished in no fixed order, so the list is sorted to match the query's ORDER BY.
  // Since no phone occurs twice, equal lists mean one entry for each confirmed save. Phones that
  // an undo put back are not in the query, which takes sets of kind "save" only.
  std::sort(confirmed.begin(), confirmed.end());
  EXPECT_EQ(saved, confirmed);
  EXPECT_FALSE(confirmed.empty());
  // Each member's entries chain, and end at the table.
  for (const member_record &m : {asha_, ravi_}) {
    // Joining text with NULL gives NULL in SQL, so an entry without a record before it is written
    // with a dash to keep its row in the list.
    auto chain = query("SELECT COALESCE(b_phoner, '-') || '>' || a_phoner FROM history_entry "
                       "WHERE a_fname = '" + m.fname + "' ORDER BY id;");
    // The chain starts at the phone from SetUp. A link PHONERM1>C0R1 must begin with the value
    // reached so far and then moves it on to C0R1; a lost or doubled entry would break the next
    // comparison.
    std::string at = m.phoner;
    for (const std::string &link : chain) {
      EXPECT_EQ(link.substr(0, link.find('>')), at) << m.fname;
      at = link.substr(link.find('>') + 1);
    }
    auto now = query("SELECT phoner FROM batch1 WHERE fname = '" + m.fname + "';");
    EXPECT_EQ(now, std::vector<std::string>{at}) << m.fname;
  }
  // Every undo took back the records as its set had left them.
  EXPECT_EQ(query("SELECT COUNT(*) FROM history_entry u JOIN history_set s ON s.id = u.set_id "
                  "JOIN history_entry d ON d.set_id = CAST(s.undoes AS BIGINT) AND "
                  "d.a_fname = u.b_fname WHERE s.kind = 'undo' AND d.a_phoner <> u.b_phoner;"),
            std::vector<std::string>{"0"});
  // At least one undo must have gone through, or the check above would pass with nothing to
  // compare.
  EXPECT_GT(std::stoi(query("SELECT COUNT(*) FROM history_set WHERE kind = 'undo';")[0]), 0);
}

}  // namespace
