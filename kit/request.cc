#include "kit/request.h"

#include "kit/spares.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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
  // The header block and the page in one system call where the socket takes
  // them (the bytes are the same as with two sends); the rest follows until
  // whole or failed, and the socket is closed in every case.
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<char *>(page.data()), page.size()}};
  int first = 0;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(2 - first);
    ssize_t n = sendmsg(sock, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t sent = static_cast<size_t>(n);
    while (first < 2 && sent >= parts[first].iov_len) {
      sent -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return close(sock) == 0 ? 0 : -1;
}

namespace {

// A thread's spare file for one archive path: a hidden file beside it that
// the next page is written into, in place, before the two swap names. The
// spare is the previous archive file, so no inode is made per call (on ext4
// each costs far more than the write, and all calls queue on the folder).
struct spare_file {
  ~spare_file() {
    if (fd >= 0) close(fd);
    if (!name.empty()) unlink(name.c_str());
  }
  int fd = -1;
  std::string name;  // see make_spare; empty when there is none
  off_t size = 0;    // bytes the file holds now
};

thread_local std::map<std::string, spare_file> t_spares;

// What this process last put at one archive path, for every thread: the
// file stays open here while it is the archive, so that no host's lease
// check passes on it (none writes it in place) and its inode number stays
// its own. The thread whose exchange takes it out of place takes it over
// as its spare, with no open of its own. Every member under `lock`.
struct placed_file {
  std::mutex lock;
  int fd = -1;  // -1: none known
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  std::string bytes;  // the bytes it holds, when its page was short
  bool bytes_known = false;
};

// Pages up to this long are remembered as archived (at most twice as many
// bytes); a longer one is written every time, piece by piece.
constexpr size_t kRememberedPage = 32 * 1024;

placed_file &placed(const std::string &path) {
  static std::mutex lock;
  static std::map<std::string, placed_file> files;  // never shrinks: a few paths
  std::lock_guard<std::mutex> hold(lock);
  return files[path];
}

// Forgets the spare (closing it, and removing its name when `remove`),
// keeping errno as it was. Returns -1, for the failure it ends.
int drop_spare(spare_file &spare, bool remove) {
  int cause = errno;
  if (spare.fd >= 0) close(spare.fd);
  if (remove && !spare.name.empty()) unlink(spare.name.c_str());
  spare.fd = -1;
  spare.name.clear();
  errno = cause;
  return -1;
}

// True when nobody else has the spare open: a reader that opened the old
// archive before the swap must keep reading the page it opened. A write
// lease is granted only to a file that no other descriptor holds.
bool only_ours(int fd) {
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Writes `data` at `offset` of `fd`, whole; false (errno set) otherwise.
bool write_at(int fd, const char *data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The page as stored in the archive (each line feed as CR LF, then
// "  \r\n"), handed to `emit` in pieces of about 64 KiB, so that a large
// page is never held twice. False as soon as `emit` is.
template <class Emit>
bool archived_pieces(const std::string &page, Emit &&emit) {
  constexpr size_t kChunk = 1 << 16;
  std::string chunk;
  chunk.reserve(std::min(page.size() + page.size() / 16, kChunk) + 8);
  for (size_t from = 0; from < page.size();) {
    size_t feed = page.find('\n', from);
    if (feed == std::string::npos) feed = page.size();
    size_t take = std::min(feed - from, kChunk);
    chunk.append(page, from, take);
    from += take;
    if (from == feed && feed < page.size()) {
      chunk += "\r\n";
      ++from;
    }
    if (chunk.size() >= kChunk) {
      if (!emit(chunk)) return false;
      chunk.clear();
    }
  }
  chunk += "  \r\n";
  return emit(chunk);
}

// Writes `bytes` (the whole archived page) from offset 0 of `fd`, or the
// page piece by piece when `bytes` is null, cutting what was there beyond
// it; sets `*size`.
bool write_in_place(int fd, off_t old_size, const std::string *bytes, const std::string &page,
                    off_t *size) {
  off_t written = 0;
  auto emit = [&](const std::string &piece) {
    if (!write_at(fd, piece.data(), piece.size(), written)) return false;
    written += static_cast<off_t>(piece.size());
    return true;
  };
  if (bytes != nullptr ? !emit(*bytes) : !archived_pieces(page, emit)) return false;
  *size = written;
  return old_size <= written || ftruncate(fd, written) == 0;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

int archive_page(const std::string &path, const std::string &page) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  spare_file &spare = t_spares[path];
  placed_file &place = placed(path);

  // A short page is made whole first: when the archive already holds
  // exactly it (a search asked again), nothing needs to change.
  std::string whole;
  bool remembered = page.size() <= kRememberedPage;
  if (remembered) {
    archived_pieces(page, [&](const std::string &piece) {
      whole += piece;
      return true;
    });
    // Looked at before the lock: an exchange of this process since then
    // has changed `place` too, so a stale look never matches.
    struct stat now;
    bool looked = stat(path.c_str(), &now) == 0;
    std::lock_guard<std::mutex> hold(place.lock);
    if (looked && place.bytes_known && now.st_dev == place.device && now.st_ino == place.inode &&
        now.st_size == place.size && same_time(now.st_mtim, place.modified) &&
        place.bytes == whole) {
      return 0;
    }
  }

  // A spare that someone still reads is left to them; a new one is made.
  if (spare.fd >= 0 && !only_ours(spare.fd)) drop_spare(spare, true);
  if (spare.fd < 0) {
    spare.fd = make_spare(folder, base, &spare.name);
    spare.size = 0;
    if (spare.fd < 0) return -1;
  }
  off_t size = 0;
  struct stat written;
  if (!write_in_place(spare.fd, spare.size, remembered ? &whole : nullptr, page, &size) ||
      fstat(spare.fd, &written) != 0) {
    return drop_spare(spare, true);
  }

  // The new page takes the archive's name; the old archive takes the
  // spare's and is written over next time. The exchange is not under the
  // lock: the kernel orders the folder's renames itself, and every use of
  // `place` checks the inode it names.
  bool exchanged =
      renameat2(AT_FDCWD, spare.name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
  // No archive yet (or no exchange on this file system): a plain rename.
  if (!exchanged && rename(spare.name.c_str(), path.c_str()) != 0) return drop_spare(spare, true);
  struct stat old;
  bool looked = exchanged && stat(spare.name.c_str(), &old) == 0;
  std::lock_guard<std::mutex> hold(place.lock);
  int next = -1;
  off_t next_size = 0;
  if (exchanged) {
    // The old archive, as the spare: the one this process placed is taken
    // over (it is held already); one that another host placed is opened
    // and held, before the new one is let go, so that a starting host
    // never finds it unheld.
    if (place.fd >= 0 && looked && old.st_dev == place.device && old.st_ino == place.inode) {
      next = place.fd;
      next_size = place.size;
      place.fd = -1;
    } else {
      next = open(spare.name.c_str(), O_RDWR | O_CLOEXEC);
      if (next >= 0 && (!hold_spare(next) || fstat(next, &old) != 0)) {
        close(next);  // a starting host is removing it
        next = -1;
      }
      next_size = next >= 0 ? old.st_size : 0;
    }
  }
  if (place.fd >= 0) close(place.fd);  // no longer in place (or not known to be)
  place.fd = spare.fd;
  place.device = written.st_dev;
  place.inode = written.st_ino;
  place.size = size;
  place.modified = written.st_mtim;
  place.bytes_known = remembered;
  place.bytes = remembered ? std::move(whole) : std::string();
  spare.fd = next;
  spare.size = next_size;
  if (spare.fd < 0) spare.name.clear();
  return 0;
}

std::string prepared_copy(const char *request) {
  std::string copy = request == nullptr ? "" : request;
  copy.resize(static_cast<size_t>(strip(copy.data())));
  return copy;
}
