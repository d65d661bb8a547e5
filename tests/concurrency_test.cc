// 32 clients at once through the host, searching and updating the same
// members: every reply whole, none a store failure, and every member left
// holding one whole set of values that one update wrote.

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

constexpr int kMembers = 10;
constexpr int kClients = 32;
constexpr int kRequestsEach = 63;  // about 2,000 in all

// Member k with every value that an update rewrites tagged `tag`.
member_record tagged(int k, const std::string &tag) {
  member_record m;
  m.fname = "F" + std::to_string(k);
  m.mname = "M";
  m.lname = "L";
  m.code = m.byear = m.bmonth = m.btime = m.address = m.city = m.pin =
      m.phoner = m.phoneo = m.email = m.project = tag;
  return m;
}

std::string update_form(const member_record &m) {
  return "code=" + m.code + "&fname=" + m.fname + "&mname=" + m.mname +
         "&lname=" + m.lname + "&byear=" + m.byear + "&bmonth=" + m.bmonth +
         "&btime=" + m.btime + "&address=" + m.address + "&city=" + m.city +
         "&pin=" + m.pin + "&phoner=" + m.phoner + "&phoneo=" + m.phoneo +
         "&email=" + m.email + "&project=" + m.project;
}

// The tag of a value set that is one whole set, or empty.
std::string whole_tag(member_record m) {
  std::string tag = m.code;
  for (int n = 0; n < kMemberColumns; ++n) {
    std::string column = member_columns[n];
    if (column == "fname" || column == "mname" || column == "lname") continue;
    if (record_value(m, n) != tag) return "";
  }
  return tag;
}

// A whole reply: the status line, a length that matches, a page that ends.
bool whole(const std::string &reply, const std::string &ending) {
  size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0 || end == std::string::npos) return false;
  std::string body = reply.substr(end + 4);
  size_t at = reply.find("Content-length:");
  return at != std::string::npos && at + 15 < reply.size() &&
         std::isdigit(static_cast<unsigned char>(reply[at + 15])) &&
         std::stoul(reply.substr(at + 15)) == body.size() &&
         body.size() >= ending.size() &&
         body.compare(body.size() - ending.size(), ending.size(), ending) == 0;
}

TEST(Concurrency, SearchesAndUpdatesOfTheSameMembers) {
  use_test_data_source();
  std::vector<member_record> start;
  for (int k = 0; k < kMembers; ++k) start.push_back(tagged(k, "V0"));
  set_members(start);
  host_process host = start_host({"--threads", "8"});

  std::mutex lock;
  std::map<int, std::set<std::string>> written;  // tags sent, per member
  std::atomic<int> broken{0}, failures{0}, mixed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        int k = (c + i) % kMembers;
        std::string reply;
        if (i % 2 == 0) {
          std::string tag = "T" + std::to_string(c) + "X" + std::to_string(i);
          {
            std::lock_guard<std::mutex> hold(lock);
            written[k].insert(tag);
          }
          reply = http_exchange(host.port, post_form("/update/update", update_form(tagged(k, tag))));
          if (!whole(reply, "<p></body>")) ++broken;
        } else if (i % 4 == 1) {
          reply = http_exchange(host.port, post_form("/lookup1/select1",
                                                     "column=fname&value=f" + std::to_string(k)));
          if (!whole(reply, pages::field_footer)) ++broken;
          // The block shows one whole set, never parts of two.
          size_t at = reply.find("BATCH YEAR:</b>");
          if (at == std::string::npos) {
            ++broken;
            continue;
          }
          std::string year = reply.substr(at + 15, reply.find(' ', at + 15) - at - 15);
          if (reply.find("<b>PHONE(R):</b> " + year + " ") == std::string::npos) ++mixed;
        } else {
          reply = http_exchange(host.port, post_form("/lookup2/select2", "s=1&y=V0&m=&t="));
          if (!whole(reply, pages::batch_footer) && !whole(reply, pages::batch_no_data)) ++broken;
        }
        if (reply.find("CANNOT BE REACHED") != std::string::npos) ++failures;
      }
    });
  }
  for (auto &client : clients) client.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(failures.load(), 0) << read_file(host.error_log);
  EXPECT_EQ(mixed.load(), 0);
  std::vector<member_record> rows = all_members();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kMembers));
  for (const member_record &row : rows) {
    int k = std::stoi(row.fname.substr(1));
    std::string tag = whole_tag(row);
    EXPECT_NE(tag, "") << row.fname << " holds a mixed set";
    EXPECT_EQ(written[k].count(tag), 1u) << row.fname << " holds " << tag;
  }
}

