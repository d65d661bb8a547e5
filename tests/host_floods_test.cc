// hostd under floods of idle connections and of replies nobody reads, and
// the hand-offs between a loop and a worker, with real clients on loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string get(const std::string &target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

const char kUpdate[] =
    "c=X&f=FNAME1&m=MNAME1&l=LNAME1&y=&mo=&t=&a=ADDRESS1&ci=CITY1&p=&r=&o=&e=&pr=";

// The files the host has open in `folder`.
std::vector<std::string> open_in(pid_t pid, const std::string &folder) {
  std::vector<std::string> found;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto &fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder + "/", 0) == 0) found.push_back(target);
  }
  return found;
}

class HostFloods : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_folder().empty()) use_test_data_source("Timeout = 2500\n");
  }
  void SetUp() override {
    one_ = sample_member("1");
    set_members({one_});
  }
  std::string one_page() {
    return relayed(pages::http(pages::opening + pages::field_block(1, one_) + pages::field_footer));
  }
  member_record one_;
};

TEST_F(HostFloods, IdleConnectionsBeyondTheCapMakeRoomForAVisitor) {
  // One loop, so that the host takes the connections in the order they came.
  host_process host = start_host({"--queue", "64", "--threads", "2", "--loops", "1"});
  // Three times the cap of connections that send nothing, then half a header
  // on as many more: the oldest idle ones are closed to make room, never the
  // new ones refused.
  std::vector<int> idle;
  for (int i = 0; i < 192; ++i) {
    int fd = connect_to(host.port);
    ASSERT_GE(fd, 0);
    if (i % 2) send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  usleep(300 * 1000);
  auto start = clock_type::now();
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=fname1"), 5),
            one_page());
  std::string page = http_exchange(host.port, get("/index.html"), 5);
  EXPECT_EQ(reply{page}.status_line(), "HTTP/1.1 200 OK");
  // Well before the idle ones' 10 s header time-out.
  EXPECT_LT(seconds_since(start), 5.0);
  // The ones closed were the oldest: the last to come are still held.
  usleep(200 * 1000);
  int closed_early = 0, closed_late = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    char byte;
    ssize_t n = recv(idle[i], &byte, 1, MSG_DONTWAIT);
    bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    (i < 64 ? closed_early : closed_late) += closed;
  }
  EXPECT_EQ(closed_early, 64);
  EXPECT_LT(closed_late, 128);
  for (int fd : idle) close(fd);
  EXPECT_NE(read_file(host.error_log).find("closing the idle ones that waited longest"),
            std::string::npos)
      << read_file(host.error_log);
}

TEST_F(HostFloods, NearlyFullTheHeaderTimeOutShrinksToAboutASecond) {
  host_process host = start_host({"--queue", "32"});
  std::vector<int> idle;
  for (int i = 0; i < 31; ++i) idle.push_back(connect_to(host.port));
  // Nearly full, the host closes whoever has waited over a second for a
  // header, though the usual time-out is 10 s and nobody else comes.
  usleep(2500 * 1000);
  int closed = 0;
  for (int fd : idle) {
    char byte;
    closed += recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    close(fd);
  }
  EXPECT_EQ(closed, 31);
  EXPECT_EQ(reply{http_exchange(host.port, get("/index.html"), 5)}.status_line(), "HTTP/1.1 200 OK");
  std::string log = read_file(host.error_log);
  EXPECT_NE(log.find("1 s to send a header"), std::string::npos) << log;
  EXPECT_NE(log.find("room again"), std::string::npos) << log;
}

