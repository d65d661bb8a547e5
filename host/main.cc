// hostd: serves the site's static pages and calls the plug-ins' entries.
// See usage() for the options.
//
// A port of 0 takes a free one; the address is printed on standard error.
// DIR (the site root) becomes the working directory, so the plug-ins'
// archive files land in DIR/project/htdocs, which is also the only folder
// served. "BATCH" is left to unixODBC: ODBCSYSINI and ODBCINI are taken from
// the environment as they are.

#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "host/routes.h"
#include "host/server.h"
#include "host/spool.h"
#include "kit/probe.h"
#include "kit/spares.h"

namespace {

std::string usage_text() {
  std::string plugins;
  for (size_t i = 0; i < kRouteCount; ++i) {
    plugins += std::string(i == 0 ? "" : i + 1 == kRouteCount ? " and " : ", ") +
               kRoutes[i].plugin + ".so";
  }
  return "usage: hostd --port N --root DIR --plugins DIR [--threads N] [--loops N]\n"
         "             [--listen ADDR|unix:PATH] [--socket-group NAME] [--queue N]\n"
         "             [--wait-seconds N] [--reply-seconds N] [--plugin-seconds N]\n"
         "             [--reply-buffer KIB] [--reply-memory MIB] [--temp-dir DIR]\n"
         "             [--upload-limit MIB] [--loop-calls on|off]\n"
         "             [--trust-proxy ADDR|unix] [--server-name NAME]...\n"
         "  --port N       TCP port (0: any free one, printed at start)\n"
         "  --root DIR     the site root; DIR/project/htdocs is served\n"
         "  --plugins DIR  the folder of " + plugins + "\n"
         "  --threads N    workers for plug-in calls (default: half of the cores, at\n"
         "                 least 2; with --loop-calls off, the cores less the loops)\n"
         "  --loops N      event loops reading requests, serving files and running\n"
         "                 searches (default: one a core, at least 2; with --loop-calls\n"
         "                 off, half of the cores; the cores this process may run on)\n"
         "  --loop-calls on|off  whether a loop runs a search itself rather than hand it\n"
         "                 to a worker; a call that takes longer than about 1 ms has\n"
         "                 the loop's other clients served by a stand-by (default: on\n"
         "                 where BATCH is SQLite, off for a database server)\n"
         "  --listen ADDR  address to listen on (default 127.0.0.1), or unix:PATH for a\n"
         "                 Unix socket made with mode 0660\n"
         "  --socket-group NAME  the Unix socket's group (default: the host's own)\n"
         "  --upload-limit MIB  the longest file upload (/import/preview; default 64,\n"
         "                 a desk export of 100,000 members is about 13); it goes to an\n"
         "                 unlinked file of --temp-dir as it arrives, never into\n"
         "                 memory; every other request body stays within 64 KiB\n"
         "  --queue N      connections held at once (default 1024); when all are held,\n"
         "                 the idle ones that waited longest are closed; a 503 only\n"
         "                 when every one is busy with a request\n"
         "  --wait-seconds N  how long a plug-in call may wait for a worker, then 503 (default 10)\n"
         "  --reply-seconds N how long a client may take none of its reply before it is\n"
         "                 cut (default 10); a reply that keeps flowing is never cut\n"
         "  --plugin-seconds N  how long a plug-in may write nothing before its reply is\n"
         "                 cut, or answered 504 when nothing had gone out (default 60)\n"
         "  --reply-buffer KIB  memory a reply not yet taken may hold (default 256)\n"
         "  --reply-memory MIB  memory all such replies may hold together (default 64);\n"
         "                 beyond either, the rest waits in an unlinked temporary file\n"
         "  --temp-dir DIR the folder of those files and of uploads (default: $TMPDIR,\n"
         "                 else /tmp)\n"
         "  --trust-proxy ADDR  believe X-Forwarded-For, -Host and -Proto on connections\n"
         "                 from ADDR (\"unix\": from the Unix socket's peers)\n"
         "  --server-name NAME  a name the site is reached by (repeatable); a request\n"
         "                 whose Host (from the trusted proxy: X-Forwarded-Host) names\n"
         "                 neither one of them, localhost, a loopback address nor the\n"
         "                 address listened on is refused with 421\n";
}

int usage() {
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}

// The cores this process may run on (taskset, cgroup cpusets), not the
// machine's.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Raises the soft descriptor limit to the hard one and keeps the number of
// connections held below what it allows: each holds up to four descriptors
// (the client, a reply's socket pair, a file).
void fit_descriptors(server_options *options) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  const rlim_t reserve = 128;  // the loops, the data source, the log, 503s
  rlim_t fits = limit.rlim_cur > reserve * 2 ? (limit.rlim_cur - reserve) / 4 : 16;
  if (options->queue > fits) {
    std::fprintf(stderr, "hostd: --queue lowered from %zu to %zu: %llu file descriptors allowed\n",
                 options->queue, static_cast<size_t>(fits),
                 static_cast<unsigned long long>(limit.rlim_cur));
    options->queue = static_cast<size_t>(fits);
  }
}

