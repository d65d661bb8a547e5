// hostd against slow, idle and hostile clients and a stuck store, with real
// clients on loopback: no worker ever waits on a client, static pages never
// wait behind the store, and every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

class HostLimits : public testing::Test {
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

TEST_F(HostLimits, StaticPagesAreServedWhileEveryWorkerWaitsOnTheStore) {
  host_process host = start_host({"--threads", "1"});
  lock_holder writer("BEGIN IMMEDIATE;");
  // The only worker waits about 5 s for the write lock.
  std::thread stuck([&] { http_exchange(host.port, post_form("/update/update", kUpdate)); });
  usleep(300 * 1000);
  auto start = clock_type::now();
  std::string page = http_exchange(host.port, get("/index.html"), 5);
  double took = seconds_since(start);
  EXPECT_EQ(reply{page}.status_line(), "HTTP/1.1 200 OK");
  EXPECT_LT(took, 2.0);
  writer.release();
  stuck.join();
}

TEST_F(HostLimits, AClientThatNeverReadsItsLargePageHoldsNoWorker) {
  // 4,096 members of one year: a page of about 3 MB.
  for (int i = 0; i < 12; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  host_process host = start_host({"--threads", "1"});
  int idle = connect_to(host.port);
  int small = 4096;
  setsockopt(idle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string ask = post_form("/lookup1/select1", "column=byear&value=byear1");
  send(idle, ask.data(), ask.size(), MSG_NOSIGNAL);
  usleep(1000 * 1000);  // the page is made and handed to the host by now
  auto start = clock_type::now();
  std::string other = http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5);
  EXPECT_EQ(other, relayed(pages::http(pages::field_no_data)));
  EXPECT_LT(seconds_since(start), 2.0);
  close(idle);
}

TEST_F(HostLimits, AClientThatTakesLongerThanTheReplyDeadlineIsDropped) {
  // 16,384 members of one year: a page of about 7 MB, more than the kernel
  // buffers between the host and a client that does not read.
  for (int i = 0; i < 14; ++i) run_sql("INSERT INTO batch1 SELECT * FROM batch1");
  host_process host = start_host({"--threads", "1", "--reply-seconds", "1"});
  int slow = connect_to(host.port);
  std::string ask = post_form("/lookup1/select1", "column=byear&value=byear1");
  send(slow, ask.data(), ask.size(), MSG_NOSIGNAL);
  // The reply has begun (seen without taking it); then past the deadline,
  // having read nothing.
  timeval limit{30, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char chunk[65536];
  ASSERT_GT(recv_some(slow, chunk, 1, MSG_PEEK), 0);
  usleep(2500 * 1000);
  std::string got = read_until_closed(slow);
  close(slow);
  // What had left before the drop, and no more: the page is cut short.
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(got.find(pages::field_footer), std::string::npos) << got.size() << " bytes came";
  // The host goes on.
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5),
            relayed(pages::http(pages::field_no_data)));
}

TEST_F(HostLimits, AClientTricklingAfterABadRequestIsDroppedWithinTheDrainCap) {
  host_process host = start_host({"--threads", "1"});
  int fd = connect_to(host.port);
  std::string bad = "\x01\x02 garbage\r\n\r\n";
  send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
  auto start = clock_type::now();
  bool closed = false;
  // One byte every 0.2 s; the host stops listening after about 2 s.
  while (seconds_since(start) < 8 && !closed) {
    if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) closed = true;
    char sink[4096];
    ssize_t n;
    // The 400 and the end of the host's sending come first; the drop shows
    // as a send that fails.
    while ((n = recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
    }
    usleep(200 * 1000);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(seconds_since(start), 4.0);
  close(fd);
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=fname1"), 5),
            one_page());
}

TEST_F(HostLimits, ACallThatNoWorkerTakesInTimeIsA503) {
  // Every call through the workers: a loop would run the search itself.
  host_process host = start_host({"--threads", "1", "--wait-seconds", "1", "--loop-calls", "off"});
  lock_holder writer("BEGIN IMMEDIATE;");
  std::thread stuck([&] { http_exchange(host.port, post_form("/update/update", kUpdate)); });
  usleep(300 * 1000);
  auto start = clock_type::now();
  std::string late = http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=fname1"), 8);
  EXPECT_EQ(reply{late}.status_line(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_LT(seconds_since(start), 3.0);
  writer.release();
  stuck.join();
  // Once the worker is free the calls run as usual.
  std::string found = http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=city1"), 5);
  EXPECT_EQ(reply{found}.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(found.find("NAME  :FNAME1 MNAME1 LNAME1"), std::string::npos);
  EXPECT_NE(read_file(host.error_log).find("no worker took"), std::string::npos);
}

// The host's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(HostLimits, CallsFromEightClientsAtOnceThenTheWaitingWorkerSleeps) {
  // One loop and one worker, so that the worker waits awake between calls
  // even on two cores; calls from eight clients at once, more than it can
  // take awake, so that some queue and some find it asleep.
  host_process host = start_host({"--loops", "1", "--threads", "1", "--loop-calls", "off"});
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string page =
            http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5);
        if (reply{page}.status_line() == "HTTP/1.0 200 OK") ++whole;
      }
    });
  }
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(whole.load(), 200);
  usleep(200 * 1000);
  double before = cpu_seconds(host.pid);
  usleep(1000 * 1000);
  EXPECT_LT(cpu_seconds(host.pid) - before, 0.1);
  // Asleep, the worker still takes the next call.
  std::string found = http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=city1"), 5);
  EXPECT_EQ(reply{found}.status_line(), "HTTP/1.0 200 OK");
}

