#include "host/routes.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

// A new plug-in is one more line here (and its target in CMakeLists.txt).
const route_row kRoutes[] = {
    // The searches: a few rows in well under a millisecond, mostly.
    {"lookup1", "select1", route_kind::read, nullptr, false, true},
    {"lookup2", "select2", route_kind::read, nullptr, false, true},
    {"update", "update", route_kind::write},
    {"insert", "insert", route_kind::write},
    {"browse", "browse", route_kind::read},
    {"edit", "edit", route_kind::read},
    {"save", "save", route_kind::write},
    {"delete", "erase", route_kind::write},
    {"batches", "batches", route_kind::read},
    // The history: a member's, the recent changes, and undo.
    {"history", "member", route_kind::read, "history_member"},
    {"history", "recent", route_kind::read, "history_recent"},
    {"history", "undo", route_kind::write, "history_undo"},
    // Loading members from a CSV file; the upload has a limit of its own.
    {"import", "preview", route_kind::write, "import_preview", true},
    {"import", "load", route_kind::write, "import_load"},
};
const size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

namespace {

// The store library that the folder's plug-ins load beside themselves
// (the same file, so the same loaded copy) and its store_caller_is.
caller_setter find_caller_setter(const std::string &folder) {
  std::string path = folder + "/libbatchstore.so";
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "hostd: cannot load %s: %s\n", path.c_str(), dlerror());
    return nullptr;
  }
  return reinterpret_cast<caller_setter>(dlsym(handle, "store_caller_is"));
}

}  // namespace

std::map<std::string, route> load_routes(const std::string &folder) {
  std::map<std::string, route> routes;
  caller_setter tell_caller = find_caller_setter(folder);
  for (const route_row &row : kRoutes) {
    std::string path = folder + "/" + (row.library ? row.library : row.plugin) + ".so";
    std::string url = "/" + std::string(row.plugin) + "/" + row.entry;
    if (access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "hostd: %s: missing; %s is not served\n", path.c_str(), url.c_str());
      continue;
    }
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "hostd: cannot load %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    void *entry = dlsym(handle, row.entry);
    if (entry == nullptr) {
      std::fprintf(stderr, "hostd: %s has no entry %s\n", path.c_str(), row.entry);
      continue;
    }
    routes[url] = route{reinterpret_cast<plugin_entry>(entry), row.kind, tell_caller, row.upload,
                       row.quick};
  }
  return routes;
}

bool under_plugin_prefix(const std::string &path) {
  for (const route_row &row : kRoutes) {
    std::string prefix = "/" + std::string(row.plugin) + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}