bool to_number(const char *text, long low, long high, long *out) {
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

std::string real(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

// What the command line asks for, before the defaults that depend on it.
struct command_line {
  server_options options;
  std::string root, plugins;
  bool threads_set = false, loops_set = false, temp_set = false, loop_calls_set = false;
};

// One option and its value into `line`: 0, or 2 when the flag is unknown
// or its value does not fit, 1 when a --temp-dir folder is missing (said).
int take_option(const std::string &flag, const char *value, command_line *line) {
  server_options &options = line->options;
  long number = 0;
  if (flag == "--port" && to_number(value, 0, 65535, &number)) {
    options.port = static_cast<int>(number);
  } else if (flag == "--threads" && to_number(value, 1, 1024, &number)) {
    options.threads = static_cast<int>(number);
    line->threads_set = true;
  } else if (flag == "--wait-seconds" && to_number(value, 1, 3600, &number)) {
    options.wait_seconds = static_cast<int>(number);
  } else if (flag == "--reply-seconds" && to_number(value, 1, 3600, &number)) {
    options.reply_seconds = static_cast<int>(number);
  } else if (flag == "--plugin-seconds" && to_number(value, 1, 86400, &number)) {
    options.plugin_seconds = static_cast<int>(number);
  } else if (flag == "--server-name" && *value != '\0') {
    std::string name = value;
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.back() == '.') name.pop_back();
    options.server_names.push_back(name);
  } else if (flag == "--loops" && to_number(value, 1, 64, &number)) {
    options.loops = static_cast<int>(number);
    line->loops_set = true;
  } else if (flag == "--loop-calls" && (std::string(value) == "on" || std::string(value) == "off")) {
    options.loop_calls = std::string(value) == "on";
    line->loop_calls_set = true;
  } else if (flag == "--queue" && to_number(value, 1, 1 << 20, &number)) {
    options.queue = static_cast<size_t>(number);
  } else if (flag == "--reply-buffer" && to_number(value, 4, 1 << 20, &number)) {
    options.reply_buffer = static_cast<size_t>(number) * 1024;
  } else if (flag == "--upload-limit" && to_number(value, 1, 1024, &number)) {
    options.upload_limit = static_cast<size_t>(number) * 1024 * 1024;
  } else if (flag == "--reply-memory" && to_number(value, 1, 1 << 20, &number)) {
    options.reply_memory = static_cast<size_t>(number) * 1024 * 1024;
  } else if (flag == "--temp-dir") {
    options.temp_folder = real(value);  // the root becomes the working folder
    line->temp_set = true;
    if (options.temp_folder.empty()) {
      std::fprintf(stderr, "hostd: %s: no such folder\n", value);
      return 1;
    }
  } else if (flag == "--socket-group") {
    options.socket_group = value;
  } else if (flag == "--listen") {
    options.listen = value;
  } else if (flag == "--trust-proxy") {
    options.trust_proxy = value;
  } else if (flag == "--root") {
    line->root = value;
  } else if (flag == "--plugins") {
    line->plugins = value;
  } else {
    return 2;
  }
  return 0;
}

// The loops and workers by the cores this process may run on. Static pages
// scale with the loops, plug-in calls with the workers; a plug-in call
// spends most of its time on the CPU (in the driver manager, the driver and
// SQLite), so loops and workers together match the cores. Half and half
// measured best for searches: each call also costs its loop about half of
// what it costs its worker, and workers beyond that only queue on the driver
// manager's process-wide handle lock.
//
// Where the loops run the searches themselves (--loop-calls), a search
// costs one thread, not two: a loop for each core, and the workers, for
// every other call, as before.
void fit_cores(command_line *line) {
  server_options &options = line->options;
  int cores = usable_cores();
  options.cores = cores;
  if (!line->loops_set) options.loops = std::max(2, options.loop_calls ? cores : cores / 2);
  int beside = options.loop_calls ? cores / 2 : options.loops;
  if (!line->threads_set) options.threads = std::max(2, cores - beside);
}

// The addresses to listen on and to trust; 0, or the exit status.
int check_addresses(server_options *options) {
  boost::system::error_code bad;
  bool on_unix = options->listen.compare(0, 5, "unix:") == 0;
  if (on_unix ? options->listen.size() == 5 || options->listen[5] != '/'
              : (boost::asio::ip::make_address(options->listen, bad), bad.failed())) {
    std::fprintf(stderr, "hostd: %s: not an address nor unix:/PATH to listen on\n",
                 options->listen.c_str());
    return 2;
  }
  if (!options->trust_proxy.empty() && options->trust_proxy != "unix") {
    auto proxy = boost::asio::ip::make_address(options->trust_proxy, bad);
    if (bad) {
      std::fprintf(stderr, "hostd: %s: not a proxy's address\n", options->trust_proxy.c_str());
      return 2;
    }
    options->trust_proxy = proxy.to_string();
  }
  if (!on_unix && !boost::asio::ip::make_address(options->listen).is_loopback()) {
    std::fprintf(stderr,
                 "hostd: warning: listening on %s: the update and insert forms are open to "
                 "anyone who can reach it, unless a proxy guards them (see deploy/)\n",
                 options->listen.c_str());
  }
  return 0;
}

// The spill files' folder (from $TMPDIR unless --temp-dir named one) takes
// a file; 0, or the exit status.
int check_temp_folder(command_line *line) {
  server_options &options = line->options;
  if (!line->temp_set) {
    const char *tmpdir = getenv("TMPDIR");
    options.temp_folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }
  int probe = open_spill_file(options.temp_folder);
  if (probe < 0) {
    std::fprintf(stderr, "hostd: %s: cannot make temporary files there (%s)\n",
                 options.temp_folder.c_str(), std::strerror(errno));
    return 1;
  }
  close(probe);
  return 0;
}

// What the process sets up once for all: signals, descriptors, the
// allocator, SQLite, the spares a killed host left.
void prepare_process(server_options *options) {
  signal(SIGPIPE, SIG_IGN);
  fit_descriptors(options);
  // A fixed threshold: large blocks (a plug-in's page of megabytes) are
  // always mapped, and unmapped when freed. glibc's moving threshold rose
  // with the first such page and kept the later ones in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  tune_sqlite();
  // Spares that no living host holds were left by a host that was killed.
  int removed = remove_abandoned_spares(options->document_root);
  if (removed > 0) {
    std::fprintf(stderr, "hostd: removed %d spare archive file%s that no host holds\n", removed,
                 removed == 1 ? "" : "s");
  }
}

}  // namespace

