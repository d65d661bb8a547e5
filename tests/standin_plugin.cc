// A stand-in plug-in for the host's tests, built as lookup1.so in a folder
// of its own: replies of a given size and pace, told by the form text.
//   bytes=N            "HTTP/1.0 200 OK", Content-length N, N bytes
//   stream=MS&size=B   a chunked reply, a chunk of B bytes every MS ms,
//                      until `chunks` chunks (0: until a send fails),
//                      then the last chunk
//   silent=MS          nothing for MS ms, then a small reply
//   hold=PATH          writes PATH.begun (the name of the host's thread that
//                      runs it), then nothing until PATH exists (at most
//                      60 s: a store that hangs), then the reply of `bytes`
// With note=PATH (no escapes), it writes there when it ends: "sent N",
// "failed ERRNO" or "whole", and "at MS" (CLOCK_MONOTONIC).

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string field(const std::string &form, const std::string &name) {
  std::string key = name + "=";
  for (size_t at = 0; at < form.size();) {
    size_t end = form.find('&', at);
    if (end == std::string::npos) end = form.size();
    if (form.compare(at, key.size(), key) == 0) return form.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

long number(const std::string &form, const std::string &name) {
  return std::atol(field(form, name).c_str());
}

long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// 0, or the errno of the send that failed.
int send_all(int sock, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void note(const std::string &path, long long sent, int failed) {
  if (path.empty()) return;
  std::string text = "sent " + std::to_string(sent) + "\n" +
                     (failed ? std::string("failed ") + strerrorname_np(failed) : "whole") +
                     "\nat " + std::to_string(monotonic_ms()) + "\n";
  std::string part = path + ".part";
  if (FILE *out = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(part.c_str(), path.c_str());
  }
}

int stream(int sock, const std::string &form) {
  long every = number(form, "stream"), size = std::max(1L, number(form, "size"));
  long chunks = number(form, "chunks");
  int failed = send_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n");
  long long sent = 0;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%lx\r\n", size);
  std::string chunk = hex + std::string(static_cast<size_t>(size), 'c') + "\r\n";
  for (long i = 0; failed == 0 && (chunks == 0 || i < chunks); ++i) {
    if (i > 0 && every > 0) usleep(static_cast<useconds_t>(every) * 1000);
    failed = send_all(sock, chunk);
    if (failed == 0) sent += size;
  }
  if (failed == 0) failed = send_all(sock, "0\r\n\r\n");
  note(field(form, "note"), sent, failed);
  close(sock);
  return failed == 0 ? 0 : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int select1(char *request, int sock) {
  std::string form = request;
  if (!field(form, "stream").empty()) return stream(sock, form);
  if (!field(form, "silent").empty()) usleep(static_cast<useconds_t>(number(form, "silent")) * 1000);
  std::string hold = field(form, "hold");
  if (!hold.empty()) {
    char thread[16] = "";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::string begun = hold + ".begun";
    if (FILE *out = std::fopen((begun + ".part").c_str(), "w")) {
      std::fputs(thread, out);
      std::fclose(out);
      std::rename((begun + ".part").c_str(), begun.c_str());
    }
    for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
  }
  long bytes = field(form, "bytes").empty() ? 5 : number(form, "bytes");
  std::string body(static_cast<size_t>(bytes), 'b');
  for (size_t i = 0; i < body.size(); i += 100) body[i] = static_cast<char>('0' + i / 100 % 10);
  int failed = send_all(sock, "HTTP/1.0 200 OK\r\nContent-length:" + std::to_string(bytes) +
                                  "\r\n\r\n" + body);
  note(field(form, "note"), failed ? 0 : bytes, failed);
  close(sock);
  return failed == 0 ? 0 : -1;
}
