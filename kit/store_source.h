// What the data source "BATCH" says of itself, read once per process from
// its odbc.ini section. The store's units alone include this.
#pragma once

#include <sys/types.h>

#include <string>

// The data source's SQLite database path, "" where it sets none.
const std::string &sqlite_path();

// Whether "BATCH" is an SQLite file: its driver's name says SQLite and it
// names a database file.
bool on_sqlite();

// Reads the identity of the SQLite file at the data source's path (device
// and inode); false when there is none.
bool file_identity(dev_t *device, ino_t *inode);
