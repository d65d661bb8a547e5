// hostd: serves the site's static pages and calls the plug-ins' entries.
//
//   hostd --port N --root DIR --plugins DIR [--threads N] [--loops N]
//         [--listen ADDR] [--queue N] [--wait-seconds N] [--reply-seconds N]
//         [--trust-proxy ADDR]
//
// A port of 0 takes a free one; the address is printed on standard error.
// DIR (the site root) becomes the working directory, so the plug-ins'
// archive files land in DIR/project/htdocs, which is also the only folder
// served. "BATCH" is left to unixODBC: ODBCSYSINI and ODBCINI are taken from
// the environment as they are.

#include <limits.h>
#include <sys/resource.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "host/plugins.h"
#include "host/server.h"
#include "host/store_check.h"
#include "host/tuning.h"

namespace {

const char kUsage[] =
    "usage: hostd --port N --root DIR --plugins DIR [--threads N] [--loops N]\n"
    "             [--listen ADDR] [--queue N] [--wait-seconds N] [--reply-seconds N]\n"
    "             [--trust-proxy ADDR]\n"
    "  --port N       TCP port (0: any free one, printed at start)\n"
    "  --root DIR     the site root; DIR/project/htdocs is served\n"
    "  --plugins DIR  the folder of lookup1.so, lookup2.so and update.so\n"
    "  --threads N    workers for plug-in calls (default: cores less loops, at least 2)\n"
    "  --loops N      event loops reading requests and serving files\n"
    "                 (default: half of the cores, at least 2)\n"
    "  --listen ADDR  address to listen on (default 127.0.0.1)\n"
    "  --queue N      connections held at once, beyond which a 503 (default 1024)\n"
    "  --wait-seconds N  how long a plug-in call may wait for a worker, then 503 (default 10)\n"
    "  --reply-seconds N how long a client may take to receive a whole reply (default 10)\n"
    "  --trust-proxy ADDR  log the visitor from X-Forwarded-For on connections from ADDR\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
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
  const rlim_t reserve = 64;  // the loops, the data source, the log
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

}  // namespace

int main(int argc, char **argv) {
  server_options options;
  bool threads_set = false, loops_set = false;
  std::string root, plugins;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    long number = 0;
    if (flag == "--port" && to_number(value, 0, 65535, &number)) {
      options.port = static_cast<int>(number);
    } else if (flag == "--threads" && to_number(value, 1, 1024, &number)) {
      options.threads = static_cast<int>(number);
      threads_set = true;
    } else if (flag == "--wait-seconds" && to_number(value, 1, 3600, &number)) {
      options.wait_seconds = static_cast<int>(number);
    } else if (flag == "--reply-seconds" && to_number(value, 1, 3600, &number)) {
      options.reply_seconds = static_cast<int>(number);
    } else if (flag == "--loops" && to_number(value, 1, 64, &number)) {
      options.loops = static_cast<int>(number);
      loops_set = true;
    } else if (flag == "--queue" && to_number(value, 1, 1 << 20, &number)) {
      options.queue = static_cast<size_t>(number);
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--trust-proxy") {
      options.trust_proxy = value;
    } else if (flag == "--root") {
      root = value;
    } else if (flag == "--plugins") {
      plugins = value;
    } else {
      return usage();
    }
  }
  if (root.empty() || plugins.empty()) return usage();
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  // Static pages scale with the loops, plug-in calls with the workers; a
  // plug-in call spends most of its time on the CPU (in the driver manager,
  // the driver and SQLite), so loops and workers together match the cores.
  // Half and half measured best for searches: each call also costs its loop
  // about half of what it costs its worker, and workers beyond that only
  // queue on the driver manager's process-wide handle lock.
  if (!loops_set) options.loops = std::max(2, cores / 2);
  if (!threads_set) options.threads = std::max(2, cores - options.loops);

  std::string plugin_folder = real(plugins);
  if (plugin_folder.empty()) {
    std::fprintf(stderr, "hostd: %s: no such folder\n", plugins.c_str());
    return 1;
  }
  if (chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "hostd: %s: no such folder\n", root.c_str());
    return 1;
  }
  plugins = plugin_folder;
  boost::system::error_code bad;
  auto address = boost::asio::ip::make_address(options.listen, bad);
  if (bad) {
    std::fprintf(stderr, "hostd: %s: not an address to listen on\n", options.listen.c_str());
    return 2;
  }
  if (!options.trust_proxy.empty()) {
    auto proxy = boost::asio::ip::make_address(options.trust_proxy, bad);
    if (bad) {
      std::fprintf(stderr, "hostd: %s: not a proxy's address\n", options.trust_proxy.c_str());
      return 2;
    }
    options.trust_proxy = proxy.to_string();
  }
  if (!address.is_loopback()) {
    std::fprintf(stderr,
                 "hostd: warning: listening on %s: the update and insert forms are open to "
                 "anyone who can reach it, unless a proxy guards them (see deploy/)\n",
                 options.listen.c_str());
  }
  options.document_root = real("project/htdocs");
  if (options.document_root.empty()) {
    std::fprintf(stderr, "hostd: %s has no project/htdocs\n", root.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  fit_descriptors(&options);
  quiet_sqlite_statistics();

  auto routes = load_plugins(plugins);
  for (const auto &route : routes) {
    std::fprintf(stderr, "hostd: %s\n", route.first.c_str());
  }
  report_data_source();
  return run_server(options, routes);
}