TEST_F(HostLimits, OutOfDescriptorsTheHostPausesLogsOnceAndGoesOn) {
  // 32 descriptors: --queue is lowered to 16. Two loops and two workers
  // whatever the cores, so that the host's own descriptors fit.
  host_process host =
      start_host({"--queue", "1024", "--loops", "2", "--threads", "2"}, 32);
  // How many the host holds of its own varies with the machine (stdin, the
  // data source's pool), so the limit is then cut to room for 8 clients:
  // well below the 16 held connections, the accepts run out first.
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(host.pid) + "/fd");
  auto own = std::distance(begin(fds), end(fds));
  rlimit cut{static_cast<rlim_t>(own + 8), 32};
  ASSERT_EQ(prlimit(host.pid, RLIMIT_NOFILE, &cut, nullptr), 0) << std::strerror(errno);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(host.port);
    if (fd >= 0) idle.push_back(fd);
  }
  usleep(500 * 1000);
  double before = cpu_seconds(host.pid);
  usleep(1000 * 1000);
  // Not spinning on a failing accept.
  EXPECT_LT(cpu_seconds(host.pid) - before, 0.3);
  for (int fd : idle) close(fd);
  std::string page;
  for (int i = 0; i < 100 && reply{page}.status_line() != "HTTP/1.1 200 OK"; ++i) {
    usleep(100 * 1000);
    page = http_exchange(host.port, get("/index.html"), 5);
  }
  EXPECT_EQ(reply{page}.status_line(), "HTTP/1.1 200 OK");
  std::string log = read_file(host.error_log);
  EXPECT_NE(log.find("--queue lowered from 1024 to"), std::string::npos) << log;
  size_t first = log.find("out of file descriptors");
  EXPECT_NE(first, std::string::npos) << log;
  // One line an episode, not one per failed accept: each episode ends with
  // "accepting again".
  auto count = [&](const std::string &what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  int episodes = count("out of file descriptors"), ends = count("accepting again");
  EXPECT_GE(ends, 1) << log;
  EXPECT_TRUE(episodes == ends || episodes == ends + 1) << log;
  EXPECT_LE(episodes, 10) << log;
}

