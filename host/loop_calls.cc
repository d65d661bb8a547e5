#include "host/loop_calls.h"

#include <pthread.h>

#include <chrono>
#include <string>

namespace {

constexpr auto kLook = std::chrono::milliseconds(1);  // the watchdog's period
constexpr int kQuietLooks = 100;  // looks with no call begun or ended, then it sleeps

}  // namespace

struct loop_calls::one_loop {
  explicit one_loop(boost::asio::io_context &c) : context(c) {}
  boost::asio::io_context &context;
  // Held by the thread that runs the loop's handlers.
  std::mutex turn;
  // Counts calls begun and ended on the loop's thread: odd while one runs.
  std::atomic<unsigned long> calls{0};
  unsigned long seen = 0;     // the watchdog's own: `calls` at its last look
  unsigned long covered = 0;  // the watchdog's own: the call last given to the stand-by
  // The running call's `covered`, for the stand-by; under `turn`.
  const std::function<void()> *covered_by_stand_by = nullptr;
  std::mutex lock;            // for the three below
  std::condition_variable wake;
  unsigned long cover = 0;  // the call the stand-by is to cover; 0: none
  bool ending = false;
  std::thread stand_by;
};

namespace {

// The loop whose handler the calling thread runs, on the loop's own thread
// and outside a call; null on every other thread.
thread_local const void *t_running = nullptr;

}  // namespace

loop_calls::loop_calls(const std::vector<boost::asio::io_context *> &contexts) {
  for (boost::asio::io_context *context : contexts) {
    loops_.push_back(std::make_unique<one_loop>(*context));
  }
  for (size_t i = 0; i < loops_.size(); ++i) {
    one_loop *one = loops_[i].get();
    std::string name = "stand-by " + std::to_string(i);
    one->stand_by = std::thread([this, one, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      stand_by(*one);
    });
  }
  watchdog_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "watchdog");
    watch();
  });
}

loop_calls::~loop_calls() {
  {
    std::lock_guard<std::mutex> hold(watch_lock_);
    stopping_ = true;
  }
  watch_wake_.notify_one();
  watchdog_.join();
  for (auto &l : loops_) {
    {
      std::lock_guard<std::mutex> hold(l->lock);
      l->ending = true;
    }
    l->wake.notify_one();
    l->stand_by.join();
  }
}

void loop_calls::run(int index) {
  one_loop &l = *loops_[static_cast<size_t>(index)];
  std::unique_lock<std::mutex> hold(l.turn);
  t_running = &l;
  l.context.run();
  t_running = nullptr;
}

bool loop_calls::here(int index) const {
  return t_running == loops_[static_cast<size_t>(index)].get();
}

bool loop_calls::in_call(int index) const {
  return loops_[static_cast<size_t>(index)]->calls.load() % 2 == 1;
}

unsigned long loop_calls::calls() const {
  unsigned long all = 0;
  for (auto &l : loops_) all += l->calls.load() / 2;
  return all;
}

void loop_calls::begin(int index, const std::function<void()> *covered) {
  one_loop &l = *loops_[static_cast<size_t>(index)];
  t_running = nullptr;
  l.covered_by_stand_by = covered;
  l.calls.fetch_add(1);
  // The watchdog sleeps only after a quiet spell; the first call after it
  // wakes it (paired with its own store of parked_ before its last look).
  if (parked_.load()) {
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      parked_ = false;
    }
    watch_wake_.notify_one();
  }
  l.turn.unlock();
}

void loop_calls::end(int index) {
  one_loop &l = *loops_[static_cast<size_t>(index)];
  l.calls.fetch_add(1);
  // The stand-by, if it covers the call, lets go within one of its steps.
  l.turn.lock();
  l.covered_by_stand_by = nullptr;
  t_running = &l;
}

void loop_calls::watch() {
  std::unique_lock<std::mutex> hold(watch_lock_);
  int quiet = 0;
  while (!stopping_) {
    watch_wake_.wait_for(hold, kLook, [&] { return stopping_; });
    if (stopping_) break;
    bool moved = false;
    for (auto &l : loops_) {
      unsigned long now = l->calls.load();
      if (now != l->seen) {
        moved = true;
      } else if (now % 2 == 1 && now != l->covered) {
        // The same call as at the last look: the loop's other work goes on
        // without it.
        l->covered = now;
        ++covered_;
        {
          std::lock_guard<std::mutex> cover(l->lock);
          l->cover = now;
        }
        l->wake.notify_one();
      }
      l->seen = now;
    }
    quiet = moved ? 0 : quiet + 1;
    if (quiet < kQuietLooks) continue;
    parked_ = true;
    bool begun = false;
    for (auto &l : loops_) begun = begun || l->calls.load() != l->seen;
    if (begun) {
      parked_ = false;
    } else {
      watch_wake_.wait(hold, [&] { return !parked_ || stopping_; });
    }
    quiet = 0;
  }
}

void loop_calls::stand_by(one_loop &l) {
  std::unique_lock<std::mutex> hold(l.lock);
  for (;;) {
    l.wake.wait(hold, [&] { return l.cover != 0 || l.ending; });
    if (l.ending) return;
    unsigned long call = l.cover;
    hold.unlock();
    // One handler at a time, each under the turn, until the call returns;
    // the wait for a handler is short so that the loop's own thread, back
    // from its call, takes the turn again soon.
    while (l.calls.load() == call) {
      std::lock_guard<std::mutex> turn(l.turn);
      if (l.calls.load() != call || l.context.stopped()) break;
      if (const std::function<void()> *covered = l.covered_by_stand_by) {
        l.covered_by_stand_by = nullptr;
        (*covered)();
      }
      l.context.run_one_for(std::chrono::milliseconds(1));
    }
    // A stopped loop has nothing more to run: the stand-by waits for the
    // next call to cover, which the watchdog names once.
    hold.lock();
    if (l.cover == call) l.cover = 0;
  }
}
