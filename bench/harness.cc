/*
 * Lets a benchmark run plug-in entries inside its own process. Setup writes ODBC settings for a
 * SQLite file or a PostgreSQL cluster into a temporary folder, points the environment at them and
 * moves the working directory there; plug-ins are then loaded as shared objects. Each request goes
 * to an entry over a socket pair, and the reply is drained and counted in bytes.
 */
#include "bench/harness.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

// PG_PORT, PG_USER and PG_DRIVER of a scripts/pg-cluster state file.
std::string state_value(const std::string &state, const std::string &key) {
  std::ifstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" in the prefix keeps a longer key from matching: for PG_PORT, the line "PG_PORT=5433"
    // gives "5433".
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  std::fprintf(stderr, "no %s in %s\n", key.c_str(), state.c_str());
  exit(1);
}

// The run's folder of ODBC files and archive pages, removed at exit.
std::string g_folder;

}  // namespace

void use_database(const std::string &database) {
  std::string folder = (std::filesystem::temp_directory_path() / "batch-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) exit(1);
  g_folder = folder;
  // The handler captures nothing, so it finds the folder through g_folder; it runs on exit() but
  // not on _exit().
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  std::ofstream inst(folder + "/odbcinst.ini");
  std::ofstream ini(folder + "/odbc.ini");
  inst << "[ODBC]\nPooling = No\n";
  // unixODBC's locking of driver calls, for measuring it; unset is level 0.
  if (const char *level = std::getenv("BENCH_THREADING")) inst << "Threading = " << level << "\n";
  inst << "\n";
  if (database.rfind("pg:", 0) == 0) {
    std::string state = database.substr(3);
    inst << "[PostgreSQL]\nDebug = 0\nCommLog = 0\nDriver = " << state_value(state, "PG_DRIVER")
         << "\n";
    ini << "[BATCH]\nDriver = PostgreSQL\nServername = 127.0.0.1\nPort = "
        << state_value(state, "PG_PORT") << "\nDatabase = bench\nUsername = "
        << state_value(state, "PG_USER") << "\n";
  } else {
    inst << "[SQLite3]\nDriver = " << SQLITE_ODBC_DRIVER << "\n";
    // Made absolute because the chdir below would change what a relative path means.
    ini << "[BATCH]\nDriver = SQLite3\nDatabase = "
        << std::filesystem::absolute(database).string() << "\nTimeout = 10000\nSyncPragma = FULL\n"
        << "LoadExt = " << PLUGIN_DIR << "/letters.so\n";
  }
  // Closing flushes both files, so their text is complete before an entry connects.
  inst.close();
  ini.close();
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  std::filesystem::create_directories(folder + "/site/project/htdocs");
  if (chdir((folder + "/site").c_str()) != 0) exit(1);
}

plugin_entry load(const char *plugin, const char *entry) {
  std::string path = std::string(PLUGIN_DIR) + "/" + plugin + ".so";
  // RTLD_NOW resolves functions here, not during a timed call. The handle stays open, which keeps
  // the returned pointer valid.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void *symbol = handle ? dlsym(handle, entry) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    exit(1);
  }
  return reinterpret_cast<plugin_entry>(symbol);
}

namespace {

// Reads `fd` to its end and closes it; returns the bytes read.
size_t read_to_end(int fd) {
  size_t bytes = 0;
  char sink[1 << 16];
  ssize_t n;
  while ((n = read(fd, sink, sizeof sink)) > 0) bytes += static_cast<size_t>(n);
  close(fd);
  return bytes;
}

}  // namespace

size_t call(plugin_entry entry, const std::string &request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) exit(1);
  size_t bytes = 0;
  // Reads while the entry writes, since a reply larger than the socket buffer would otherwise
  // block it. The read ends only when the entry closes its socket.
  std::thread reader([&] { bytes = read_to_end(fds[1]); });
  std::string text = request;
  entry(text.data(), fds[0]);
  reader.join();
  return bytes;
}

// Saves the thread's cost by reading after the entry returns, so the whole reply must fit in the
// socket buffer.
size_t call_small(plugin_entry entry, const std::string &request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) exit(1);
  std::string text = request;
  entry(text.data(), fds[0]);
  return read_to_end(fds[1]);
}
