// The desk's listing in process on a data source of bench/make-members's
// members: a page of 50 rows of every member, "contains" searches of one
// column and of any (through the index of parts), a prefix, a page of one
// exact match, and the one-row field search beside them; and the CSV of
// every member.
//
//   desk_bench DATABASE [benchmark flags]
//
// DATABASE is a SQLite file or pg:STATE (see harness.h).

#include <benchmark/benchmark.h>

#include "bench/harness.h"
#include "kit/probe.h"

namespace {

void run(benchmark::State &state, plugin_entry entry, const std::string &request) {
  size_t bytes = 0;
  for (auto _ : state) bytes += call(entry, request);
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: desk_bench DATABASE [benchmark flags]\n");
    return 2;
  }
  use_database(argv[1]);
  tune_sqlite();  // as the host does
  plugin_entry browse = load("browse", "browse");
  plugin_entry select1 = load("lookup1", "select1");

  benchmark::RegisterBenchmark("select1/1_row", run, select1, "column=fname&value=f1");
  benchmark::RegisterBenchmark("browse/exact_1_row", run, browse,
                               "column=fname&match=exact&value=f1");
  benchmark::RegisterBenchmark("browse/all_page_1", run, browse, "column=fname&match=contains&value=");
  benchmark::RegisterBenchmark("browse/all_page_1000", run, browse,
                               "column=fname&match=contains&value=&page=1000");
  benchmark::RegisterBenchmark("browse/contains_1_row", run, browse,
                               "column=email&match=contains&value=member99999%40");
  benchmark::RegisterBenchmark("browse/any_contains_1_row", run, browse,
                               "column=any&match=contains&value=member99999%40");
  benchmark::RegisterBenchmark("browse/prefix_111_rows", run, browse,
                               "column=lname&match=prefix&value=l1234");
  benchmark::RegisterBenchmark("browse/any_contains_111_rows", run, browse,
                               "column=any&match=contains&value=l1234");
  benchmark::RegisterBenchmark("browse/contains_1_in_40_page_1", run, browse,
                               "column=address&match=contains&value=ward+7");
  benchmark::RegisterBenchmark("browse/csv_all_rows", run, browse,
                               "column=fname&match=contains&value=&format=csv")
      ->Unit(benchmark::kMillisecond);

  int bench_argc = argc - 1;
  argv[1] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
