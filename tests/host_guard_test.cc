// What hostd keeps out: other sites' writes, files a site is not made of,
// other users on a Unix socket; and what it tidies and sizes at start (the
// archive's abandoned spares, its threads by the cores it may use).

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/routes.h"
#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Builds a whole request with no body; the empty line at the end closes the header block. The
// target is pasted in as it stands, so a caller must pass it already URL-encoded.
std::string get(const std::string &target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string status_of(const std::string &bytes) { return reply{bytes}.status_line(); }

// The header block of a reply, without its body.
std::string head_of(const std::string &bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

// A complete insert form. The two characters of the code value start at offset 5, right after
// "code=", and tests swap them with replace(5, 2, ...) to tell their inserts apart, so code has to
// stay the first field with a two-character value.
const char kInsert[] =
    "code=C1&fname=carl&mname=&lname=sen&byear=2031&bmonth=mar&btime=am&address=1+road&"
    "city=town&pin=1&phoner=&phoneo=&email=&project=";

class HostGuard : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipped when a test folder is already set, so suites that share one process also share its
    // data source.
    if (test_folder().empty()) use_test_data_source();
  }
  // Each test begins with exactly one member in the table, so an insert that got through shows as
  // a second one.
  void SetUp() override { set_members({sample_member("1")}); }
};

// --- the host's own replies and the files it serves ---------------------------