TEST_F(HostLimits, HupChangesNothingAndTermAnswersEveryAcceptedConnection) {
  host_process host = start_host({"--threads", "4"});
  kill(host.pid, SIGHUP);
  usleep(200 * 1000);
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=fname1"), 5),
            one_page());
  EXPECT_NE(read_file(host.error_log).find("SIGHUP"), std::string::npos);

  // 24 connections accepted before the signal, their requests half sent;
  // the rest of each comes after it. Every one is answered, then the host
  // exits 0.
  std::vector<int> clients;
  std::vector<std::string> asks;
  for (int c = 0; c < 24; ++c) {
    int fd = connect_to(host.port);
    ASSERT_GE(fd, 0);
    asks.push_back(c % 2 ? get("/index.html")
                         : post_form("/lookup1/select1", "column=fname&value=fname1"));
    send(fd, asks.back().data(), asks.back().size() / 2, MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  usleep(300 * 1000);
  kill(host.pid, SIGTERM);
  usleep(300 * 1000);
  int answered = 0;
  for (size_t c = 0; c < clients.size(); ++c) {
    const std::string &ask = asks[c];
    send(clients[c], ask.data() + ask.size() / 2, ask.size() - ask.size() / 2, MSG_NOSIGNAL);
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    std::string got = read_until_closed(clients[c], 15);
    close(clients[c]);
    if (c % 2 == 0 ? got == one_page() : reply{got}.status_line() == "HTTP/1.1 200 OK") ++answered;
  }
  EXPECT_EQ(answered, 24);
  // However often the stop is repeated, draining or on its way out, the
  // host still ends cleanly.
  EXPECT_EQ(host.stop_repeating(), 0);
  // Stopped: nothing listens any more.
  EXPECT_LT(connect_to(host.port), 0);
}

// The first field of the access log's last line.
std::string last_logged_client(const host_process &host) {
  std::string log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    log = read_file(host.access_log);
    if (log.empty()) usleep(50 * 1000);
  }
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  return last.substr(0, last.find(' '));
}

TEST_F(HostLimits, TheVisitorIsLoggedFromXForwardedForOnlyBehindTheTrustedProxy) {
  const std::string ask = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n"
                          "X-Forwarded-For: 203.0.113.9, 198.51.100.7,192.0.2.5\r\n\r\n";
  {
    // The proxy appends the address it saw: the hop at the right end.
    host_process host = start_host({"--trust-proxy", "127.0.0.1"});
    http_exchange(host.port, ask, 5);
    EXPECT_EQ(last_logged_client(host), "192.0.2.5");
  }
  for (const std::vector<std::string> &flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--trust-proxy", "10.9.9.9"}}) {
    host_process host = start_host(flags);
    http_exchange(host.port, ask, 5);
    EXPECT_EQ(last_logged_client(host), "127.0.0.1");
  }
}

TEST_F(HostLimits, ListeningBeyondLoopbackWarnsThatTheWriteFormsAreOpen) {
  host_process open_host = start_host({"--listen", "0.0.0.0"});
  EXPECT_NE(read_file(open_host.error_log).find("warning: listening on 0.0.0.0"), std::string::npos);
  host_process local = start_host();
  EXPECT_EQ(read_file(local.error_log).find("warning"), std::string::npos);
}

