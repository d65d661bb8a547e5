#include "host/server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "host/listeners.h"
#include "host/loop_calls.h"

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// The workers, and how many have not yet returned, so that the stop can wait
// for them with a bound.
class worker_pool {
 public:
  worker_pool(host_state &host, int count) : running_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &host] {
        pthread_setname_np(pthread_self(), "worker");
        job_queue::worker_slot slot;
        while (std::optional<call_job> job = host.queue.pop(slot)) run_job(*job);
        std::lock_guard<std::mutex> hold(lock_);
        if (--running_ == 0) done_.notify_all();
      });
    }
  }
  // True when every worker returned within `bound` (then they are joined).
  bool wait(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!done_.wait_for(hold, bound, [&] { return running_ == 0; })) return false;
    hold.unlock();
    for (auto &thread : threads_) thread.join();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  int running_;
  std::vector<std::thread> threads_;
};

// SIGINT and SIGTERM on loop 0: stop listening, answer what is held, then
// let the loops end; the drain is bounded by what a well-behaved connection
// takes (its request, a worker for it and its reply). A call stuck longer (a
// statement waiting on a lock) does not keep the host from stopping.
// SIGHUP is logged.
class stopper {
 public:
  stopper(host_state &host, std::vector<std::unique_ptr<loop>> &loops)
      : host_(host), loops_(loops), signals_(loops[0]->context, SIGINT, SIGTERM, SIGHUP),
        idle_(loops[0]->context), drain_(loops[0]->context) {
    wait_for_signal();
  }

 private:
  void wait_for_signal() {
    signals_.async_wait([this](error_code ec, int number) {
      if (!ec) on_signal(number);
    });
  }

  void on_signal(int number) {
    if (number == SIGHUP) {
      std::fprintf(stderr, "hostd: SIGHUP: nothing to reload; still serving\n");
      return wait_for_signal();
    }
    std::fprintf(stderr, "hostd: stopping: answering what was accepted\n");
    host_.stopping = true;
    const server_options &o = host_.options;
    drain_.expires_after(std::chrono::seconds(o.read_seconds + o.wait_seconds + o.reply_seconds));
    drain_.async_wait([this](error_code ec) {
      if (ec) return;
      std::fprintf(stderr, "hostd: %ld connections still held when the drain ran out: stopping\n",
                   static_cast<long>(host_.held.load()));
      for (auto &l : loops_) l->context.stop();
    });
    for (auto &l : loops_) {
      loop *target = l.get();
      host_state *host = &host_;
      asio::post(target->context, [host, target] { stop_listening(*host, *target); });
    }
    // Loop 0 holds the signals; it lets go once nothing is held. The other
    // loops end by themselves when their last connection has.
    check_idle();
  }

  void check_idle() {
    idle_.expires_after(std::chrono::milliseconds(50));
    idle_.async_wait([this](error_code ec) {
      if (ec) return;
      if (host_.held.load() > 0) return check_idle();
      error_code ignored;
      signals_.cancel(ignored);
      drain_.cancel();
    });
  }

  host_state &host_;
  std::vector<std::unique_ptr<loop>> &loops_;
  asio::signal_set signals_;
  asio::steady_timer idle_, drain_;
};

// Runs every loop on a thread of its own until each has ended, or has been
// stopped while its thread is inside a call (stuck in a driver, say: the
// stop does not wait for it, as for a worker). True when every loop's
// thread returned (then they are joined); otherwise they are let go.
bool run_loops(std::vector<std::unique_ptr<loop>> &loops, loop_calls *calls) {
  // Shared with the threads: a thread let go may return after this has.
  struct ends {
    std::mutex lock;
    std::condition_variable ended;
    std::vector<bool> done;
  };
  auto state = std::make_shared<ends>();
  state->done.assign(loops.size(), false);
  std::vector<std::thread> runners;
  for (size_t i = 0; i < loops.size(); ++i) {
    asio::io_context *context = &loops[i]->context;
    runners.emplace_back([state, calls, context, i] {
      pthread_setname_np(pthread_self(), ("loop " + std::to_string(i)).c_str());
      if (calls != nullptr) {
        calls->run(static_cast<int>(i));
      } else {
        context->run();
      }
      std::lock_guard<std::mutex> hold(state->lock);
      state->done[i] = true;
      state->ended.notify_all();
    });
  }
  auto over = [&](bool *all_returned) {
    *all_returned = true;
    for (size_t i = 0; i < loops.size(); ++i) {
      if (state->done[i]) continue;
      *all_returned = false;
      bool stuck = calls != nullptr && loops[i]->context.stopped() && calls->in_call(static_cast<int>(i));
      if (!stuck) return false;
    }
    return true;
  };
  bool returned = false;
  {
    std::unique_lock<std::mutex> hold(state->lock);
    // A loop's thread in a stuck call never says so: looked at now and then.
    while (!over(&returned)) state->ended.wait_for(hold, std::chrono::milliseconds(50));
  }
  for (auto &runner : runners) {
    if (returned) {
      runner.join();
    } else {
      runner.detach();
    }
  }
  return returned;
}

}  // namespace

int run_server(const server_options &options, const std::map<std::string, route> &routes) {
  // The sessions that the loops still hold when they end refer to it.
  host_state host{options, routes, std::max(1, options.loops)};
  std::string where;
  std::vector<std::unique_ptr<loop>> loops = listen_all(options, options.loops, &where);
  if (loops.empty()) {
    std::fprintf(stderr, "hostd: cannot listen on %s\n", where.c_str());
    return 1;
  }
  if (where.compare(0, 7, "http://") == 0) {
    host.names.port = std::atoi(where.c_str() + where.rfind(':') + 1);
  }
  worker_pool workers(host, options.threads);
  std::unique_ptr<loop_calls> calls;
  if (options.loop_calls) {
    std::vector<asio::io_context *> contexts;
    for (auto &l : loops) contexts.push_back(&l->context);
    calls = std::make_unique<loop_calls>(contexts);
    host.calls = calls.get();
  }
  for (auto &l : loops) accept_next(host, *l);
  stopper stop(host, loops);
  std::fprintf(stderr, "hostd: listening on %s\n", where.c_str());
  bool loops_returned = run_loops(loops, calls.get());
  host.spills.stop();
  host.queue.close();
  bool returned = workers.wait(std::chrono::seconds(std::max(1, options.reply_seconds)));
  if (where.compare(0, 5, "unix:") == 0) unlink(where.c_str() + 5);
  if (!returned || !loops_returned) {
    // Every client has its answer; a worker still inside a driver call
    // (a statement waiting on a lock) must not keep the host from ending.
    // Its connection is the database server's to clean up.
    std::fprintf(stderr, "hostd: a %s is still inside a plug-in call; stopping without it\n",
                 loops_returned ? "worker" : "loop");
    std::fflush(nullptr);
    _exit(0);
  }
  if (calls != nullptr) {
    std::fprintf(stderr, "hostd: %lu calls ran on their loops; the stand-by took the loop during %lu\n",
                 calls->calls(), calls->covered());
  }
  calls.reset();  // its threads end here
  // Only this thread is left. Once the signal set is gone its signals take
  // their default action again, so a stop repeated now (a supervisor sending
  // SIGTERM twice) would turn this clean exit into a killed process.
  sigset_t stops;
  sigemptyset(&stops);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return 0;
}
