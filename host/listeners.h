// The listening sockets and the accepting, one event loop each. A loop and
// its acceptor are used on that loop's thread only, after listen_all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "host/session.h"

struct loop {
  explicit loop(int index) : index(index) {}
  const int index;
  boost::asio::io_context context{1};
  boost::asio::basic_socket_acceptor<stream_protocol> acceptor{context};
  boost::asio::steady_timer pause{context};
  boost::asio::steady_timer sweep{context};  // while the host is crowded
  // The address of the connection accepted last, given by the accept itself
  // (one getpeername a connection fewer).
  stream_protocol::endpoint peer;
};

// Makes `count` loops listening as `options` say: on TCP each loop has a
// socket of its own on the port (SO_REUSEPORT; a port that another program
// holds is refused); on a Unix socket they share one, made with mode 0660
// and the group asked for (a stale socket file is replaced, a live one
// refused). Returns the loops and sets `*where` to what is printed
// ("http://ADDR:PORT/" or "unix:PATH"); on failure, no loops and `*where`
// says why.
std::vector<std::unique_ptr<loop>> listen_all(const server_options &options, int count,
                                              std::string *where);

// Accepts on `l` until it stops listening.
void accept_next(host_state &host, loop &l);

// Takes in what the kernel has accepted already, then stops listening.
void stop_listening(host_state &host, loop &l);
