// What the host tells about "BATCH" when it starts.
#pragma once

// Connects to "BATCH" once (within 5 s) and prints on standard error one
// line naming the driver, the database system, the database and the
// server, never a credential; or, when it cannot connect, a line that says
// so with the driver's reason. The host serves either way. Call before any
// worker runs.
void report_data_source();
