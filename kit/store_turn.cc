/*
 * Passes a mutex-guarded busy flag between threads, waking one waiter per release.
 */
#include "kit/store_turn.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_lock;
std::condition_variable g_free;
bool g_busy = false;

}  // namespace

connect_turn::connect_turn(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(g_lock);
  held_ = g_free.wait_until(hold, deadline, [] { return !g_busy; });
  if (held_) g_busy = true;
}

connect_turn::~connect_turn() {
  // A turn that timed out must not clear the flag another holder set.
  if (!held_) return;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_busy = false;
  }
  g_free.notify_one();
}
