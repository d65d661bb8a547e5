// hostd over real TCP on loopback, with the real plug-ins and data source.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pages.h"
#include "tests/support.h"

namespace {

// Runs one hostd for the whole suite and talks to it over loopback as a browser would: static
// pages, searches, updates, inserts, and requests that must be refused. The suite's set-up lays
// out files and links beside the document root and then starts the host; before each test the
// table is set back to two members. Tests send raw request text and compare the bytes that return
// with pages built from the same member records. The two logs are read from disk, with a wait
// where a line may come late.
std::string status_line(const std::string &bytes) { return reply{bytes}.status_line(); }

std::string body_of(const std::string &bytes) { return reply{bytes}.body(); }

// The target goes in as it stands, without encoding, so tests can send escapes, dots and quotes
// exactly as written.
std::string get(const std::string &target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class Host : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty test folder means that no suite in this process has made the data source yet.
    if (test_folder().empty()) use_test_data_source();
    // Things beside the document root that must never be served.
    std::ofstream(test_folder() + "/site/secret.txt") << "SECRET";
    // Creating a link throws if its name is taken, so one left by an earlier run goes first.
    // remove() takes the link itself and not the folder it points to.
    std::filesystem::remove("project/htdocs/escape");
    std::filesystem::create_directories("project/htdocs");
    std::filesystem::create_directory_symlink(test_folder() + "/site",
                                              "project/htdocs/escape");
    // A folder whose name begins with the root's own.
    std::filesystem::remove_all("project/htdocs-beside");
    std::filesystem::remove("project/htdocs/beside");
    std::filesystem::create_directories("project/htdocs-beside");
    std::ofstream("project/htdocs-beside/secret.txt") << "SECRET";
    // The target must be absolute: a relative one would be looked up from the link's own folder,
    // project/htdocs.
    std::filesystem::create_directory_symlink(
        std::filesystem::absolute("project/htdocs-beside"), "project/htdocs/beside");
    // Started once the files are in place, and shared by the tests of the suite.
    host_ = new host_process(start_host({"--threads", "4"}));
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  // Updates and inserts change the table, so each test begins again from the same two members.
  void SetUp() override {
    one_ = sample_member("1");
    set_members({one_, sample_member("2")});
  }
  std::string ask(const std::string &raw) { return http_exchange(host_->port, raw); }
  static host_process *host_;
  member_record one_;
};

host_process *Host::host_ = nullptr;

TEST_F(Host, StartLineNamesTheDriverAndTheDatabase) {
  std::string log = read_file(host_->error_log);
  size_t at = log.find("hostd: BATCH: driver ");
  ASSERT_NE(at, std::string::npos) << log;
  // Cut down to this one line, so that a driver name elsewhere in the log cannot satisfy the
  // checks.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(on_postgres() ? "psqlodbc" : "sqlite3odbc"), std::string::npos) << line;
  EXPECT_NE(line.find(on_postgres() ? "PostgreSQL" : "SQLite"), std::string::npos) << line;
}

TEST_F(Host, StaticPagesWithTheirTypes) {
  // The expected page is read from the source tree, so the body must match it byte for byte.
  std::string index = read_file(std::string(SOURCE_DIR) + "/site/index.html");
  std::string reply = ask(get("/"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body_of(reply), index);
  EXPECT_EQ(body_of(ask(get("/index.html"))), index);
  EXPECT_NE(ask(get("/style.css")).find("Content-Type: text/css"), std::string::npos);

  // HEAD gets the status and headers of the page with no body.
  std::string head = ask("HEAD /search.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(head), "");

  EXPECT_EQ(status_line(ask(get("/nothing.html"))), "HTTP/1.1 404 Not Found");
  // This request has no Host line, and the method is still what decides the answer.
  EXPECT_EQ(status_line(ask("DELETE /index.html HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(Host, SearchByPostAndByGetAndTheArchivePage) {
  std::string page =
      pages::opening + pages::field_block(1, one_) + pages::field_footer;
  // The same search as a posted form and as a query string must give the same page.
  EXPECT_EQ(ask(post_form("/lookup1/select1", "column=fname&value=fname1")),
            relayed(pages::http(page)));
  EXPECT_EQ(ask(get("/lookup1/select1?column=city&value=city1")), relayed(pages::http(page)));
  // The archive holds the last page sent, CR LF and all; it is written
  // after the reply has gone out, so wait for it (at most 10 s).
  std::string archive;
  // The assignment sits in the condition, so archive keeps the last page fetched and the check
  // below can show it if the wait runs out.
  for (int i = 0; i < 200 && (archive = body_of(ask(get("/odbc1.html")))) != archived(page); ++i) {
    usleep(50 * 1000);
  }
  EXPECT_EQ(archive, archived(page));

  std::string batch = pages::opening + pages::batch_block(1, one_) + pages::batch_footer;
  // The fields go by short names here; the insert test calls the same entry with selector, byear
  // and bmonth.
  EXPECT_EQ(ask(post_form("/lookup2/select2", "s=1&y=BYEAR1&m=&t=")),
            relayed(pages::http(batch)));
}

TEST_F(Host, UpdateThenSearchShowsTheNewValues) {
  std::string form =
      "code=K&fname=fname1&mname=mname1&lname=lname1&byear=2030&bmonth=jan&"
      "btime=am&address=new+road&city=newtown&pin=9&phoner=&phoneo=&email=&"
      "project=";
  std::string reply = ask(post_form("/update/update", form));
  EXPECT_NE(reply.find("YOUR DATA IS UPDATED IN OUR DATABASE"), std::string::npos);
  // The form sent "newtown" and the search asks for NEWTOWN. The address comes back in capitals
  // too, while the month stays "jan" as typed.
  std::string found = ask(post_form("/lookup1/select1", "column=city&value=NEWTOWN"));
  EXPECT_NE(found.find("<b>ADDRESS:</b> NEW ROAD\n"), std::string::npos) << found;
  EXPECT_NE(found.find("<b>BATCH YEAR:</b>2030 <b>BATCH MONTH:</b>jan"), std::string::npos);
}

TEST_F(Host, InsertThenASearchLinkFindsTheNewMemberInAnyCase) {
  std::string form =
      "code=N1&fname=ravi&mname=&lname=iyer&byear=2031&bmonth=mar&btime=weekend&"
      "address=1+sea+road&city=goa&pin=403001&phoner=&phoneo=&email=Ravi.Iyer%40Example.org&"
      "project=";
  std::string reply = ask(post_form("/insert/insert", form));
  EXPECT_EQ(status_line(reply), "HTTP/1.0 200 OK");
  EXPECT_NE(reply.find("YOUR DATA IS INSERTED IN OUR DATABASE"), std::string::npos) << reply;
  // The very same form a second time must be refused as a duplicate.
  EXPECT_NE(ask(post_form("/insert/insert", form)).find("ALREADY IN OUR DATABASE"),
            std::string::npos);
  // Inserted as Ravi.Iyer%40Example.org and searched in small letters, with %40 standing for the
  // @. The empty mname shows as ". ." in the NAME line.
  std::string found = ask(get("/lookup1/select1?column=email&value=ravi.iyer%40example.org"));
  EXPECT_NE(found.find("NAME  :RAVI . . IYER"), std::string::npos) << found;
  // The month went in as "mar" and is asked for as "MAR".
  std::string batch = ask(get("/lookup2/select2?selector=2&byear=2031&bmonth=MAR"));
  EXPECT_NE(batch.find("NAME  :RAVI . . IYER"), std::string::npos) << batch;
}

TEST_F(Host, NothingOutsideTheDocumentRootIsServed) {
  // A "." or ".." segment is refused before the file system is asked, even
  // where it would end inside the root; a path that cannot be decoded is a
  // bad request.
  struct {
    // The targets with %2e and %2f show that segments are judged after decoding. /escape and
    // /beside have no dots and are refused for where their links lead. The real path behind
    // /beside begins with the same letters as the root, project/htdocs, so comparing bare prefixes
    // would let it through. %00 and %zz are the two that cannot be decoded.
    const char *target, *status;
  } cases[] = {
      {"/../secret.txt", "403"},      {"/%2e%2e/secret.txt", "403"},
      {"/%2E%2E%2Fsecret.txt", "403"}, {"/..%2fsecret.txt", "403"},
      {"/./index.html", "403"},       {"/escape/secret.txt", "403"},
      {"/../../odbc.ini", "403"},     {"/%00", "400"},
      {"/%zz", "400"},                {"//../secret.txt", "403"},
      {"/index.html/../../secret.txt", "403"},
      {"/escape/../index.html", "403"}, {"/beside/secret.txt", "403"},
  };
  for (const auto &c : cases) {
    std::string reply = ask(get(c.target));
    // "HTTP/1.1 " has 9 characters and the code 3, so 12 cover both and leave the reason phrase
    // out.
    EXPECT_EQ(status_line(reply).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.target;
    // Checked apart from the status, because a refusal must not carry the file's text either.
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << c.target;
  }
}

TEST_F(Host, OnlyTheKnownEntryOfAPluginCanBeCalled) {
  // SQLConnect and printf are library functions that a plain symbol lookup through a loaded
  // plug-in could find. select2 and select1 are real entries asked of the wrong plug-in. %73 is an
  // "s", so the last target would be select1 if it were decoded before the match.
  for (const char *target :
       {"/lookup1/strip", "/lookup1/SQLConnect", "/lookup1/printf",
        "/lookup1/select2", "/lookup2/select1", "/update/strip",
        "/lookup1/select1/x", "/lookup1/", "/lookup1/..%2flookup1.so",
        "/lookup1/%73elect1"}) {
    // The form itself is a good one, so the target alone can be the reason for the 404.
    std::string reply = ask(post_form(target, "column=fname&value=FNAME1"));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found") << target;
  }
}

TEST_F(Host, OversizedAndBrokenRequestsAreRefusedAndTheHostGoesOn) {
  // A header beyond the limit gives 431 and a body beyond it 413, so the two sizes are told apart.
  std::string big_header = "GET / HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(status_line(ask(big_header)).substr(0, 12), "HTTP/1.1 431");
  std::string big_body = post_form("/lookup1/select1", "column=fname&value=" + std::string(70000, 'x'));
  EXPECT_EQ(status_line(ask(big_body)).substr(0, 12), "HTTP/1.1 413");

  // In turn: bytes that are no request line, a negative length, a length too large for 64 bits,
  // two lengths that disagree, and an unknown HTTP version.
  for (const std::string &raw : {
           std::string("\x01\x02garbage\r\n\r\n"),
           std::string("POST /lookup1/select1 HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
           std::string("POST /lookup1/select1 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
           std::string("POST /lookup1/select1 HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
           std::string("GET / HTTP/9.9\r\n\r\n"),
       }) {
    std::string reply = ask(raw);
    // Closing without a word is accepted as well as a 400 or 413; what counts is that the request
    // is not carried out.
    EXPECT_TRUE(reply.empty() || status_line(reply).substr(0, 12) == "HTTP/1.1 400" ||
                status_line(reply).substr(0, 12) == "HTTP/1.1 413")
        << status_line(reply);
  }
  // Cut off halfway: the body never comes in full.
  int fd = connect_to(host_->port);
  // Announces 100 bytes and sends 7.
  std::string half = "POST /lookup1/select1 HTTP/1.1\r\nContent-Length: 100\r\n\r\ncolumn=";
  send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  // Ends the sending side only, so the host sees the end of the body while its answer can still be
  // read.
  shutdown(fd, SHUT_WR);
  char sink[256];
  // Waits until the host has closed the connection, or it fails, before asking whether the host
  // still serves.
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);

  EXPECT_EQ(status_line(ask(get("/"))), "HTTP/1.1 200 OK");
}

// 64 stalled connections against 4 workers: if each held one while its request was incomplete, the
// search below would get no turn.
TEST_F(Host, StalledClientsHoldNoWorker) {
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_to(host_->port);
    ASSERT_GE(fd, 0);
    // Odd ones lack the blank line that ends the headers; even ones announce 50 body bytes and
    // send 3.
    std::string half = i % 2 ? "GET / HTTP/1.1\r\nHost: localhost\r\n"
                             : "POST /lookup1/select1 HTTP/1.1\r\nContent-Length: 50\r\n\r\ncol";
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // Served well before the stalled clients' time-out of about 10 s.
  std::string reply = http_exchange(host_->port,
                                    post_form("/lookup1/select1", "column=fname&value=fname1"), 5);
  EXPECT_EQ(reply, relayed(pages::http(pages::opening + pages::field_block(1, one_) +
                                       pages::field_footer)));
  for (int fd : stalled) close(fd);
}

TEST_F(Host, TwoHundredConcurrentSearchesAllWholeAndRight) {
  std::vector<member_record> members;
  // With fname1 and fname10 to fname19 in one table, a search that matched prefixes would return
  // extra blocks and fail the comparison.
  for (int i = 0; i < 20; ++i) members.push_back(sample_member(std::to_string(i)));
  set_members(members);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 200; ++c) {
    // c is copied because the loop changes it while the threads run. The rest is taken by
    // reference and outlives them, since they are joined below.
    clients.emplace_back([&, c] {
      int i = c % 20;
      std::string expected = relayed(pages::http(pages::opening + pages::field_block(1, members[i]) +
                                                 pages::field_footer));
      std::string reply = http_exchange(
          host_->port, post_form("/lookup1/select1", "column=fname&value=fname" + std::to_string(i)));
      // Counted in an atomic and checked once after the joins; a single swapped or mixed reply
      // among the 200 fails the test.
      if (reply != expected) ++wrong;
    });
  }
  for (auto &client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Host, AccessLogHasOneLinePerRequestAndNoFormValue) {
  ask(get("/lookup1/select1?column=fname&value=topsecretvalue"));
  ask(post_form("/lookup1/select1", "column=fname&value=othersecret"));
  ask(get("/search.html?q=querysecret"));
  // A quote in the target would end the log's quoted request early.
  ask(get("/no\"such.html"));
  // A plug-in's line (the status and size of the reply it wrote, and the
  // entry's result) is written once its entry has returned, which may be
  // just after the client has read the reply.
  std::string log;
  // Waits at most 5 s for the lines. Both logs are joined, so a form value written to either one
  // is caught.
  for (int i = 0; i < 100; ++i) {
    log = read_file(host_->access_log) + read_file(host_->error_log);
    if (log.find("\"GET /search.html HTTP/1.1\" 200 ") != std::string::npos &&
        log.find("\"POST /lookup1/select1 HTTP/1.1\" 200 ") != std::string::npos &&
        log.find("\"GET /lookup1/select1 HTTP/1.1\" 200 ") != std::string::npos &&
        log.find(" 404 ") != std::string::npos) {
      break;
    }
    usleep(50 * 1000);
  }
  for (const char *value : {"topsecret", "othersecret", "querysecret"}) {
    EXPECT_EQ(log.find(value), std::string::npos) << log;
  }
  size_t call = log.find("\"GET /lookup1/select1 HTTP/1.1\" 200 ");
  ASSERT_NE(call, std::string::npos) << log;
  // " entry=0" is 8 characters long and must be the very end of the line.
  EXPECT_EQ(log.substr(log.find('\n', call) - 8, 8), " entry=0") << log;
  EXPECT_NE(log.find("\"GET /search.html HTTP/1.1\" 200 "), std::string::npos);
  // The quote is logged as "?", and the search.html line has lost its query string altogether.
  EXPECT_NE(log.find("\"GET /no?such.html HTTP/1.1\" 404 "), std::string::npos) << log;
}

}  // namespace
