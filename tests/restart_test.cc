// A host on PostgreSQL of its own (straight, or behind PgBouncer in
// transaction pooling), under 16 clients of searches, updates and inserts,
// while the server is restarted, crashed or has its backends ended, and
// while PgBouncer is restarted: the host never crashes or hangs, every
// request gets its page or the store-failure page, the forms work again
// soon after the server is back, no confirmed insert is lost, and SIGTERM
// still stops it. Also: calls at once on a server that never answers are
// each bounded, and SIGTERM stops a host whose worker is stuck inside a
// driver call. Each test starts a cluster of its own: run one per process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

constexpr int kMembers = 8;
constexpr int kClients = 16;
constexpr int kRounds = 3;
// A correctness bound, not a speed target: a request that starts this long
// after the server is back gets its page (a search its rows).
constexpr double kBackWithin = 3.0;

std::string run_command(const std::string &command) {
  std::string out;
  // From "/": the test's folder (its working directory) may be gone at exit.
  FILE *pipe = popen(("cd / && " + command).c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  if (pclose(pipe) != 0) ADD_FAILURE() << "failed: " << command << "\n" << out;
  return out;
}

// As root the servers run as "nobody": PostgreSQL and PgBouncer refuse root.
std::string as_owner(const std::string &command) {
  return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
}

// A PostgreSQL cluster of the test's own (scripts/pg-cluster), since it is
// restarted under the load; "BATCH" is made on it by use_test_data_source.
struct own_cluster {
  std::map<std::string, std::string> values;
  std::string state;

  bool start() {
    const char *tmp = getenv("TMPDIR");
    state = std::string(tmp ? tmp : "/tmp") + "/batch-restart-" + std::to_string(getpid()) +
            ".state";
    run_command(std::string(SOURCE_DIR) + "/scripts/pg-cluster start " + state + " 2>&1");
    std::ifstream in(state);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values["PG_PORT"].empty()) return false;
    setenv("BATCH_PG_STATE", state.c_str(), 1);
    return true;
  }
  void stop() {
    if (!state.empty()) run_command(std::string(SOURCE_DIR) + "/scripts/pg-cluster stop " + state);
    state.clear();
  }
  std::string pg_ctl(const std::string &action) {
    const std::string dir = values["PG_DIR"];
    return as_owner(values["PG_BIN"] + "/pg_ctl -D " + dir + "/data -l " + dir +
                    "/server.log -w " + action);
  }
  void restart(const char *mode) { run_command(pg_ctl(std::string("-m ") + mode + " restart") + " 2>&1"); }
  void stop_server() { run_command(pg_ctl("-m fast stop") + " 2>&1"); }
  // With the settings scripts/pg-cluster starts it with.
  void start_server() {
    run_command(pg_ctl("-o \"-c listen_addresses=127.0.0.1 -c port=" + values["PG_PORT"] +
                       " -c unix_socket_directories=" + values["PG_DIR"] +
                       " -c max_connections=300 -c fsync=off\" start") + " 2>&1");
  }
  std::string psql(const std::string &database, const std::string &text) {
    return run_command(values["PG_BIN"] + "/psql -X -q -A -t -h 127.0.0.1 -p " + values["PG_PORT"] +
                       " -U " + values["PG_USER"] + " -d " + database + " -v ON_ERROR_STOP=1 -c \"" +
                       text + "\" 2>&1");
  }
};

own_cluster g_cluster;

// The value of `key` in the [BATCH] section of the test's odbc.ini.
std::string ini_value(const std::string &key) {
  std::istringstream ini(read_file(test_folder() + "/odbc.ini"));
  std::string line;
  while (std::getline(ini, line)) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return "";
}

// PgBouncer in transaction pooling in front of the cluster, as deploy/ has
// it, with its pidfile and log in a folder of its own.
struct bouncer {
  std::string dir;
  int port = 0;
  pid_t pid = -1;