long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Which thread runs a search: on SQLite, where a search is CPU from start
// to end, its loop by default; on PostgreSQL, whose round trips would hold
// the loop, a worker; --loop-calls decides on either.
TEST(Concurrency, ASearchRunsOnItsLoopOnSQLiteAndOnAWorkerOnPostgreSQLUnlessToldOtherwise) {
  use_test_data_source();
  struct {
    const char *loop_calls;  // null: not given
    const char *on_sqlite, *on_postgres;
  } cases[] = {{nullptr, "loop 0", "worker"}, {"on", "loop 0", "loop 0"}, {"off", "worker", "worker"}};
  int n = 0;
  for (const auto &c : cases) {
    std::vector<std::string> line = {"--plugins", STANDIN_DIR, "--loops", "1", "--threads", "1"};
    if (c.loop_calls != nullptr) line.insert(line.end(), {"--loop-calls", c.loop_calls});
    host_process host = start_host(line);
    // Let go at once; the stand-in names the thread that ran it.
    std::string hold = test_folder() + "/hold-" + std::to_string(n++);
    std::ofstream(hold).close();
    std::string got = http_exchange(host.port, post_form("/lookup1/select1", "bytes=3&hold=" + hold), 10);
    std::string label = c.loop_calls == nullptr ? "default" : c.loop_calls;
    EXPECT_EQ(reply{got}.body(), "0bb") << label;
    EXPECT_EQ(read_file(hold + ".begun"), on_postgres() ? c.on_postgres : c.on_sqlite) << label;
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST(Concurrency, ClientsLeavingMidReplyFreeTheirWorkersAtOnce) {
  use_test_data_source();
  // Ten workers, each taken by an endless stream (the stand-in plug-in); a
  // worker comes free only when the host ends its plug-in's socket.
  host_process host = start_host({"--plugins", STANDIN_DIR, "--threads", "10", "--wait-seconds", "5"});
  constexpr int kLeaving = 10, kQuick = 16;
  std::vector<int> leaving;
  std::vector<std::string> notes;
  for (int c = 0; c < kLeaving; ++c) {
    notes.push_back(test_folder() + "/leaving-" + std::to_string(c) + ".note");
    int fd = connect_to(host.port);
    ASSERT_GE(fd, 0);
    std::string ask = "GET /lookup1/select1?stream=20&size=1000&chunks=0&note=" + notes.back() +
                      " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    leaving.push_back(fd);
  }
  // Each stream is under way (its first chunk has come), then its client
  // leaves, half by a close, half by a reset.
  std::vector<long long> left(kLeaving);
  for (int c = 0; c < kLeaving; ++c) {
    timeval limit{20, 0};
    setsockopt(leaving[c], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char chunk[4096];
    ssize_t n;
    while (got.find("\r\n3e8\r\n") == std::string::npos &&
           (n = recv_some(leaving[c], chunk, sizeof chunk)) > 0) {
      got.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("\r\n3e8\r\n"), std::string::npos) << got;
  }
  for (int c = 0; c < kLeaving; ++c) {
    if (c % 2) {
      linger reset{1, 0};
      setsockopt(leaving[c], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    left[c] = monotonic_ms();
    close(leaving[c]);
  }
  // Sixteen others at once, on the freed workers only.
  std::atomic<int> answered{0};
  std::vector<std::thread> quick;
  for (int c = 0; c < kQuick; ++c) {
    quick.emplace_back([&] {
      std::string got = http_exchange(host.port, post_form("/lookup1/select1", "bytes=100"), 20);
      if (reply{got}.status_line() == "HTTP/1.0 200 OK" && reply{got}.body().size() == 100) ++answered;
    });
  }
  for (auto &client : quick) client.join();
  EXPECT_EQ(answered.load(), kQuick) << read_file(host.error_log);
  // Each plug-in's next send failed, within a second of its client leaving.
  long long slowest = 0;
  for (int c = 0; c < kLeaving; ++c) {
    std::string note;
    for (int i = 0; i < 200 && (note = read_file(notes[c])) == "<missing>"; ++i) usleep(50 * 1000);
    EXPECT_NE(note.find("failed EPIPE"), std::string::npos) << note;
    size_t at = note.find("at ");
    ASSERT_NE(at, std::string::npos) << note;
    long long after = std::atoll(note.c_str() + at + 3) - left[c];
    EXPECT_LT(after, 1000) << note;
    slowest = std::max(slowest, after);
  }
  std::printf("ten clients left mid-reply: each plug-in's send failed within %lld ms\n", slowest);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
