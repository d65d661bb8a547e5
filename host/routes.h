// The plug-in entries the host calls, by URL path, loaded once at start
// and read-only afterwards (safe from every thread).
#pragma once

#include <map>
#include <string>

#include "kit/entry.h"

// A read entry answers a GET (the query) or a POST (the body); a write
// entry a POST only, and only from the site's own pages (see guard.h).
enum class route_kind { read, write };

struct route_row {
  const char *plugin;  // plugin.so in the plug-in folder
  const char *entry;   // its one exported entry; the URL is /plugin/entry
  route_kind kind;
  // The file, when several URLs share a folder: library.so, each with its
  // one entry (/history/member is history_member.so's "member").
  const char *library = nullptr;
  // A file upload: its body may be as long as --upload-limit.
  bool upload = false;
  // Known to be quick (a search of a few rows): a loop may run it itself
  // (see loop_calls.h).
  bool quick = false;
};

// Every entry the host knows, in the order --help names them.
extern const route_row kRoutes[];
extern const size_t kRouteCount;

// Tells the store library that the plug-ins share who the calling
// thread's next call is for (its store_caller_is).
using caller_setter = void (*)(const char *who);

struct route {
  plugin_entry entry = nullptr;
  route_kind kind = route_kind::read;
  // The store's, from libbatchstore.so in the plug-in folder; null when the
  // folder has none (a plug-in that uses no store).
  caller_setter tell_caller = nullptr;
  bool upload = false;
  bool quick = false;
};

// Loads each plug-in of kRoutes from `folder`, those that are there, and
// finds its entry. Returns them by URL path ("/lookup1/select1"); a plug-in
// that is missing or fails to load is named on standard error and left out.
// Handles stay open for the life of the process. No other symbol is ever
// looked up, so no URL can name one; beside the entries, only the store
// library's store_caller_is.
std::map<std::string, route> load_routes(const std::string &folder);

// True when `path` lies under a plug-in's URL prefix ("/lookup1/...").
bool under_plugin_prefix(const std::string &path);
