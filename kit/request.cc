#include "kit/request.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reqclean/strip.h"

namespace {

// Copies text[from, to) into *value, decoding the two escapes that strip
// leaves in place so that "&" cannot end a value early.
void copy_value(const char *text, int from, int to, std::string *value) {
  value->clear();
  value->reserve(static_cast<size_t>(to - from));
  for (int i = from; i < to; ++i) {
    if (text[i] == '%' && i + 2 < to && text[i + 1] == '2' &&
        (text[i + 2] == '6' || text[i + 2] == '5')) {
      value->push_back(text[i + 2] == '6' ? '&' : '%');
      i += 2;
      continue;
    }
    value->push_back(text[i]);
  }
}

// Finds the first byte of the value: the one after the next "=".
// Returns -1 when the text ends first, with *end set to the terminator.
int value_start(int start, const char *text, int *end) {
  int i = start;
  while (text[i] != '\0' && text[i] != '=') ++i;
  if (text[i] == '\0') {
    *end = i;
    return -1;
  }
  return i + 1;
}

bool send_all(int sock, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the page with each line feed as CR LF, then "  \r\n", through a
// buffer of its own, so a large page is never held twice.
bool write_archived(int fd, const std::string &page) {
  std::string chunk;
  chunk.reserve(1 << 16);
  for (size_t from = 0; from < page.size();) {
    size_t feed = page.find('\n', from);
    if (feed == std::string::npos) feed = page.size();
    chunk.append(page, from, feed - from);
    if (feed < page.size()) chunk += "\r\n";
    from = feed + 1;
    if (chunk.size() >= (1 << 16) - 2) {
      if (!write_all(fd, chunk.data(), chunk.size())) return false;
      chunk.clear();
    }
  }
  chunk += "  \r\n";
  return write_all(fd, chunk.data(), chunk.size());
}

}  // namespace

int read_field(int start, const char *text, std::string *value) {
  int end = 0;
  int from = value_start(start, text, &end);
  if (from < 0) {
    value->clear();
    return end;
  }
  int to = from;
  while (text[to] != '\0' && text[to] != '&') ++to;
  copy_value(text, from, to, value);
  return to;
}

void read_last_field(int start, const char *text, std::string *value) {
  int end = 0;
  int from = value_start(start, text, &end);
  if (from < 0) {
    value->clear();
    return;
  }
  copy_value(text, from, from + static_cast<int>(strlen(text + from)), value);
}

void to_upper_ascii(std::string *value) {
  for (char &c : *value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
}

bool readable_text(const std::string &value) {
  const auto *p = reinterpret_cast<const unsigned char *>(value.data());
  const unsigned char *end = p + value.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte gives the length and the range of the second byte
    // (RFC 3629's table); every further byte is 0x80 to 0xBF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

int send_page(int sock, const std::string &page, reply_status status) {
  std::string header = status == reply_status::ok
                           ? "HTTP/1.0 200 OK\r\n"
                           : "HTTP/1.0 503 Service Unavailable\r\n";
  header += "Content-Type: text/html; charset=utf-8\r\n";
  header += "Content-length:" + std::to_string(page.size()) + "\r\n\r\n";
  // A failed send is not repeated; the page is still tried and the socket
  // is closed in every case.
  send_all(sock, header.data(), header.size());
  send_all(sock, page.data(), page.size());
  return close(sock) == 0 ? 0 : -1;
}

int archive_page(const std::string &path, const std::string &page) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = folder + "/." + name + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return -1;
  bool ok = fchmod(fd, 0644) == 0 && write_archived(fd, page);
  int cause = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = cause;
    return -1;
  }
  // Swapping the two names, then dropping the old file, replaces the page
  // as atomically as a rename over it, and spares ext4 the flush it forces
  // on a rename that replaces a file (about 150 us a call here).
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    unlink(temp.c_str());
    return 0;
  }
  if (rename(temp.c_str(), path.c_str()) == 0) return 0;
  cause = errno;
  unlink(temp.c_str());
  errno = cause;
  return -1;
}

std::string prepared_copy(const char *request) {
  std::string copy = request == nullptr ? "" : request;
  copy.resize(static_cast<size_t>(strip(copy.data())));
  return copy;
}
