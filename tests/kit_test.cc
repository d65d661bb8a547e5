// The kit's pieces that need no data source: field reading, strip, the
// reply, the archive file and the record block.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/letters.h"
#include "kit/request.h"
#include "kit/record_block.h"
#include "kit/spares.h"
#include "kit/store.h"
#include "reqclean/strip.h"
#include "tests/pages.h"
#include "tests/support.h"

// This program's flock, in place of the C library's: while watched, it
// notes how many names the file being locked has at that moment.
std::atomic<bool> g_watch_locks{false};
// Guards g_names_at_lock, since archive_page locks files on threads other than the test's own.
std::mutex g_locks_mutex;
std::vector<nlink_t> g_names_at_lock;

// Has the C library's signature and linkage so that calls in this program bind to it. It ends in
// the raw system call, because calling flock by name would recurse and no lock would be taken.
extern "C" int flock(int fd, int operation) {
  struct stat info {};
  if (g_watch_locks && fstat(fd, &info) == 0) {
    std::lock_guard<std::mutex> hold(g_locks_mutex);
    // A link count of 0 means that the open file has no name in any folder yet.
    g_names_at_lock.push_back(info.st_nlink);
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

// One read from offset `from`; `stop` is the offset at which the next read starts.
struct read_case {
  bool last;
  int from;
  const char *value;
  int stop;  // -1: read_last_field returns none
};

// From 4 the read passes "b=" and stops at the "&" at 7 with an empty value. From 13 a plain read
// ends at the "&" at 17 and gives "R", while the last-field read runs to the end and gives "R&D".
// From 17 no "=" is left, so the value is empty and the stop is the text's length, 19.
TEST(ReadField, WorkedExampleReadForRead) {
  const char *text = "a=10&b=&c=x=y&d=R&D";
  const read_case cases[] = {
      {false, 0, "10", 4},  {false, 4, "", 7},  {false, 7, "x=y", 13},
      {true, 13, "R&D", -1}, {false, 13, "R", 17}, {false, 17, "", 19},
  };
  for (const read_case &c : cases) {
    // Starts filled, so a read that appended or left the value alone would show.
    std::string value = "stale";
    if (c.last) {
      read_last_field(c.from, text, &value);
    } else {
      EXPECT_EQ(read_field(c.from, text, &value), c.stop) << "from " << c.from;
    }
    EXPECT_EQ(value, c.value) << "from " << c.from;
  }
}

TEST(ReadField, EmptyTextGivesEmptyValuesAtZero) {
  std::string value = "stale";
  EXPECT_EQ(read_field(0, "", &value), 0);
  EXPECT_EQ(value, "");
  read_last_field(0, "", &value);
  EXPECT_EQ(value, "");
}

TEST(ReadField, KeptEscapesAreDecodedWithoutMovingTheStop) {
  // "%26" and "%25" as strip leaves them; "%2526" is a typed "%26".
  const char *text = "a=12 A%26B ROAD&b=100%25&c=%2526&d=x%26y";
  std::string value;
  int stop = read_field(0, text, &value);
  EXPECT_EQ(value, "12 A&B ROAD");
  // The stop counts the encoded text: the "&" is at 15, although the decoded value is two
  // characters shorter than its source.
  EXPECT_EQ(stop, 15);
  stop = read_field(stop, text, &value);
  EXPECT_EQ(value, "100%");
  stop = read_field(stop, text, &value);
  // Decoded once only: "%25" becomes "%", and the "26" after it is not read again as part of an
  // escape.
  EXPECT_EQ(value, "%26");
  read_last_field(stop, text, &value);
  EXPECT_EQ(value, "x&y");
}

TEST(ToUpperAscii, OnlyLowerCaseLettersChange) {
  std::string value = "aBz-09_ \xe9\x80qm@x.org";
  to_upper_ascii(&value);
  EXPECT_EQ(value, "ABZ-09_ \xe9\x80QM@X.ORG");
}

// Unicode's full mapping in the root locale, whatever the script.
TEST(ToCapitals, EveryLetterOfEveryScriptWithCase) {
  // A hex escape takes in every hex digit after it, so an "e" that follows one is written \x65 and
  // a "5" stands in a literal of its own.
  struct { const char *text, *capitals; } cases[] = {
      {"ren\xc3\xa9\x65 m\xc3\xbcller", "REN\xc3\x89\x45 M\xc3\x9cLLER"},  // renée müller
      {"Gen\xc3\xa8ve", "GEN\xc3\x88VE"},                                    // Genève
      {"stra\xc3\x9f\x65", "STRASSE"},                                        // straße: longer
      {"\xc4\xb1rmak", "IRMAK"},                                   // dotless ı: ASCII I
      {"\xc4\xb0zmir", "\xc4\xb0ZMIR"},                            // dotted İ is a capital
      {"\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1 \xcf\x82",                   // αθήνα ς
       "\xce\x91\xce\x98\xce\x89\xce\x9d\xce\x91 \xce\xa3"},                  // ΑΘΉΝΑ Σ
      {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",                     // москва
       "\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90"},                    // МОСКВА
      {"\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 road",                // पुणे: no case
       "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x87 ROAD"},
      {"\xef\xac\x80 \xe2\x82\xac" "5", "FF \xe2\x82\xac" "5"},                   // ﬀ €5
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string value = c.text;
    EXPECT_TRUE(to_capitals(&value)) << c.text;
    EXPECT_EQ(value, c.capitals) << c.text;
  }
}

// ASCII changes as to_upper_ascii changes it, byte for byte: the pages of
// the searches and the update stay as they were.
TEST(ToCapitals, AsciiIsRaisedAToZAlone) {
  std::string all;
  // Every ASCII character but NUL, so digits, punctuation and control characters are compared too.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string ascii = all, capitals = all;
  to_upper_ascii(&ascii);
  EXPECT_TRUE(to_capitals(&capitals));
  EXPECT_EQ(capitals, ascii);
}

// Never half in capitals: text that is not UTF-8 is refused whole.
TEST(ToCapitals, TextThatIsNotUtf8IsLeftAsItWas) {
  // The cases pair lower-case letters with a stray byte, a cut sequence, an overlong form, a
  // surrogate or a value above U+10FFFF. A conversion that worked as it went would leave "ABC"
  // before the bad byte in the last one.
  for (const char *text : {"m\xc3\xbcller\xff", "\xc3\xa9\x80", "\xc3\xa9\xc3", "\xc0\xaf\xc3\xa9",
                           "\xc3\xa9\xe0\x80\xaf", "\xc3\xa9\xed\xa0\x80", "\xc3\xa9\xf4\x90\x80\x80",
                           "abc\xff"}) {
    std::string value = text;
    EXPECT_FALSE(to_capitals(&value)) << text;
    EXPECT_EQ(value, text);
  }
}

TEST(ReadableText, WellFormedUtf8Only) {
  struct { const char *text; bool readable; } cases[] = {
      {"", true}, {"PUNE 411 001", true}, {"\xc3\xa9", true},            // é
      {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},               // €, an emoji
      {"\xff", false}, {"\x80", false}, {"a\xc3", false},                  // stray, cut
      {"\xc0\xaf", false}, {"\xe0\x80\xaf", false},                      // overlong
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},             // surrogate, > U+10FFFF
      {"\xe2\x82", false}, {"\xc3\x28", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(readable_text(c.text), c.readable) << c.text;
    // to_capitals refuses exactly what a search or a form refuses.
    std::string value = c.text;
    EXPECT_EQ(to_capitals(&value), c.readable) << c.text;
  }
}

// "%26", "%25" and "%00" stay encoded: a bare "&" would look like the end of a field, a bare "%"
// like the start of an escape, and a NUL would end the C string. Malformed escapes such as "%zz"
// pass through unchanged.
TEST(Strip, DecodesFormTextButKeepsTheThreeEscapes) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"a=b+c", "a=b c"},
      {"a=%41%62%2b%2C", "a=Ab+,"},
      {"a=%26&b=%25&c=%00", "a=%26&b=%25&c=%00"},
      {"a=%2526", "a=%2526"},
      {"a=%zz%4%", "a=%zz%4%"},
      {"a=%e2%82%AC", "a=\xe2\x82\xac"},
      {"a=%3D%3d", "a==="},
      {"", ""},
  };
  for (auto &c : cases) {
    std::string text = c.in;
    // Works in place, which fits because an escape of three characters shrinks to one byte; the
    // new length is returned.
    int length = strip(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
    EXPECT_EQ(length, static_cast<int>(strlen(c.out))) << c.in;
  }
  EXPECT_EQ(strip(nullptr), 0);
}

