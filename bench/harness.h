// What the benchmarks share: a data source on a prepared SQLite file, the
// plug-ins of the build, and one call of an entry over a socket pair.
#pragma once

#include <cstddef>
#include <string>

#include "kit/entry.h"

// Writes ini files defining "BATCH" on `database` (unixODBC pooling off,
// as the store keeps its own connections): a SQLite file, or "pg:STATE" for
// the database "bench" of the cluster that the scripts/pg-cluster state
// file STATE describes; into a new temporary folder, points unixODBC at
// them and changes into a site root there. BENCH_THREADING in the
// environment sets unixODBC's Threading level (0 to 3). Call before any
// ODBC call.
void use_database(const std::string &database);

// The entry of a plug-in of the build; exits when it cannot be loaded.
plugin_entry load(const char *plugin, const char *entry);

// Calls `entry` once with `request`; returns the bytes of the reply, which
// a second thread reads and throws away.
size_t call(plugin_entry entry, const std::string &request);

// Calls `entry` once with `request` and reads the reply on the calling
// thread after the entry returns; for replies that fit a socket pair's
// buffer (a one-row page), so that many threads can call at once without a
// reader thread each. Returns the bytes of the reply.
size_t call_small(plugin_entry entry, const std::string &request);
