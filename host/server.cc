#include "host/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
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
using unix_socket = asio::local::stream_protocol::socket;
using clock_type = std::chrono::steady_clock;

namespace {

// A plug-in call handed from an event loop to a worker.
struct call_job {
  plugin_entry entry = nullptr;
  std::vector<char> text;  // the form text, NUL-terminated, the call's own
  int fd = -1;             // the plug-in's end of the reply's socket pair
  // 0 waiting, 1 taken by a worker, 2 given up by the event loop.
  std::shared_ptr<std::atomic<int>> state;
  std::function<void(int)> done;  // gets the entry's result
};

// Calls waiting for a worker, and the workers waiting for a call. A worker
// that finishes a call first waits awake for a moment (`spin`): under load
// the next call comes within microseconds and is taken from the queue with
// no wake-up at all. After that a call goes straight to the worker that went
// to sleep last, woken on its own condition variable: with one variable
// shared by every loop and worker, the loops' signals queued on its internal
// lock (a third of the host's context switches with a quick plug-in).
class job_queue {
 public:
  explicit job_queue(std::chrono::microseconds spin) : spin_(spin) {}

  // One per worker thread; lives as long as the thread.
  struct worker_slot {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
    std::optional<call_job> job;  // empty when woken to stop
  };

  void push(call_job job) {
    worker_slot *idle = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A worker still spinning takes it from the queue without a wake-up;
      // beyond the spinning ones, a sleeping worker is woken.
      if (static_cast<size_t>(spinning_) > jobs_.size() || idle_.empty()) {
        jobs_.push_back(std::move(job));
        pending_.store(jobs_.size(), std::memory_order_release);
        return;
      }
      idle = idle_.back();
      idle_.pop_back();
    }
    hand(idle, std::move(job));
  }

  // The next call for `me`; empty once the queue is closed and drained.
  std::optional<call_job> pop(worker_slot &me) {
    if (spin_.count() > 0) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (std::optional<call_job> job = take()) return job;
        if (closed_) return std::nullopt;
        ++spinning_;
      }
      // Under load the next call comes within microseconds: waiting for it
      // awake saves two wake-ups (this worker's, and the loop's signal).
      auto until = clock_type::now() + spin_;
      for (int n = 1; pending_.load(std::memory_order_acquire) == 0; ++n) {
        if (n % 64 == 0 && clock_type::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (spin_.count() > 0) --spinning_;
      if (std::optional<call_job> job = take()) return job;
      if (closed_) return std::nullopt;
      idle_.push_back(&me);
    }
    std::unique_lock<std::mutex> hold(me.lock);
    me.wake.wait(hold, [&] { return me.woken; });
    me.woken = false;
    std::optional<call_job> job = std::move(me.job);
    me.job.reset();
    return job;
  }

  void close() {
    std::vector<worker_slot *> idle;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (worker_slot *slot : idle) hand(slot, std::nullopt);
  }

 private:
  static void hand(worker_slot *slot, std::optional<call_job> job) {
    // Signalled under the lock: once the worker sees `woken` it may end and
    // take the slot with it.
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->job = std::move(job);
    slot->woken = true;
    slot->wake.notify_one();
  }

  // The front call; called with lock_ held.
  std::optional<call_job> take() {
    if (jobs_.empty()) return std::nullopt;
    call_job job = std::move(jobs_.front());
    jobs_.pop_front();
    pending_.store(jobs_.size(), std::memory_order_release);
    return job;
  }

  const std::chrono::microseconds spin_;
  std::mutex lock_;
  std::deque<call_job> jobs_;
  std::atomic<size_t> pending_{0};  // jobs_.size(), read without the lock
  int spinning_ = 0;
  std::vector<worker_slot *> idle_;  // the last to go idle is woken first
  bool closed_ = false;
};

// Waiting awake pays only where every loop and worker has a core of its
// own; on fewer cores the spinning worker would hold back the others.
std::chrono::microseconds worker_spin(const server_options &o) {
  unsigned cores = std::thread::hardware_concurrency();
  bool room = cores >= static_cast<unsigned>(o.loops + o.threads);
  return std::chrono::microseconds(room ? 50 : 0);
}