// Reads until end of file or an error, so on a socket it returns only once the other end is
// closed.
std::string read_all(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
  return bytes;
}

TEST(SendPage, HeaderBlockThenPageThenClose) {
  for (bool ok : {true, false}) {
    std::string page(815, 'x');
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // send_page closes the descriptor it is given; that is what lets read_all finish, and why the
    // test closes only the other end.
    int result = send_page(fds[0], page,
                           ok ? reply_status::ok : reply_status::unavailable);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_all(fds[1]), pages::http(page, ok));
    close(fds[1]);
  }
}

TEST(SendPage, LargePageArrivesWholeAndAFailedCloseGivesMinusOne) {
  std::string page(3 << 20, 'y');
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string got;
  // Three megabytes are more than a socket buffer normally holds, so without a reader running at
  // the same time send_page could wait for ever.
  std::thread reader([&] { got = read_all(fds[1]); });
  EXPECT_EQ(send_page(fds[0], page), 0);
  reader.join();
  close(fds[1]);
  EXPECT_EQ(got, pages::http(page));
  EXPECT_EQ(send_page(-1, page), -1);
}

TEST(SendPage, PeerGoneDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  // Writing to a socket whose peer has closed raises SIGPIPE by default, which would end the test
  // program. The result is still 0, though the page reached nobody.
  EXPECT_EQ(send_page(fds[0], "<html></html>"), 0);
}

