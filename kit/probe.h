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
// and the setting that mends it.
std::string describe_data_source(int seconds);

// SQLite keeps process-wide memory statistics under one lock that every
// allocation takes; with many workers on the embedded SQLite data source
// that lock is where the time goes (twice the throughput without it, on 15
// workers here). Nothing reads the statistics, so they are turned off before
// a driver starts SQLite. So is each connection's own mutex, which every
// call of the driver into SQLite takes (for each value of each row): the
// store uses a connection and its statements on one thread at a time
// (SQLite's multi-thread mode). Does nothing where SQLite is not installed.
void quiet_sqlite_statistics();