TEST_F(HostFloods, WhenEveryHeldConnectionIsBusyA503NeverAReset) {
  host_process host = start_host({"--queue", "2", "--threads", "1"});
  lock_holder writer("BEGIN IMMEDIATE;");
  // Both places busy with a request: the worker waits on the store with one,
  // the other waits for the worker.
  std::thread first([&] { http_exchange(host.port, post_form("/update/update", kUpdate), 10); });
  usleep(200 * 1000);
  std::thread second([&] { http_exchange(host.port, post_form("/update/update", kUpdate), 10); });
  usleep(200 * 1000);
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(host.port);
    ASSERT_GE(fd, 0);
    // The whole request is in before the host answers: closing on unread
    // bytes would reset the connection and lose the 503.
    std::string ask = post_form("/lookup1/select1", "column=fname&value=" + std::string(2000, 'x'));
    send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    bool reset = false;
    std::string got = read_until_closed(fd, 5, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(reply{got}.status_line(), "HTTP/1.1 503 Service Unavailable");
    close(fd);
  }
  writer.release();
  first.join();
  second.join();
  EXPECT_NE(read_file(host.error_log).find("busy with requests: 503"), std::string::npos);
  // The places come free again.
  std::string again;
  for (int i = 0; i < 100 && reply{again}.status_line() != "HTTP/1.1 200 OK"; ++i) {
    usleep(50 * 1000);
    again = http_exchange(host.port, get("/"), 5);
  }
  EXPECT_EQ(reply{again}.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostFloods, AReplyNobodyReadsSpillsToAnUnlinkedFileAndArrivesWhole) {
  // 16,384 members of one year: a page of about 7 MB, more than the kernel
  // buffers between the host and a client that reads nothing.
  for (int i = 0; i < 14; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  std::string ask = "column=byear&value=byear1";
  std::string expected = relayed(call_entry(load_entry("lookup1", "select1"), ask).bytes);
  ASSERT_GT(expected.size(), 6u << 20);
  std::string spill = test_folder() + "/spill";
  std::filesystem::create_directories(spill);
  // A worker for each page: under a sanitizer one takes seconds to make.
  host_process host = start_host({"--threads", "3", "--reply-buffer", "64", "--reply-memory", "1",
                                  "--temp-dir", spill, "--reply-seconds", "120",
                                  "--wait-seconds", "120"});
  std::vector<int> slow;
  for (int c = 0; c < 3; ++c) {
    int fd = connect_to(host.port);
    std::string raw = post_form("/lookup1/select1", ask);
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // The pages are made and taken in by the host while nobody reads: beyond
  // the memory allowed they wait in files that have no name.
  std::vector<std::string> spilled;
  for (int i = 0; i < 900 && spilled.size() < 3; ++i) {
    usleep(100 * 1000);
    spilled = open_in(host.pid, spill);
  }
  ASSERT_EQ(spilled.size(), 3u) << [&] {
    std::string all;
    for (auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(host.pid) + "/fd")) {
      std::error_code ec;
      all += std::filesystem::read_symlink(fd.path(), ec).string() + "\n";
    }
    return all + read_file(host.error_log) + read_file(host.access_log);
  }();
  for (const std::string &file : spilled) {
    EXPECT_NE(file.find("(deleted)"), std::string::npos) << file;
  }
  EXPECT_TRUE(std::filesystem::is_empty(spill));
  // The workers are free: another search is answered at once.
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5),
            relayed(pages::http(pages::field_no_data)));
  // Read slowly at first, then at once: each reply arrives whole, byte for
  // byte the plug-in's.
  std::vector<std::string> got(slow.size());
  for (size_t c = 0; c < slow.size(); ++c) {
    char some[1000];
    for (int i = 0; i < 5; ++i) {
      ssize_t n = recv_some(slow[c], some, sizeof some);
      if (n > 0) got[c].append(some, static_cast<size_t>(n));
      usleep(20 * 1000);
    }
  }
  for (size_t c = 0; c < slow.size(); ++c) {
    got[c] += read_until_closed(slow[c], 20);
    close(slow[c]);
    EXPECT_EQ(got[c].size(), expected.size());
    EXPECT_TRUE(got[c] == expected);
  }
  // Gone with the clients.
  for (int i = 0; i < 50 && !open_in(host.pid, spill).empty(); ++i) usleep(100 * 1000);
  EXPECT_TRUE(open_in(host.pid, spill).empty());
  EXPECT_TRUE(std::filesystem::is_empty(spill));
  std::filesystem::remove_all(spill);
}

