// The host's parts on their own: the reply spool's memory count, the head
// it puts on a plug-in's reply, and the names it answers to.

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/guard.h"
#include "host/replies.h"
#include "host/spool.h"

namespace {

// Checks three parts of the host without running one: the spool that holds a reply in memory or in
// a file, the head put on a plug-in's reply, and the test of a request's host name. The spool
// tests drive reply_spool objects that share one memory_budget and compare the budget's count with
// what the spools say they hold. The other two run tables of inputs through a single function and
// compare each result with the expected one.
constexpr size_t kEach = 256 * 1024;

// Steps on spools 0..9 of one budget: "keep N B" (B bytes; "+" or "-" after
// it: kept or not), "send N B" from memory, "spill N B" to the file, "end N"
// (all sent: memory given back), "drop N" (the client left: the spool goes
// with what it holds).
struct mix {
  // Shown in each failure message, so that a failing step can be traced to its mix.
  const char *name;
  // The budget shared by the mix's spools, in bytes; the limit of one spool is kEach in every mix.
  size_t total;
  std::vector<std::string> steps;
};

// A "-" comes from one of three limits. The spool's own: 200000 + 100000 is more than 262144. The
// shared total: in 512 KiB two spools of 262144 leave nothing for 4096 more. Or an earlier spill:
// after it even 10 bytes are refused. In "emptied and filled again" 8192 - 100 + 250000 leaves the
// 258092 bytes sent at the end.
const mix kMixes[] = {
    {"finished", 64u << 20, {"keep 0 1000 +", "keep 0 5000 +", "send 0 6000", "end 0", "drop 0"}},
    {"spilled after memory",
     64u << 20,
     {"keep 0 200000 +", "keep 0 100000 -", "spill 0 100000", "keep 0 10 -", "send 0 200000",
      "end 0", "drop 0"}},
    {"abandoned", 64u << 20, {"keep 0 100000 +", "keep 1 50000 +", "drop 0", "drop 1"}},
    {"larger than its budget",
     64u << 20,
     {"keep 0 300000 -", "spill 0 300000", "keep 1 10 +", "keep 2 262145 -", "spill 2 262145",
      "drop 1", "drop 0", "keep 2 1 -", "drop 2"}},
    {"beyond the host's budget",
     512u << 10,
     {"keep 0 262144 +", "keep 1 262144 +", "keep 2 4096 -", "spill 2 4096", "send 0 262144",
      "end 0", "drop 0", "keep 3 4096 +", "drop 1", "drop 2", "drop 3"}},
    {"emptied and filled again",
     64u << 20,
     {"keep 0 4096 +", "send 0 4096", "keep 0 8192 +", "send 0 100", "keep 0 250000 +",
      "keep 0 10000 -", "spill 0 10000", "send 0 258092", "end 0", "drop 0"}},
    {"a mix of everything, twice",
     1u << 20,
     {"keep 0 100 +", "keep 1 300000 -", "spill 1 300000", "keep 2 262144 +", "keep 3 262144 +",
      "keep 4 262144 +", "keep 5 262144 -", "spill 5 262144", "keep 6 1 +", "send 2 262144",
      "end 2",
      "drop 3", "keep 7 70000 +", "drop 1", "drop 2", "drop 4", "drop 5", "drop 6", "send 0 100",
      "end 0", "keep 0 5 +", "drop 0", "send 7 70000", "end 7", "drop 7"}},
};

TEST(ReplySpool, TheMemoryCountIsExactOverEveryMixOfReplies) {
  const char *tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hostd-parts-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so folder holds the real path from here on.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // As long as the largest step, since keep and write_spill read their bytes from its start; a
  // longer step needs a longer string.
  std::string data(300000, 'd');
  for (const mix &m : kMixes) {
    spool_limits limits{kEach, m.total, folder};
    memory_budget budget(m.total);
    // Declared after the budget, so that the spools go first, even when a failed ASSERT leaves the
    // test early.
    std::map<int, std::unique_ptr<reply_spool>> spools;
    for (const std::string &step : m.steps) {
      std::istringstream words(step);
      std::string verb, mark;
      int which = 0;
      size_t bytes = 0;
      // Steps without a byte count or a mark leave bytes at 0 and mark empty.
      words >> verb >> which >> bytes >> mark;
      auto &spool = spools[which];
      // A number gets its spool at its first step, and a fresh one if it is used again after a
      // drop.
      if (!spool) spool = std::make_unique<reply_spool>(limits, budget);
      if (verb == "keep") {
        EXPECT_EQ(spool->keep(data.data(), bytes), mark == "+") << m.name << ": " << step;
      } else if (verb == "send") {
        // A step that sends more than the spool has in memory is a mistake in the table, so the
        // test stops there.
        ASSERT_GE(spool->memory_size(), bytes) << m.name << ": " << step;
        spool->sent_from_memory(bytes);
      } else if (verb == "spill") {
        // The order matters: the spool turns to its file, the bytes are written at the file's
        // present end, and spilled() then reports the descriptor and the size.
        spool->to_file();
        spill_result done = write_spill(spool->file(), folder, spool->file_end(), data.data(), bytes);
        ASSERT_EQ(done.error, 0) << m.name << ": " << step;
        spool->spilled(done.fd, bytes);
        // No step sends from the file, so its size and its end must agree.
        EXPECT_EQ(spool->file_size(), static_cast<size_t>(spool->file_end()));
      } else if (verb == "end") {
        spool->release_memory();
        EXPECT_EQ(spool->held(), 0u) << m.name << ": " << step;
      } else if (verb == "drop") {
        // This also ends the reference `spool`; the code after it must go through the map.
        spools.erase(which);
      }
      // Added up afresh after each step, so a count that drifts shows at the step that caused it.
      size_t held = 0;
      for (auto &kept : spools) held += kept.second->held();
      EXPECT_EQ(budget.used(), held) << m.name << ": after " << step;
      EXPECT_LE(budget.used(), m.total) << m.name << ": after " << step;
    }
    spools.clear();
    EXPECT_EQ(budget.used(), 0u) << m.name;
  }
  // rmdir removes an empty folder only, so a spill file that still had a name would keep it there.
  rmdir(folder.c_str());
}

// One byte costs a whole page of 4096, and 1 + 4096 bytes cost two, 8192. The bytes of both calls
// lie one after the other, hence "xy".
TEST(ReplySpool, MemoryIsCountedByThePagesTouched) {
  memory_budget budget(64u << 20);
  spool_limits limits{kEach, 64u << 20, "/tmp"};
  reply_spool spool(limits, budget);
  EXPECT_TRUE(spool.keep("x", 1));
  EXPECT_EQ(budget.used(), 4096u);
  std::string more(4096, 'y');
  EXPECT_TRUE(spool.keep(more.data(), more.size()));
  EXPECT_EQ(budget.used(), 8192u);
  EXPECT_EQ(std::string(spool.memory(), 2), "xy");
  // Never more than the host's total, whatever is asked.
  memory_budget small(8192);
  // The total itself may be reached; one byte more is refused.
  EXPECT_TRUE(small.take(8192));
  EXPECT_FALSE(small.take(1));
  small.give(8192);
  EXPECT_EQ(small.used(), 0u);
  // The largest size_t there is: it must be refused and leave the count at 0.
  EXPECT_FALSE(small.take(static_cast<size_t>(-1)));
  EXPECT_EQ(small.used(), 0u);
}

TEST(PluginHead, TheSecurityHeadersComeAfterTheStatusLineOnce) {
  // The text and the order of these lines both count, since whole heads are compared.
  const std::string security =
      "X-Frame-Options: DENY\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: same-origin\r\n"
      "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'self'\r\n";
  // The second case writes a field name in lower case and with another value, and its line still
  // goes. Lines of other fields keep their order, and the status line keeps its version and code.
  struct {
    std::string head, passed;
  } const cases[] = {
      // The original plug-ins' head: the status line, the length, nothing else.
      {"HTTP/1.0 200 OK\r\nContent-length:12\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + security + "Content-length:12\r\n\r\n"},
      // A plug-in's own lines of those fields give way to the host's.
      {"HTTP/1.0 409 Conflict\r\nContent-Type: text/html\r\n"
       "content-security-policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n"
       "Content-length:3\r\n\r\n",
       "HTTP/1.0 409 Conflict\r\n" + security +
           "Content-Type: text/html\r\nContent-length:3\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + security + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(with_security_headers(c.head), c.passed);
}

// A name must match as a whole, whatever the case and with or without a final dot, so a longer
// name that merely begins with an own one fails. A direct request must also give the right port or
// none; behind the proxy or on a Unix socket another port will do.
TEST(HostNames, OnlyTheNamesOfThisHost) {
  own_names tcp{{"members.example.org"}, "127.0.0.1", 8080};
  own_names everywhere{{}, "0.0.0.0", 8080};
  own_names unix_socket{{"members.example.org"}, "unix:/run/hostd/hostd.sock", 0};
  struct {
    const own_names *own;
    const char *host;
    bool from_proxy, ours;
  } const cases[] = {
      {&tcp, "localhost:8080", false, true},
      {&tcp, "LocalHost:8080", false, true},
      {&tcp, "localhost.:8080", false, true},
      {&tcp, "localhost", false, true},
      {&tcp, "127.0.0.1:8080", false, true},
      {&tcp, "127.0.0.2:8080", false, true},
      {&tcp, "[::1]:8080", false, true},
      {&tcp, "members.example.org", false, true},
      {&tcp, "Members.Example.Org:443", true, true},
      {&tcp, "localhost:9999", false, false},
      {&tcp, "localhost:9999", true, true},
      {&tcp, "evil.example:8080", false, false},
      {&tcp, "evil.example", true, false},
      {&tcp, "localhost.evil.example:8080", false, false},
      {&tcp, "members.example.org.evil.example", false, false},
      {&tcp, "192.0.2.7:8080", false, false},
      {&tcp, "", false, false},
      {&tcp, "localhost:80x", false, false},
      {&everywhere, "192.0.2.7:8080", false, true},
      {&everywhere, "evil.example:8080", false, false},
      {&unix_socket, "localhost:8443", false, true},
      {&unix_socket, "members.example.org:8443", false, true},
      {&unix_socket, "evil.example", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(names_this_host(c.host, *c.own, c.from_proxy), c.ours)
        << c.host << " via " << c.own->listen << (c.from_proxy ? " from the proxy" : "");
  }
}

}  // namespace
