// Plug-in calls handed from the event loops to the workers. push() from any
// loop thread, pop() from the worker threads, close() once at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/routes.h"
#include "kit/entry.h"

// Call states, in the call's shared `state`.
enum : int { kCallWaiting = 0, kCallTaken = 1, kCallGivenUp = 2 };

struct call_job {
  std::string peer;  // the client, as the log shows it: calls take turns by it
  plugin_entry entry = nullptr;
  std::vector<char> text;  // the form text, NUL-terminated, the call's own
  // Instead of text, an upload's spooled body (NUL-terminated, mapped from
  // its file); unmapped when the job ends, after the entry has returned.
  std::shared_ptr<char> request;
  int fd = -1;             // the plug-in's end of the reply's socket pair
  // Who the call is for, told to the store library before the entry runs.
  std::string caller;
  caller_setter tell_caller = nullptr;
  std::shared_ptr<std::atomic<int>> state;
  // Called once on the worker: ran with the entry's result, or not ran when
  // the loop had given the call up. It hands whatever it holds of the
  // session back to the session's loop, so the session never ends on a
  // worker.
  std::function<void(bool ran, int result)> finish;
};

// Runs `job` on the calling worker: the entry, unless the loop gave it up
// first; then its finish.
void run_job(call_job &job);

// Calls waiting for a worker, and the workers waiting for a call. A worker
// that finishes a call first waits awake for a moment (`spin`): under load
// the next call comes within microseconds and is taken from the queue with
// no wake-up at all. After that a call goes straight to the worker that went
// to sleep last, woken on its own condition variable: with one variable
// shared by every loop and worker, the loops' signals queued on its internal
// lock (a third of the host's context switches with a quick plug-in).
// Waiting calls take turns by client: one client's hundreds of calls queue
// behind each other, not in front of everyone else's.
class job_queue {
 public:
  explicit job_queue(std::chrono::microseconds spin) : spin_(spin) {}
  job_queue(const job_queue &) = delete;
  job_queue &operator=(const job_queue &) = delete;

  // One per worker thread; lives as long as the thread.
  struct worker_slot {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
    std::optional<call_job> job;  // empty when woken to stop
  };

  void push(call_job job);
  // The next call for `me`; empty once the queue is closed and drained.
  std::optional<call_job> pop(worker_slot &me);
  void close();

 private:
  static void hand(worker_slot *slot, std::optional<call_job> job);
  std::optional<call_job> take();  // with lock_ held

  const std::chrono::microseconds spin_;
  std::mutex lock_;
  std::map<std::string, std::deque<call_job>> by_peer_;  // calls waiting, by client
  std::deque<std::string> turns_;  // each client with calls waiting, in turn
  size_t waiting_ = 0;              // calls in by_peer_
  std::atomic<size_t> pending_{0};  // waiting_, read without the lock
  int spinning_ = 0;
  std::vector<worker_slot *> idle_;  // the last to go idle is woken first
  bool closed_ = false;
};