  void configure(const std::string &database) {
    // Beside the test's folder, which only its owner may enter.
    dir = test_folder() + "-bouncer";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    static std::string made;
    made = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    port = free_port();
    const std::string user = g_cluster.values["PG_USER"];
    std::ofstream(dir + "/userlist.txt") << "\"" << user << "\" \"\"\n";
    std::ofstream(dir + "/pgbouncer.ini")
        << "[databases]\n"
        << database << " = host=127.0.0.1 port=" << g_cluster.values["PG_PORT"]
        << " dbname=" << database << " user=" << user << "\n"
        << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port
        << "\nunix_socket_dir =\nauth_type = trust\nauth_file = " << dir
        << "/userlist.txt\npool_mode = transaction\nmax_client_conn = 500\n"
           "default_pool_size = 20\nquery_timeout = 10\nquery_wait_timeout = 10\n"
           // Its default is 15 s between tries to reach a server that was
           // down: the site would stay down that long after the server is back.
           "server_login_retry = 1\n"
           "ignore_startup_parameters = extra_float_digits\n"
        << "logfile = " << dir << "/pgbouncer.log\npidfile = " << dir << "/pgbouncer.pid\n";
  }
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }
  bool start() {
    pid = fork();
    if (pid == 0) {
      if (geteuid() == 0) {
        passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
      }
      // It logs to its own file as well.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("pgbouncer", "pgbouncer", (dir + "/pgbouncer.ini").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = connect_to(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "pgbouncer did not come up: " << read_file(dir + "/pgbouncer.log");
    return false;
  }
  // An immediate shutdown, as a restart by the service manager does.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~bouncer() { stop(); }
};

// Member k; updates rewrite its tagged values, never the batch or names.
member_record member(int k, const std::string &tag) {
  member_record m;
  m.fname = "F" + std::to_string(k);
  m.mname = "M";
  m.lname = "L";
  m.byear = "2001";
  m.bmonth = "JAN";
  m.btime = "MORNING";
  m.code = m.address = m.city = m.pin = m.phoner = m.phoneo = m.email = m.project = tag;
  return m;
}

// A new member for an insert: its own first name, a batch of its own.
member_record newcomer(const std::string &name) {
  member_record m = member(0, "V0");
  m.fname = name;
  m.byear = "1999";
  return m;
}

std::string update_form(const member_record &m) {
  return "c=" + m.code + "&f=" + m.fname + "&m=" + m.mname + "&l=" + m.lname + "&y=" + m.byear +
         "&mo=" + m.bmonth + "&t=" + m.btime + "&a=" + m.address + "&ci=" + m.city + "&p=" +
         m.pin + "&r=" + m.phoner + "&o=" + m.phoneo + "&e=" + m.email + "&pr=" + m.project;
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What one reply was.
enum class outcome { rows, store_failure, dropped, wrong };

// A whole 200 page: the length matches and it ends as `ending` does.
bool whole(const std::string &reply, const std::string &ending) {
  size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0 || end == std::string::npos) return false;
  std::string body = reply.substr(end + 4);
  return reply.find("Content-length:" + std::to_string(body.size()) + "\r\n") != std::string::npos &&
         body.size() >= ending.size() &&
         body.compare(body.size() - ending.size(), ending.size(), ending) == 0;
}

struct sample {
  int kind;  // 0 field search, 1 batch search, 2 update, 3 insert
  clock_type::time_point start, end;
  outcome result;
  std::string reply;
};

// 16 clients of searches and updates until stopped; every reply judged.
struct load {
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<sample> samples;
  std::map<int, std::set<std::string>> written;  // tags sent, per member
  std::set<std::string> inserted, confirmed;      // names of new members
  std::vector<std::thread> clients;