// What every loop and worker shares.
struct host_state {
  host_state(const server_options &o, const std::map<std::string, plugin_entry> &r)
      : options(o), routes(r), queue(worker_spin(o)) {}
  const server_options &options;
  const std::map<std::string, plugin_entry> &routes;
  job_queue queue;
  std::atomic<size_t> held{0};  // connections the host holds
  std::atomic<bool> stopping{false};
  std::atomic<bool> out_of_descriptors{false};  // an episode is on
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

std::string error_reply(int status, bool head) {
  std::string body = error_body(status);
  return header_block(status, "text/html; charset=utf-8", body.size()) + (head ? "" : body);
}

// One access-log line, in the manner of the common log format. The target
// loses its query (form values live there) and anything unprintable.
void access_log(const std::string &remote, const std::string &request,
                const std::string &status, const std::string &bytes) {
  std::string line = request;
  for (char &c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
  }
  char when[64];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string text = remote + " - - [" + when + "] \"" + (line.empty() ? "-" : line) +
                     "\" " + status + " " + bytes + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// One connection, on one event loop, from its first byte to its close.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, host_state &host)
      : stream_(std::move(socket)),
        host_(host),
        deadline_(stream_.get_executor()),
        wait_(stream_.get_executor()) {
    parser_.header_limit(static_cast<std::uint32_t>(host.options.header_limit));
    parser_.body_limit(host.options.body_limit);
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "-" : endpoint.address().to_string();
  }
  ~session() {
    if (file_ >= 0) ::close(file_);
    --host_.held;
  }

  void start() {
    stream_.expires_after(std::chrono::seconds(host_.options.read_seconds));
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->on_header(ec);
                            });
  }

 private:
  // --- reading -----------------------------------------------------------

  void on_header(beast::error_code ec) {
    if (ec) return fail(ec);
    auto &request = parser_.get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ignored;
      asio::write(stream_.socket(), asio::buffer(kContinue, sizeof kContinue - 1), ignored);
    }
    stream_.expires_after(std::chrono::seconds(host_.options.read_seconds));
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_body(ec);
                     });
  }

  void note_request_line() {
    auto &request = parser_.get();
    // Behind the trusted proxy the visitor is the last address it added.
    if (!host_.options.trust_proxy.empty() && remote_ == host_.options.trust_proxy) {
      std::string forwarded(request["X-Forwarded-For"]);
      std::string last = forwarded.substr(forwarded.rfind(',') + 1);
      size_t from = last.find_first_not_of(' '), to = last.find_last_not_of(' ');
      beast::error_code bad;
      if (from != std::string::npos) {
        auto address = asio::ip::make_address(last.substr(from, to - from + 1), bad);
        if (!bad) remote_ = address.to_string();
      }
    }
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    std::string path = target_.substr(0, target_.find('?'));
    if (path.size() > 200) path = path.substr(0, 200) + "...";
    request_line_ = method_ + " " + path + " " +
                    (request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  }

  void on_body(beast::error_code ec) {
    if (ec) return fail(ec);
    stream_.expires_never();
    note_request_line();
    std::string path = target_.substr(0, target_.find('?'));
    if (!under_plugin_prefix(path)) return serve_file(path);
    auto route = host_.routes.find(path);
    if (route == host_.routes.end()) return send_error(404);
    if (method_ != "GET" && method_ != "POST") return send_error(405);
    size_t query = target_.find('?');
    std::string form = method_ == "POST" ? std::move(parser_.get().body())
                       : query == std::string::npos ? ""
                                                    : target_.substr(query + 1);
    call_plugin(route->second, form);
  }

  void fail(beast::error_code ec) {
    stream_.expires_never();
    if (parser_.is_header_done()) note_request_line();
    if (ec == http::error::header_limit) return send_error(431);
    if (ec == http::error::body_limit) return send_error(413);
    if (ec == beast::error::timeout) {
      // A stopping host answers what it accepted, even what never came whole.
      if (host_.stopping) return send_error(503);
      return;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == http::error::partial_message) {
      return;  // gone or cut off: the socket closes with the session
    }
    send_error(400);
  }

  // --- static files, on the loop ------------------------------------------

  void serve_file(const std::string &raw_path) {
    bool head = method_ == "HEAD";
    if (method_ != "GET" && !head) return send_error(405);
    std::string path;
    if (!decode_path(raw_path, &path)) return send_error(400, head);
    bool traversal = false;
    std::string file = resolve_file(host_.options.document_root, path, &traversal);
    file_ = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (file_ < 0 || fstat(file_, &info) != 0) return send_error(traversal ? 403 : 404, head);
    size_ = head ? 0 : info.st_size;
    status_ = "200";
    arm_deadline();
    out_ = header_block(200, content_type(file), static_cast<size_t>(info.st_size));
    asio::async_write(stream_.socket(), asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->drop();
                        self->send_file_part();
                      });
  }

  void send_file_part() {
    int fd = stream_.socket().native_handle();
    stream_.socket().native_non_blocking(true);
    while (offset_ < size_) {
      ssize_t n = sendfile(fd, file_, &offset_, static_cast<size_t>(size_ - offset_));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      if (ec) return self->drop();
                                      self->send_file_part();
                                    });
        return;
      }
      return drop();
    }
    access_log(remote_, request_line_, "200", std::to_string(offset_));
    logged_ = true;
    close_sent();
  }

  // --- plug-in calls, on a worker; the reply passes through here ----------

  void call_plugin(plugin_entry entry, const std::string &form) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return send_error(503);
    pair_ = std::make_unique<unix_socket>(stream_.get_executor(), asio::local::stream_protocol(),
                                          fds[0]);
    job_state_ = std::make_shared<std::atomic<int>>(0);
    call_job job;
    job.entry = entry;
    job.text.assign(form.begin(), form.end());
    job.text.push_back('\0');
    job.fd = fds[1];
    job.state = job_state_;
    // The loop keeps running until the result has come back.
    auto keep = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
        stream_.get_executor());
    job.done = [self = shared_from_this(), keep](int result) {
      asio::post(self->stream_.get_executor(), [self, keep, result] { self->on_result(result); });
    };
    host_.queue.push(std::move(job));

    wait_.expires_after(std::chrono::seconds(host_.options.wait_seconds));
    wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_wait_expired();
    });
    relay_read();
  }

  // No worker took the call in time: it never runs, the visitor gets a 503.
  void on_wait_expired() {
    int waiting = 0;
    if (!job_state_->compare_exchange_strong(waiting, 2)) return;
    std::fprintf(stderr, "hostd: no worker took %s in %d s: 503\n", request_line_.c_str(),
                 host_.options.wait_seconds);
    gave_up_ = true;
    beast::error_code ignored;
    pair_->close(ignored);
    result_ = "-";
    send_error(503);
  }

  void relay_read() {
    pair_->async_read_some(asio::buffer(chunk_),
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             self->on_relayed(ec, n);
                           });
  }

  void on_relayed(beast::error_code ec, size_t n) {
    if (gave_up_) return;
    if (n > 0) {
      if (relayed_ == 0) {
        wait_.cancel();
        arm_deadline();
        // "HTTP/1.0 200 OK": the status for the access log.
        std::string first(chunk_.data(), std::min<size_t>(n, 16));
        status_ = first.size() >= 12 ? first.substr(9, 3) : "-";
      }
      relayed_ += n;
      if (!client_gone_) out_.append(chunk_.data(), n);
      relay_write();
    }
    if (ec) {
      pair_done_ = true;
      if (!writing_) relay_finished();
      return;
    }
    relay_read();
  }

  void relay_write() {
    if (writing_ || out_.empty() || client_gone_) return;
    writing_ = true;
    sending_.swap(out_);
    out_.clear();
    asio::async_write(stream_.socket(), asio::buffer(sending_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (ec) {
                          // The rest of the reply is drained and dropped, so
                          // that the plug-in never waits on this client.
                          self->client_gone_ = true;
                          self->out_.clear();
                        }
                        if (!self->out_.empty()) return self->relay_write();
                        if (self->pair_done_) self->relay_finished();
                      });
  }

  void relay_finished() {
    if (relay_finished_) return;
    relay_finished_ = true;
    log_call();
    if (client_gone_) return drop();
    close_sent();
  }

  void on_result(int result) {
    result_ = std::to_string(result);
    log_call();
  }

  void log_call() {
    if (logged_ || !relay_finished_ || result_.empty()) return;
    logged_ = true;
    access_log(remote_, request_line_, relayed_ == 0 ? "-" : status_,
               std::to_string(relayed_) + " entry=" + result_);
  }

  // --- error replies and closing ------------------------------------------

  void send_error(int status, bool head = false) {
    status_ = std::to_string(status);
    out_ = error_reply(status, head);
    size_t body = head ? 0 : error_body(status).size();
    // A plug-in call that never ran still says so ("entry=-").
    access_log(remote_, request_line_, status_,
               std::to_string(body) + (result_.empty() ? "" : " entry=" + result_));
    logged_ = true;
    arm_deadline();
    asio::async_write(stream_.socket(), asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->drop();
                        self->linger();
                      });
  }

  // After an error the client may still be sending: drain it for a while,
  // on the loop, so that the reply is not lost to a reset.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.expires_after(std::chrono::milliseconds(host_.options.linger_ms));
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    drain();
  }

  void drain() {
    stream_.socket().async_read_some(asio::buffer(chunk_),
                                     [self = shared_from_this()](beast::error_code ec, size_t) {
                                       if (ec) {
                                         self->deadline_.cancel();
                                         return self->drop();
                                       }
                                       self->drain();
                                     });
  }

  // The whole reply went out and the request was read whole.
  void close_sent() {
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  void drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (pair_ && !pair_done_ && relayed_ == 0 && result_.empty()) {
      // Waiting for a worker still: nothing to pass on anymore.
      int waiting = 0;
      if (job_state_->compare_exchange_strong(waiting, 2)) {
        result_ = "-";
        pair_->close(ignored);
      }
    }
    client_gone_ = true;
    out_.clear();
    if (!logged_ && !pair_) {
      logged_ = true;
      access_log(remote_, request_line_, status_.empty() ? "-" : status_, "- dropped");
    }
  }

  // One deadline for the whole reply; the client is dropped when it passes.
  void arm_deadline() {
    deadline_.expires_after(std::chrono::seconds(host_.options.reply_seconds));
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  host_state &host_;
  asio::steady_timer deadline_;
  asio::steady_timer wait_;
  std::string remote_, method_, target_, request_line_, status_;
  bool logged_ = false;
  // A static file being sent.
  int file_ = -1;
  off_t offset_ = 0, size_ = 0;
  // A plug-in's reply being passed on.
  std::unique_ptr<unix_socket> pair_;
  std::shared_ptr<std::atomic<int>> job_state_;
  std::array<char, 65536> chunk_;
  std::string out_, sending_;
  size_t relayed_ = 0;
  bool writing_ = false, pair_done_ = false, relay_finished_ = false, client_gone_ = false;
  bool gave_up_ = false;  // no worker took the call in time
  std::string result_;  // the entry's result once known, or "-"
};

