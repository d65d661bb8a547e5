// hostd: serves the site's static pages and calls the plug-ins' entries.
//
//   hostd --port N --root DIR --plugins DIR [--threads N] [--listen ADDR]
//         [--queue N]
//
// A port of 0 takes a free one; the address is printed on standard error.
// DIR (the site root) becomes the working directory, so the plug-ins'
// archive files land in DIR/project/htdocs, which is also the only folder
// served. "BATCH" is left to unixODBC: ODBCSYSINI and ODBCINI are taken from
// the environment as they are.

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/plugins.h"
#include "host/server.h"
#include "host/store_check.h"
#include "host/tuning.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hostd --port N --root DIR --plugins DIR [--threads N] "
               "[--listen ADDR] [--queue N]\n");
  return 2;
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
  options.threads = std::max(4u, std::thread::hardware_concurrency());
  std::string root, plugins;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    long number = 0;
    if (flag == "--port" && to_number(value, 0, 65535, &number)) {
      options.port = static_cast<int>(number);
    } else if (flag == "--threads" && to_number(value, 1, 1024, &number)) {
      options.threads = static_cast<int>(number);
    } else if (flag == "--queue" && to_number(value, 1, 1 << 20, &number)) {
      options.queue = static_cast<size_t>(number);
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--root") {
      root = value;
    } else if (flag == "--plugins") {
      plugins = value;
    } else {
      return usage();
    }
  }
  if (root.empty() || plugins.empty()) return usage();

  plugins = real(plugins);
  if (plugins.empty() || chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "hostd: no such folder: %s\n",
                 plugins.empty() ? "--plugins" : root.c_str());
    return 1;
  }
  options.document_root = real("project/htdocs");
  if (options.document_root.empty()) {
    std::fprintf(stderr, "hostd: %s has no project/htdocs\n", root.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  quiet_sqlite_statistics();

  auto routes = load_plugins(plugins);
  for (const auto &route : routes) {
    std::fprintf(stderr, "hostd: %s\n", route.first.c_str());
  }
  report_data_source();
  return run_server(options, routes);
}