// Gives each test a folder of its own, so files() counts only what archive_page left there, hidden
// files included.
class ArchivePage : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "archive-XXXXXX";
    // mkdtemp writes the real name over the XXXXXX in folder_ itself.
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  int files() {
    int n = 0;
    for (auto &entry : std::filesystem::directory_iterator(folder_)) {
      (void)entry;
      ++n;
    }
    return n;
  }
  std::string folder_;
};

TEST_F(ArchivePage, LineFeedsWidenedAndTailAdded) {
  std::string path = folder_ + "/odbc1.html";
  EXPECT_EQ(archive_page(path, "a\nb\r\nc"), 0);
  // Every line feed gains a carriage return, even one that already has it, and two spaces with a
  // line end close the page: 6 bytes, plus 2, plus 4, make 12.
  EXPECT_EQ(read_file(path), "a\r\nb\r\r\nc  \r\n");
  EXPECT_EQ(read_file(path).size(), std::string("a\nb\r\nc").size() + 2 + 4);
}

TEST_F(ArchivePage, LongerOldPageLeavesNoTailAndTheSpareEndsWithItsThread) {
  std::string path = folder_ + "/odbc1.html";
  // The spare file belongs to the thread that archives and goes when it ends, so the work runs on
  // a thread that is joined before the files are counted.
  std::thread([&] {
    ASSERT_EQ(archive_page(path, std::string(5000, 'o')), 0);
    ASSERT_EQ(archive_page(path, "new"), 0);
    EXPECT_EQ(read_file(path), "new  \r\n");
    EXPECT_LE(files(), 2);  // the archive and the thread's hidden spare
  }).join();
  EXPECT_EQ(read_file(path), "new  \r\n");
  EXPECT_EQ(files(), 1);
}

TEST_F(ArchivePage, EachPageWrittenOverALongerOneIsWholeAndEndsWhereItEnds) {
  // From the third page on, each is written into the file that held the
  // page before last: long, long, short, shorter, long again.
  std::string path = folder_ + "/odbc1.html";
  std::thread([&] {
    // "new" goes over the 5000 bytes of the first page and "x" over the 4000 of the second, so a
    // file not cut to its new length would show old letters after the tail.
    for (const std::string &page : {std::string(5000, 'a'), std::string(4000, 'b'),
                                    std::string("new"), std::string("x"),
                                    std::string(3000, 'c'), std::string("yz")}) {
      ASSERT_EQ(archive_page(path, page), 0);
      EXPECT_EQ(read_file(path), page + "  \r\n") << page.size() << " bytes";
    }
  }).join();
}