int main(int argc, char **argv) {
  command_line line;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (int status = take_option(flag, argv[++i], &line)) return status == 2 ? usage() : status;
  }
  if (line.root.empty() || line.plugins.empty()) return usage();
  server_options &options = line.options;
  std::string plugin_folder = real(line.plugins);
  if (plugin_folder.empty()) {
    std::fprintf(stderr, "hostd: %s: no such folder\n", line.plugins.c_str());
    return 1;
  }
  if (chdir(line.root.c_str()) != 0) {
    std::fprintf(stderr, "hostd: %s: no such folder\n", line.root.c_str());
    return 1;
  }
  if (int status = check_addresses(&options)) return status;
  if (int status = check_temp_folder(&line)) return status;
  options.document_root = real("project/htdocs");
  if (options.document_root.empty()) {
    std::fprintf(stderr, "hostd: %s has no project/htdocs\n", line.root.c_str());
    return 1;
  }
  prepare_process(&options);
  auto routes = load_routes(plugin_folder);
  for (const auto &route : routes) std::fprintf(stderr, "hostd: %s\n", route.first.c_str());
  std::string source = describe_data_source(5);
  bool reached = source.rfind("cannot connect", 0) != 0;
  std::fprintf(stderr, "hostd: BATCH: %s%s\n", source.c_str(), reached ? "" : "; serving anyway");
  // A search on the embedded SQLite runs on the CPU from start to end; on a
  // database server its loop would sit out each round trip, so there the
  // calls go to the workers unless told otherwise.
  if (!line.loop_calls_set) options.loop_calls = source.find(", SQLite ") != std::string::npos;
  fit_cores(&line);
  std::fprintf(stderr, "hostd: %d loops and %d workers on %d cores%s\n", options.loops,
               options.threads, options.cores,
               options.loop_calls ? "; searches run on their loops" : "");
  return run_server(options, routes);
}
