#include "host/server.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/files.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection handed from the event loop to a worker: either a request
// read whole or the error status to answer with.
struct job {
  int fd = -1;
  std::string remote;
  int error_status = 0;
  std::string method, target, version, body;
};

class job_queue {
 public:
  void push(job j) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back(std::move(j));
    }
    ready_.notify_one();
  }
  // Empty once the queue is closed and drained.
  std::optional<job> pop() {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    return j;
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<job> jobs_;
  bool closed_ = false;
};

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool send_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string header_block(int status, const char *type, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

std::string error_body(int status) {
  return "<html><head><meta charset=\"utf-8\"><title>" +
         std::to_string(status) + "</title></head><body><h2>" +
         std::to_string(status) + " " + reason(status) + "</h2></body></html>\n";
}

// Stops sending, then drains what the client still sends for a moment, so
// that the reply is not lost to a reset.
void lingering_close(int fd) {
  shutdown(fd, SHUT_WR);
  timeval brief{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char sink[4096];
  for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
  }
  close(fd);
}

size_t send_error(int fd, int status, bool head = false) {
  std::string body = error_body(status);
  std::string reply = header_block(status, "text/html; charset=utf-8", body.size());
  if (!head) reply += body;
  send_all(fd, reply.data(), reply.size());
  lingering_close(fd);
  return head ? 0 : body.size();
}

// The request line as logged: no query (form values live there) and
// nothing unprintable.
std::string loggable(const job &j) {
  std::string target = j.target.substr(0, j.target.find('?'));
  if (target.size() > 200) target = target.substr(0, 200) + "...";
  std::string line = j.method + " " + target + " " + j.version;
  for (char &c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
  }
  return line;
}

void access_log(const job &j, const std::string &status, const std::string &bytes) {
  char when[64];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string line = j.remote + " - - [" + when + "] \"" +
                     (j.error_status && j.method.empty() ? std::string("-")
                                                         : loggable(j)) +
                     "\" " + status + " " + bytes + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

class host {
 public:
  host(const server_options &options,
       const std::map<std::string, plugin_entry> &routes)
      : options_(options), routes_(routes) {}

  // Runs on a worker: answers one job and closes (or hands over) its socket.
  void answer(job &j) {
    // The socket came from the event loop in non-blocking mode.
    int flags = fcntl(j.fd, F_GETFL);
    fcntl(j.fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{options_.read_seconds, 0};
    setsockopt(j.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    if (j.error_status != 0) {
      size_t bytes = send_error(j.fd, j.error_status);
      access_log(j, std::to_string(j.error_status), std::to_string(bytes));
      return;
    }
    std::string path = j.target.substr(0, j.target.find('?'));
    if (under_plugin_prefix(path)) return call_plugin(j, path);
    serve_file(j, path);
  }

 private:
  void call_plugin(job &j, const std::string &path) {
    auto route = routes_.find(path);
    if (route == routes_.end() || (j.method != "GET" && j.method != "POST")) {
      int status = route == routes_.end() ? 404 : 405;
      access_log(j, std::to_string(status), std::to_string(send_error(j.fd, status)));
      return;
    }
    size_t query = j.target.find('?');
    std::string form = j.method == "POST" ? j.body
                       : query == std::string::npos ? ""
                                                    : j.target.substr(query + 1);
    std::vector<char> text(form.begin(), form.end());
    text.push_back('\0');
    // The plug-in writes the whole reply and closes the socket.
    int result = route->second(text.data(), j.fd);
    access_log(j, "-", "- entry=" + std::to_string(result));
  }

  void serve_file(job &j, const std::string &raw_path) {
    bool head = j.method == "HEAD";
    if (j.method != "GET" && !head) {
      access_log(j, "405", std::to_string(send_error(j.fd, 405)));
      return;
    }
    std::string path;
    bool traversal = false;
    std::string file;
    if (!decode_path(raw_path, &path)) {
      access_log(j, "400", std::to_string(send_error(j.fd, 400, head)));
      return;
    }
    file = resolve_file(options_.document_root, path, &traversal);
    int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
      if (fd >= 0) close(fd);
      int status = traversal ? 403 : 404;
      access_log(j, std::to_string(status), std::to_string(send_error(j.fd, status, head)));
      return;
    }
    size_t size = static_cast<size_t>(info.st_size);
    std::string header = header_block(200, content_type(file), size);
    bool ok = send_all(j.fd, header.data(), header.size());
    off_t offset = 0;
    while (ok && !head && static_cast<size_t>(offset) < size) {
      ssize_t n = sendfile(j.fd, fd, &offset, size - static_cast<size_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
    }
    close(fd);
    close(j.fd);
    access_log(j, "200", std::to_string(head ? 0 : static_cast<size_t>(offset)));
  }

  const server_options &options_;
  const std::map<std::string, plugin_entry> &routes_;
};

// One connection being read on the event loop.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const server_options &options, job_queue &queue,
          std::atomic<size_t> &pending)
      : stream_(std::move(socket)), options_(options), queue_(queue),
        pending_(pending) {
    parser_.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser_.body_limit(options.body_limit);
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "-" : endpoint.address().to_string();
  }
  ~session() { --pending_; }

  void start() {
    stream_.expires_after(std::chrono::seconds(options_.read_seconds));
    http::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) {
          self->on_header(ec);
        });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec) return fail(ec);
    auto &request = parser_.get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ignored;
      asio::write(stream_.socket(), asio::buffer(kContinue, sizeof kContinue - 1), ignored);
    }
    stream_.expires_after(std::chrono::seconds(options_.read_seconds));
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec) return fail(ec);
    auto &request = parser_.get();
    job j;
    j.remote = remote_;
    j.method = std::string(request.method_string());
    j.target = std::string(request.target());
    j.version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    j.body = std::move(request.body());
    hand_over(std::move(j));
  }

  void fail(beast::error_code ec) {
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
               ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == http::error::partial_message) {
      status = 0;  // gone, idle or cut off: just close
    } else {
      status = 400;
    }
    if (status == 0) return;  // the stream closes with the session
    job j;
    j.remote = remote_;
    j.error_status = status;
    if (parser_.is_header_done()) {
      auto &request = parser_.get();
      j.method = std::string(request.method_string());
      j.target = std::string(request.target());
      j.version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }
    hand_over(std::move(j));
  }

  void hand_over(job j) {
    stream_.expires_never();
    beast::error_code ec;
    j.fd = stream_.release_socket().release(ec);
    if (ec) return;
    ++pending_;  // the job holds its place in the queue until answered
    queue_.push(std::move(j));
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  const server_options &options_;
  job_queue &queue_;
  std::atomic<size_t> &pending_;
  std::string remote_;
};

}  // namespace

