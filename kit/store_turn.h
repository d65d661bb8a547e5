// The one turn of the process at SQLConnect and at the allocation of an
// environment; every plug-in shares it, as it shares the store's library.
// psqlODBC's connect calls setlocale(LC_CTYPE, "") and reads the name it
// returns, which a connect in another thread frees meanwhile (a heap
// use-after-free under AddressSanitizer); unixODBC 2.3.11 writes
// process-wide state unlocked while it allocates an environment (a race
// under ThreadSanitizer). A call waits for it no longer than its own wait
// on the store, so connects to a server that never answers do not add up.
#pragma once

#include <chrono>

// Held from construction, when held() says so, until destruction. Any
// thread. (A flag and a condition variable rather than std::timed_mutex,
// whose timed lock ThreadSanitizer does not follow.)
class connect_turn {
 public:
  // Waits for the turn until `deadline` at the latest.
  explicit connect_turn(std::chrono::steady_clock::time_point deadline);
  connect_turn(const connect_turn &) = delete;
  connect_turn &operator=(const connect_turn &) = delete;
  ~connect_turn();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};
