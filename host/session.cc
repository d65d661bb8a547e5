#include "host/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>

#include "host/files.h"
#include "host/guard.h"
#include "host/replies.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using unix_socket = asio::local::stream_protocol::socket;

namespace {

constexpr size_t kChunk = 64 * 1024;  // one read of a plug-in's reply
constexpr int kTurn = 16;             // reads of one plug-in before the loop's others
constexpr size_t kDrain = 4 * 1024;   // one read of a client being drained
constexpr size_t kHeadLimit = 16 * 1024;  // a plug-in's head, looked for before passing on

// The name of the user the host runs as, read once.
const std::string &local_user() {
  static const std::string name = [] {
    std::string found = "uid " + std::to_string(geteuid());
    passwd entry{}, *result = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr) {
      found = result->pw_name;
    }
    return found;
  }();
  return name;
}

// The peer's address as the log shows it; "unix" for a Unix socket's.
std::string peer_name(const stream_protocol::endpoint &peer) {
  if (peer.size() < sizeof(sa_family_t)) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  const sockaddr *address = peer.data();
  if (address->sa_family == AF_UNIX) return "unix";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             session_clock::now().time_since_epoch())
      .count();
}

// Memory that replies held goes back to the system, at most once a second;
// what goes within that second is given back at its end.
void give_back_memory(host_state &host, const asio::any_io_executor &loop) {
  long long now = now_ms(), last = host.trimmed_at.load();
  if (now - last >= 1000 && host.trimmed_at.compare_exchange_strong(last, now)) {
    malloc_trim(0);
    return;
  }
  if (host.trim_pending.exchange(true)) return;
  auto later = std::make_shared<asio::steady_timer>(loop, std::chrono::seconds(1));
  later->async_wait([&host, later](beast::error_code) {
    host.trimmed_at = now_ms();
    host.trim_pending = false;
    malloc_trim(0);
  });
}

}  // namespace

host_state::host_state(const server_options &o, const std::map<std::string, route> &r, int loops)
    : options(o),
      routes(r),
      spool{o.reply_buffer, o.reply_memory, o.temp_folder},
      names{o.server_names, o.listen, o.port},
      // Waiting awake pays only where every loop and worker has a core of
      // its own; on fewer cores the spinning worker would hold back the
      // others.
      queue(std::chrono::microseconds(o.cores >= o.loops + o.threads ? 50 : 0)),
      reply_memory(o.reply_memory) {
  for (int i = 0; i < loops; ++i) idle.push_back(std::make_unique<idle_list>());
}

bool crowded(const host_state &host) {
  size_t cap = host.options.queue;
  return host.held.load() + cap / 16 >= cap;
}

class session : public std::enable_shared_from_this<session> {
 public:
  session(stream_protocol::socket socket, const stream_protocol::endpoint &peer,
          host_state &host, int loop)
      : stream_(std::move(socket)), host_(host), loop_(loop), timer_(stream_.get_executor()) {
    parser_.header_limit(static_cast<std::uint32_t>(host.options.header_limit));
    // The larger limit until the header says where the body goes (see
    // on_header): the parser checks a Content-Length as the header ends.
    parser_.body_limit(std::max(host.options.body_limit, host.options.upload_limit));
    remote_ = peer_name(peer);
    from_proxy_ = !host.options.trust_proxy.empty() && remote_ == host.options.trust_proxy;
  }
  ~session() {
    // A session ends on its loop (its timers and sockets belong there); a
    // worker holding the last reference would be a fault, and it says so.
    asio::any_io_executor loop = stream_.get_executor();
    auto *context = loop.target<asio::io_context::executor_type>();
    if (!host_.stopping && context != nullptr && !context->running_in_this_thread()) {
      std::fprintf(stderr, "hostd: fault: a session ended off its loop\n");
    }
    unlist();
    if (file_ >= 0) ::close(file_);
    if (pair_ == nullptr && pair_fd_ >= 0) ::close(pair_fd_);
    bool held_reply = spool_ != nullptr || relayed_ >= (1u << 20);
    spool_.reset();
    --host_.held;
    if (held_reply) give_back_memory(host_, loop);
  }