TEST_F(HostFloods, AReplyWithinItsMemoryIsHeldThereAndArrivesWhole) {
  // A page of about 3.5 MB, within the host's memory for it (4 MiB
  // allowed) whatever the kernel's buffers take of it, which depends on the
  // machine's load: no file.
  for (int i = 0; i < 13; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  std::string ask = "column=byear&value=byear1";
  std::string expected = relayed(call_entry(load_entry("lookup1", "select1"), ask).bytes);
  ASSERT_LT(expected.size(), 3900u * 1024);
  std::string spill = test_folder() + "/spill-unused";
  std::filesystem::create_directories(spill);
  std::filesystem::remove("project/htdocs/odbc1.html");
  host_process host = start_host({"--threads", "1", "--reply-buffer", "4096", "--temp-dir", spill});
  int fd = connect_to(host.port);
  std::string raw = post_form("/lookup1/select1", ask);
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  // The plug-in archives its page once it has written it all, which the host
  // has taken in by then.
  for (int i = 0; i < 600 && !std::filesystem::exists("project/htdocs/odbc1.html"); ++i) {
    usleep(100 * 1000);
  }
  ASSERT_TRUE(std::filesystem::exists("project/htdocs/odbc1.html"));
  usleep(200 * 1000);
  EXPECT_TRUE(open_in(host.pid, spill).empty());
  std::string got = read_until_closed(fd, 20);
  close(fd);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  std::filesystem::remove_all(spill);
}

TEST_F(HostFloods, AReplyThatCannotBeSpooledDropsItsClientOnly) {
  for (int i = 0; i < 14; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  std::string spill = test_folder() + "/spill-gone";
  std::filesystem::create_directories(spill);
  host_process host = start_host({"--threads", "1", "--reply-buffer", "64", "--reply-memory", "1",
                                  "--temp-dir", spill});
  // The folder goes after the start: no spill file can be made.
  std::filesystem::remove(spill);
  int fd = connect_to(host.port);
  std::string raw = post_form("/lookup1/select1", "column=byear&value=byear1");
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string log;
  for (int i = 0; i < 600 && log.find("cannot spool") == std::string::npos; ++i) {
    usleep(100 * 1000);
    log = read_file(host.error_log);
  }
  EXPECT_NE(log.find("cannot spool replies in " + spill), std::string::npos) << log;
  // Cut short, and the host goes on.
  std::string got = read_until_closed(fd, 10);
  close(fd);
  EXPECT_EQ(got.find(pages::field_footer), std::string::npos) << got.size();
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5),
            relayed(pages::http(pages::field_no_data)));
}

