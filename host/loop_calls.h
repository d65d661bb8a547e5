// Plug-in calls that an event loop runs on its own thread, and what keeps
// such a call from holding the loop's other connections.
//
// A quick call (a search) costs the host less where it never changes
// threads: a hand-off to a worker and back is two wake-ups, and on a busy
// machine each waits for a core. So a loop may run a call itself. While it
// does, its other connections wait; a watchdog looks at every loop once a
// millisecond, and a call that was already running at its previous look has
// the loop's stand-by thread run the loop's other work until the call
// returns. However long a call's store takes, its loop's other clients wait
// about 1 to 2 ms (plus the stand-by's wake-up), and further calls of that
// loop go to the workers meanwhile.
//
// At most one thread runs a loop's handlers at a time: the loop's own
// thread, except while it is inside a call, when only the stand-by may.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

class loop_calls {
 public:
  // Starts the watchdog and one stand-by thread for each of `contexts` (which
  // must outlive this).
  explicit loop_calls(const std::vector<boost::asio::io_context *> &contexts);
  // Ends the watchdog and the stand-bys. Every loop's run has returned, or
  // its context is stopped.
  ~loop_calls();
  loop_calls(const loop_calls &) = delete;
  loop_calls &operator=(const loop_calls &) = delete;

  // Runs loop `index`'s context on the calling thread, the loop's own,
  // until it ends.
  void run(int index);

  // True when the calling thread is loop `index`'s own, running one of its
  // handlers: a call may run here. False on the stand-by and every other
  // thread.
  bool here(int index) const;

  // Runs `call` on the calling thread, for which here(index) holds, from a
  // handler of the loop; the loop's other handlers may run on its stand-by
  // meanwhile, so `call` touches nothing that they touch. If the stand-by
  // takes over, it first runs `covered` (if any), as one of the loop's
  // handlers would: what the loop's thread would have done after the call
  // and cannot while it is inside it.
  template <class Call>
  void call(int index, Call &&call, const std::function<void()> &covered = {}) {
    begin(index, covered ? &covered : nullptr);
    call();
    end(index);
  }

  // True while loop `index`'s own thread is inside a call (for the stop,
  // which does not wait for one that is stuck).
  bool in_call(int index) const;

  // Calls run on the loops so far, and how many of them the stand-bys
  // covered (for the log at the stop).
  unsigned long calls() const;
  unsigned long covered() const { return covered_.load(); }

 private:
  struct one_loop;
  void begin(int index, const std::function<void()> *covered);
  void end(int index);
  void watch();
  void stand_by(one_loop &l);

  std::vector<std::unique_ptr<one_loop>> loops_;
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  std::atomic<bool> parked_{false};  // the watchdog sleeps until a call begins
  std::atomic<unsigned long> covered_{0};
  bool stopping_ = false;            // under watch_lock_
  std::thread watchdog_;
};
