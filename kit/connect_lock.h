// The one lock of the process around SQLConnect and the allocation of ODBC
// environments, in the store's library (libbatchstore.so) so that every
// plug-in and the host's own probe share it.
//
// psqlODBC's connect calls setlocale(LC_CTYPE, "") and reads the name it
// returns; a second connect in another thread frees that name meanwhile
// (a heap use-after-free that AddressSanitizer and ThreadSanitizer both
// show). A thread connects once and keeps its connection, so the lock is
// taken rarely.
#pragma once

#include <mutex>

extern "C" {

// The process-wide lock; never null, lives as long as the process.
__attribute__((visibility("default"))) std::mutex *store_connect_lock();

}
