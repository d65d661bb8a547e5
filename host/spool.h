// What a plug-in has written and its client has not taken yet: in memory up
// to a budget of the reply's own and one of the whole host, beyond that in
// an unlinked temporary file, in order. A reply_spool belongs to one session
// and is used on its loop only; the memory_budget is shared by every loop
// (atomic); the spill_writer's thread does the file writes, so that no loop
// ever waits on a disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct spool_limits {
  size_t each = 256 * 1024;         // memory one reply may hold
  size_t total = 64 * 1024 * 1024;  // memory all replies may hold together
  std::string folder;               // where spill files go (never named)
};

// The bytes that replies hold in memory, host-wide. Never above `total`;
// every byte given back was taken. Safe from any thread.
class memory_budget {
 public:
  explicit memory_budget(size_t total) : total_(total) {}
  memory_budget(const memory_budget &) = delete;
  memory_budget &operator=(const memory_budget &) = delete;

  // Takes `n` bytes when the total allows them; false (nothing taken) when not.
  bool take(size_t n);
  // Gives back `n` bytes that take() gave.
  void give(size_t n);
  size_t used() const { return used_.load(); }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

class reply_spool {
 public:
  reply_spool(const spool_limits &limits, memory_budget &budget)
      : limits_(limits), budget_(budget) {}
  ~reply_spool();  // gives back its memory; closes its file
  reply_spool(const reply_spool &) = delete;
  reply_spool &operator=(const reply_spool &) = delete;

  // Appends `n` bytes to memory when nothing has gone to the file yet and
  // both budgets allow them. False (nothing kept) when they must go to the
  // file instead.
  bool keep(const char *data, size_t n);

  // The bytes in memory to send next (first of all), and how many went out.
  const char *memory() const { return block_ + head_; }
  size_t memory_size() const { return tail_ - head_; }
  void sent_from_memory(size_t n);

  // The file (-1 before the first spill) and where the next spill goes.
  // `to_file` marks the start of a spill: from then on nothing is kept in
  // memory; `spilled` records the spill_writer's write of `n` bytes there,
  // in `fd` (which the spool then owns).
  int file() const { return file_; }
  off_t file_end() const { return file_end_; }
  void to_file() { spilling_ = true; }
  void spilled(int fd, size_t n);

  // The part of the file still to send, once memory is empty;
  // `file_offset()` moves on as sendfile sends.
  off_t *file_offset() { return &file_sent_; }
  size_t file_size() const { return static_cast<size_t>(file_end_ - file_sent_); }

  bool empty() const { return memory_size() == 0 && file_size() == 0; }
  bool spilling() const { return spilling_; }

  // Memory this spool holds in the budget (whole pages touched).
  size_t held() const { return charged_; }

  // Gives the memory back once it holds nothing (no more will come).
  void release_memory();

 private:
  const spool_limits &limits_;
  memory_budget &budget_;
  char *block_ = nullptr;  // limits_.each bytes, mapped on first need
  size_t head_ = 0, tail_ = 0;
  size_t charged_ = 0;     // bytes of block_ touched, taken from budget_
  bool spilling_ = false;  // once a byte went to the file, all later ones do
  int file_ = -1;
  off_t file_sent_ = 0, file_end_ = 0;
};

// Opens an unlinked temporary file in `folder` (O_TMPFILE where the file
// system has it, else mkstemp and unlink). -1 with errno on failure.
int open_spill_file(const std::string &folder);

// What a spill write did: the file (opened when none was given) and 0, or
// the errno that stopped it (the file, if any, still to be closed by the
// spool that owns it).
struct spill_result {
  int fd = -1;
  int error = 0;
};

// A copy of `n` bytes in pages of its own (mapped), which go straight back
// to the system when the last owner lets go: many replies spilling at once
// leave no heap behind. Null when no memory could be mapped.
std::shared_ptr<char> mapped_copy(const char *data, size_t n);

// Writes `n` bytes at `at` of `fd`, whole; when `fd` is -1, into a new
// spill file of `folder` first. Blocks on the disk: for the spill_writer.
spill_result write_spill(int fd, const std::string &folder, off_t at, const char *data, size_t n);

// One thread that runs the spills' writes in order. post() from any thread;
// stop() (or the destructor) runs what is queued, then joins.
class spill_writer {
 public:
  spill_writer();
  ~spill_writer() { stop(); }
  spill_writer(const spill_writer &) = delete;
  spill_writer &operator=(const spill_writer &) = delete;

  void post(std::function<void()> job);
  void stop();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::thread thread_;
};
