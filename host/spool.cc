/*
 * Holds reply bytes in mapped memory charged to a shared budget, with a temporary file for what
 * does not fit. A spool fills through keep(); to_file() marks the switch to the file,
 * write_spill() does the disk work and spilled() records its result. Since keep() refuses for good
 * once spilling starts, the bytes in memory always precede those in the file. Spool positions have
 * no lock, while the budget counter is atomic and the job queue has a mutex.
 */
#include "host/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kPage = 4096;

size_t round_to_page(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

bool memory_budget::take(size_t n) {
  size_t now = used_.load();
  do {
    // Testing n first keeps total_ - n from wrapping. With a total of 100 and 70 used, taking 40
    // fails because 70 > 60. A failed exchange reloads now, so the limit is tested again.
    if (n > total_ || now > total_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n));
  return true;
}

void memory_budget::give(size_t n) {
  size_t now = used_.load();
  do {
    if (now < n) {
      // More given back than taken: said, and the count kept from wrapping.
      std::fprintf(stderr, "hostd: fault: reply memory given back that was never taken\n");
      n = now;
    }
  } while (!used_.compare_exchange_weak(now, now - n));
}

int open_spill_file(const std::string &folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These three errors can mean that O_TMPFILE is not supported here; any other, such as a full
  // disk, goes back to the caller.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.hostd-spool-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

std::shared_ptr<char> mapped_copy(const char *data, size_t n) {
  // mmap refuses a length of zero, so an empty copy still maps one byte.
  size_t size = std::max<size_t>(n, 1);
  void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  memcpy(pages, data, n);
  return std::shared_ptr<char>(static_cast<char *>(pages), [size](char *p) { munmap(p, size); });
}

spill_result write_spill(int fd, const std::string &folder, off_t at, const char *data, size_t n) {
  spill_result result;
  result.fd = fd >= 0 ? fd : open_spill_file(folder);
  if (result.fd < 0) {
    result.error = errno;
    return result;
  }
  size_t done = 0;
  while (done < n) {
    // A write may be short: with 300 of 500 bytes done at offset 1000, the next pass writes 200 at
    // 1300.
    ssize_t wrote = pwrite(result.fd, data + done, n - done, at + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of zero bytes sets no errno and could repeat forever, so it counts as an I/O
      // error.
      result.error = wrote == 0 ? EIO : errno;
      return result;
    }
    done += static_cast<size_t>(wrote);
  }
  return result;
}

reply_spool::~reply_spool() {
  if (block_ != nullptr) munmap(block_, limits_.each);
  if (charged_ > 0) budget_.give(charged_);
  if (file_ >= 0) close(file_);
}

bool reply_spool::keep(const char *data, size_t n) {
  // Memory is never moved while a write may be reading from it: it is
  // emptied whole, then used again from its start.
  if (spilling_ || n > limits_.each - tail_) return false;
  size_t end = tail_ + n;
  // Only pages not yet charged are taken: with 4096 charged, growing from 4000 to 4200 bytes takes
  // another 4096. After a rewind the old charge still covers the block.
  size_t more = round_to_page(end) > charged_ ? round_to_page(end) - charged_ : 0;
  if (more > 0 && !budget_.take(more)) return false;
  if (block_ == nullptr) {
    // Mapped rather than allocated: the pages count only once touched and
    // go straight back to the system when the spool ends.
    void *block = mmap(nullptr, limits_.each, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      if (more > 0) budget_.give(more);
      return false;
    }
    block_ = static_cast<char *>(block);
  }
  charged_ += more;
  memcpy(block_ + tail_, data, n);
  tail_ = end;
  return true;
}

void reply_spool::spilled(int fd, size_t n) {
  spilling_ = true;
  file_ = fd;
  file_end_ += static_cast<off_t>(n);
}

void reply_spool::sent_from_memory(size_t n) {
  head_ += n;
  // Rewinding only when drained makes the whole block usable again without moving bytes.
  if (head_ == tail_) head_ = tail_ = 0;
}

void reply_spool::release_memory() {
  if (block_ == nullptr || head_ != tail_) return;
  munmap(block_, limits_.each);
  block_ = nullptr;
  budget_.give(charged_);
  charged_ = 0;
}

spill_writer::spill_writer() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return closed_ || !jobs_.empty(); });
      // Closing wakes the thread, but it leaves only once the queue is empty, so queued writes
      // still run.
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked so that post() need not wait for the disk.
      hold.unlock();
      job();
      hold.lock();
    }
  });
}

void spill_writer::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void spill_writer::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}