// One event loop with its listening socket.
struct loop {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer pause{context};
};

void admit(host_state &host, tcp::socket socket) {
  if (host.held.load() >= host.options.queue) {
    // Too many held already: answer at once, read nothing.
    std::string reply = error_reply(503, false);
    send(socket.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::fprintf(stderr, "hostd: %zu connections held, refused one\n", host.options.queue);
    return;
  }
  ++host.held;
  std::make_shared<session>(std::move(socket), host)->start();
}

void accept_next(host_state &host, loop &l) {
  l.acceptor.async_accept([&host, &l](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!l.acceptor.is_open()) {
      // Accepted just before the host stopped listening: still answered.
      if (!ec) admit(host, std::move(socket));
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
      l.pause.async_wait([&host, &l](beast::error_code wait) {
        if (!wait) accept_next(host, l);
      });
      return;
    }
    if (!ec) {
      if (host.out_of_descriptors.exchange(false)) {
        std::fprintf(stderr, "hostd: accepting again\n");
      }
      admit(host, std::move(socket));
    }
    accept_next(host, l);
  });
}

// Takes in what the kernel has accepted already, then stops listening.
void stop_listening(host_state &host, loop &l) {
  beast::error_code ec;
  l.pause.cancel();
  l.acceptor.non_blocking(true, ec);
  for (;;) {
    tcp::socket socket(l.context);
    l.acceptor.accept(socket, ec);
    if (ec) break;
    admit(host, std::move(socket));
  }
  l.acceptor.close(ec);
}

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

