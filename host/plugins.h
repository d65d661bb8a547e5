// The plug-ins the host knows, loaded once at start.
#pragma once

#include <map>
#include <string>

using plugin_entry = int (*)(char *request, int sock);

// Loads lookup1.so, lookup2.so, update.so and insert.so from `folder`, those that are
// there, and finds the one entry the host knows for each. Returns the entry
// by the URL path that calls it ("/lookup1/select1"); a plug-in that is
// missing or fails to load is named on standard error and left out. Handles stay open for
// the life of the process. No other symbol is ever looked up, so no URL can
// name one.
std::map<std::string, plugin_entry> load_plugins(const std::string &folder);

// True when `path` lies under a plug-in's URL prefix ("/lookup1/...").
bool under_plugin_prefix(const std::string &path);
