// What a process that hosts the plug-ins asks of ODBC and SQLite before any
// plug-in runs: one look at "BATCH", and SQLite's process-wide tuning. Call
// both from one thread, before any worker starts.
#pragma once

#include <string>

// Connects to "BATCH" once (login time-out `seconds`) and returns one line,
// without a line end: "driver D, S V, database B on H" when connected
// (never a credential), or "cannot connect (SQLSTATE: message)" with the
// driver's reason on one line. On SQLite, a connection without the
// capitals function of kit/letters.h (the data source loads no extension
// letters.so) adds, after the description, "; but its searches will fail: "
// and the setting that mends it; on PostgreSQL, a database without the
// table write_mark adds "; but its updates will fail: " and what mends it.
std::string describe_data_source(int seconds);

// SQLite's process-wide settings, made before a driver starts SQLite. Does
// nothing where SQLite is not installed.
// - Memory statistics off: SQLite keeps them under one lock that every
//   allocation takes; with many workers on the embedded SQLite data source
//   that lock is where the time goes (twice the throughput without it, on
//   15 workers here), and nothing reads them.
// - A statement's own undo journal (a statement inside a transaction that
//   has written already, as a write after its change set is opened) kept in
//   memory, never spilled to a file: at the default 64 KiB an update of a
//   member with its indexes and history spilled into a new temporary file
//   each commit (an open, an unlink and a dozen writes), and SQLite 3.40,
//   set to spill at 256 KiB to 1 MiB, failed the statement that spilled with
//   "database or disk is full" (an import's inserts, whose index of parts
//   rewrites long lists, after about 27,000 rows). The journal
//   holds what one statement changed of pages the transaction had changed
//   before, freed when the statement ends; the database's own journal (the
//   WAL) is untouched.
// - No mutex of each connection, which every call of the driver into SQLite
//   takes (for each value of each row): the store uses a connection and its
//   statements on one thread at a time (SQLite's multi-thread mode).
void tune_sqlite();
