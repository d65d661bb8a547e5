#include "host/listeners.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr size_t kRefusingAtMost = 64;  // connections draining after a 503 of a full host
constexpr size_t kBeyondCap = 64;       // held while the room made is still being closed

const char kUnixPrefix[] = "unix:";

long long seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             session_clock::now().time_since_epoch())
      .count();
}

// While the host is crowded, whoever has waited longer than the short
// header time-out is closed, four times a second, until half the places are
// free again.
void sweep(host_state &host, loop &l) {
  l.sweep.expires_after(std::chrono::milliseconds(250));
  l.sweep.async_wait([&host, &l](error_code ec) {
    if (ec || host.stopping) return;
    if (host.held.load() < host.options.queue / 2) {
      host.crowded = false;
      std::fprintf(stderr, "hostd: %zu of %zu connections held: room again\n", host.held.load(),
                   host.options.queue);
      return;
    }
    auto limit = std::chrono::seconds(host.options.crowded_read_seconds);
    while (close_oldest_idle(host, limit)) {
    }
    sweep(host, l);
  });
}

void admit(host_state &host, stream_protocol::socket socket, loop &l) {
  const size_t cap = host.options.queue;
  const int index = l.index;
  if (!host.stopping && crowded(host)) {
    if (!host.crowded.exchange(true)) {
      std::fprintf(stderr,
                   "hostd: %zu of %zu connections held: closing the idle ones that waited "
                   "longest; %d s to send a header\n",
                   host.held.load(), cap, host.options.crowded_read_seconds);
      sweep(host, l);
    }
    auto limit = std::chrono::seconds(host.options.crowded_read_seconds);
    for (int i = 0; i < 32 && close_oldest_idle(host, limit); ++i) {
    }
  }
  if (host.held.load() >= cap) {
    // Full: the idle connection that waited longest makes room, while the
    // ones being closed for it do not run far past the cap.
    if (host.held.load() < cap + kBeyondCap && close_oldest_idle(host, session_clock::duration(0))) {
      return start_session(host, std::move(socket), l.peer, index);
    }
    static std::atomic<long long> told{0};
    long long now = seconds_now(), last = told.load();
    if (now != last && told.compare_exchange_strong(last, now)) {
      std::fprintf(stderr, "hostd: all %zu held connections are busy with requests: 503\n", cap);
    }
    if (host.refusing.load() < kRefusingAtMost) {
      return refuse_session(host, std::move(socket), l.peer);
    }
    return;  // closed as it is
  }
  start_session(host, std::move(socket), l.peer, index);
}

// A socket file left by a host that is gone is replaced; one that answers
// belongs to a running host.
bool unix_path_free(const std::string &path, std::string *why) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    *why = path + " exists and is not a socket";
    return false;
  }
  asio::io_context context;
  local::socket probe(context);
  error_code ec;
  probe.connect(local::endpoint(path), ec);
  if (!ec) {
    *why = "another server listens on " + path;
    return false;
  }
  unlink(path.c_str());
  return true;
}

bool listen_unix(const server_options &options, std::vector<std::unique_ptr<loop>> &loops,
                 std::string *where) {
  std::string path = options.listen.substr(sizeof kUnixPrefix - 1);
  std::string why;
  if (!unix_path_free(path, &why)) {
    *where = why;
    return false;
  }
  gid_t group = static_cast<gid_t>(-1);
  if (!options.socket_group.empty()) {
    struct group *found = getgrnam(options.socket_group.c_str());
    if (found == nullptr) {
      *where = "no group " + options.socket_group;
      return false;
    }
    group = found->gr_gid;
  }
  auto &first = loops[0]->acceptor;
  local::endpoint endpoint(path);
  error_code ec;
  first.open(stream_protocol(AF_UNIX, 0), ec);
  // Made with the mode it keeps: no moment when others may connect.
  mode_t before = umask(0117);
  if (!ec) first.bind(stream_protocol::endpoint(endpoint), ec);
  umask(before);
  if (!ec && chmod(path.c_str(), 0660) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec && group != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    ec = error_code(errno, boost::system::system_category());
  }
  if (!ec) first.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *where = path + ": " + ec.message();
    return false;
  }
  // One socket, shared by every loop: each accepts from it on its own.
  for (size_t i = 1; i < loops.size(); ++i) {
    int copy = dup(first.native_handle());
    if (copy < 0) {
      *where = path + ": " + std::strerror(errno);
      return false;
    }
    loops[i]->acceptor.assign(stream_protocol(AF_UNIX, 0), copy);
  }
  *where = "unix:" + path;
  return true;
}

