#include "host/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kPage = 4096;

size_t round_to_page(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

int open_spill_file(const std::string &folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.hostd-spool-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

reply_spool::~reply_spool() {
  release_memory();
  if (block_ != nullptr) {
    munmap(block_, limits_.each);
    used_ -= charged_;
  }
  if (file_ >= 0) close(file_);
}

bool reply_spool::keep(const char *data, size_t n) {
  if (file_ < 0) {
    // Memory is never moved while a write may be reading from it: it is
    // emptied whole, then used again from its start.
    size_t end = tail_ + n;
    size_t touched = round_to_page(end);
    size_t more = touched > charged_ ? touched - charged_ : 0;
    if (end <= limits_.each && used_.fetch_add(more) + more <= limits_.total) {
      if (block_ == nullptr) {
        // Mapped rather than allocated: the pages count only once touched
        // and go straight back to the system when the spool ends.
        void *block = mmap(nullptr, limits_.each, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
          used_ -= more;
          return spill(data, n);
        }
        block_ = static_cast<char *>(block);
      }
      charged_ += more;
      memcpy(block_ + tail_, data, n);
      tail_ = end;
      return true;
    }
    used_ -= more;
  }
  return spill(data, n);
}

bool reply_spool::spill(const char *data, size_t n) {
  if (file_ < 0) {
    file_ = open_spill_file(limits_.folder);
    if (file_ < 0) return false;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t wrote = pwrite(file_, data + done, n - done, file_end_);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
    file_end_ += wrote;
  }
  return true;
}

void reply_spool::sent_from_memory(size_t n) {
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

void reply_spool::release_memory() {
  if (block_ == nullptr || head_ != tail_) return;
  munmap(block_, limits_.each);
  block_ = nullptr;
  used_ -= charged_;
  charged_ = 0;
}