  void start() {
    phase_ = phase::header;
    list();
    int seconds = crowded(host_) ? host_.options.crowded_read_seconds : host_.options.read_seconds;
    stream_.expires_after(std::chrono::seconds(seconds));
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->on_header(ec);
                            });
  }

  // The host is full: a 503 without reading the request.
  void refuse() {
    refused_ = true;
    send_error(503);
  }

  // Posted by the loop that needs the room; does nothing once the session
  // has moved on to a request.
  void evict() {
    if (phase_ != phase::header && phase_ != phase::lingering) return;
    evicted_ = true;
    if (phase_ == phase::lingering) return drop();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // For close_oldest_idle, under the idle list's lock.
  bool listed_ = false;
  std::list<idle_list::entry>::iterator listed_at_;

 private:
  // Where the connection is. Each move to the next is one function below:
  // header -> body (on_header) -> waiting (call_plugin) -> relaying
  // (on_relayed) -> done (finish_reply, cut, client_left); body -> file
  // (serve_file) -> done; any of them -> own_reply (send_error) ->
  // lingering (linger) -> done (drop).
  enum class phase {
    header,     // reading the header; idle, so closed first to make room
    body,       // reading the body
    waiting,    // a plug-in call that has written nothing yet
    relaying,   // a plug-in's reply passing on to the client
    file,       // a static file going out
    own_reply,  // the host's own reply (an error) going out
    lingering,  // draining the client after an error reply; idle
    done,       // closed; the session ends with its last operation
  };

  // --- the idle list --------------------------------------------------------

  void list() {
    idle_list &idle = *host_.idle[loop_];
    std::lock_guard<std::mutex> hold(idle.lock);
    if (listed_) return;
    listed_at_ = idle.entries.insert(idle.entries.end(), {session_clock::now(), weak_from_this()});
    listed_ = true;
  }

  void unlist() {
    idle_list &idle = *host_.idle[loop_];
    std::lock_guard<std::mutex> hold(idle.lock);
    if (!listed_) return;
    idle.entries.erase(listed_at_);
    listed_ = false;
  }

  // --- reading -----------------------------------------------------------

  // The request's header: the upload's parser holds it once its body is
  // being spooled.
  http::request_header<> &request_head() {
    return upload_ != nullptr ? upload_->get().base() : parser_.get().base();
  }

  void on_header(beast::error_code ec) {
    unlist();
    phase_ = phase::body;
    if (ec) return fail(ec);
    auto &request = parser_.get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ignored;
      asio::write(stream_.socket(), asio::buffer(kContinue, sizeof kContinue - 1), ignored);
    }
    // A file upload may be longer than a form; every other body keeps the
    // form's limit.
    std::string target(request.target());
    auto found = host_.routes.find(target.substr(0, target.find('?')));
    bool upload = found != host_.routes.end() && found->second.upload;
    size_t limit = upload ? host_.options.upload_limit : host_.options.body_limit;
    auto length = parser_.content_length();
    if (length && *length > limit) return fail(http::error::body_limit);
    stream_.expires_after(std::chrono::seconds(host_.options.read_seconds));
    if (upload) return spool_upload(limit);
    parser_.body_limit(limit);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_body(ec);
                     });
  }

  // An upload's body goes to an unlinked file of the temporary folder as
  // it arrives (the parser's own bounded buffer between): its limit is
  // counted as it comes, chunked or not, and the read's deadline is the
  // form's. The writes go to the page cache from the loop, as a static
  // file's reads come from it.
  void spool_upload(size_t limit) {
    int fd = open_spill_file(host_.spool.folder);
    if (fd < 0) {
      std::fprintf(stderr, "hostd: cannot spool an upload in %s (%s): 503\n",
                   host_.spool.folder.c_str(), std::strerror(errno));
      note_request_line();
      return send_error(503);
    }
    upload_ = std::make_unique<http::request_parser<http::file_body>>(std::move(parser_));
    upload_->body_limit(limit);
    beast::file file;
    file.native_handle(fd);
    beast::error_code ec;
    upload_->get().body().reset(std::move(file), ec);
    if (ec) return send_error(503);
    http::async_read(stream_, buffer_, *upload_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_body(ec);
                     });
  }

  // The spooled body as the plug-in reads it: its file mapped read-only,
  // one NUL after it (the file is one byte longer), so its pages are the
  // page cache's, not the host's. The file closes here; the mapping, and
  // with it the unlinked file, goes with the last owner: the call's job
  // once the entry has returned. Null when it cannot be mapped.
  std::shared_ptr<char> map_upload() {
    beast::file &file = upload_->get().body().file();
    int fd = file.native_handle();
    struct stat info;
    std::shared_ptr<char> mapped;
    if (fstat(fd, &info) == 0 && ftruncate(fd, info.st_size + 1) == 0) {
      size_t size = static_cast<size_t>(info.st_size) + 1;
      void *pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (pages != MAP_FAILED) {
        mapped.reset(static_cast<char *>(pages), [size](char *p) { munmap(p, size); });
      }
    }
    beast::error_code ignored;
    file.close(ignored);
    return mapped;
  }

  void note_request_line() {
    auto &request = request_head();
    // Behind the trusted proxy the visitor is the last address it added.
    if (from_proxy_) {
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
    request_line_ =
        method_ + " " + path + " " + (request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  }

  void on_body(beast::error_code ec) {
    if (ec) return fail(ec);
    stream_.expires_never();
    note_request_line();
    if (!names_us()) return send_error(421);
    std::string path = target_.substr(0, target_.find('?'));
    if (!under_plugin_prefix(path)) return serve_file(path);
    auto found = host_.routes.find(path);
    if (found == host_.routes.end()) return send_error(404);
    const route &call = found->second;
    if (call.kind == route_kind::write) {
      // A write is never resent by a proxy as an idempotent GET would be,
      // and never comes from another site's page.
      if (method_ != "POST") return send_error(405, false, "Allow: POST\r\n");
      if (from_another_site()) {
        std::fprintf(stderr, "hostd: %s from another site refused: 403\n", request_line_.c_str());
        return send_error(403);
      }
    } else if (method_ != "GET" && method_ != "POST") {
      return send_error(405, false, "Allow: GET, POST\r\n");
    }
    if (upload_ != nullptr) {
      std::shared_ptr<char> body = map_upload();
      if (body == nullptr) return send_error(503);
      return call_plugin(call, "", std::move(body));
    }
    size_t query = target_.find('?');
    std::string form = method_ == "POST"         ? std::move(parser_.get().body())
                       : query == std::string::npos ? ""
                                                    : target_.substr(query + 1);
    call_plugin(call, form);
  }

  // Who the call is for: behind the trusted proxy its login
  // (X-Remote-User, nginx's $remote_user); else the host's own user, said
  // as such. Anyone else's header is ignored.
  std::string caller() {
    if (from_proxy_) {
      std::string login(request_head()["X-Remote-User"]);
      std::string kept;
      for (char c : login) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) kept += c;
      }
      if (kept.size() > 100) kept.resize(100);
      if (kept.find_first_not_of(' ') != std::string::npos) return kept;
    }
    return local_user() + " (local user)";
  }

  // The host the request names (behind the trusted proxy, the one the
  // browser asked it for) is this one; a request that names none (HTTP/1.0)
  // is served as ever.
  bool names_us() {
    auto &request = request_head();
    std::string forwarded(request["X-Forwarded-Host"]);
    forwarded = forwarded.substr(0, forwarded.find(','));
    if (from_proxy_ && forwarded.find_first_not_of(" \t") != std::string::npos) {
      return names_this_host(forwarded, host_.names, true);
    }
    auto given = request.find(http::field::host);
    if (given == request.end()) return true;
    return names_this_host(std::string(given->value()), host_.names, from_proxy_);
  }

  bool from_another_site() {
    auto &request = request_head();
    request_origin origin;
    origin.origin = std::string(request[http::field::origin]);
    origin.fetch_site = std::string(request["Sec-Fetch-Site"]);
    origin.host = std::string(request[http::field::host]);
    origin.forwarded_host = std::string(request["X-Forwarded-Host"]);
    origin.forwarded_proto = std::string(request["X-Forwarded-Proto"]);
    origin.from_proxy = from_proxy_;
    return cross_site(origin);
  }

  void fail(beast::error_code ec) {
    stream_.expires_never();
    if (evicted_) return;  // closed to make room
    if (upload_ != nullptr || parser_.is_header_done()) note_request_line();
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

  // --- time ------------------------------------------------------------------

  // One timer for whatever the phase waits on; it is set again at each
  // move and when it fires, never per byte: progress is a time stamp that
  // the timer reads.
  void arm(session_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_timer();
    });
  }

  void on_timer() {
    auto now = session_clock::now();
    auto reply = std::chrono::seconds(host_.options.reply_seconds);
    auto plugin = std::chrono::seconds(host_.options.plugin_seconds);
    switch (phase_) {
      case phase::waiting:
        if (job_state_->load() == kCallWaiting) return on_wait_expired();
        if (!timing_plugin_) {
          // Taken by a worker by now: from here the plug-in's silence counts.
          timing_plugin_ = true;
          plugin_progress_ = now;
        }
        if (now - plugin_progress_ >= plugin) return plugin_silent();
        return arm(plugin_progress_ + plugin);
      case phase::relaying: {
        // A client that takes nothing of what waits for it, or a plug-in
        // that writes nothing (while the host is not writing its last bytes
        // to disk), for as long as allowed.
        bool client_due = sending_ && now - client_progress_ >= reply;
        if (client_due) return cut("its client took nothing for " + seconds_text(reply));
        bool plugin_open = pair_open_ && !spilling_;
        if (plugin_open && now - plugin_progress_ >= plugin) return plugin_silent();
        auto next = now + reply;
        if (sending_) next = std::min(next, client_progress_ + reply);
        if (plugin_open) next = std::min(next, plugin_progress_ + plugin);
        return arm(next);
      }
      case phase::file:
        if (sending_ && now - client_progress_ >= reply) return drop();
        return arm(sending_ ? client_progress_ + reply : now + reply);
      case phase::own_reply:
      case phase::lingering:
        return drop();
      default:
        return;
    }
  }

  static std::string seconds_text(std::chrono::seconds s) {
    return std::to_string(s.count()) + " s";
  }

  // --- static files, on the loop ------------------------------------------

  void serve_file(const std::string &raw_path) {
    bool head = method_ == "HEAD";
    if (method_ != "GET" && !head) return send_error(405, false, "Allow: GET, HEAD\r\n");
    std::string path;
    if (!decode_path(raw_path, &path)) return send_error(400, head);
    bool traversal = false;
    std::string file = resolve_file(host_.options.document_root, path, &traversal);
    const char *type = file.empty() ? nullptr : content_type(file);
    file_ = type == nullptr ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (file_ < 0 || fstat(file_, &info) != 0) return send_error(traversal ? 403 : 404, head);
    size_ = head ? 0 : info.st_size;
    status_ = "200";
    phase_ = phase::file;
    client_progress_ = session_clock::now();
    arm(client_progress_ + std::chrono::seconds(host_.options.reply_seconds));
    out_ = header_block(200, type, static_cast<size_t>(info.st_size));
    asio::async_write(stream_.socket(), asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->drop();
                        self->send_file_part();
                      });
  }

  void send_file_part() {
    if (phase_ == phase::done) return;
    // Non-blocking since the socket's first asynchronous read, as sendfile
    // needs it here.
    int fd = stream_.socket().native_handle();
    while (offset_ < size_) {
      ssize_t n = sendfile(fd, file_, &offset_, static_cast<size_t>(size_ - offset_));
      if (n > 0) {
        client_progress_ = session_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sending_ = true;
        stream_.socket().async_wait(stream_protocol::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      self->sending_ = false;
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

  void call_plugin(const route &call, const std::string &form,
                   std::shared_ptr<char> upload = nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return send_error(503);
    // The host's end goes to the loop's epoll set only once the host has to
    // wait for it (see relay_read): a call on this thread has mostly written
    // its whole reply and closed by the time it is read.
    pair_fd_ = fds[0];
    pair_open_ = true;
    job_state_ = std::make_shared<std::atomic<int>>(kCallWaiting);
    call_job job;
    job.peer = remote_;
    job.entry = call.entry;
    job.caller = caller();
    job.tell_caller = call.tell_caller;
    if (upload != nullptr) {
      job.request = std::move(upload);
    } else {
      job.text.assign(form.begin(), form.end());
      job.text.push_back('\0');
    }
    job.fd = fds[1];
    job.state = job_state_;
    // A quick call runs on this loop's thread, from this handler; its reply
    // is read when it returns, or by the loop's stand-by if the call takes
    // long. (The client's socket is non-blocking since its first read.)
    phase_ = phase::waiting;
    if (call.quick && host_.calls != nullptr && host_.calls->here(loop_)) return call_here(job);
    // The session, and the loop's work, are handed back to the loop whole:
    // the worker keeps no reference of its own that could be the last.
    auto keep = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
        stream_.get_executor());
    job.finish = [self = shared_from_this(), keep](bool ran, int result) mutable {
      asio::any_io_executor loop = self->executor();
      asio::post(loop, [self = std::move(self), keep = std::move(keep), ran, result] {
        if (ran) self->on_result(result);
      });
    };
    host_.queue.push(std::move(job));
    relay_async();
  }

  // Waits for the plug-in's reply and the client as handlers of the loop:
  // the call runs elsewhere.
  void relay_async() {
    relay_async_ = true;
    arm(session_clock::now() + std::chrono::seconds(host_.options.wait_seconds));
    relay_read();
    listen_to_client();
  }

  // Runs the call on the loop's own thread, inside this handler. The call
  // itself touches nothing of the session but the job, its own: the loop's
  // other handlers, this session's too, may run on its stand-by meanwhile.
  void call_here(call_job &job) {
    bool ran = false;
    int result = 0;
    job.finish = [&ran, &result](bool did, int value) {
      ran = did;
      result = value;
    };
    host_.calls->call(loop_, [&job] { run_job(job); }, [this] { relay_async(); });
    if (ran) on_result(result);
    if (!relay_async_) relay_now();
  }

  // The call has returned on this thread and nothing waited for its reply
  // meanwhile: it is read at once, with no round through the loop's epoll.
  // What is left to wait for (a plug-in that still has its end open, a
  // client that does not take the reply yet) is timed from here.
  void relay_now() {
    reading_now_ = true;
    relay_read();
    reading_now_ = false;
    if (phase_ != phase::waiting && phase_ != phase::relaying) return;
    if (phase_ == phase::relaying) {
      start_relaying();
    } else {
      arm(session_clock::now() + std::chrono::seconds(host_.options.wait_seconds));
    }
    listen_to_client();
  }

  // No worker took the call in time: it never runs, the visitor gets a 503.
  void on_wait_expired() {
    int waiting = kCallWaiting;
    if (!job_state_->compare_exchange_strong(waiting, kCallGivenUp)) return on_timer();
    std::fprintf(stderr, "hostd: no worker took %s in %d s: 503\n", request_line_.c_str(),
                 host_.options.wait_seconds);
    result_ = "-";
    end_plugin_socket();
    send_error(503);
  }

  // The plug-in wrote nothing for --plugin-seconds: a 504 when nothing of
  // its reply had gone out yet, else the reply is cut.
  void plugin_silent() {
    std::string why = "its plug-in wrote nothing for " + std::to_string(host_.options.plugin_seconds) + " s";
    if (phase_ == phase::relaying) return cut(why);
    std::fprintf(stderr, "hostd: %s: %s: 504\n", request_line_.c_str(), why.c_str());
    end_plugin_socket();
    send_error(504);
  }

  // Reads the plug-in's socket into the loop's own buffer, as far as it
  // has bytes (then waits for more), a spill begins, or this session has
  // had its turn (then it lets the loop's other sessions go first). A
  // session holds no buffer of its own while its plug-in writes.
  void relay_read() {
    static thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (int turn = 0; pair_open_ && !spilling_; ++turn) {
      if (turn == kTurn) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->relay_read(); });
        return;
      }
      ssize_t n = ::recv(pair_fd_, buffer.get(), kChunk, MSG_DONTWAIT);
      if (n > 0) {
        on_relayed(buffer.get(), static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (pair_ == nullptr) {
          pair_ = std::make_unique<unix_socket>(stream_.get_executor(),
                                                asio::local::stream_protocol(), pair_fd_);
        }
        pair_->async_wait(unix_socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (!self->pair_open_) return;  // closed by the host: cut, or given up
          if (ec) return self->plugin_finished(false);
          self->relay_read();
        });
        return;
      } else {
        return plugin_finished(n == 0);  // closed by the plug-in (0), or broken
      }
    }
  }

  void on_relayed(const char *data, size_t n) {
    plugin_progress_ = session_clock::now();
    timing_plugin_ = true;
    if (phase_ == phase::waiting) start_relaying();
    relayed_ += n;
    take_in(data, n);
  }

  // The first bytes: from here the client's and the plug-in's pauses are
  // timed (once the reply read at once is in, if that is all it was).
  void start_relaying() {
    phase_ = phase::relaying;
    if (reading_now_) return;
    auto first = std::min(host_.options.reply_seconds, host_.options.plugin_seconds);
    arm(session_clock::now() + std::chrono::seconds(first));
  }

  // The plug-in's head is passed on with the host's security headers; the
  // rest as it comes.
  void take_in(const char *data, size_t n) {
    if (head_passed_) return pass_on(data, n);
    head_.append(data, n);
    size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos && head_.size() < kHeadLimit) return;
    pass_head(end);
  }

  void pass_head(size_t end) {
    head_passed_ = true;
    bool http = head_.compare(0, 5, "HTTP/") == 0;
    // "HTTP/1.0 200 OK": the status for the access log.
    status_ = http && head_.size() >= 12 ? head_.substr(9, 3) : "-";
    std::string whole = http && end != std::string::npos
                            ? with_security_headers(head_.substr(0, end + 4)) + head_.substr(end + 4)
                            : std::move(head_);
    head_.clear();
    head_.shrink_to_fit();
    pass_on(whole.data(), whole.size());
  }

  // Straight to the client while it keeps up; what it does not take yet is
  // spooled, so the plug-in never waits on the client.
  void pass_on(const char *data, size_t n) {
    if (phase_ == phase::done) return;
    if (!sending_ && !spilling_ && (spool_ == nullptr || spool_->empty())) {
      ssize_t sent;
      do {
        sent = ::send(stream_.socket().native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return client_left();
      if (sent > 0) {
        client_progress_ = session_clock::now();
        data += sent;
        n -= static_cast<size_t>(sent);
      }
      if (n == 0) return;
    }
    if (spool_ == nullptr) spool_ = std::make_unique<reply_spool>(host_.spool, host_.reply_memory);
    if (spool_->keep(data, n)) return pump();
    spill(data, n);
  }

  // Beyond memory the bytes go to the spool's file, written on the spill
  // writer's thread; the plug-in's socket is not read meanwhile.
  void spill(const char *data, size_t n) {
    spilling_ = true;
    spool_->to_file();
    auto keep = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
        stream_.get_executor());
    int fd = spool_->file();
    off_t at = spool_->file_end();
    const std::string *folder = &host_.spool.folder;
    std::shared_ptr<char> bytes = mapped_copy(data, n);
    if (bytes == nullptr) {
      spill_result failed{-1, ENOMEM};
      return asio::post(stream_.get_executor(), [self = shared_from_this(), keep, failed, n] {
        self->on_spilled(failed, n);
      });
    }
    host_.spills.post([self = shared_from_this(), keep, fd, at, folder, bytes, n]() mutable {
      spill_result done = write_spill(fd, *folder, at, bytes.get(), n);
      bytes.reset();
      asio::any_io_executor loop = self->executor();
      asio::post(loop, [self = std::move(self), keep = std::move(keep), done, n] {
        self->on_spilled(done, n);
      });
    });
  }

  void on_spilled(spill_result done, size_t n) {
    spilling_ = false;
    if (done.error != 0) {
      if (done.fd >= 0 && spool_->file() < 0) spool_->spilled(done.fd, 0);  // closed with it
      say_spool_failed(done.error);
      return cut("it could not be spooled");
    }
    spool_->spilled(done.fd, n);
    if (host_.spool_failing.exchange(false)) {
      std::fprintf(stderr, "hostd: spooling replies in %s again\n", host_.spool.folder.c_str());
    }
    if (phase_ == phase::done) {
      spool_.reset();
      return;
    }
    plugin_progress_ = session_clock::now();
    pump();
    if (pair_open_) relay_read();
  }

  // Once an episode: a full disk fails every large reply at once.
  void say_spool_failed(int error) {
    if (host_.spool_failing.exchange(true)) return;
    std::fprintf(stderr,
                 "hostd: cannot spool replies in %s (%s): replies beyond memory are cut\n",
                 host_.spool.folder.c_str(), std::strerror(error));
  }

  // Sends what the spool holds, memory first, then the file, as far as the
  // client takes it; then waits for it to take more.
  void pump() {
    if (sending_ || phase_ == phase::done) return;
    int fd = stream_.socket().native_handle();
    while (spool_ != nullptr && spool_->memory_size() > 0) {
      ssize_t n = ::send(fd, spool_->memory(), spool_->memory_size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        spool_->sent_from_memory(static_cast<size_t>(n));
        client_progress_ = session_clock::now();
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return await_client();
      } else {
        return client_left();
      }
    }
    while (spool_ != nullptr && spool_->file_size() > 0) {
      ssize_t n = sendfile(fd, spool_->file(), spool_->file_offset(), spool_->file_size());
      if (n > 0) {
        client_progress_ = session_clock::now();
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return await_client();
      } else {
        return client_left();
      }
    }
    if (pair_open_ || spilling_) return;
    finish_reply();
  }

  // Bytes wait for the client: from now on it is timed.
  void await_client() {
    sending_ = true;
    stream_.socket().async_wait(stream_protocol::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->sending_ = false;
                                  if (self->phase_ == phase::done) return;
                                  if (ec) return self->client_left();
                                  self->pump();
                                });
  }

  // Reads what the client sends after its request, and drops it: an end or
  // an error there means the client has gone.
  void listen_to_client() {
    if (listening_) return;
    listening_ = true;
    if (drain_ == nullptr) drain_ = std::make_unique<char[]>(kDrain);
    stream_.socket().async_read_some(asio::buffer(drain_.get(), kDrain),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       self->listening_ = false;
                                       if (n > 0) self->sent_more_ = true;
                                       if (self->phase_ == phase::done) return;
                                       if (!ec) return self->listen_to_client();
                                       if (self->phase_ == phase::waiting ||
                                           self->phase_ == phase::relaying) {
                                         return self->client_left();
                                       }
                                       self->drop();
                                     });
  }

  // The plug-in has closed its end (`closed`), or its socket broke.
  void plugin_finished(bool closed) {
    end_plugin_socket(closed);
    if (!head_passed_ && !head_.empty()) pass_head(head_.find("\r\n\r\n"));
    if (phase_ == phase::waiting) start_relaying();
    if (!spilling_) pump();
  }

  // Closes the host's end of the plug-in's socket: the plug-in's next send
  // fails at once (EPIPE), so its worker is free. Once the plug-in has
  // closed its own end there is nobody to tell.
  void end_plugin_socket(bool plugin_closed = false) {
    if (!pair_open_) return;
    pair_open_ = false;
    if (!plugin_closed) ::shutdown(pair_fd_, SHUT_RDWR);
    if (pair_ != nullptr) {
      beast::error_code ignored;
      pair_->close(ignored);
    } else {
      ::close(pair_fd_);
    }
    pair_fd_ = -1;
  }

  // The client has gone, or cannot take more: the plug-in is stopped, and
  // what is left of the reply is dropped.
  void client_left() {
    if (phase_ == phase::done) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (phase_ == phase::waiting && result_.empty()) {
      // Waiting for a worker still: it never runs.
      int waiting = kCallWaiting;
      if (job_state_->compare_exchange_strong(waiting, kCallGivenUp)) result_ = "-";
    }
    end_plugin_socket();
    if (!spilling_) spool_.reset();
    relay_ended();
  }

  // The host ends a reply before its end: the client is left with less than
  // its length, or a chunked reply without its last chunk.
  void cut(const std::string &why) {
    if (!cut_) {
      cut_ = true;
      if (why.rfind("its client", 0) != 0) {
        std::fprintf(stderr, "hostd: %s cut: %s\n", request_line_.c_str(), why.c_str());
      }
    }
    client_left();
  }

  // The whole reply went out.
  void finish_reply() {
    if (spool_ != nullptr) spool_->release_memory();
    relay_ended();
    close_sent();
  }

  // Done with the relay: the entry's line is written once its result is in.
  void relay_ended() {
    phase_ = phase::done;
    timer_.cancel();
    log_call();
  }

  void on_result(int result) {
    result_ = std::to_string(result);
    log_call();
  }

  void log_call() {
    if (logged_ || phase_ != phase::done || result_.empty()) return;
    logged_ = true;
    access_log(remote_, request_line_, relayed_ == 0 ? "-" : status_,
               std::to_string(relayed_) + " entry=" + result_ + (cut_ ? " cut" : ""));
  }

  // --- error replies and closing ------------------------------------------

  void send_error(int status, bool head = false, const std::string &extra = "") {
    status_ = std::to_string(status);
    out_ = error_reply(status, head, extra);
    size_t body = head ? 0 : error_body(status).size();
    // A plug-in call that never ran still says so ("entry=-"). A flood of
    // refusals is told on standard error instead, once an episode.
    if (!refused_) {
      access_log(remote_, request_line_, status_,
                 std::to_string(body) + (result_.empty() ? "" : " entry=" + result_));
    }
    logged_ = true;
    phase_ = phase::own_reply;
    arm(session_clock::now() + std::chrono::seconds(host_.options.reply_seconds));
    asio::async_write(stream_.socket(), asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->drop();
                        self->linger();
                      });
  }

  // After an error (or a reply to a client that sent more than its
  // request) the client may still be sending: drain it for a while,
  // on the loop, so that the reply is not lost to a reset. A lingering
  // connection is idle: it goes first when room is needed.
  void linger() {
    if (phase_ == phase::done) return;
    beast::error_code ignored;
    stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ignored);
    phase_ = phase::lingering;
    if (!refused_) list();
    arm(session_clock::now() + std::chrono::milliseconds(host_.options.linger_ms));
    listen_to_client();
  }

  // The whole reply went out and the request was read whole. Closing a
  // socket with bytes unread resets the connection, which can cost the
  // client the reply's last bytes: a client that sent more than its request
  // is drained a while first, as after an error. Otherwise the close sends
  // the FIN itself: no other process holds the socket (neither the host nor
  // a plug-in starts one).
  void close_sent() {
    reply_whole_ = true;
    if (client_sent_more()) return linger();
    phase_ = phase::done;
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Bytes past the request: read with it, drained meanwhile, or waiting.
  bool client_sent_more() {
    if (sent_more_ || buffer_.size() > 0) return true;
    char some[256];
    ssize_t n;
    do {
      n = ::recv(stream_.socket().native_handle(), some, sizeof some, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  void drop() {
    if (phase_ == phase::waiting || phase_ == phase::relaying) return client_left();
    phase_ = phase::done;
    unlist();
    // Nothing is left to time: the session ends as soon as its last
    // operation has.
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (reply_whole_) return log_call();  // drained after a whole reply
    if (!logged_) {
      logged_ = true;
      access_log(remote_, request_line_, status_.empty() ? "-" : status_, "- dropped");
    }
  }

  beast::basic_stream<stream_protocol> stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  // An upload route's parser, its body spooled to a file (see spool_upload).
  std::unique_ptr<http::request_parser<http::file_body>> upload_;
  host_state &host_;
  const int loop_;
  asio::steady_timer timer_;
  phase phase_ = phase::header;
  std::string remote_, method_, target_, request_line_, status_;
  bool from_proxy_ = false;
  bool logged_ = false;
  bool evicted_ = false;  // closed to make room
  bool refused_ = false;  // answered 503 at once: the host is full
  std::unique_ptr<char[]> drain_;
  bool listening_ = false;  // a read of the client is under way
  std::string out_;
  // Sending to the client (a file or a reply): bytes wait for it to take
  // them since `client_progress_` at the latest.
  bool sending_ = false;
  session_clock::time_point client_progress_;
  // A static file being sent.
  int file_ = -1;
  off_t offset_ = 0, size_ = 0;
  // A plug-in's reply being passed on.
  int pair_fd_ = -1;  // the host's end
  std::unique_ptr<unix_socket> pair_;  // the same, once the loop waits for it
  bool pair_open_ = false;  // the host still reads the plug-in's socket
  bool relay_async_ = false;  // the reply is read by the loop's handlers
  bool reading_now_ = false;  // in relay_now: nothing is timed yet
  std::shared_ptr<std::atomic<int>> job_state_;
  std::string head_;               // the plug-in's head, until it is whole
  bool head_passed_ = false;
  bool timing_plugin_ = false;     // a worker has the call: its silence counts
  session_clock::time_point plugin_progress_;
  std::unique_ptr<reply_spool> spool_;
  bool spilling_ = false;  // a spill write is under way
  size_t relayed_ = 0;
  bool cut_ = false;  // ended early by the host
  bool sent_more_ = false;    // the client sent bytes past its request
  bool reply_whole_ = false;  // all of it went out; the close may wait for the client
  std::string result_;  // the entry's result once known, or "-"
};

void start_session(host_state &host, stream_protocol::socket socket,
                   const stream_protocol::endpoint &peer, int loop) {
  ++host.held;
  std::make_shared<session>(std::move(socket), peer, host, loop)->start();
}

void refuse_session(host_state &host, stream_protocol::socket socket,
                    const stream_protocol::endpoint &peer) {
  ++host.held;
  ++host.refusing;
  auto refused = std::shared_ptr<session>(new session(std::move(socket), peer, host, 0),
                                          [&host](session *s) {
                                            delete s;
                                            --host.refusing;
                                          });
  refused->refuse();
}

bool close_oldest_idle(host_state &host, session_clock::duration at_least) {
  // The oldest entry of each list whose session still lives; then the
  // oldest of those.
  idle_list *oldest = nullptr;
  session_clock::time_point since = session_clock::now() - at_least;
  for (auto &list : host.idle) {
    std::lock_guard<std::mutex> hold(list->lock);
    for (const idle_list::entry &entry : list->entries) {
      if (entry.who.expired()) continue;  // ending: its own destructor unlists it
      if (entry.since <= since) {
        oldest = list.get();
        since = entry.since;
      }
      break;
    }
  }
  if (oldest == nullptr) return false;
  std::shared_ptr<session> who;
  {
    std::lock_guard<std::mutex> hold(oldest->lock);
    for (auto at = oldest->entries.begin(); at != oldest->entries.end() && !who; ++at) {
      who = at->who.lock();
      if (who) {
        who->listed_ = false;
        oldest->entries.erase(at);
        break;
      }
    }
  }
  if (!who) return false;
  asio::any_io_executor loop = who->executor();
  asio::post(loop, [who = std::move(who)] { who->evict(); });
  return true;
}