TEST_F(HostFloods, ACallGivenUpBeforeAWorkerTookItNeverRuns) {
  host_process host = start_host({"--threads", "1", "--wait-seconds", "1"});
  lock_holder writer("BEGIN IMMEDIATE;");
  std::thread stuck([&] { http_exchange(host.port, post_form("/update/update", kUpdate), 10); });
  usleep(300 * 1000);
  std::string insert =
      "code=G1&fname=given&mname=&lname=up&byear=2031&bmonth=mar&btime=am&address=road&"
      "city=town&pin=1&phoner=&phoneo=&email=&project=";
  std::string late = http_exchange(host.port, post_form("/insert/insert", insert), 8);
  EXPECT_EQ(reply{late}.status_line(), "HTTP/1.1 503 Service Unavailable");
  writer.release();
  stuck.join();
  // The worker is free again, and the insert it was handed too late stays
  // undone.
  EXPECT_EQ(reply{http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=x"), 5)}
                .status_line(),
            "HTTP/1.0 200 OK");
  usleep(300 * 1000);
  // Only the member the update rewrote.
  std::vector<member_record> members = all_members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(record_value(members[0], 4), "FNAME1");
}

TEST_F(HostFloods, ACallTakenInTimeIsAnsweredByItsPluginHoweverLongItRuns) {
  host_process host = start_host({"--threads", "1", "--wait-seconds", "1"});
  lock_holder writer("BEGIN IMMEDIATE;");
  // The worker takes the update at once and waits on the store past the
  // wait of one second; the answer is still the plug-in's.
  std::string got;
  std::thread update([&] { got = http_exchange(host.port, post_form("/update/update", kUpdate), 10); });
  usleep(1600 * 1000);
  writer.release();
  update.join();
  EXPECT_EQ(reply{got}.status_line(), "HTTP/1.0 200 OK") << got;
  EXPECT_NE(got.find("YOUR DATA IS UPDATED IN OUR DATABASE"), std::string::npos);
  EXPECT_EQ(read_file(host.error_log).find("no worker took"), std::string::npos);
}

// A connection to the host from the loopback address `from`.
int connect_from(int port, const char *from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(static_cast<uint16_t>(port));
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&host), sizeof host) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HostFloods, WaitingCallsTakeTurnsByClient) {
  // 1,024 members: each of the flood's searches takes some milliseconds, so
  // that the order in which calls ran shows in the access log.
  for (int i = 0; i < 10; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  // Every call through the workers' queue: a loop would run a search itself.
  host_process host = start_host({"--threads", "1", "--loop-calls", "off"});
  lock_holder writer("BEGIN IMMEDIATE;");
  // The only worker waits on the store with one client's update; ten more
  // of that client's searches queue, then another client's one.
  std::thread stuck([&] { http_exchange(host.port, post_form("/update/update", kUpdate), 10); });
  usleep(300 * 1000);
  std::vector<int> flood;
  // By first name: the update keeps the names (and empties the year).
  std::string search = post_form("/lookup1/select1", "column=fname&value=fname1");
  for (int i = 0; i < 10; ++i) {
    flood.push_back(connect_to(host.port));
    send(flood.back(), search.data(), search.size(), MSG_NOSIGNAL);
  }
  usleep(300 * 1000);
  int visitor = connect_from(host.port, "127.0.0.2");
  ASSERT_GE(visitor, 0);
  std::string other = post_form("/lookup1/select1", "column=city&value=nowhere");
  send(visitor, other.data(), other.size(), MSG_NOSIGNAL);
  usleep(300 * 1000);
  writer.release();
  EXPECT_EQ(read_until_closed(visitor, 20), relayed(pages::http(pages::field_no_data)));
  close(visitor);
  for (int fd : flood) {
    EXPECT_EQ(reply{read_until_closed(fd, 20)}.status_line(), "HTTP/1.0 200 OK");
    close(fd);
  }
  stuck.join();
  // The other client's search ran second, after one of the ten, where in
  // arrival order it would have run last. (A call's
  // line is written once its entry has returned, which may be just after
  // its client has read the reply.)
  std::vector<std::string> clients;
  for (int i = 0; i < 100 && clients.size() < 12; ++i) {
    if (i > 0) usleep(50 * 1000);
    std::string log = read_file(host.access_log);
    clients.clear();
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
      clients.push_back(log.substr(at, log.find(' ', at) - at));
    }
  }
  std::string log = read_file(host.access_log);
  ASSERT_EQ(clients.size(), 12u) << log;
  // Its quick page may be logged before the first search's large one.
  size_t second = std::find(clients.begin(), clients.end(), "127.0.0.2") - clients.begin();
  EXPECT_TRUE(second == 1 || second == 2) << log;
}

TEST_F(HostFloods, EverySessionEndsOnItsLoop) {
  host_process host = start_host({"--threads", "4", "--loops", "2"});
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5) ==
            relayed(pages::http(pages::field_no_data))) {
          ++whole;
        }
      }
    });
  }
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(whole.load(), 400);
  EXPECT_EQ(host.stop(), 0);
  EXPECT_EQ(read_file(host.error_log).find("off its loop"), std::string::npos)
      << read_file(host.error_log);
}