  ~load() { stop(); }
  void start(int host_port, int how_many) {
    port = host_port;
    for (int c = 0; c < how_many; ++c) clients.emplace_back([this, c] { client(c); });
  }
  void stop() {
    stopping = true;
    for (auto &client : clients) client.join();
    clients.clear();
  }
  void client(int c) {
    for (int i = 0; !stopping; ++i) {
      int k = (c + i) % kMembers;
      sample s;
      s.kind = (c + i) % 4;
      std::string request;
      std::string tag;
      if (s.kind == 0) {
        request = post_form("/lookup1/select1", "column=fname&value=f" + std::to_string(k));
      } else if (s.kind == 1) {
        request = post_form("/lookup2/select2", "s=1&y=2001&m=&t=");
      } else if (s.kind == 2) {
        tag = "T" + std::to_string(c) + "X" + std::to_string(i);
        std::lock_guard<std::mutex> hold(lock);
        written[k].insert(tag);
        request = post_form("/update/update", update_form(member(k, tag)));
      } else {
        tag = "N" + std::to_string(c) + "X" + std::to_string(i);
        std::lock_guard<std::mutex> hold(lock);
        inserted.insert(tag);
        request = post_form("/insert/insert", update_form(newcomer(tag)));
      }
      s.start = clock_type::now();
      std::string reply = http_exchange(port, request, 20);
      s.end = clock_type::now();
      s.result = judge(s.kind, k, tag, reply);
      if (s.result == outcome::wrong || s.result == outcome::dropped) s.reply = reply;
      std::lock_guard<std::mutex> hold(lock);
      if (s.kind == 3 && s.result == outcome::rows) confirmed.insert(tag);
      samples.push_back(std::move(s));
    }
  }
  static outcome judge(int kind, int k, const std::string &tag, const std::string &reply) {
    if (reply.empty()) return outcome::dropped;
    const std::string &failure = kind == 0   ? pages::field_failure
                                 : kind == 1 ? pages::batch_failure
                                 : kind == 2 ? pages::update_failure
                                             : pages::insert_failure;
    if (reply == relayed(pages::http(failure, false))) return outcome::store_failure;
    std::string name = " NAME  :F" + std::to_string(k) + " M L";
    switch (kind) {
      case 0:
        return whole(reply, pages::field_footer) && count_of(reply, "<b>ADDRESS:</b>") == 1 &&
                       count_of(reply, name) == 1
                   ? outcome::rows
                   : outcome::wrong;
      case 1:
        return whole(reply, pages::batch_footer) &&
                       count_of(reply, "<b>ADDRESS:</b>") == static_cast<size_t>(kMembers)
                   ? outcome::rows
                   : outcome::wrong;
      case 2:
        return reply == relayed(pages::http(pages::update_confirmation(member(k, tag)))) ? outcome::rows
                                                                               : outcome::wrong;
      default:
        return reply == relayed(pages::http(pages::insert_confirmation(newcomer(tag)))) ? outcome::rows
                                                                       : outcome::wrong;
    }
  }
};

// The distinct lines of a log with their counts, the most frequent first.
std::string summary(const std::string &log) {
  std::map<std::string, int> seen;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) ++seen[line];
  std::vector<std::pair<int, std::string>> order;
  for (auto &[text, n] : seen) order.push_back({-n, text});
  std::sort(order.begin(), order.end());
  std::string out;
  for (size_t i = 0; i < order.size() && i < 20; ++i) {
    out += std::to_string(-order[i].first) + " x " + order[i].second + "\n";
  }
  return out;
}

