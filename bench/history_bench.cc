// The history in process on a data source of 100,000 members and 1,000,000
// history entries (bench/history): a desk save of one member (run on the
// database with its history triggers and again without them), a member's
// history page, and the recent changes: the first page, page 1,000, by who
// and by day.
//
//   history_bench DATABASE [benchmark flags]
//
// DATABASE is a SQLite file or pg:STATE (see harness.h).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/harness.h"
#include "kit/probe.h"

namespace {

const char *const kColumns[] = {"code",    "byear",  "bmonth", "btime",  "fname",
                                "mname",   "lname",  "address", "city",  "pin",
                                "phoner",  "phoneo", "email",  "project"};

// The member F1 M HUNDRED of bench/make-members, as stored, but for its
// residence phone.
std::string member_value(int n, const std::string &phone) {
  static const char *const kValues[] = {"C1",  "2000", "FEB",  "EVENING", "F1",
                                        "M",   "HUNDRED", "1 MAIN ROAD, WARD 1", "ONE", "41101",
                                        "",    "N.A", "MEMBER1@EXAMPLE.ORG", "BHEL"};
  return n == 10 ? phone : kValues[n];
}

std::string encode(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') {
      out += '+';
    } else if (c == ',' || c == '@' || c == '&' || c == '%' || c == '+') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The edit form of F1 saved from phone `was` to phone `now`.
std::string save_form(const std::string &was, const std::string &now) {
  std::string text;
  for (int n = 0; n < 14; ++n) {
    text += std::string(text.empty() ? "" : "&") + kColumns[n] + "=" + encode(member_value(n, now));
    text += std::string("&was1_") + kColumns[n] + "=" + encode(member_value(n, was));
  }
  return text;
}

void save(benchmark::State &state, plugin_entry entry) {
  // Each save changes the phone, from what the last one wrote.
  std::string was = "205550001";  // as bench/make-members made it
  long n = 0;
  for (auto _ : state) {
    std::string now = "P" + std::to_string(++n);
    size_t bytes = call(entry, save_form(was, now));
    if (bytes == 0) state.SkipWithError("no reply");
    was = now;
  }
}

void page(benchmark::State &state, plugin_entry entry, const std::string &request) {
  size_t bytes = 0;
  for (auto _ : state) bytes += call(entry, request);
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history_bench DATABASE [benchmark flags]\n");
    return 2;
  }
  use_database(argv[1]);
  tune_sqlite();  // as the host does
  plugin_entry saver = load("save", "save");
  plugin_entry member = load("history_member", "member");
  plugin_entry recent = load("history_recent", "recent");

  benchmark::RegisterBenchmark("save/one_member", save, saver);
  // F2 has the ten entries that bench/history gives every member; F1, by
  // now saved thousands of times, a full page (kMostHistory entries).
  benchmark::RegisterBenchmark("history/member_page_10_entries", page, member,
                               "fname=F2&mname=M&lname=HUNDRED");
  benchmark::RegisterBenchmark("history/member_page_500_entries", page, member,
                               "fname=F1&mname=M&lname=HUNDRED");
  benchmark::RegisterBenchmark("history/recent_page_1", page, recent, "");
  benchmark::RegisterBenchmark("history/recent_page_1000", page, recent, "page=1000");
  benchmark::RegisterBenchmark("history/recent_by_who", page, recent, "who=keeper3");
  benchmark::RegisterBenchmark("history/recent_by_day", page, recent, "day=2026-03-01");

  int bench_argc = argc - 1;
  argv[1] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
