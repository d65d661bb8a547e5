#include "host/queue.h"

#include <unistd.h>

using clock_type = std::chrono::steady_clock;

void run_job(call_job &job) {
  int waiting = kCallWaiting;
  if (!job.state->compare_exchange_strong(waiting, kCallTaken)) {
    ::close(job.fd);  // the event loop gave up on it
    job.finish(false, 0);
    return;
  }
  if (job.tell_caller != nullptr) job.tell_caller(job.caller.c_str());
  // The plug-in writes its whole reply and closes its end.
  int result = job.entry(job.request != nullptr ? job.request.get() : job.text.data(), job.fd);
  job.finish(true, result);
}

void job_queue::push(call_job job) {
  worker_slot *idle = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A worker still spinning takes it from the queue without a wake-up;
    // beyond the spinning ones, a sleeping worker is woken.
    if (static_cast<size_t>(spinning_) > waiting_ || idle_.empty()) {
      std::deque<call_job> &calls = by_peer_[job.peer];
      if (calls.empty()) turns_.push_back(job.peer);
      calls.push_back(std::move(job));
      pending_.store(++waiting_, std::memory_order_release);
      return;
    }
    idle = idle_.back();
    idle_.pop_back();
  }
  hand(idle, std::move(job));
}

std::optional<call_job> job_queue::pop(worker_slot &me) {
  if (spin_.count() > 0) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (std::optional<call_job> job = take()) return job;
      if (closed_) return std::nullopt;
      ++spinning_;
    }
    // Under load the next call comes within microseconds: waiting for it
    // awake saves two wake-ups (this worker's, and the loop's signal).
    auto until = clock_type::now() + spin_;
    for (int n = 1; pending_.load(std::memory_order_acquire) == 0; ++n) {
      if (n % 64 == 0 && clock_type::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (spin_.count() > 0) --spinning_;
    if (std::optional<call_job> job = take()) return job;
    if (closed_) return std::nullopt;
    idle_.push_back(&me);
  }
  std::unique_lock<std::mutex> hold(me.lock);
  me.wake.wait(hold, [&] { return me.woken; });
  me.woken = false;
  std::optional<call_job> job = std::move(me.job);
  me.job.reset();
  return job;
}

void job_queue::close() {
  std::vector<worker_slot *> idle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (worker_slot *slot : idle) hand(slot, std::nullopt);
}

void job_queue::hand(worker_slot *slot, std::optional<call_job> job) {
  // Signalled under the lock: once the worker sees `woken` it may end and
  // take the slot with it.
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->job = std::move(job);
  slot->woken = true;
  slot->wake.notify_one();
}

std::optional<call_job> job_queue::take() {
  if (turns_.empty()) return std::nullopt;
  std::string peer = std::move(turns_.front());
  turns_.pop_front();
  auto calls = by_peer_.find(peer);
  call_job job = std::move(calls->second.front());
  calls->second.pop_front();
  if (calls->second.empty()) {
    by_peer_.erase(calls);
  } else {
    turns_.push_back(std::move(peer));  // its next call after everyone else's
  }
  pending_.store(--waiting_, std::memory_order_release);
  return job;
}