// Sends SIGTERM and waits at most `seconds` for the host to end; a host
// still running then is killed. The host's exit status, -1 when it had to be
// killed. A sanitizer's report in its log fails the test.
int stop_within(host_process &host, double seconds, double *took = nullptr) {
  auto signalled = clock_type::now();
  kill(host.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  while (!ended && seconds_between(signalled, clock_type::now()) < seconds) {
    ended = waitpid(host.pid, &status, WNOHANG) == host.pid;
    if (!ended) usleep(20 * 1000);
  }
  if (took != nullptr) *took = seconds_between(signalled, clock_type::now());
  if (!ended) {
    kill(host.pid, SIGKILL);
    waitpid(host.pid, &status, 0);
  }
  host.pid = -1;
  std::string log = read_file(host.error_log);
  for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << "hostd: " << log;
  }
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// What a run under load ended with: the store-failure pages, those of the
// searches among them, and the inserts whose commit lost its connection
// (kept or not: the store cannot tell). An update is one statement in
// autocommit that marks itself: lost with its connection, it runs again,
// and its mark tells whether it was kept.
struct failures {
  int pages = 0, reads = 0, commits_cut = 0;
};

// The host under load of `how_many` clients while `disturb` runs three
// times; `disturb` returns once the server is back (accepting connections).
// `before`, when given, runs before the host starts; then requests may fail
// before the first disturbance too.
failures survive(const std::function<void()> &disturb, bool behind_bouncer, const char *what,
            const std::function<void()> &before = nullptr, int how_many = kClients) {
  if (testing::Test::HasFatalFailure()) {
    ADD_FAILURE() << "the set-up failed";
    return {};
  }
  std::vector<member_record> start;
  for (int k = 0; k < kMembers; ++k) start.push_back(member(k, "V0"));
  set_members(start);
  if (before) before();
  host_process host = start_host({"--threads", "8", "--loops", "2"});
  if (host.port <= 0) {
    ADD_FAILURE() << "no host";
    return {};
  }
  load clients;
  clients.start(host.port, how_many);
  std::vector<std::pair<clock_type::time_point, clock_type::time_point>> disturbances;
  usleep(1500 * 1000);
  for (int round = 0; round < kRounds; ++round) {
    auto began = clock_type::now();
    disturb();
    auto back = clock_type::now();
    disturbances.push_back({began, back});
    usleep(static_cast<useconds_t>((kBackWithin + 1.5) * 1e6));
    if (!alive(host.pid)) {
      ADD_FAILURE() << what << " round " << round << ": the host ended\n"
                    << read_file(host.error_log);
      return {};
    }
  }
  clients.stop();
  // The host idle: none of its connections is left inside a transaction.
  usleep(200 * 1000);
  std::string open_transactions = g_cluster.psql(
      "postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                      ini_value("Database") + "' AND state LIKE 'idle in transaction%'");
  EXPECT_EQ(open_transactions, "0\n") << what;

  std::map<outcome, int> counts;
  int failed_by_kind[4] = {0, 0, 0, 0};
  int late_failures = 0;
  // The end of the last failed request of each round, in seconds after the
  // server was back (negative: before it was back).
  std::vector<double> recovery(disturbances.size(), -1e9);
  std::string first_wrong, first_dropped;
  for (const sample &s : clients.samples) {
    ++counts[s.result];
    if (s.result == outcome::store_failure) ++failed_by_kind[s.kind];
    if (s.result == outcome::wrong && first_wrong.empty()) first_wrong = s.reply;
    if (s.result == outcome::dropped && first_dropped.empty()) first_dropped = "kind " + std::to_string(s.kind);
    if (s.result == outcome::rows) continue;
    // A request that did not get its page: how long after the server was
    // back did it start? (An insert's statement runs before its commit, so
    // it too connects again.)
    // Before the first disturbance nothing may fail.
    if (s.end < disturbances.front().first && !before) ++late_failures;
    for (size_t d = 0; d < disturbances.size(); ++d) {
      auto [began, back] = disturbances[d];
      auto next = d + 1 < disturbances.size() ? disturbances[d + 1].first : clock_type::time_point::max();
      // A request belongs to the disturbance in whose time it ended.
      if (s.end < began || s.end >= next) continue;
      double after = seconds_between(back, s.start);
      recovery[d] = std::max(recovery[d], seconds_between(back, s.end));
      if (after >= kBackWithin) ++late_failures;
    }
  }
  std::ostringstream figures;
  figures << what << ": " << clients.samples.size() << " requests, " << counts[outcome::rows]
          << " answered, " << counts[outcome::store_failure] << " store failures (field search "
          << failed_by_kind[0] << ", batch search " << failed_by_kind[1] << ", update "
          << failed_by_kind[2] << ", insert " << failed_by_kind[3] << "), "
          << counts[outcome::dropped] << " dropped, " << counts[outcome::wrong]
          << " wrong; the last failed request of each round ended (s after the server was back):";
  for (double r : recovery) {
    figures << " ";
    if (r == -1e9) {
      figures << "none";
    } else {
      figures << r;
    }
  }
  std::printf("%s\n", figures.str().c_str());
  testing::Test::RecordProperty("figures", figures.str());

  std::string log = read_file(host.error_log);
  if (counts[outcome::store_failure] > 0) std::printf("the host's log:\n%s", summary(log).c_str());
  EXPECT_EQ(counts[outcome::dropped], 0) << figures.str() << "\n" << first_dropped << "\n"
                                          << summary(log);
  EXPECT_EQ(counts[outcome::wrong], 0) << figures.str() << "\n" << first_wrong;
  EXPECT_EQ(late_failures, 0) << figures.str() << "\n" << summary(log);
  EXPECT_GT(counts[outcome::rows], 0) << figures.str();
  if (behind_bouncer) {
    EXPECT_EQ(log.find("does not exist"), std::string::npos) << summary(log);
  }
  // Every member holds one whole set of values that an update sent; every
  // confirmed insert is stored, once, and nothing that was not sent.
  std::vector<member_record> rows;
  std::map<std::string, int> newcomers;
  for (const member_record &row : all_members()) {
    if (row.fname[0] == 'N') {
      ++newcomers[row.fname];
      EXPECT_EQ(row, newcomer(row.fname));
      EXPECT_EQ(clients.inserted.count(row.fname), 1u) << row.fname;
    } else {
      rows.push_back(row);
    }
  }
  for (const std::string &name : clients.confirmed) {
    EXPECT_EQ(newcomers[name], 1) << name << " was confirmed";
  }
  for (const auto &[name, stored] : newcomers) EXPECT_EQ(stored, 1) << name;
  EXPECT_EQ(rows.size(), static_cast<size_t>(kMembers));
  for (const member_record &row : rows) {
    int k = std::stoi(row.fname.substr(1));
    member_record sent = member(k, row.code);
    EXPECT_EQ(row, sent) << "a mixed set";
    EXPECT_TRUE(row.code == "V0" || clients.written[k].count(row.code) == 1) << row.code;
  }
  // Once more after the load: a search finds its row, and SIGTERM stops
  // the host cleanly.
  std::string again = http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=f1"), 20);
  EXPECT_EQ(load::judge(0, 1, "", again), outcome::rows) << again;
  EXPECT_EQ(stop_within(host, 30), 0) << "-1: still running 30 s after SIGTERM\n"
                                       << summary(read_file(host.error_log));
  failures seen;
  seen.pages = counts[outcome::store_failure];
  seen.reads = failed_by_kind[0] + failed_by_kind[1];
  seen.commits_cut =
      static_cast<int>(count_of(log, "insert: store failure: commit of insert batch1: "));
  return seen;
}

// Behind PgBouncer psqlODBC must not keep named statements on the server:
// a transaction pooler hands the next execution to another server
// connection, which does not have them. The driver then sends each
// execution as one query with its values in it; statement_timeout is
// session state, which the pooler does not keep either.
const char kBehindBouncer[] = "UseServerSidePrepare = 0\nIgnoreTimeout = 1\n";

class ConcurrentRestarts : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_cluster.start()) << "no cluster of the test's own";
    std::atexit([] { g_cluster.stop(); });
  }
  // "BATCH" straight on the cluster.
  void straight() { ASSERT_FALSE(use_test_data_source().empty()); }
  // "BATCH" through PgBouncer; the test process itself keeps going
  // straight to the cluster.
  void through_bouncer() {
    ASSERT_FALSE(use_test_data_source().empty());
    ASSERT_TRUE(on_postgres());
    pool.configure(ini_value("Database"));
    ASSERT_TRUE(pool.start());
    std::string ini = read_file(test_folder() + "/odbc.ini");
    std::string port = "Port = " + g_cluster.values["PG_PORT"] + "\n";
    size_t at = ini.find(port);
    ASSERT_NE(at, std::string::npos) << ini;
    ini.replace(at, port.size(), "Port = " + std::to_string(pool.port) + "\n");
    std::ofstream(test_folder() + "/odbc.ini") << ini << kBehindBouncer;
  }
  void end_backends() {
    g_cluster.psql("postgres", "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                               "WHERE datname = '" + ini_value("Database") + "'");
  }
  bouncer pool;
};