bool listen_tcp(const server_options &options, std::vector<std::unique_ptr<loop>> &loops,
                std::string *where) {
  int port = options.port;
  try {
    tcp::endpoint wanted(asio::ip::make_address(options.listen), static_cast<unsigned short>(port));
    // Every loop's socket shares the port (SO_REUSEPORT), which would as
    // well let this host share it with another one already running: a probe
    // without the option finds the port taken.
    if (port != 0) {
      asio::io_context probe_context;
      tcp::acceptor probe(probe_context);
      probe.open(wanted.protocol());
      probe.set_option(asio::socket_base::reuse_address(true));
      probe.bind(wanted);
    }
    for (auto &l : loops) {
      tcp::endpoint endpoint(wanted.address(), static_cast<unsigned short>(port));
      stream_protocol::endpoint generic(endpoint);
      l->acceptor.open(generic.protocol());
      l->acceptor.set_option(asio::socket_base::reuse_address(true));
      // Every loop listens on the same port; the kernel spreads the clients.
      l->acceptor.set_option(reuse_port(true));
      l->acceptor.bind(generic);
      l->acceptor.listen(asio::socket_base::max_listen_connections);
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      getsockname(l->acceptor.native_handle(), reinterpret_cast<sockaddr *>(&bound), &size);
      port = ntohs(bound.ss_family == AF_INET6
                       ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    }
  } catch (const std::exception &e) {
    *where = options.listen + ":" + std::to_string(options.port) + ": " + e.what();
    return false;
  }
  *where = "http://" + options.listen + ":" + std::to_string(port) + "/";
  return true;
}

}  // namespace

std::vector<std::unique_ptr<loop>> listen_all(const server_options &options, int count,
                                              std::string *where) {
  std::vector<std::unique_ptr<loop>> loops;
  for (int i = 0; i < std::max(1, count); ++i) loops.push_back(std::make_unique<loop>(i));
  bool unix = options.listen.compare(0, sizeof kUnixPrefix - 1, kUnixPrefix) == 0;
  if (!(unix ? listen_unix(options, loops, where) : listen_tcp(options, loops, where))) {
    loops.clear();
  }
  return loops;
}

void accept_next(host_state &host, loop &l) {
  l.acceptor.async_accept(l.peer, [&host, &l](error_code ec, stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!l.acceptor.is_open()) {
      // Accepted just before the host stopped listening: still answered.
      if (!ec) admit(host, std::move(socket), l);
      return;
    }
    if (ec == asio::error::no_descriptors || ec.value() == EMFILE || ec.value() == ENFILE) {
      // Out of descriptors: stop accepting for a moment instead of spinning.
      // One line for the episode, whichever loop meets it first.
      if (!host.out_of_descriptors.exchange(true)) {
        std::fprintf(stderr, "hostd: out of file descriptors (%s); pausing accepts\n",
                     std::strerror(ec.value()));
      }
      l.pause.expires_after(std::chrono::milliseconds(100));
      l.pause.async_wait([&host, &l](error_code wait) {
        if (!wait) accept_next(host, l);
      });
      return;
    }
    if (!ec) {
      if (host.out_of_descriptors.exchange(false)) {
        std::fprintf(stderr, "hostd: accepting again\n");
      }
      admit(host, std::move(socket), l);
    }
    accept_next(host, l);
  });
}

void stop_listening(host_state &host, loop &l) {
  error_code ec;
  l.pause.cancel();
  l.sweep.cancel();
  l.acceptor.non_blocking(true, ec);
  for (;;) {
    stream_protocol::socket socket(l.context);
    l.acceptor.accept(socket, l.peer, ec);
    if (ec) break;
    admit(host, std::move(socket), l);
  }
  l.acceptor.close(ec);
}
