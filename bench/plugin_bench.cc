// One call of each entry, in process, on a data source of 10,000 members
// (bench/make-members): searches of 1, 20, 100 and 10,000 rows, a batch search
// and an update; and the one-row search on 1 to 16 threads at once.
//
//   plugin_bench DATABASE [benchmark flags]
//
// DATABASE is a SQLite file or pg:STATE (see harness.h).

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/harness.h"
#include "kit/probe.h"

namespace {

void run(benchmark::State &state, plugin_entry entry, const std::string &request) {
  size_t bytes = 0;
  for (auto _ : state) bytes += call(entry, request);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

// The same call on several threads at once, as the host's workers make it:
// how far the plug-in path itself scales, with no HTTP around it.
void run_parallel(benchmark::State &state, plugin_entry entry, const std::string &request) {
  for (auto _ : state) call_small(entry, request);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: plugin_bench DATABASE [benchmark flags]\n");
    return 2;
  }
  use_database(argv[1]);
  tune_sqlite();  // as the host does
  plugin_entry select1 = load("lookup1", "select1");
  plugin_entry select2 = load("lookup2", "select2");
  plugin_entry update = load("update", "update");

  benchmark::RegisterBenchmark("select1/1_row", run, select1, "column=fname&value=f1");
  benchmark::RegisterBenchmark("select1/20_rows", run, select1, "column=lname&value=twenty");
  benchmark::RegisterBenchmark("select1/100_rows", run, select1, "column=lname&value=hundred");
  benchmark::RegisterBenchmark("select1/10000_rows", run, select1, "column=byear&value=2000");
  benchmark::RegisterBenchmark("select1/1_row_full_scan", run, select1, "column=city&value=one");
  benchmark::RegisterBenchmark("select2/278_rows", run, select2, "s=4&y=2000&m=jan&t=morning");
  benchmark::RegisterBenchmark(
      "update/1_row", run, update,
      "code=C1&fname=F1&mname=M&lname=HUNDRED&byear=2000&bmonth=JAN&btime=EVENING&"
      "address=1+MAIN+ROAD&city=ONE&pin=41101&phoneo=&phoner=205550001&email=M1%40X.ORG&"
      "project=BHEL");
  benchmark::RegisterBenchmark("select1/no_row", run, select1, "column=city&value=nowhere");
  benchmark::RegisterBenchmark("select1/1_row_parallel", run_parallel, select1,
                               "column=fname&value=f1")
      ->ThreadRange(1, 16)
      ->UseRealTime();

  int bench_argc = argc - 1;
  argv[1] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
