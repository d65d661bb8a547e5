#include "host/tuning.h"

#include <dlfcn.h>

namespace {

constexpr int kConfigMemstatus = 9;  // SQLITE_CONFIG_MEMSTATUS of sqlite3.h

}  // namespace

void quiet_sqlite_statistics() {
  // Kept loaded for good: the driver loaded later shares this instance.
  void *sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (sqlite == nullptr) return;
  using config_call = int (*)(int, ...);
  auto config = reinterpret_cast<config_call>(dlsym(sqlite, "sqlite3_config"));
  if (config != nullptr) config(kConfigMemstatus, 0);
}
