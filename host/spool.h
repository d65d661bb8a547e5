// What a plug-in has written and its client has not taken yet: in memory up
// to a budget of the connection's own and one of the whole host, beyond
// that in an unlinked temporary file, in order. One spool belongs to one
// session and is used on its loop only; the host's budget is shared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>

struct spool_limits {
  size_t each = 256 * 1024;         // memory one reply may hold
  size_t total = 64 * 1024 * 1024;  // memory all replies may hold together
  std::string folder;               // where spill files go (never named)
};

class reply_spool {
 public:
  // `used` counts the bytes that every spool of the host holds in memory.
  reply_spool(const spool_limits &limits, std::atomic<size_t> &used)
      : limits_(limits), used_(used) {}
  ~reply_spool();
  reply_spool(const reply_spool &) = delete;
  reply_spool &operator=(const reply_spool &) = delete;

  // Appends `n` bytes: to memory while both budgets allow and nothing has
  // gone to the file yet, else to the file (made on first need). False when
  // the file could not be made or written; errno tells why.
  bool keep(const char *data, size_t n);

  // The bytes in memory to send next (first of all), and how many of them
  // went out.
  const char *memory() const { return block_ + head_; }
  size_t memory_size() const { return tail_ - head_; }
  void sent_from_memory(size_t n);

  // The file and the part of it still to send, once memory is empty;
  // `file_offset()` moves on as sendfile sends.
  int file() const { return file_; }
  off_t *file_offset() { return &file_sent_; }
  size_t file_size() const { return static_cast<size_t>(file_end_ - file_sent_); }

  bool empty() const { return memory_size() == 0 && file_size() == 0; }
  bool spilled() const { return file_ >= 0; }

  // Gives the memory back once it holds nothing (no more will come).
  void release_memory();

 private:
  bool spill(const char *data, size_t n);

  const spool_limits &limits_;
  std::atomic<size_t> &used_;
  char *block_ = nullptr;  // limits_.each bytes, mapped on first need
  size_t head_ = 0, tail_ = 0;
  size_t charged_ = 0;     // bytes of block_ touched, counted in used_
  int file_ = -1;
  off_t file_sent_ = 0, file_end_ = 0;
};

// Opens an unlinked temporary file in `folder` (O_TMPFILE where the file
// system has it, else mkstemp and unlink). -1 with errno on failure.
int open_spill_file(const std::string &folder);