// Tells which file is behind a name, so a swap can be told from a rewrite in place; a failed stat
// gives 0.
ino_t inode_of(const std::string &path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

TEST_F(ArchivePage, TwoFilesTakeTurnsAndAReaderKeepsThePageItOpened) {
  std::string path = folder_ + "/odbc1.html";
  std::thread([&] {
    ASSERT_EQ(archive_page(path, "one"), 0);
    ASSERT_EQ(archive_page(path, "two"), 0);
    // Page two's file. Page three goes into the file of page one, and page four comes back to this
    // one.
    ino_t second = inode_of(path);
    ASSERT_EQ(archive_page(path, "three"), 0);
    ino_t third = inode_of(path);
    ASSERT_EQ(archive_page(path, "four"), 0);
    // No new file per page: the archive and its spare swap.
    EXPECT_EQ(inode_of(path), second);
    EXPECT_NE(third, second);

    // A reader that opened the archive keeps its page whole while later
    // pages are written.
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // By plain turns "six" would go into the file the reader holds open, so fewer than two further
    // pages would prove nothing.
    for (const char *page : {"five", "six", "seven"}) ASSERT_EQ(archive_page(path, page), 0);
    EXPECT_EQ(read_all(reader), "four  \r\n");
    close(reader);
    EXPECT_EQ(read_file(path), "seven  \r\n");
  }).join();
  EXPECT_EQ(files(), 1);
}

TEST_F(ArchivePage, ANewSpareIsHeldBeforeItHasAName) {
  // A host starting meanwhile removes every spare it finds unheld.
  std::string path = folder_ + "/odbc1.html";
  g_names_at_lock.clear();
  g_watch_locks = true;
  // A new thread has no spare yet, so this call has to make one while the locks are watched.
  std::thread([&] { EXPECT_EQ(archive_page(path, "one"), 0); }).join();
  g_watch_locks = false;
  ASSERT_FALSE(g_names_at_lock.empty());
  // The first lock taken is the one on the new file, and at that moment it had no name that
  // another process could find.
  EXPECT_EQ(g_names_at_lock.front(), 0u);
  EXPECT_EQ(read_file(path), "one  \r\n");
}

// The archive as a stat sees it: which file, and when it was written.
std::pair<ino_t, long long> written_at(const std::string &path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

TEST_F(ArchivePage, APageAlreadyInPlaceIsLeftAsItIsAndAChangedArchiveIsWrittenAgain) {
  std::string path = folder_ + "/odbc1.html";
  std::thread([&] {
    ASSERT_EQ(archive_page(path, "same\n"), 0);
    auto first = written_at(path);
    usleep(20 * 1000);  // beyond the file system's clock tick
    ASSERT_EQ(archive_page(path, "same\n"), 0);
    EXPECT_EQ(written_at(path), first);  // not written again
    EXPECT_EQ(read_file(path), "same\r\n  \r\n");

    // Changed from outside: replaced by another file; written over in
    // place with as many bytes; replaced by a file of as many bytes and the
    // same time (another host's page of the same clock tick). Each time the
    // page goes back.
    std::string other = folder_ + "/other";
    enum class change { replaced, in_place, same_size_and_time };
    for (change how : {change::replaced, change::in_place, change::same_size_and_time}) {
      if (how == change::in_place) {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "SAME", 4, 0), 4);
        close(fd);
      } else if (how == change::replaced) {
        { std::ofstream(other) << "someone else's"; }
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
      } else {
        { std::ofstream(other) << "SAME\r\n  \r\n"; }
        struct stat was {};
        ASSERT_EQ(stat(path.c_str(), &was), 0);
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
      }
      usleep(20 * 1000);
      ASSERT_EQ(archive_page(path, "same\n"), 0);
      EXPECT_EQ(read_file(path), "same\r\n  \r\n") << static_cast<int>(how);
    }
  }).join();
}

TEST_F(ArchivePage, ThreadsTakeOverEachOthersArchiveAsTheirSpare) {
  // The file one thread put in place becomes the spare of the thread whose
  // page replaces it: no file is made beyond one spare a thread.
  std::string path = folder_ + "/odbc1.html";
  std::mutex turn;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::lock_guard<std::mutex> hold(turn);
        std::string page = "thread " + std::to_string(t) + " page " + std::to_string(i);
        ASSERT_EQ(archive_page(path, page), 0);
        EXPECT_EQ(read_file(path), page + "  \r\n");
        EXPECT_LE(files(), 4);  // the archive and the three threads' spares
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(files(), 1);
}

