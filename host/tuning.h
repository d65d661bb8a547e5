// Process-wide settings the host makes before any plug-in runs.
#pragma once

// SQLite keeps process-wide memory statistics under one lock that every
// allocation takes; with many workers on the embedded SQLite data source
// that lock is where the time goes (twice the throughput without it, on 15
// workers here). Nothing reads the statistics, so they are turned off before
// a driver starts SQLite. Does nothing where SQLite is not installed.
void quiet_sqlite_statistics();