TEST_F(HostGuard, OnlyTheKindsOfFilesASiteIsMadeOfAreServed) {
  host_process host = start_host();
  struct {
    const char *name;
    // Every file in the table really exists on disk, so a 404 for a null type comes from the
    // name's ending and not from a missing file. In page.html.bak the last ending decides, and
    // logo.PNG shows that letter case does not matter.
    const char *type;  // null: never served
  } const cases[] = {
      {"batch.db", nullptr},          {"odbc.ini", nullptr},
      {"dump.sql", nullptr},          {"index.html~", nullptr},
      {"page.html.bak", nullptr},     {"notes", nullptr},
      {"data.json", nullptr},         {"run.sh", nullptr},
      {"readme.txt", "text/plain; charset=utf-8"},
      {"logo.PNG", "image/png"},      {"photo.jpeg", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},  {"face.woff2", "font/woff2"},
      {"pic.webp", "image/webp"},     {"app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto &c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before any
    // request goes out. An ofstream creates no folder; project/htdocs must exist by now.
    std::ofstream(std::string("project/htdocs/") + c.name) << "CONTENT OF " << c.name;
  }
  for (const auto &c : cases) {
    std::string got = http_exchange(host.port, get(std::string("/") + c.name), 5);
    if (c.type == nullptr) {
      EXPECT_EQ(status_of(got), "HTTP/1.1 404 Not Found") << c.name;
      // The status alone would not show a reply that refuses the file and still carries its bytes.
      EXPECT_EQ(got.find("CONTENT OF"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(status_of(got), "HTTP/1.1 200 OK") << c.name;
      EXPECT_NE(got.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
          << c.name;
      EXPECT_EQ(reply{got}.body(), std::string("CONTENT OF ") + c.name);
    }
  }
}

// Four header lines, each with its own line end. The order counts: one test compares this block
// byte for byte with what follows a plug-in's status line, while the line-by-line check cuts it at
// each line end.
const char kSecurity[] =
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'\r\n";

// How often `line` (a whole header line) comes in the head of `bytes`.
int times_in_head(const std::string &bytes, const std::string &line) {
  // The line break put in front lets the search below anchor every match to the start of a line,
  // so a header name inside some other header's value is not counted. head_of keeps the line end
  // of the last header, so that one can match as a whole line too.
  std::string head = "\r\n" + head_of(bytes);
  int n = 0;
  // The search resumes one character on, not past the match: two equal header lines in a row share
  // the line break between them, and a longer step would miss the second.
  for (size_t at = head.find("\r\n" + line); at != std::string::npos;
       at = head.find("\r\n" + line, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(HostGuard, EveryReplyCarriesTheSecurityHeadersOnce) {
  host_process host = start_host();
  // The host's own replies, and a desk page that sent a policy of its own.
  for (const std::string &ask : {get("/index.html"), get("/missing.html"), get("/style.css"),
                                 std::string("HEAD /search.html HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                                 get("/browse/browse"), get("/lookup1/select1?column=city&value=x")}) {
    std::string got = http_exchange(host.port, ask, 5);
    // Walks kSecurity one line at a time: end is the next line break, and the piece handed on
    // includes it, so a header with extra text after the expected value does not match.
    for (size_t at = 0, end; (end = std::string(kSecurity).find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::string line = std::string(kSecurity).substr(at, end + 2 - at);
      EXPECT_EQ(times_in_head(got, line), 1) << ask << head_of(got);
      // Counts the bare name as well, for example "X-Frame-Options:". A second header of that name
      // with another value would pass the whole-line count above and fail here.
      EXPECT_EQ(times_in_head(got, line.substr(0, line.find(':') + 1)), 1) << ask << head_of(got);
    }
  }
  // An original plug-in's reply: its own bytes, the headers put after its
  // status line; the length and the page as it wrote them.
  std::string own = pages::http(pages::field_no_data);
  // Makes sure that the first 17 characters (15 of status line, 2 of line end) are what the next
  // check takes off with substr(17).
  ASSERT_EQ(own.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  // Compares the entire reply, so a changed, moved or added byte anywhere in the plug-in's headers
  // or page fails the test.
  EXPECT_EQ(http_exchange(host.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5),
            "HTTP/1.0 200 OK\r\n" + std::string(kSecurity) + own.substr(17));
}

TEST_F(HostGuard, ARequestNamingAnotherHostIsRefusedBeforeAnyPlugin) {
  // The name is given in mixed case here and asked for in lower case below, so the comparison has
  // to ignore case.
  host_process direct = start_host({"--server-name", "Members.Example.Org"});
  host_process proxied = start_host({"--trust-proxy", "127.0.0.1", "--server-name", "members.example.org"});
  // The port is known only once the host runs, and the Host check covers it: localhost with this
  // port is served, localhost:1 is not.
  std::string own = "localhost:" + std::to_string(direct.port);
  std::string form = std::string(kInsert).replace(5, 2, "H1");
  // Each line in host_lines must bring its own line end; an empty string leaves the Host header
  // out altogether. The length is taken from the form, so it stays right whatever code is put in.
  auto insert = [&](const std::string &host_lines) {
    return "POST /insert/insert HTTP/1.1\r\n" + host_lines +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
  };
  struct {
    bool through_proxy;
    std::string host_lines;  // Host, X-Forwarded-Host
    bool served;
  } const cases[] = {
      {false, "Host: " + own + "\r\n", true},
      {false, "Host: 127.0.0.1:" + std::to_string(direct.port) + "\r\n", true},
      {false, "Host: members.example.org\r\n", true},
      {false, "", true},  // no Host at all: HTTP/1.0 clients
      // DNS rebinding: another site's name, or its port.
      {false, "Host: evil.example:" + std::to_string(direct.port) + "\r\n", false},
      {false, "Host: localhost:1\r\n", false},
      {false, "Host: \r\n", false},
      // Only the trusted proxy's forwarded name counts.
      {false, "Host: " + own + "\r\nX-Forwarded-Host: evil.example\r\n", true},
      {true, "Host: localhost:1\r\nX-Forwarded-Host: members.example.org:8443\r\n", true},
      {true, "Host: " + own + "\r\nX-Forwarded-Host: evil.example\r\n", false},
      {true, "Host: evil.example\r\n", false},
  };
  for (const auto &c : cases) {
    // Removes what an earlier served case stored. Without this the count of two below would say
    // nothing about the present case.
    run_sql("DELETE FROM batch1 WHERE fname = 'CARL'");
    host_process &host = c.through_proxy ? proxied : direct;
    // Asks for a plain file as well as a write, because the name check has to cover what the host
    // serves itself and not just the plug-ins.
    std::string page = http_exchange(host.port, "GET /index.html HTTP/1.1\r\n" + c.host_lines + "\r\n", 5);
    std::string stored = http_exchange(host.port, insert(c.host_lines), 5);
    bool inserted = all_members().size() == 2;
    if (c.served) {
      EXPECT_EQ(status_of(page), "HTTP/1.1 200 OK") << c.host_lines;
      // The version tells who answered: the plug-in's own reply begins with HTTP/1.0, the host's
      // with HTTP/1.1.
      EXPECT_EQ(status_of(stored), "HTTP/1.0 200 OK") << c.host_lines;
      EXPECT_TRUE(inserted) << c.host_lines;
    } else {
      EXPECT_EQ(status_of(page), "HTTP/1.1 421 Misdirected Request") << c.host_lines;
      EXPECT_EQ(status_of(stored), "HTTP/1.1 421 Misdirected Request") << c.host_lines;
      EXPECT_FALSE(inserted) << c.host_lines;
    }
  }
}

// --- writes ---------------------------------------------------------------------

// The write routes as the host lists them (host/routes.cc): the tests below
// take every one of them, whatever is added later.
std::vector<std::string> write_routes() {
  std::vector<std::string> urls;
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (kRoutes[i].kind == route_kind::write) {
      // A route with plugin "insert" and entry "insert" becomes "/insert/insert", the path a
      // client posts to.
      urls.push_back(std::string("/") + kRoutes[i].plugin + "/" + kRoutes[i].entry);
    }
  }
  return urls;
}

// The tests that loop over write_routes() would quietly skip a route whose kind is not write. This
// fixed list makes such a slip fail; it needs a new line when the site gains another write.
TEST(HostRoutes, EveryWriteOfTheSiteIsInTheHostsWriteList) {
  std::vector<std::string> writes = write_routes();
  for (const char *url :
       {"/update/update", "/insert/insert", "/save/save", "/delete/erase", "/history/undo",
        "/import/preview", "/import/load"}) {
    EXPECT_NE(std::find(writes.begin(), writes.end(), url), writes.end()) << url;
  }
}

TEST_F(HostGuard, WriteEntriesTakePostOnly) {
  host_process host = start_host();
  for (const std::string &route : write_routes()) {
    for (const char *method : {"GET", "HEAD", "PUT"}) {
      // The full form travels in the query string, so a method wrongly let through would have all
      // it needs to store a member, and the check of the table at the end would see it.
      std::string got = http_exchange(host.port, std::string(method) + " " + route + "?" + kInsert +
                                                     " HTTP/1.1\r\nHost: localhost\r\n\r\n", 5);
      EXPECT_EQ(status_of(got), "HTTP/1.1 405 Method Not Allowed") << method << " " << route;
      EXPECT_NE(got.find("\r\nAllow: POST\r\n"), std::string::npos) << got;
    }
  }
  // Searches still answer a GET (a link to a search), and refuse a PUT.
  EXPECT_EQ(status_of(http_exchange(host.port, get("/lookup1/select1?column=city&value=x"), 5)),
            "HTTP/1.0 200 OK");
  std::string put = http_exchange(host.port, "PUT /lookup2/select2 HTTP/1.1\r\nHost: localhost\r\n\r\n", 5);
  EXPECT_NE(put.find("\r\nAllow: GET, POST\r\n"), std::string::npos) << put;
  // Compares the whole table, so neither a stored member nor a change to the sample one goes
  // unnoticed.
  EXPECT_EQ(all_members(), std::vector<member_record>{sample_member("1")});
}

TEST_F(HostGuard, WritesFromAnotherSiteAreRefusedBeforeThePlugin) {
  host_process direct = start_host({"--server-name", "site.example"});
  host_process proxied = start_host({"--trust-proxy", "127.0.0.1", "--server-name", "site.example"});
  struct {
    bool through_proxy;
    std::string headers;  // beside Host
    // In the direct cases 8080 is swapped for the real port before sending. The proxied cases go
    // out as written, and in the one that has localhost:8080 the forwarded name is what counts.
    std::string host;
    bool served;
  } const cases[] = {
      // No Origin: scripts and older clients, served as ever.
      {false, "", "localhost:8080", true},
      {false, "Origin: http://localhost:8080\r\n", "localhost:8080", true},
      {false, "Origin: HTTP://LocalHost:8080\r\n", "localhost:8080", true},
      {false, "Origin: http://site.example\r\n", "site.example:80", true},
      {false, "Origin: http://localhost:8080\r\nSec-Fetch-Site: same-origin\r\n", "localhost:8080", true},
      {false, "Origin: http://evil.example\r\n", "localhost:8080", false},
      {false, "Origin: http://localhost:9999\r\n", "localhost:8080", false},
      {false, "Origin: https://localhost:8080\r\n", "localhost:8080", false},
      {false, "Origin: null\r\n", "localhost:8080", false},
      {false, "Sec-Fetch-Site: cross-site\r\n", "localhost:8080", false},
      {false, "Origin: http://localhost:8080\r\nSec-Fetch-Site: cross-site\r\n", "localhost:8080", false},
      // What a proxy forwards counts only from the trusted proxy.
      {false, "Origin: https://site.example\r\nX-Forwarded-Proto: https\r\n"
              "X-Forwarded-Host: site.example\r\n", "localhost:8080", false},
      {true, "Origin: https://site.example\r\nX-Forwarded-Proto: https\r\n"
             "X-Forwarded-Host: site.example\r\n", "localhost:8080", true},
      {true, "Origin: https://site.example\r\nX-Forwarded-Proto: https\r\n", "site.example", true},
      {true, "Origin: https://site.example:443\r\nX-Forwarded-Proto: https\r\n", "site.example", true},
      {true, "Origin: http://site.example\r\nX-Forwarded-Proto: https\r\n", "site.example", false},
      {true, "Origin: https://evil.example\r\nX-Forwarded-Proto: https\r\n"
             "X-Forwarded-Host: site.example\r\n", "site.example", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string code = "X" + std::to_string(++n);
    // From the tenth case on the code has three characters, as in X10; the form then grows, and
    // the Content-Length below is computed from the grown text.
    std::string form = std::string(kInsert).replace(5, 2, code);
    // The direct host's own port stands for 8080.
    auto own_port = [&](std::string text) {
      for (size_t at; !c.through_proxy && (at = text.find("8080")) != std::string::npos;) {
        text.replace(at, 4, std::to_string(direct.port));
      }
      return text;
    };
    std::string raw = "POST /insert/insert HTTP/1.1\r\nHost: " + own_port(c.host) + "\r\n" +
                      own_port(c.headers) +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form;
    // Each insert adds a member whose code tells the case.
    run_sql("DELETE FROM batch1 WHERE fname = 'CARL'");
    std::string got = http_exchange((c.through_proxy ? proxied : direct).port, raw, 5);
    bool stored = false;
    // Looks for this case's own code in the first field and not at the number of members, so a
    // match can only come from this request.
    for (member_record &m : all_members()) stored = stored || record_value(m, 0) == code;
    if (c.served) {
      EXPECT_EQ(status_of(got), "HTTP/1.0 200 OK") << c.headers;
      EXPECT_TRUE(stored) << c.headers;
    } else {
      EXPECT_EQ(status_of(got), "HTTP/1.1 403 Forbidden") << c.headers;
      EXPECT_FALSE(stored) << c.headers;
    }
  }
  // Every write route of the host's list, the desk's among them: refused by
  // the host (its own status line), never reaching the plug-in.
  for (const std::string &route : write_routes()) {
    // Each header is sent without the other, because either one must be enough for a refusal. A
    // browser may send just one of them.
    for (const char *headers : {"Origin: http://evil.example\r\n", "Sec-Fetch-Site: cross-site\r\n"}) {
      std::string raw = "POST " + route + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(sizeof kInsert - 1) + "\r\n\r\n" + kInsert;
      EXPECT_EQ(status_of(http_exchange(direct.port, raw, 5)), "HTTP/1.1 403 Forbidden")
          << route << " " << headers;
    }
  }
  // A refusal also has to leave a trace for the operator, in the error log of the host that gave
  // it.
  EXPECT_NE(read_file(direct.error_log).find("from another site refused: 403"), std::string::npos);
}

// --- a Unix socket ----------------------------------------------------------------

struct unix_host {
  // Greater than zero only while there is a child to end and reap. start_unix_host sets it, and
  // puts it back to -1 when it finds that the child has ended by itself.
  pid_t pid = -1;
  std::string socket, access_log, error_log;
  // Runs also when a failed ASSERT leaves the test early, so no host stays behind holding the
  // socket.
  ~unix_host() { stop(); }
  // Asks the host to end and waits for it, so its socket and logs are final on return. Gives the
  // exit code, or -1 when nothing was running or a signal ended the process. The first check
  // matters: kill with -1 would signal every process this user may signal.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// hostd on `socket` with `extra`; waits for its "listening" line (false
// when it never came, the host having ended, say).
bool start_unix_host(unix_host *host, const std::string &socket,
                     const std::vector<std::string> &extra = {}) {
  // Counts the starts in this process, so two hosts in one test write to different log files and
  // each can be read by itself.
  static int started = 0;
  std::string tag = std::to_string(getpid()) + "-unix-" + std::to_string(++started);
  host->socket = socket;
  host->access_log = test_folder() + "/hostd-" + tag + ".out";
  host->error_log = test_folder() + "/hostd-" + tag + ".err";
  std::filesystem::create_directories("project/htdocs");
  std::filesystem::copy_file(std::string(SOURCE_DIR) + "/site/index.html", "project/htdocs/index.html",
                             std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> args = {HOSTD, "--listen", "unix:" + socket, "--root", ".",
                                   "--plugins", PLUGIN_DIR};
  args.insert(args.end(), extra.begin(), extra.end());
  host->pid = fork();
  if (host->pid == 0) {
    // If the test process dies its destructors do not run; the kernel then kills the host. The
    // setting survives the execv below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host's standard output becomes the access log and its standard error the error log,
    // which the parent polls.
    freopen(host->access_log.c_str(), "w", stdout);
    freopen(host->error_log.c_str(), "w", stderr);
    std::vector<char *> argv;
    // The pointers lead into the strings of args, which must stay unchanged until execv has taken
    // them over.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(HOSTD, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the parent sees a child that has ended.
    _exit(127);
  }
  // Up to 200 rounds of 50 ms, about ten seconds. On a timeout pid stays set, so the caller's
  // object still ends the host.
  for (int i = 0; i < 200; ++i) {
    // The closing newline keeps a longer path that merely begins with this one from matching.
    if (read_file(host->error_log).find("listening on unix:" + socket + "\n") != std::string::npos) {
      return true;
    }
    int status = 0;
    if (waitpid(host->pid, &status, WNOHANG) == host->pid) {
      // The child is reaped here and its number may be given to another process, so stop() must
      // not signal it.
      host->pid = -1;
      return false;
    }
    usleep(50 * 1000);
  }
  return false;
}

// Sends one raw request and reads until the host closes or the time limit passes. An empty result
// also stands for a failed connection.
std::string unix_exchange(const std::string &path, const std::string &raw) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return "";
  }
  // If the host has already closed, the send fails with an error in place of a SIGPIPE that would
  // end the whole test run.
  send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string got = read_until_closed(fd, 10);
  close(fd);
  return got;
}

// The first field of the access log's last line.
std::string last_logged_client(const std::string &access_log) {
  std::string log;
  // The line may reach the file after the client has its reply, so this waits up to five seconds
  // for the log to hold something. It does not wait for a further line once one is there.
  for (int i = 0; i < 100 && log.empty(); ++i) {
    log = read_file(access_log);
    if (log.empty()) usleep(50 * 1000);
  }
  // The search starts before the final newline. With "a x\nb y\n", eight characters, it goes back
  // from index 6, finds the newline at 3 and takes "b y". With a single line nothing is found, and
  // npos + 1 wraps to 0, the start of the log.
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  return last.substr(0, last.find(' '));
}

TEST_F(HostGuard, AUnixSocketLeavesOtherUsersOutAndItsProxyIsTrusted) {
  std::string path = test_folder() + "/hostd.sock";
  // A stale socket file (a host that was killed) is replaced.
  {
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Binding creates the file, and closing the socket does not remove it, which leaves a path
    // that nobody listens on.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(stale);
  }
  group *own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  // Copied because getgrgid returns storage that a later call may overwrite. The process's own
  // group is used since an ordinary user may not give a file to a group they are not in.
  std::string own_group = own->gr_name;
  // Two forwarded addresses, of which the host must log the last, the one the nearest proxy added.
  const std::string ask = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n"
                          "X-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n\r\n";
  {
    unix_host host;
    ASSERT_TRUE(start_unix_host(&host, path, {"--socket-group", own_group, "--trust-proxy", "unix"}))
        << read_file(host.error_log);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Owner and group may read and write, all others nothing; on Linux, connecting to a Unix
    // socket takes write permission on its file.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, own->gr_gid);
    EXPECT_EQ(status_of(unix_exchange(path, ask)), "HTTP/1.1 200 OK");
    EXPECT_EQ(last_logged_client(host.access_log), "198.51.100.7");
    EXPECT_EQ(unix_exchange(path, post_form("/lookup1/select1", "column=city&value=nowhere")),
              relayed(pages::http(pages::field_no_data)));
    // A second host finds the socket taken.
    unix_host second;
    // The first host is still listening, so the second must end by itself and leave the socket
    // alone, unlike the stale file above.
    EXPECT_FALSE(start_unix_host(&second, path));
    EXPECT_NE(read_file(second.error_log).find("another server listens on " + path),
              std::string::npos)
        << read_file(second.error_log);
    // A regular stop exits with 0 and takes the socket file away, so the next block starts with
    // the path free.
    EXPECT_EQ(host.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    // Not trusted: the forwarded address is ignored.
    unix_host host;
    ASSERT_TRUE(start_unix_host(&host, path)) << read_file(host.error_log);
    EXPECT_EQ(status_of(unix_exchange(path, ask)), "HTTP/1.1 200 OK");
    // A Unix socket has no client address, so the log holds this word in its place.
    EXPECT_EQ(last_logged_client(host.access_log), "unix");
  }
  unix_host nobody;
  EXPECT_FALSE(start_unix_host(&nobody, path, {"--socket-group", "no-such-group-here"}));
  EXPECT_NE(read_file(nobody.error_log).find("no group no-such-group-here"), std::string::npos);
}

// --- at start ---------------------------------------------------------------------

TEST_F(HostGuard, AStartingHostRemovesTheSparesThatNoLivingHostHolds) {
  std::filesystem::create_directories("project/htdocs");
  // Left by a host that was killed: the current naming and an earlier one.
  for (const char *name : {".odbc1.html.spare.AbC123", ".odbc2.html.XyZ789"}) {
    std::ofstream(std::string("project/htdocs/") + name) << "PART OF A PAGE";
  }
  // Held by a host still running (here this process), and a file that is no
  // spare at all.
  std::ofstream("project/htdocs/.odbc1.html.spare.Held01") << "IN USE";
  int held = open("project/htdocs/.odbc1.html.spare.Held01", O_RDWR);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  std::ofstream("project/htdocs/.keep-me") << "NOT A SPARE";
  // Empty and of this very moment, but unheld: a host holds a spare before
  // it has a name, so this one is nobody's.
  std::ofstream("project/htdocs/.odbc2.html.spare.New001");

  // One worker runs every search (none on the loop, which hands a call
  // that runs long to the workers): one thread archives, so one spare is made.
  host_process first = start_host({"--threads", "1", "--loops", "1", "--loop-calls", "off"});
  EXPECT_FALSE(std::filesystem::exists("project/htdocs/.odbc1.html.spare.AbC123"));
  EXPECT_FALSE(std::filesystem::exists("project/htdocs/.odbc2.html.XyZ789"));
  EXPECT_TRUE(std::filesystem::exists("project/htdocs/.odbc1.html.spare.Held01"));
  EXPECT_TRUE(std::filesystem::exists("project/htdocs/.keep-me"));
  EXPECT_FALSE(std::filesystem::exists("project/htdocs/.odbc2.html.spare.New001"));
  EXPECT_NE(read_file(first.error_log).find("removed 3 spare archive files"), std::string::npos)
      << read_file(first.error_log);

  // The first host's own spares (two searches make one) survive a second
  // host starting on the same folder, and it goes on archiving.
  for (const char *value : {"city1", "nowhere", "city1"}) {
    http_exchange(first.port, post_form("/lookup1/select1", std::string("column=city&value=") + value), 5);
  }
  auto spares = [] {
    std::vector<std::string> names;
    for (auto &file : std::filesystem::directory_iterator("project/htdocs")) {
      std::string name = file.path().filename().string();
      if (name.rfind(".odbc1.html.spare.", 0) == 0 && name != ".odbc1.html.spare.Held01") {
        names.push_back(name);
      }
    }
    return names;
  };
  usleep(300 * 1000);
  std::vector<std::string> before = spares();
  ASSERT_EQ(before.size(), 1u);
  host_process second = start_host();
  EXPECT_EQ(spares(), before);
  http_exchange(first.port, post_form("/lookup1/select1", "column=city&value=nowhere"), 5);
  std::string archive;
  for (int i = 0; i < 100 && archive != archived(pages::field_no_data); ++i) {
    usleep(50 * 1000);
    archive = read_file("project/htdocs/odbc1.html");
  }
  EXPECT_EQ(archive, archived(pages::field_no_data));
  close(held);
  std::filesystem::remove("project/htdocs/.odbc1.html.spare.Held01");
  std::filesystem::remove("project/htdocs/.keep-me");
}

TEST_F(HostGuard, LoopsAndWorkersFollowTheCoresTheHostMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // Two of this process's cores, as taskset -c would give; the host
  // inherits them.
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(taken, 2) << "this test needs two cores";
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  host_process host = start_host();
  sched_setaffinity(0, sizeof mine, &mine);
  EXPECT_NE(read_file(host.error_log).find("2 loops and 2 workers on 2 cores"), std::string::npos)
      << read_file(host.error_log);
  // The threads: the main one, two loops and their stand-bys, the
  // watchdog of the loops' calls, two workers and the spill writer.
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(host.pid) + "/task");
  EXPECT_EQ(std::distance(begin(tasks), end(tasks)), 9);
  EXPECT_EQ(status_of(http_exchange(host.port, get("/index.html"), 5)), "HTTP/1.1 200 OK");
}

TEST(HostHelp, NamesEveryPlugin) {
  // This test uses no fixture and may run before a data source exists, so it falls back to /tmp;
  // the process number keeps parallel runs apart.
  std::string out = test_folder().empty() ? "/tmp" : test_folder();
  out += "/help-" + std::to_string(getpid());
  // Zero only if the host exits with 0. Just its standard output is caught, so help printed to
  // standard error would fail the checks below.
  ASSERT_EQ(std::system((std::string(HOSTD) + " --help > " + out).c_str()), 0);
  std::string help = read_file(out);
  for (const char *plugin : {"lookup1.so", "lookup2.so", "update.so", "insert.so"}) {
    EXPECT_NE(help.find(plugin), std::string::npos) << help;
  }
  for (const char *option : {"--listen ADDR|unix:PATH", "--socket-group", "--reply-buffer",
                             "--reply-memory", "--temp-dir", "--trust-proxy ADDR|unix"}) {
    EXPECT_NE(help.find(option), std::string::npos) << help;
  }
  std::filesystem::remove(out);
}

}  // namespace