int run_server(const server_options &options,
               const std::map<std::string, plugin_entry> &routes) {
  // Sessions still being read die with the loop; what they point at must
  // outlive it.
  job_queue queue;
  std::atomic<size_t> pending{0};
  asio::io_context loop(1);
  tcp::acceptor acceptor(loop);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(options.listen),
                           static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "hostd: cannot listen on %s:%d: %s\n",
                 options.listen.c_str(), options.port, e.what());
    return 1;
  }

  host answers(options, routes);
  std::vector<std::thread> workers;
  for (int i = 0; i < options.threads; ++i) {
    workers.emplace_back([&] {
      while (std::optional<job> j = queue.pop()) {
        answers.answer(*j);
        --pending;
      }
    });
  }

  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        if (pending.load() >= options.queue) {
          // Too many waiting already: answer at once, read nothing.
          std::string body = error_body(503);
          std::string reply =
              header_block(503, "text/html; charset=utf-8", body.size()) + body;
          send(socket.native_handle(), reply.data(), reply.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
          std::fprintf(stderr, "hostd: queue full, refused a connection\n");
        } else {
          ++pending;
          std::make_shared<session>(std::move(socket), options, queue, pending)
              ->start();
        }
      }
      accept_next();
    });
  };
  accept_next();

  asio::signal_set stop(loop, SIGINT, SIGTERM);
  stop.async_wait([&](beast::error_code, int) {
    std::fprintf(stderr, "hostd: stopping\n");
    beast::error_code ignored;
    acceptor.close(ignored);
    loop.stop();
  });

  beast::error_code ignored;
  std::fprintf(stderr, "hostd: listening on http://%s:%d/\n",
               options.listen.c_str(), acceptor.local_endpoint(ignored).port());
  loop.run();
  queue.close();
  for (auto &worker : workers) worker.join();
  return 0;
}