TEST_F(ArchivePage, AnArchiveThatAnotherHostPlacedIsTakenOverAsAHeldSpare) {
  // A file this process never opened: another host's page.
  std::string path = folder_ + "/odbc1.html";
  { std::ofstream(path) << "another host's page"; }
  ino_t theirs = inode_of(path);
  std::thread([&] {
    ASSERT_EQ(archive_page(path, "one"), 0);
    EXPECT_EQ(files(), 2);  // the archive and, as this thread's spare, theirs
    // A host starting now leaves it: it is held.
    EXPECT_EQ(remove_abandoned_spares(folder_), 0);
    ASSERT_EQ(archive_page(path, "two"), 0);
    EXPECT_EQ(inode_of(path), theirs);  // written into: no file made for it
    EXPECT_EQ(read_file(path), "two  \r\n");
  }).join();
  EXPECT_EQ(files(), 1);
}

TEST_F(ArchivePage, ConcurrentWritersOfFewPagesAndAReaderSeeOnlyWholePages) {
  std::string path = folder_ + "/odbc1.html";
  const std::vector<std::string> pages = {"short", std::string(3000, 'l') + "\nlong",
                                          std::string(40000, 'h') + "\nhuge"};
  std::set<std::string> whole;
  for (const std::string &page : pages) whole.insert(archived(page));
  std::thread([&] { ASSERT_EQ(archive_page(path, pages[0]), 0); }).join();
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      if (whole.count(read_file(path)) == 0) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) EXPECT_EQ(archive_page(path, pages[(t + i / 7) % 3]), 0);
    });
  }
  for (std::thread &writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Whatever came last, the next page is what the archive holds; the
  // spares went with their threads.
  std::thread([&] { ASSERT_EQ(archive_page(path, pages[1]), 0); }).join();
  EXPECT_EQ(read_file(path), archived(pages[1]));
  EXPECT_EQ(files(), 1);
}

TEST_F(ArchivePage, MissingFolderWritesNothing) {
  // The missing folder is not created, and no spare is left in the folder above it.
  EXPECT_EQ(archive_page(folder_ + "/none/odbc1.html", "page"), -1);
  EXPECT_EQ(files(), 0);
}

TEST(RenderRecord, ThreeStylesByteForByte) {
  member_record m = sample_member("1");
  std::string page = "before|";
  render_record(&page, m, block_style::field_search_style, 10);
  // The block is appended, so what the page already held stays in front of it.
  EXPECT_EQ(page, "before|" + pages::field_block(10, m));

  page.clear();
  render_record(&page, m, block_style::batch_search_style, 1);
  EXPECT_EQ(page, pages::batch_block(1, m));
  EXPECT_EQ(page.rfind("1.", 0), 0u);

  page.clear();
  render_record(&page, m, block_style::update_style, 7);
  // The update style shows neither the number passed, 7 here, nor the member's code.
  EXPECT_EQ(page, pages::update_block(m));
  EXPECT_EQ(page.find("CODE1"), std::string::npos);
}

TEST(RenderRecord, EmptyValuesLeaveNothingBetweenLabelAndLineEnd) {
  member_record m;
  std::string page;
  render_record(&page, m, block_style::update_style, 1);
  // The space after the label belongs to the layout and stays when the value is empty.
  EXPECT_NE(page.find("<b>ADDRESS:</b> \n<br>"), std::string::npos);
  EXPECT_EQ(page, pages::update_block(m));
}

TEST(RenderRecord, MarkupInValuesIsEscaped) {
  member_record m;
  // Between them the two values hold all five characters that are escaped: <, >, &, and both
  // quotes.
  m.fname = "<script>alert('x')</script>";
  m.address = "12 A&B \"ROAD\"";
  std::string page;
  render_record(&page, m, block_style::field_search_style, 1);
  EXPECT_NE(page.find(" NAME  :&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; "),
            std::string::npos);
  EXPECT_NE(page.find("<b>ADDRESS:</b> 12 A&amp;B &quot;ROAD&quot;\n"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