TEST_F(ConcurrentRestarts, FastRestartOfTheServer) {
  straight();
  survive([] { g_cluster.restart("fast"); }, false, "restart -m fast");
}

// A call that finds the server away connects again within its own wait,
// and runs again what cannot be done twice: a fast restart under 48
// clients (8 workers) costs no search and no update its page. An insert
// whose commit the restart cut is the store-failure page (the store cannot
// tell whether it was kept), and nothing else is.
TEST_F(ConcurrentRestarts, FastRestartUnderFortyEightClientsCostsNoSearchItsPage) {
  straight();
  failures seen = survive([] { g_cluster.restart("fast"); }, false,
                          "48 clients, restart -m fast", nullptr, 48);
  EXPECT_EQ(seen.reads, 0);
  EXPECT_EQ(seen.pages, seen.commits_cut);
}

TEST_F(ConcurrentRestarts, ImmediateRestartOfTheServer) {
  straight();
  survive([] { g_cluster.restart("immediate"); }, false, "restart -m immediate");
}

TEST_F(ConcurrentRestarts, EveryBackendTerminated) {
  straight();
  survive([this] { end_backends(); }, false, "pg_terminate_backend");
}

// Backends ended again and again, every 50 ms for 2 s: connections lost
// in every step of a call (connect, prepare, execute, fetch, commit).
TEST_F(ConcurrentRestarts, BackendsEndedAgainAndAgain) {
  straight();
  survive([this] {
    auto until = clock_type::now() + std::chrono::seconds(2);
    while (clock_type::now() < until) {
      end_backends();
      usleep(50 * 1000);
    }
  }, false, "pg_terminate_backend every 50 ms");
}

