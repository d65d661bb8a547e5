// A stand-in for lookup1 that answers every call with one fixed reply and
// never touches the store, so that bench/http can tell the host's own cost
// of a plug-in call from the store's. The reply (status line, header block
// and page) is the file that BENCH_CANNED_REPLY names, read on the first
// call; without it the entry answers nothing and returns -1.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_reply() {
  const char *path = std::getenv("BENCH_CANNED_REPLY");
  if (path == nullptr) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int select1(char *, int sock) {
  static const std::string reply = read_reply();
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = send(sock, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(sock);
  return reply.empty() || sent < reply.size() ? -1 : 0;
}
