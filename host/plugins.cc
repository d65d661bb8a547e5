/*
 * Turns a fixed table of plug-ins into a map from URL path to callable function. load_plugins
 * skips a row at the first step that fails, so the map can come back empty. under_plugin_prefix
 * reads the table and not that map, so it is also true for a plug-in that did not load.
 */
#include "host/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct known_plugin {
  const char *name;
  const char *entry;
};

const known_plugin kKnown[] = {
    {"lookup1", "select1"}, {"lookup2", "select2"}, {"update", "update"},
    {"insert", "insert"}, {"browse", "browse"}, {"edit", "edit"}, {"save", "save"},
    {"delete", "erase"}};

}  // namespace

std::map<std::string, plugin_entry> load_plugins(const std::string &folder) {
  std::map<std::string, plugin_entry> routes;
  for (const known_plugin &plugin : kKnown) {
    std::string path = folder + "/" + plugin.name + ".so";
    if (access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "hostd: %s: missing; %s is not served\n", path.c_str(),
                   ("/" + std::string(plugin.name) + "/" + plugin.entry).c_str());
      continue;
    }
    // RTLD_NOW makes an unresolved function fail here, at start, and not in the middle of a call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "hostd: cannot load %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    void *entry = dlsym(handle, plugin.entry);
    if (entry == nullptr) {
      std::fprintf(stderr, "hostd: %s has no entry %s\n", path.c_str(), plugin.entry);
      continue;
    }
    routes["/" + std::string(plugin.name) + "/" + plugin.entry] =
        reinterpret_cast<plugin_entry>(entry);
  }
  return routes;
}

bool under_plugin_prefix(const std::string &path) {
  for (const known_plugin &plugin : kKnown) {
    std::string prefix = "/" + std::string(plugin.name) + "/";
    // "/lookup1" without the closing slash does not match.
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}