// The server down when the host starts (its start-up probe cannot
// connect), then started; then restarted twice.
TEST_F(ConcurrentRestarts, ServerDownWhenTheHostStarts) {
  straight();
  int round = 0;
  survive([&round] {
    if (round++ == 0) {
      g_cluster.start_server();
    } else {
      g_cluster.restart("fast");
    }
  }, false, "server started after the host", [] { g_cluster.stop_server(); });
}

TEST_F(ConcurrentRestarts, FastRestartOfTheServerBehindPgBouncer) {
  through_bouncer();
  survive([] { g_cluster.restart("fast"); }, true, "bouncer, restart -m fast");
}

TEST_F(ConcurrentRestarts, ImmediateRestartOfTheServerBehindPgBouncer) {
  through_bouncer();
  survive([] { g_cluster.restart("immediate"); }, true, "bouncer, restart -m immediate");
}

TEST_F(ConcurrentRestarts, EveryBackendTerminatedBehindPgBouncer) {
  through_bouncer();
  survive([this] { end_backends(); }, true, "bouncer, pg_terminate_backend");
}

TEST_F(ConcurrentRestarts, PgBouncerRestarted) {
  through_bouncer();
  survive([this] {
    pool.stop();
    ASSERT_TRUE(pool.start());
  }, true, "bouncer restarted");
}

// Without a disturbance, through PgBouncer with the driver's statements
// kept: no statement lost between server connections, no wrong page.
TEST_F(ConcurrentRestarts, CallsThroughPgBouncer) {
  through_bouncer();
  survive([] {}, true, "bouncer, nothing restarted");
}

// What the table and the history hold of the import's members: those on
// record, the entries of import sets, of undo sets, and those sets.
std::string imported_state() {
  return g_cluster.psql(
      ini_value("Database"),
      "SELECT (SELECT COUNT(*) FROM batch1 WHERE fname LIKE 'IMP%') || '|' || (SELECT COUNT(*) "
      "FROM history_entry e JOIN history_set s ON s.id = e.set_id WHERE s.kind = 'import') || "
      "'|' || (SELECT COUNT(*) FROM history_entry e JOIN history_set s ON s.id = e.set_id WHERE "
      "s.kind = 'undo') || '|' || (SELECT COUNT(*) FROM history_set WHERE kind IN ('import', "
      "'undo'))");
}

// Runs `request` on the host in a thread; once a statement matching `like`
// is under way in a transaction, `disturb` runs. The reply.
std::string disturbed(int port, const std::string &request, const std::string &like,
                      const std::function<void()> &disturb) {
  std::string reply;
  std::thread call([&] { reply = http_exchange(port, request, 600); });
  bool seen = false;
  for (int i = 0; i < 1500 && !seen; ++i) {
    seen = g_cluster.psql("postgres", "SELECT COUNT(*) FROM pg_stat_activity WHERE state IN "
                                      "('active', 'idle in transaction') AND query LIKE '" +
                                          like + "'") != "0\n";
    if (!seen) usleep(10 * 1000);
  }
  EXPECT_TRUE(seen) << "the statement never came: " << like;
  disturb();
  call.join();
  return reply;
}

