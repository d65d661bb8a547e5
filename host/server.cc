#include "host/server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "host/listeners.h"

namespace asio = boost::asio;
using error_code = boost::system::error_code;

int run_server(const server_options &options, const std::map<std::string, route> &routes) {
  // The sessions that the loops still hold when they end refer to it.
  host_state host{options, routes, std::max(1, options.loops)};
  std::string where;
  std::vector<std::unique_ptr<loop>> loops = listen_all(options, options.loops, &where);
  if (loops.empty()) {
    std::fprintf(stderr, "hostd: cannot listen on %s\n", where.c_str());
    return 1;
  }

  // How many workers have not yet returned, so that the stop can wait for
  // them with a bound.
  struct {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
  } working;
  working.running = options.threads;
  std::vector<std::thread> workers;
  for (int i = 0; i < options.threads; ++i) {
    workers.emplace_back([&host, &working] {
      job_queue::worker_slot slot;
      while (std::optional<call_job> job = host.queue.pop(slot)) run_job(*job);
      std::lock_guard<std::mutex> hold(working.lock);
      if (--working.running == 0) working.done.notify_all();
    });
  }

  if (where.compare(0, 7, "http://") == 0) host.names.port = std::atoi(where.c_str() + where.rfind(':') + 1);
  for (auto &l : loops) accept_next(host, *l);

  asio::signal_set signals(loops[0]->context, SIGINT, SIGTERM, SIGHUP);
  asio::steady_timer idle(loops[0]->context);
  asio::steady_timer drain(loops[0]->context);
  std::function<void()> check_idle;
  std::function<void(error_code, int)> on_signal = [&](error_code ec, int number) {
    if (ec) return;
    if (number == SIGHUP) {
      std::fprintf(stderr, "hostd: SIGHUP: nothing to reload; still serving\n");
      signals.async_wait(on_signal);
      return;
    }
    std::fprintf(stderr, "hostd: stopping: answering what was accepted\n");
    host.stopping = true;
    // What a well-behaved connection can take from here: its request, a
    // worker for it and its reply. A call stuck longer (a statement waiting
    // on a lock) does not keep the host from stopping.
    drain.expires_after(std::chrono::seconds(options.read_seconds + options.wait_seconds +
                                             options.reply_seconds));
    drain.async_wait([&](error_code ec) {
      if (ec) return;
      std::fprintf(stderr, "hostd: %ld connections still held when the drain ran out: stopping\n",
                   static_cast<long>(host.held.load()));
      for (auto &l : loops) l->context.stop();
    });
    for (auto &l : loops) {
      loop *target = l.get();
      asio::post(target->context, [&host, target] { stop_listening(host, *target); });
    }
    // Loop 0 holds the signals; it lets go once nothing is held. The other
    // loops end by themselves when their last connection has.
    check_idle();
  };
  check_idle = [&] {
    idle.expires_after(std::chrono::milliseconds(50));
    idle.async_wait([&](error_code ec) {
      if (ec) return;
      if (host.held.load() > 0) return check_idle();
      error_code ignored;
      signals.cancel(ignored);
      drain.cancel();
    });
  };
  signals.async_wait(on_signal);

  std::fprintf(stderr, "hostd: listening on %s\n", where.c_str());
  std::vector<std::thread> runners;
  for (size_t i = 1; i < loops.size(); ++i) {
    runners.emplace_back([&, i] { loops[i]->context.run(); });
  }
  loops[0]->context.run();
  for (auto &runner : runners) runner.join();
  host.spills.stop();
  host.queue.close();
  bool returned;
  {
    std::unique_lock<std::mutex> hold(working.lock);
    returned = working.done.wait_for(hold, std::chrono::seconds(std::max(1, options.reply_seconds)),
                                     [&] { return working.running == 0; });
  }
  if (where.compare(0, 5, "unix:") == 0) unlink(where.c_str() + 5);
  if (!returned) {
    // Every client has its answer; a worker still inside a driver call
    // (a statement waiting on a lock) must not keep the host from ending.
    // Its connection is the database server's to clean up.
    std::fprintf(stderr, "hostd: a worker is still inside a plug-in call; stopping without it\n");
    std::fflush(nullptr);
    _exit(0);
  }
  for (auto &worker : workers) worker.join();
  // Only this thread is left. Once the signal set is gone its signals take
  // their default action again, so a stop repeated now (a supervisor sending
  // SIGTERM twice) would turn this clean exit into a killed process.
  sigset_t stops;
  sigemptyset(&stops);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return 0;
}
