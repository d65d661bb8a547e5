// The host server: reads requests on one event loop, answers them on a
// fixed pool of workers.
#pragma once

#include <map>
#include <string>

#include "host/plugins.h"

struct server_options {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string document_root;  // realpath of <site root>/project/htdocs
  int threads = 4;
  size_t queue = 1024;        // connections read or waiting; beyond: 503
  int read_seconds = 10;      // for the header, then again for the body
  size_t header_limit = 16 * 1024;
  size_t body_limit = 64 * 1024;
};

// Serves until SIGINT or SIGTERM, then stops accepting, lets the requests
// already read finish and returns 0. Returns 1 when it cannot listen.
int run_server(const server_options &options,
               const std::map<std::string, plugin_entry> &routes);