// While 16 clients search, update and insert, a Load of 10,000 members and
// its undo meet the server stopped past the call's wait, restarted, and
// their backend terminated, each in the middle of their transaction: each
// is whole or not at all, its page says which (the store-failure page,
// never "Loaded" for what was not kept), and the history agrees with the
// table.
TEST_F(ConcurrentRestarts, AnImportAndItsUndoUnderLoadAreWholeOrNothing) {
  ASSERT_FALSE(use_test_data_source("Timeout = 2500\n").empty());
  std::vector<member_record> start;
  for (int k = 0; k < kMembers; ++k) start.push_back(member(k, "V0"));
  set_members(start);
  // A load writes nothing back until it ends, which under ThreadSanitizer
  // takes longer than the default 60 s of a silent plug-in.
  host_process host = start_host({"--threads", "8", "--loops", "2", "--plugin-seconds", "600"});
  ASSERT_GT(host.port, 0);
  load clients;
  clients.start(host.port, kClients);
  std::string csv = "fname,lname,address,city\n";
  for (int i = 0; i < 10000; ++i) csv += "IMP" + std::to_string(i) + ",L,1 ROAD,PUNE\n";
  std::string file = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"m.csv\"\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
  auto post = [](const std::string &path, const std::string &body, const std::string &type) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string form = "application/x-www-form-urlencoded";
  auto preview = [&] {
    std::string page = http_exchange(
        host.port, post("/import/preview", file, "multipart/form-data; boundary=XyZ"), 600);
    const std::string mark = "name=\"file\" value=\"";
    size_t at = page.find(mark);
    EXPECT_NE(at, std::string::npos) << page.substr(0, 500);
    if (at == std::string::npos) return std::string();
    at += mark.size();
    return post("/import/load", "file=" + page.substr(at, page.find('"', at) - at), form);
  };
  const std::string inserting = "INSERT INTO batch1%),(%";
  const std::string deleting = "DELETE FROM batch1 WHERE%";
  auto loaded = [](const std::string &reply) {
    return reply.find("10000 records were written as one change") != std::string::npos;
  };
  auto unavailable = [](const std::string &reply) {
    return reply.rfind("HTTP/1.0 503 ", 0) == 0 && reply.find("Loaded") == std::string::npos &&
           reply.find("is undone") == std::string::npos;
  };

  // 1. Away for longer than a statement may wait: the store-failure page,
  // nothing kept.
  std::string load = preview();
  std::string reply = disturbed(host.port, load, inserting, [] {
    g_cluster.stop_server();
    usleep(4 * 1000 * 1000);
    g_cluster.start_server();
  });
  EXPECT_TRUE(unavailable(reply)) << reply.substr(0, 500);
  EXPECT_EQ(imported_state(), "0|0|0|0\n");

  // 2. Restarted, then a backend terminated: the transaction runs again
  // whole on a new connection, or is the store-failure page; never half.
  int sets = 0;
  for (auto disturb : std::vector<std::function<void()>>{
           [] { g_cluster.restart("fast"); },
           [this] { end_backends(); }}) {
    reply = disturbed(host.port, load, inserting, disturb);
    std::string state = imported_state();
    std::printf("a Load disturbed: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
    if (loaded(reply)) {
      EXPECT_EQ(state, "10000|10000|0|1\n") << reply.substr(0, 500);
      sets = 1;
      break;
    }
    EXPECT_TRUE(unavailable(reply)) << reply.substr(0, 500);
    EXPECT_EQ(state, "0|0|0|0\n");
  }
  if (sets == 0) {
    reply = http_exchange(host.port, load, 600);
    ASSERT_TRUE(loaded(reply)) << reply.substr(0, 500);
  }
  std::string set = g_cluster.psql(ini_value("Database"),
                                   "SELECT MAX(id) FROM history_set WHERE kind = 'import'");
  set.pop_back();

  // 3. Its undo, likewise.
  std::string undo = post("/history/undo", "set=" + set + "&confirm=yes", form);
  bool undone = false;
  for (auto disturb : std::vector<std::function<void()>>{
           [this] { end_backends(); },
           [] { g_cluster.restart("immediate"); }}) {
    reply = disturbed(host.port, undo, deleting, disturb);
    std::string state = imported_state();
    std::printf("an undo disturbed: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
    if (reply.find("is undone") != std::string::npos) {
      EXPECT_EQ(state, "0|10000|10000|2\n") << reply.substr(0, 500);
      undone = true;
      break;
    }
    EXPECT_TRUE(unavailable(reply)) << reply.substr(0, 500);
    EXPECT_EQ(state, "10000|10000|0|1\n");
  }
  if (!undone) {
    reply = http_exchange(host.port, undo, 600);
    EXPECT_NE(reply.find("is undone"), std::string::npos) << reply.substr(0, 500);
    EXPECT_EQ(imported_state(), "0|10000|10000|2\n");
  }
  clients.stop();
  int wrong = 0, dropped = 0;
  for (const sample &s : clients.samples) {
    wrong += s.result == outcome::wrong;
    dropped += s.result == outcome::dropped;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(stop_within(host, 30), 0) << summary(read_file(host.error_log));
}

// Behind PgBouncer psqlODBC puts each value into the statement it sends
// (UseServerSidePrepare = 0): quotes, backslashes and semicolons arrive as
// typed, and nothing of a value is run.
class BehindPgBouncer : public ConcurrentRestarts {};

TEST_F(BehindPgBouncer, ValuesWithQuotesAndBackslashesArriveWhole) {
  through_bouncer();
  ASSERT_FALSE(HasFatalFailure());
  member_record odd = member(1, "V0");
  odd.fname = "O'B\\R\";--";
  set_members({odd, member(2, "V0")});
  host_process host = start_host({"--threads", "2"});
  ASSERT_GT(host.port, 0);
  member_record shown = odd;
  shown.fname = "O&#39;B\\R&quot;;--";
  std::string page = relayed(pages::http(pages::opening + pages::field_block(1, shown) + pages::field_footer));
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=o%27b%5cr%22%3b--")),
            page);
  member_record typed = odd;
  typed.project = "IT'S\\";
  std::string form = update_form(typed);
  form.replace(form.find("f=" + odd.fname), 2 + odd.fname.size(), "f=O%27B%5CR%22%3B--");
  form.replace(form.find("pr=IT'S"), std::string("pr=IT'S\\").size(), "pr=IT%27S%5C");
  member_record confirmed = typed;
  confirmed.fname = shown.fname;
  confirmed.project = "IT&#39;S\\";
  EXPECT_EQ(http_exchange(host.port, post_form("/update/update", form)),
            relayed(pages::http(pages::update_confirmation(confirmed))));
  EXPECT_EQ(all_members(), (std::vector<member_record>{member(2, "V0"), typed}));
  EXPECT_EQ(stop_within(host, 30), 0);
}

// A server that takes connections and never answers them: sixteen calls at
// once each give the store-failure page within the data source's Timeout,
// whatever the others do; libpq waits at least 2 s for a connect, so a call
// takes about that long once, never once more for every connect ahead of it
// at the process's connect lock.
TEST(ConcurrentConnects, EachCallsWaitOnAServerThatNeverAnswersIsBounded) {
  ASSERT_TRUE(g_cluster.start()) << "no cluster of the test's own";
  std::atexit([] { g_cluster.stop(); });
  int silent = use_silent_data_source("Timeout = 1000\n");
  ASSERT_GE(silent, 0);

  plugin_entry select1 = load_entry("lookup1", "select1");
  ASSERT_NE(select1, nullptr);
  constexpr int kCalls = 16;
  std::vector<double> took(kCalls);
  std::vector<std::string> replies(kCalls);
  std::vector<std::thread> calls;
  testing::internal::CaptureStderr();
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      auto start = clock_type::now();
      replies[i] = call_entry(select1, "column=fname&value=f1").bytes;
      took[i] = seconds_between(start, clock_type::now());
    });
  }
  for (auto &call : calls) call.join();
  testing::internal::GetCapturedStderr();
  close(silent);
  std::ostringstream figures;
  for (int i = 0; i < kCalls; ++i) {
    figures << " " << took[i];
    EXPECT_EQ(replies[i], pages::http(pages::field_failure, false)) << i;
  }
  std::printf("sixteen calls on a server that never answers, seconds each:%s\n", figures.str().c_str());
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 3.5) << figures.str();
}