int run_server(const server_options &options,
               const std::map<std::string, plugin_entry> &routes) {
  host_state host{options, routes};
  std::vector<std::unique_ptr<loop>> loops;
  int port = options.port;
  try {
    // Every loop's socket shares the port (SO_REUSEPORT), which would as
    // well let this host share it with another one already running: a probe
    // without the option finds the port taken.
    if (port != 0) {
      asio::io_context probe_context;
      tcp::acceptor probe(probe_context);
      tcp::endpoint endpoint(asio::ip::make_address(options.listen),
                             static_cast<unsigned short>(port));
      probe.open(endpoint.protocol());
      probe.set_option(asio::socket_base::reuse_address(true));
      probe.bind(endpoint);
    }
    for (int i = 0; i < std::max(1, options.loops); ++i) {
      loops.push_back(std::make_unique<loop>());
      tcp::acceptor &acceptor = loops.back()->acceptor;
      tcp::endpoint endpoint(asio::ip::make_address(options.listen),
                             static_cast<unsigned short>(port));
      acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      // Every loop listens on the same port; the kernel spreads the clients.
      acceptor.set_option(reuse_port(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      port = acceptor.local_endpoint().port();
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "hostd: cannot listen on %s:%d: %s\n", options.listen.c_str(),
                 options.port, e.what());
    return 1;
  }

  std::vector<std::thread> workers;
  for (int i = 0; i < options.threads; ++i) {
    workers.emplace_back([&host] {
      job_queue::worker_slot slot;
      while (std::optional<call_job> job = host.queue.pop(slot)) {
        int waiting = 0;
        if (!job->state->compare_exchange_strong(waiting, 1)) {
          ::close(job->fd);  // the event loop gave up on it
          continue;
        }
        // The plug-in writes its whole reply and closes its end.
        job->done(job->entry(job->text.data(), job->fd));
      }
    });
  }

  for (auto &l : loops) accept_next(host, *l);

  asio::signal_set signals(loops[0]->context, SIGINT, SIGTERM, SIGHUP);
  asio::steady_timer idle(loops[0]->context);
  std::function<void()> check_idle;
  std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int number) {
    if (ec) return;
    if (number == SIGHUP) {
      std::fprintf(stderr, "hostd: SIGHUP: nothing to reload; still serving\n");
      signals.async_wait(on_signal);
      return;
    }
    std::fprintf(stderr, "hostd: stopping: answering what was accepted\n");
    host.stopping = true;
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
    idle.async_wait([&](beast::error_code ec) {
      if (ec) return;
      if (host.held.load() > 0) return check_idle();
      beast::error_code ignored;
      signals.cancel(ignored);
    });
  };
  signals.async_wait(on_signal);

  std::fprintf(stderr, "hostd: listening on http://%s:%d/\n", options.listen.c_str(), port);
  std::vector<std::thread> runners;
  for (size_t i = 1; i < loops.size(); ++i) {
    runners.emplace_back([&, i] { loops[i]->context.run(); });
  }
  loops[0]->context.run();
  for (auto &runner : runners) runner.join();
  host.queue.close();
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
