// The one lock of the process around SQLConnect (and the allocation of a
// thread's handles), shared by every plug-in and the host through one small
// shared library (libstorelock.so).
//
// psqlODBC's connect calls setlocale(LC_CTYPE, "") and reads the name it
// returns; a second connect in another thread frees that name meanwhile
// (a heap use-after-free that AddressSanitizer and ThreadSanitizer both
// show). Connects served from unixODBC's pool are quick, so one lock costs
// little.
#pragma once

#include <mutex>

extern "C" {

// The process-wide lock; never null, lives as long as the process.
__attribute__((visibility("default"))) std::mutex *store_connect_lock();

}