// A worker waits inside psqlODBC on a lock that another session holds, with
// a wait on the store far longer than any drain: SIGTERM still ends the
// host, within the host's own bounds.
TEST(StopWhileStuck, SigtermEndsAHostWhoseWorkerWaitsInsideTheDriver) {
  ASSERT_TRUE(g_cluster.start()) << "no cluster of the test's own";
  std::atexit([] { g_cluster.stop(); });
  ASSERT_FALSE(use_test_data_source("Timeout = 600000\n").empty());
  set_members({member(1, "V0")});
  host_process host = start_host({"--threads", "2", "--wait-seconds", "2", "--reply-seconds", "2"});
  ASSERT_GT(host.port, 0);
  lock_holder locker("BEGIN; LOCK TABLE batch1 IN ACCESS EXCLUSIVE MODE;");
  std::string answer;
  std::thread stuck([&] {
    answer = http_exchange(host.port, post_form("/lookup1/select1", "column=fname&value=f1"), 60);
  });
  // The worker's statement waits on the lock.
  bool waiting = false;
  for (int i = 0; i < 100 && !waiting; ++i) {
    usleep(100 * 1000);
    waiting = g_cluster.psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE "
                                         "wait_event_type = 'Lock' AND datname = '" +
                                             ini_value("Database") + "'") != "0\n";
  }
  EXPECT_TRUE(waiting) << "the search never waited on the lock";
  double took = 0;
  int status = stop_within(host, 20, &took);
  locker.release();
  stuck.join();
  std::printf("SIGTERM with a worker stuck in the driver: status %d after %.1f s (-1: killed); "
              "the client got %zu bytes\n", status, took, answer.size());
  EXPECT_NE(status, -1) << "the host was still running " << took << " s after SIGTERM\n"
                        << read_file(host.error_log);
  EXPECT_TRUE(status >= 0 && status < 128) << "status " << status;
}

}  // namespace