TEST_F(HostLimits, HiddenNamesAreNeverServed) {
  host_process host = start_host();
  std::ofstream("project/htdocs/.odbc1.html.AbC123") << "PART OF A PAGE";
  std::filesystem::create_directories("project/htdocs/.hidden");
  std::ofstream("project/htdocs/.hidden/page.html") << "HIDDEN";
  for (const char *target : {"/.odbc1.html.AbC123", "/%2eodbc1.html.AbC123", "/.hidden/page.html"}) {
    std::string got = http_exchange(host.port, get(target), 5);
    EXPECT_EQ(reply{got}.status_line(), "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(got.find("PART OF"), std::string::npos);
    EXPECT_EQ(got.find("HIDDEN"), std::string::npos);
  }
}

TEST(HostCommandLine, HelpMissingFoldersAndMissingPlugins) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/hostd-cli-" +
                    std::to_string(getpid());
  std::filesystem::create_directories(dir + "/site/project/htdocs");
  std::filesystem::create_directories(dir + "/no-plugins");
  auto run = [&](const std::string &args) {
    std::string command = std::string(HOSTD) + " " + args + " > " + dir + "/out 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(read_file(dir + "/out").rfind("usage: hostd", 0), 0u);
  EXPECT_EQ(run("--port 0 --root /nonexistent-root --plugins " PLUGIN_DIR), 1);
  EXPECT_EQ(read_file(dir + "/out"), "hostd: /nonexistent-root: no such folder\n");
  EXPECT_EQ(run("--port 0 --root " + dir + "/site --plugins /nonexistent-plugins"), 1);
  EXPECT_EQ(read_file(dir + "/out"), "hostd: /nonexistent-plugins: no such folder\n");
  // A port that another program holds is refused, even though the host's
  // own sockets share their port among themselves.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), size), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  getsockname(holder, reinterpret_cast<sockaddr *>(&address), &size);
  std::string busy = std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(run("--port " + busy + " --root " + dir + "/site --plugins " PLUGIN_DIR), 1);
  EXPECT_NE(read_file(dir + "/out").find("cannot listen on 127.0.0.1:" + busy), std::string::npos)
      << read_file(dir + "/out");
  close(holder);
  // Without its plug-ins the host still starts, and names each one missing.
  std::string background = "(" + std::string(HOSTD) + " --port 0 --root " + dir +
                           "/site --plugins " + dir + "/no-plugins > " + dir +
                           "/out 2>&1 & pid=$!; sleep 1; kill $pid; wait $pid)";
  EXPECT_EQ(std::system(background.c_str()), 0);
  std::string log = read_file(dir + "/out");
  for (const char *plugin : {"lookup1.so", "lookup2.so", "update.so"}) {
    EXPECT_NE(log.find(dir + "/no-plugins/" + plugin + ": missing"), std::string::npos) << log;
  }
  std::filesystem::remove_all(dir);
}

// --- the stand-in plug-in's replies: streams, pauses, silences --------------

// What the stand-in plug-in noted when it ended (see standin_plugin.cc);
// empty when it has not ended within `seconds`.
std::string standin_note(const std::string &path, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    std::string note = read_file(path);
    if (note != "<missing>") return note;
    usleep(50 * 1000);
  }
  return "";
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(HostLimits, AStreamThatKeepsFlowingIsNeverCutByTheReplyDeadline) {
  host_process host = start_host({"--plugins", STANDIN_DIR, "--reply-seconds", "1",
                                  "--plugin-seconds", "1"});
  // 40 chunks, one every 100 ms: four times the deadline in all, never a
  // pause of it.
  std::string note = test_folder() + "/flowing.note";
  std::string got = http_exchange(
      host.port, get("/lookup1/select1?stream=100&size=1000&chunks=40&note=" + note), 30);
  std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  EXPECT_EQ(reply{got}.status_line(), "HTTP/1.1 200 OK");
  std::string body = reply{got}.body();
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += chunk;
  EXPECT_EQ(body, whole + "0\r\n\r\n") << got.size();
  EXPECT_NE(standin_note(note).find("whole"), std::string::npos);
}

TEST_F(HostLimits, AClientThatStopsReadingIsCutAfterTheDeadlineAndThePluginStopped) {
  std::string spill = test_folder() + "/spill-stopped";
  std::filesystem::create_directories(spill);
  host_process host = start_host({"--plugins", STANDIN_DIR, "--reply-seconds", "1",
                                  "--temp-dir", spill});
  int fd = connect_to(host.port);
  std::string note = test_folder() + "/stopped.note";
  // Endless, 64 KiB every 20 ms, until a send fails.
  std::string ask = get("/lookup1/select1?stream=20&size=65536&chunks=0&note=" + note);
  send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  char first[100];
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_GT(recv_some(fd, first, sizeof first, MSG_PEEK), 0);
  // Reads nothing; the host ends the reply and the plug-in's socket.
  std::string ended = standin_note(note);
  EXPECT_NE(ended.find("failed EPIPE"), std::string::npos) << ended;
  std::string got = read_until_closed(fd, 20);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // No last chunk: the client can tell the reply was cut.
  EXPECT_FALSE(ends_with(got, "\r\n0\r\n\r\n")) << got.size();
  std::string log;
  for (int i = 0; i < 100 && log.find(" cut") == std::string::npos; ++i) {
    usleep(50 * 1000);
    log = read_file(host.access_log);
  }
  EXPECT_NE(log.find(" entry=-1 cut"), std::string::npos) << log;
  std::filesystem::remove_all(spill);
}

TEST_F(HostLimits, APluginSilentLongerThanItsDeadlineGetsA504OrACutReply) {
  host_process host = start_host({"--plugins", STANDIN_DIR, "--wait-seconds", "1",
                                  "--plugin-seconds", "1"});
  // Nothing at all for 4 s: the host answers for it, and the plug-in's
  // late send fails.
  std::string note = test_folder() + "/silent.note";
  std::string got = http_exchange(host.port, get("/lookup1/select1?silent=4000&note=" + note), 20);
  EXPECT_EQ(reply{got}.status_line(), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_NE(standin_note(note).find("failed EPIPE"), std::string::npos);
  // One chunk, then 4 s of nothing: cut, without its last chunk.
  std::string paused = test_folder() + "/paused.note";
  got = http_exchange(host.port, get("/lookup1/select1?stream=4000&size=10&chunks=3&note=" + paused), 20);
  EXPECT_EQ(reply{got}.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply{got}.body(), "a\r\ncccccccccc\r\n");
  EXPECT_NE(standin_note(paused).find("failed EPIPE"), std::string::npos);
  EXPECT_NE(read_file(host.error_log).find("its plug-in wrote nothing for 1 s"), std::string::npos)
      << read_file(host.error_log);
}

TEST_F(HostLimits, AStopCutsAStreamStillFlowingWhereTheClientCanTell) {
  host_process host = start_host({"--plugins", STANDIN_DIR, "--reply-seconds", "1",
                                  "--wait-seconds", "1"});
  int fd = connect_to(host.port);
  std::string ask = get("/lookup1/select1?stream=50&size=100&chunks=0");
  send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  char first[100];
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_GT(recv_some(fd, first, sizeof first, MSG_PEEK), 0);
  // The client keeps reading; the stop's drain (the request's 10 s, the
  // worker's wait and the reply's) runs out before the stream does.
  kill(host.pid, SIGTERM);
  std::string got = read_until_closed(fd, 60);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(got.find("\r\n64\r\n"), std::string::npos);
  EXPECT_FALSE(ends_with(got, "\r\n0\r\n\r\n")) << got.size();
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace

// --- searches that a loop runs itself ---------------------------------------

// True once the stand-in has written `path` (within 20 s); its text in `*text`.
bool written(const std::string &path, std::string *text) {
  for (int i = 0; i < 400; ++i) {
    *text = read_file(path);
    if (*text != "<missing>") return true;
    usleep(50 * 1000);
  }
  return false;
}

TEST_F(HostLimits, ALoopRunCallThatHangsHoldsNoneOfItsLoopsOtherClients) {
  // One loop, so that every client is that loop's.
  host_process host = start_host({"--plugins", STANDIN_DIR, "--loops", "1", "--threads", "1"});
  std::string first = test_folder() + "/first", second = test_folder() + "/second";
  std::string first_reply, second_reply;
  std::thread hung([&] {
    first_reply = http_exchange(host.port, get("/lookup1/select1?bytes=7&hold=" + first), 30);
  });
  std::string thread;
  ASSERT_TRUE(written(first + ".begun", &thread));
  EXPECT_EQ(thread, "loop 0");  // run by the loop itself
  // While it hangs, the loop still serves files, and the next search goes
  // to a worker.
  EXPECT_EQ(reply{http_exchange(host.port, get("/index.html"), 10)}.status_line(), "HTTP/1.1 200 OK");
  std::thread next([&] {
    second_reply = http_exchange(host.port, get("/lookup1/select1?bytes=9&hold=" + second), 30);
  });
  ASSERT_TRUE(written(second + ".begun", &thread));
  EXPECT_EQ(thread, "worker");
  std::ofstream(second).close();
  next.join();
  EXPECT_EQ(reply{second_reply}.body(), "0bbbbbbbb");
  // The first is still held; once let go, its reply comes whole too.
  EXPECT_FALSE(std::filesystem::exists(first));
  std::ofstream(first).close();
  hung.join();
  EXPECT_EQ(reply{first_reply}.status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(reply{first_reply}.body(), "0bbbbbb");
  // The loop takes searches itself again.
  std::string third = test_folder() + "/third";
  std::ofstream(third).close();
  EXPECT_EQ(reply{http_exchange(host.port, get("/lookup1/select1?bytes=3&hold=" + third), 10)}.body(),
            "0bb");
  ASSERT_TRUE(written(third + ".begun", &thread));
  EXPECT_EQ(thread, "loop 0");
}

TEST_F(HostLimits, SearchesThatCameWithOneThatHangsOnTheLoopGoToTheWorkers) {
  // One loop; each round, a burst of searches, the third of which hangs,
  // so that the loop reads several before it runs the hung one. Those it
  // had set up to run itself find its thread inside that call when their
  // turn comes (on the stand-by): they go to the workers rather than wait.
  // How many do depends on how the burst falls into the loop's reads, so
  // there are many rounds.
  host_process host = start_host({"--plugins", STANDIN_DIR, "--loops", "1", "--threads", "4"});
  constexpr int kRounds = 10, kSearches = 12, kHung = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::string hold = test_folder() + "/burst-" + std::to_string(round);
    std::vector<std::string> asks(kSearches, get("/lookup1/select1?bytes=3"));
    asks[kHung] = get("/lookup1/select1?bytes=5&hold=" + hold);
    std::vector<int> fds;
    for (int c = 0; c < kSearches; ++c) {
      fds.push_back(connect_to(host.port));
      ASSERT_GE(fds.back(), 0);
    }
    for (int c = 0; c < kSearches; ++c) send(fds[c], asks[c].data(), asks[c].size(), MSG_NOSIGNAL);
    // While the one hangs, every other comes whole.
    for (int c = 0; c < kSearches; ++c) {
      if (c == kHung) continue;
      EXPECT_EQ(reply{read_until_closed(fds[c], 10)}.body(), "0bb") << "round " << round << ", search " << c;
      close(fds[c]);
    }
    std::ofstream(hold).close();
    EXPECT_EQ(reply{read_until_closed(fds[kHung], 20)}.body(), "0bbbb") << "round " << round;
    close(fds[kHung]);
  }
}

TEST_F(HostLimits, ConcurrentLoopRunCallsLargeSmallAndHangingAllComeWhole) {
  // Two loops and four workers; pages larger than the socket between a
  // plug-in and the host (the loop's own call then waits on the loop, which
  // its stand-by runs), small ones, and two calls that hang until the rest
  // have come. A call that comes while its loop's stand-by runs goes to a
  // worker: two are left beside the hanging calls, wherever those run.
  host_process host = start_host({"--plugins", STANDIN_DIR, "--loops", "2", "--threads", "4"});
  std::string hold = test_folder() + "/hold";
  std::vector<std::string> held(2);
  std::vector<std::thread> hung;
  for (int i = 0; i < 2; ++i) {
    hung.emplace_back([&, i] {
      held[i] = http_exchange(host.port, get("/lookup1/select1?bytes=5&hold=" + hold), 30);
    });
  }
  const size_t sizes[] = {10, 70000, 900000};
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 6; ++i) {
        size_t bytes = sizes[(c + i) % 3];
        std::string got = http_exchange(
            host.port, get("/lookup1/select1?bytes=" + std::to_string(bytes)), 20);
        if (reply{got}.status_line() == "HTTP/1.0 200 OK" && reply{got}.body().size() == bytes) {
          ++whole;
        }
      }
    });
  }
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(whole.load(), 48);
  std::ofstream(hold).close();
  for (std::thread &h : hung) h.join();
  for (const std::string &got : held) EXPECT_EQ(reply{got}.body(), "0bbbb");
}

