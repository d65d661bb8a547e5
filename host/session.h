// One connection from its first byte to its close, on the event loop that
// accepted it; and what every loop and worker shares. A session's own
// state is touched on its loop only; host_state's members are atomics or
// carry their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "host/guard.h"
#include "host/loop_calls.h"
#include "host/queue.h"
#include "host/routes.h"
#include "host/server.h"
#include "host/spool.h"

using stream_protocol = boost::asio::generic::stream_protocol;
using session_clock = std::chrono::steady_clock;

class session;

// The connections of one loop that hold nothing yet (no whole header) or
// nothing more (draining after an error), oldest first: the ones closed
// first when the host is full.
struct idle_list {
  struct entry {
    session_clock::time_point since;
    std::weak_ptr<session> who;
  };
  std::mutex lock;
  std::list<entry> entries;
};

struct host_state {
  host_state(const server_options &o, const std::map<std::string, route> &r, int loops);
  const server_options &options;
  const std::map<std::string, route> &routes;
  const spool_limits spool;
  own_names names;  // the port is set once listening, before any session
  job_queue queue;
  memory_budget reply_memory;  // bytes that replies hold in memory
  spill_writer spills;
  std::atomic<bool> spool_failing{false};  // an episode is on
  std::atomic<size_t> held{0};      // connections the host holds
  std::atomic<size_t> refusing{0};  // full: connections getting their 503
  std::atomic<bool> stopping{false};
  std::atomic<bool> out_of_descriptors{false};  // an episode is on
  std::atomic<bool> crowded{false};             // an episode is on
  std::atomic<long long> trimmed_at{0};         // last malloc_trim, in ms
  std::atomic<bool> trim_pending{false};        // one more is due
  std::vector<std::unique_ptr<idle_list>> idle;  // one per loop
  // Set before any session when quick calls may run on their loop.
  loop_calls *calls = nullptr;
};

// True when the host holds so many connections that it makes room.
bool crowded(const host_state &host);

// Starts a session for an accepted connection from `peer` on loop `loop`;
// counted in `held`.
void start_session(host_state &host, stream_protocol::socket socket,
                   const stream_protocol::endpoint &peer, int loop);

// Answers a connection that finds every held connection busy with a 503,
// then drains it briefly so that it is not reset; counted in `refusing`.
void refuse_session(host_state &host, stream_protocol::socket socket,
                    const stream_protocol::endpoint &peer);

// Closes the idle connection (see idle_list) that has waited longest, if
// it has waited at least `at_least`. True when there was one.
bool close_oldest_idle(host_state &host, session_clock::duration at_least);
