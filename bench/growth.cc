// How one field search grows with its result: 1, 100, 10,000 and 100,000
// rows of an indexed column, from a SQLite data source of 110,000 members
// (bench/make-members 110000). Each size runs in a
// fresh process, so that its peak memory is its own.
//
//   growth DATABASE

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct size_case {
  long rows;
  const char *request;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: growth DATABASE (of 110,000 members, bench/make-members)\n");
    return 2;
  }
  const size_case cases[] = {{1, "column=fname&value=f1"},
                             {100, "column=lname&value=hundred"},
                             {10000, "column=byear&value=2000"},
                             {100000, "column=byear&value=2001"}};
  std::printf("%8s %12s %10s %12s %14s %10s\n", "rows", "reply bytes", "median ms", "us per row",
              "peak +KiB", "peak/page");
  for (const size_case &c : cases) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      use_database(argv[1]);
      plugin_entry select1 = load("lookup1", "select1");
      call(select1, "column=city&value=nowhere");  // driver loaded, caches warm
      long before = peak_kib();
      size_t bytes = call(select1, c.request);
      long grown = peak_kib() - before;
      // The median of several calls: one slow call on a busy machine says
      // little about growth.
      const int repeats = c.rows >= 10000 ? 7 : 51;
      std::vector<double> times;
      for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        call(select1, c.request);
        times.push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start).count());
      }
      std::sort(times.begin(), times.end());
      double ms = times[times.size() / 2];
      std::printf("%8ld %12zu %10.3f %12.3f %14ld %10.2f\n", c.rows, bytes, ms,
                  ms * 1000.0 / static_cast<double>(c.rows), grown,
                  static_cast<double>(grown) * 1024.0 / static_cast<double>(bytes));
      std::fflush(stdout);
      std::exit(0);  // removes the child's folder of ODBC files
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
