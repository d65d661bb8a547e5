// The archive file (kit/request's archive_page) and its parts apart: the
// lease that checks nobody reads the spare, the write of a one-member page,
// the exchange of names, the open and hold of the old archive as the next
// spare (what each call did before the process kept it), and the stat with
// which a page asked again is found in place. Each on 1 and 5 threads; the
// parts on files of each thread's own, archive_page on one shared path.
//
//   archive_bench FOLDER [benchmark flags]   (FOLDER: on the site's file system)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kit/request.h"

namespace {

std::string g_folder;

// About the one-row search's page: 730 bytes in 8 lines.
std::string one_member_page(char mark) {
  std::string page;
  for (int line = 0; line < 8; ++line) page += std::string(90, mark) + "\n";
  return page;
}

// A file of the calling thread's own in the folder, made anew; its name.
std::string own_file(benchmark::State &state, const char *what) {
  std::string name = g_folder + "/" + what + "." + std::to_string(state.thread_index());
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string page = one_member_page('p');
  if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
    state.SkipWithError("cannot make a file in the folder");
  }
  close(fd);
  return name;
}

void BM_Lease(benchmark::State &state) {
  std::string name = own_file(state, "lease");
  int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) state.SkipWithError("no lease");
    fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  close(fd);
}

void BM_Write(benchmark::State &state) {
  std::string name = own_file(state, "write");
  int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  std::string page = one_member_page('w');
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) {
      state.SkipWithError("short write");
    }
  }
  close(fd);
}

void BM_Exchange(benchmark::State &state) {
  // Two names in the one folder, as the archive and a spare: with several
  // threads, all of them rename in that folder.
  std::string a = own_file(state, "exchange-a"), b = own_file(state, "exchange-b");
  for (auto _ : state) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
      state.SkipWithError("no exchange");
    }
  }
}

void BM_OpenHoldStatClose(benchmark::State &state) {
  std::string name = own_file(state, "reopen");
  for (auto _ : state) {
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &info) != 0) {
      state.SkipWithError("no reopen");
    }
    close(fd);
  }
}

void BM_Stat(benchmark::State &state) {
  std::string name = own_file(state, "stat");
  struct stat info;
  for (auto _ : state) stat(name.c_str(), &info);
}

// A different page each call (two alternating): lease, write, exchange.
void BM_ArchiveChanging(benchmark::State &state) {
  std::string path = g_folder + "/changing.html";
  std::string pages[2] = {one_member_page('a'), one_member_page('b')};
  int turn = state.thread_index();
  for (auto _ : state) {
    if (archive_page(path, pages[++turn % 2]) != 0) state.SkipWithError("not archived");
  }
}

// The same page every call, as bench/http's one-row search asks.
void BM_ArchiveSame(benchmark::State &state) {
  std::string path = g_folder + "/same.html";
  std::string page = one_member_page('s');
  for (auto _ : state) {
    if (archive_page(path, page) != 0) state.SkipWithError("not archived");
  }
}

}  // namespace

BENCHMARK(BM_Lease)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_Write)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_Exchange)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_OpenHoldStatClose)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_Stat)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_ArchiveChanging)->Threads(1)->Threads(5)->UseRealTime();
BENCHMARK(BM_ArchiveSame)->Threads(1)->Threads(5)->UseRealTime();

int main(int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: archive_bench FOLDER [benchmark flags]\n");
    return 2;
  }
  g_folder = argv[1];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
