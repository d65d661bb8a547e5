// The host server: reads requests and serves static files on a few event
// loops, runs plug-in entries on a fixed pool of workers, and passes each
// plug-in's reply on to its client from the event loop.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/routes.h"

struct server_options {
  // An IP address, or "unix:PATH" for a Unix socket (made 0660).
  std::string listen = "127.0.0.1";
  std::string socket_group;  // the Unix socket's group; empty: the host's own
  // A proxy (nginx) whose X-Forwarded-For, -Host and -Proto are believed:
  // its address, or "unix" for every peer of the Unix socket; empty: none.
  std::string trust_proxy;
  int port = 8080;
  std::string document_root;  // realpath of <site root>/project/htdocs
  int cores = 2;              // the cores this process may run on
  int loops = 2;              // event loops, each with its own listening socket
  int threads = 4;            // workers for plug-in entries
  bool loop_calls = true;     // quick entries may run on their loop (see loop_calls.h)
  size_t queue = 1024;        // connections held at once
  int read_seconds = 10;      // for the header, then again for the body
  int crowded_read_seconds = 1;  // for the header when the host is nearly full
  // The names the site is reached by, beside the loopback ones; a request
  // naming any other host is refused (421).
  std::vector<std::string> server_names;
  int reply_seconds = 10;     // a client that takes none of its reply that long is cut
  int plugin_seconds = 60;    // a plug-in that writes nothing that long is cut
  int wait_seconds = 10;      // for a worker to take a plug-in call; then 503
  int linger_ms = 2000;       // draining a client after an error reply, or one that sent more
  size_t header_limit = 16 * 1024;
  size_t body_limit = 64 * 1024;
  size_t upload_limit = 64 * 1024 * 1024;  // the body of a file upload
  size_t reply_buffer = 256 * 1024;         // a reply's memory, then the spill file
  size_t reply_memory = 64 * 1024 * 1024;   // all replies' memory together
  std::string temp_folder = "/tmp";         // for spill files
};

// Serves until SIGINT or SIGTERM: then stops accepting, answers every
// connection already accepted (a 503 for one that cannot be read in time)
// and returns 0. SIGHUP is logged and changes nothing. Returns 1 when it
// cannot listen. Prints "hostd: listening on http://ADDR:PORT/" (or
// "hostd: listening on unix:PATH") on standard error once every loop
// listens.
int run_server(const server_options &options, const std::map<std::string, route> &routes);
