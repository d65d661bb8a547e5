#include "host/routes.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

// A new plug-in is one more line here (and its target in CMakeLists.txt).
const route_row kRoutes[] = {
    {"lookup1", "select1", route_kind::read},
    {"lookup2", "select2", route_kind::read},
    {"update", "update", route_kind::write},
    {"insert", "insert", route_kind::write},
    {"browse", "browse", route_kind::read},
    {"edit", "edit", route_kind::read},
    {"save", "save", route_kind::write},
    {"delete", "erase", route_kind::write},
    {"batches", "batches", route_kind::read},
};
const size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

std::map<std::string, route> load_routes(const std::string &folder) {
  std::map<std::string, route> routes;
  for (const route_row &row : kRoutes) {
    std::string path = folder + "/" + row.plugin + ".so";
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
    routes[url] = route{reinterpret_cast<plugin_entry>(entry), row.kind};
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