TEST_F(HostLimits, AStopEndsAHostWhoseLoopIsStuckInsideACall) {
  host_process host = start_host({"--plugins", STANDIN_DIR, "--loops", "1", "--wait-seconds", "1",
                                  "--reply-seconds", "1", "--plugin-seconds", "1"});
  // Never let go: the client has its 504, the loop's thread stays inside.
  std::string never = test_folder() + "/never";
  EXPECT_EQ(reply{http_exchange(host.port, get("/lookup1/select1?hold=" + never), 20)}.status_line(),
            "HTTP/1.1 504 Gateway Timeout");
  std::string thread;
  ASSERT_TRUE(written(never + ".begun", &thread));
  EXPECT_EQ(thread, "loop 0");
  EXPECT_EQ(host.stop(), 0);
  EXPECT_NE(read_file(host.error_log).find("a loop is still inside a plug-in call"),
            std::string::npos)
      << read_file(host.error_log);
}

namespace {

// The stand-in's reply of `bytes` bytes, as it writes it.
std::string standin_reply(size_t bytes) {
  std::string body(bytes, 'b');
  for (size_t i = 0; i < body.size(); i += 100) body[i] = static_cast<char>('0' + i / 100 % 10);
  return "HTTP/1.0 200 OK\r\nContent-length:" + std::to_string(bytes) + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(HostLimits, RepliesArriveWholeByteForByteFromTheLoopsAndFromTheWorkers) {
  // A reply read at once when its call returns on the loop, or waited for
  // on the loop (a worker's, or one larger than the socket between plug-in
  // and host, whose call the stand-by covers); in one read or many.
  std::string chunks = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunks += "bb8\r\n" + std::string(3000, 'c') + "\r\n";
  chunks += "0\r\n\r\n";
  struct one {
    std::string form;
    std::string plugin_reply;
  };
  const std::vector<one> replies = {
      {"bytes=0", standin_reply(0)},
      {"bytes=1", standin_reply(1)},
      {"bytes=20000", standin_reply(20000)},
      {"bytes=900000", standin_reply(900000)},
      {"bytes=3000000", standin_reply(3000000)},
      {"stream=1&size=3000&chunks=40", chunks},
  };
  for (const char *calls : {"on", "off"}) {
    host_process host = start_host({"--plugins", STANDIN_DIR, "--loop-calls", calls});
    for (const one &r : replies) {
      std::string got = http_exchange(host.port, get("/lookup1/select1?" + r.form), 20);
      std::string want = relayed(r.plugin_reply);
      EXPECT_TRUE(got == want) << "--loop-calls " << calls << ", " << r.form << ": " << got.size()
                               << " bytes for " << want.size() << ", from "
                               << std::mismatch(got.begin(), got.end(), want.begin(), want.end())
                                          .first -
                                      got.begin();
    }
    std::string log = read_file(host.access_log);
    // The plug-in's bytes, as many as it wrote.
    std::string line = "\"GET /lookup1/select1 HTTP/1.1\" 200 " +
                       std::to_string(standin_reply(3000000).size()) + " entry=0\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

TEST_F(HostLimits, AClientThatSentMoreThanItsRequestStillGetsItsWholeReply) {
  // Bytes after the request, and a reply much larger than the client's
  // receive buffer: the host hands its last bytes to the kernel long before
  // the client has them. A close with the client's bytes unread would reset
  // the connection and drop what the kernel still held.
  host_process host = start_host({"--plugins", STANDIN_DIR});
  std::string page(6 << 20, 'p');
  for (size_t i = 0; i < page.size(); i += 4096) page[i] = static_cast<char>('A' + i / 4096 % 26);
  std::ofstream("project/htdocs/large.html", std::ios::binary) << page;
  struct one {
    std::string target;
    size_t body;
  };
  for (const one &c : {one{"/large.html", page.size()}, one{"/lookup1/select1?bytes=6000000", 6000000}}) {
    int fd = connect_to(host.port);
    ASSERT_GE(fd, 0);
    int window = 65536;  // fixed: no tuning that could take it all in
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    std::string ask = get(c.target) + std::string(20000, 'x');
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    // Most of it, then a pause in which the host writes the rest and ends.
    std::string got;
    char buffer[65536];
    while (got.size() < c.body / 2) {
      ssize_t n = recv_some(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    usleep(500 * 1000);
    bool reset = false;
    got += read_until_closed(fd, 10, &reset);
    close(fd);
    EXPECT_FALSE(reset) << c.target;
    reply r{got};
    EXPECT_EQ(r.status_line(), c.target == "/large.html" ? "HTTP/1.1 200 OK" : "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body().size(), c.body) << c.target;
    if (c.target == "/large.html") {
      EXPECT_TRUE(r.body() == page);
    } else {
      EXPECT_TRUE(got == relayed(standin_reply(c.body)));
    }
  }
  std::string log = read_file(host.access_log);
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /lookup1/select1 HTTP/1.1\" 200"), std::string::npos) << log;
}
