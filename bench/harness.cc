#include "bench/harness.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

void use_database(const std::string &database, bool pooling) {
  std::string folder = (std::filesystem::temp_directory_path() / "batch-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) exit(1);
  std::ofstream(folder + "/odbcinst.ini")
      << "[ODBC]\nPooling = " << (pooling ? "Yes" : "No") << "\n\n[SQLite3]\nDriver = "
      << SQLITE_ODBC_DRIVER << "\nCPTimeout = " << (pooling ? "120" : "0") << "\n";
  std::ofstream(folder + "/odbc.ini") << "[BATCH]\nDriver = SQLite3\nDatabase = "
                                      << std::filesystem::absolute(database).string()
                                      << "\nTimeout = 10000\n";
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  std::filesystem::create_directories(folder + "/site/project/htdocs");
  if (chdir((folder + "/site").c_str()) != 0) exit(1);
}

plugin_entry load(const char *plugin, const char *entry) {
  std::string path = std::string(PLUGIN_DIR) + "/" + plugin + ".so";
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void *symbol = handle ? dlsym(handle, entry) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    exit(1);
  }
  return reinterpret_cast<plugin_entry>(symbol);
}

size_t call(plugin_entry entry, const std::string &request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) exit(1);
  size_t bytes = 0;
  std::thread reader([&] {
    char sink[1 << 16];
    ssize_t n;
    while ((n = read(fds[1], sink, sizeof sink)) > 0) bytes += static_cast<size_t>(n);
  });
  std::string text = request;
  entry(text.data(), fds[0]);
  reader.join();
  close(fds[1]);
  return bytes;
}