// --- replies of the stand-in plug-in: the spool's memory and a full disk ----

// The stand-in plug-in's reply of `bytes` bytes, as the host passes it on.
std::string standin_reply(size_t bytes) {
  std::string body(bytes, 'b');
  for (size_t i = 0; i < body.size(); i += 100) body[i] = static_cast<char>('0' + i / 100 % 10);
  return relayed("HTTP/1.0 200 OK\r\nContent-length:" + std::to_string(bytes) + "\r\n\r\n" + body);
}

// A client with a small receive buffer, so that the kernel holds little of
// what it does not read; it has sent `ask`.
int asking_client(int port, const std::string &ask) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  return fd;
}

// Waits until the stand-in plug-in has noted the end of each call in
// `notes` (its last byte handed to the host, or its send failed); false
// when one never ends.
bool all_ended(const std::vector<std::string> &notes, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    bool all = true;
    for (const std::string &note : notes) all = all && std::filesystem::exists(note);
    if (all) return true;
    usleep(50 * 1000);
  }
  return false;
}

// The host's resident memory, from /proc, in bytes.
size_t resident_bytes(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Mounts a tmpfs of `size` (mount's "size=" option) at `path`, in a mount
// namespace of this process's own (the hosts it starts inherit it; nothing
// outlives the test): as root directly, otherwise in a user namespace.
// Fails the test when it cannot.
void mount_tmpfs(const std::string &path, const std::string &size) {
  if (geteuid() == 0) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  } else {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    ASSERT_EQ(unshare(CLONE_NEWUSER | CLONE_NEWNS), 0) << std::strerror(errno);
    auto put = [](const std::string &file, const std::string &text) {
      int fd = open(file.c_str(), O_WRONLY);
      bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return done;
    };
    ASSERT_TRUE(put("/proc/self/setgroups", "deny"));
    ASSERT_TRUE(put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"));
    ASSERT_TRUE(put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"));
  }
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  std::filesystem::create_directories(path);
  ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
      << std::strerror(errno);
}

// As mount_tmpfs, 1 MiB, then full to the last block.
void mount_full_disk(const std::string &path) {
  mount_tmpfs(path, "1m");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  int fill = open((path + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fill, 0);
  std::string block(65536, 'f');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fill);
}

TEST_F(HostFloods, AfterAMixOfRepliesThreeHundredClientsThatNeverReadStayWithinTheMemoryBound) {
  // The spill files in memory of their own (a tmpfs the test mounts), so
  // that gigabytes of them put no other test on this machine behind the
  // disk's writeback.
  std::string spill = test_folder() + "/spill-load";
  mount_tmpfs(spill, "4g");
  ASSERT_FALSE(HasFatalFailure());
  constexpr size_t kTotal = 16u << 20;
  host_process host = start_host({"--plugins", STANDIN_DIR, "--threads", "8", "--loops", "2",
                                  "--reply-memory", "16", "--temp-dir", spill, "--queue", "2048",
                                  "--wait-seconds", "120", "--reply-seconds", "120"});
  ASSERT_GT(host.port, 0);
  for (int i = 0; i < 20; ++i) http_exchange(host.port, post_form("/lookup1/select1", "bytes=1000"), 5);
  size_t before = resident_bytes(host.pid);
  // Rounds of 300 clients that ask for a 5 MB page and read none of it: the
  // first two end in every way a reply can (read whole at once, read after
  // it spilled, left unread, left half read); the third is measured while
  // all of it waits in the host.
  size_t held = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> clients;
    std::vector<std::string> notes;
    for (int c = 0; c < 300; ++c) {
      notes.push_back(test_folder() + "/load-" + std::to_string(round) + "-" + std::to_string(c));
      clients.push_back(asking_client(
          host.port, post_form("/lookup1/select1", "bytes=5000000&note=" + notes.back())));
      ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(all_ended(notes, 240)) << read_file(host.error_log);
    usleep(500 * 1000);
    // The least of a second's samples: what the replies hold for as long as
    // their clients wait, without a moment's copies on their way to disk.
    for (int i = 0; round == 2 && i < 10; ++i) {
      size_t now = resident_bytes(host.pid);
      held = i == 0 ? now : std::min(held, now);
      usleep(100 * 1000);
    }
    std::string whole = standin_reply(5000000);
    int right = 0;
    for (int c = 0; c < 300; ++c) {
      if (round == 2 || c % 4 == 0) {
        right += read_until_closed(clients[c], 60) == whole;
      } else if (c % 4 == 1) {
        char some[100000];
        recv_some(clients[c], some, sizeof some);
      }
      close(clients[c]);
    }
    if (round == 2) {
      EXPECT_EQ(right, 300);
    }
    for (const std::string &note : notes) std::filesystem::remove(note);
  }
  // What all of it may hold: the replies' memory, and a little for each
  // connection besides (its session, its parser, its buffers' pages).
  size_t bound = before + kTotal + 300 * 24 * 1024;
  std::printf("hostd resident: %.1f MiB at start, %.1f MiB with 300 unread 5 MB pages "
              "(bound %.1f MiB)\n",
              before / 1048576.0, held / 1048576.0, bound / 1048576.0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory and quarantine are no figure of the host's.)
  EXPECT_LT(held, bound);
#endif
  EXPECT_EQ(read_file(host.error_log).find("fault"), std::string::npos) << read_file(host.error_log);
}

TEST_F(HostFloods, OnAFullDiskRepliesWithinMemoryArriveWholeAndOneBeyondIsCut) {
  std::string full = test_folder() + "/full";
  mount_full_disk(full);
  ASSERT_FALSE(HasFatalFailure());
  host_process host = start_host({"--plugins", STANDIN_DIR, "--threads", "10",
                                  "--reply-buffer", "8192", "--reply-memory", "128",
                                  "--temp-dir", full, "--wait-seconds", "60"});
  ASSERT_GT(host.port, 0);
  int round = 0;
  // Clients that read nothing until the stand-in plug-in has handed the host
  // all of its reply (or had its send fail); then everything.
  auto ask_all = [&](int count, size_t bytes) {
    std::vector<int> clients;
    std::vector<std::string> notes;
    ++round;
    for (int c = 0; c < count; ++c) {
      notes.push_back(test_folder() + "/full-" + std::to_string(round) + "-" + std::to_string(c));
      clients.push_back(asking_client(host.port, post_form("/lookup1/select1", "bytes=" +
                                                           std::to_string(bytes) + "&note=" + notes.back())));
    }
    EXPECT_TRUE(all_ended(notes, 120)) << read_file(host.error_log);
    usleep(500 * 1000);
    std::vector<std::string> got;
    for (int fd : clients) {
      got.push_back(read_until_closed(fd, 30));
      close(fd);
    }
    return got;
  };
  std::string fits = standin_reply(6000000);
  // Beyond what memory and the kernel hold: cut, short of its length.
  for (int again = 0; again < 2; ++again) {
    for (const std::string &got : ask_all(3, 24000000)) {
      EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
      EXPECT_NE(got.find("\r\nContent-length:24000000\r\n"), std::string::npos);
      EXPECT_LT(reply{got}.body().size(), 24000000u);
    }
    // Within memory: whole, every one, after the failures as before them.
    int whole = 0;
    for (const std::string &got : ask_all(10, 6000000)) whole += got == fits;
    EXPECT_EQ(whole, 10);
  }
  // Said once, and the host goes on.
  std::string log = read_file(host.error_log);
  std::string told = "cannot spool replies in " + full + " (No space left on device)";
  size_t first = log.find(told);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(told, first + 1), std::string::npos) << log;
  EXPECT_EQ(reply{http_exchange(host.port, get("/index.html"), 5)}.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(log.find("fault"), std::string::npos) << log;
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
